// The exact requests of the services, read off a TLS test server that
// records them whole: envelopes, SOAPAction and parameter order of one call
// per shape, and the folders API's paths, query strings and header fields.
#include <gtest/gtest.h>

#include "Groundwork/BRVVersionInfo.h"
#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "http/CookieJar.h"
#include "recorder/Services/BRVAuthClient.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "recorder/Services/RecorderService.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TlsServerFixture.h"

using namespace brivaro;

namespace {

// Replies are queued on the TLS server before the calls that use them, and the last recorded
// request is then compared with text written out in full. RecorderService calls return their
// result in place, while the auth client and the folders API answer through callbacks, so their
// tests run the event loop until one has fired. All these clients are given the test authority's
// certificate and share one cookie jar, which is where a sign-in cookie is placed. What the
// services make of a reply is checked too, as parsed values or as an error code.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" ";

// Builds the element names from the method, as in LogoutResponse around LogoutResult. The result
// goes in as raw XML, so it may hold several sibling elements, and a caller must escape any text
// in it.
std::string reply(const std::string& method, const std::string& result) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
           method + "Response xmlns=\"http://tempuri.org/\"><" + method + "Result>" + result + "</" + method +
           "Result></" + method + "Response></soap:Body></soap:Envelope>";
}

// The body is passed on untouched, so the error tests also use this for broken XML and for plain
// text with status 503.
brv::test::ScriptedReply xml(const std::string& body, int status = 200) {
    brv::test::ScriptedReply r;
    r.status = status;
    r.body = body;
    return r;
}

// Type, headers and status can be set apart from the body, so a good body can be served under a
// refused type or status.
brv::test::ScriptedReply json(const std::string& body, const std::string& type = "application/json; charset=utf-8",
                              std::vector<std::pair<std::string, std::string>> headers = {}, int status = 200) {
    brv::test::ScriptedReply r;
    r.status = status;
    r.contentType = type;
    r.body = body;
    r.headers = std::move(headers);
    return r;
}

// Constant values let requests be compared whole. The Id holds a slash and an equals sign, which
// must reach the XML as they are. User appears in the sign-in's machine record but not in the
// clientInfo element.
MachineInfo fixedMachine() {
    MachineInfo info;
    info.Id = "23F/vf7jXxjclgYqnQg0Swp5RyM=";
    info.Name = "lab-7";
    info.IP = "10.1.2.3";
    info.User = "ada";
    return info;
}

class WireShapesTest : public brv::test::TlsServerFixture {
protected:
    // Address and port without a scheme. The port is known only from the server, so this may be
    // called once the server exists, not before.
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Builds a new service at each call, and a temporary one lives to the end of its statement.
    // The cookie jar is what carries over from one to the next; a test that wants several calls on
    // one service keeps the pointer.
    std::unique_ptr<RecorderService> service() {
        RecorderService::Options options;
        options.cookieJar = jar_;
        options.caBundlePath = authority_->certificatePath();
        options.logSoap = false;
        options.clock = &brv::Clock::system();
        return std::make_unique<RecorderService>(host(), false, options);
    }

    // Returns a copy, which later requests do not disturb. At least one request must have been
    // recorded, because back() on an empty list is undefined.
    brv::test::RecordedRequest lastRequest() const { return server_->requests().back(); }

    brv::ManualClock jarClock_;  // the jar reads the time only for cookies' expiry
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(jarClock_);
};

}  // namespace

TEST_F(WireShapesTest, RecordsArraysAndTextsGoInTheirOrder) {
    server_->enqueueReply(xml(reply("StartRecordingWithClientInfo",
                                    "<session><publicID>s</publicID><isStarted>true</isStarted></session>"
                                    "<heartbeatIntervalSecs>12.5</heartbeatIntervalSecs>")));
    // A cookie's domain carries no port, so this is the bare address even though host() includes
    // one.
    jar_->setCookie({".ASPXAUTH", "t0k3n", "127.0.0.1", "/", std::nullopt, true, true});
    const std::vector<StreamRecord> streams = {
        {{"PublicID", "5f0c3a2e-8d7b-4c1a-9e6f-0a1b2c3d4e5f"}, {"Tag", "DV"}},
        {{"PublicID", "6a1d4b3f-9e8c-4d2b-8f7a-1b2c3d4e5f60"}, {"Tag", "A&B"}},
    };
    double interval = 0;
    // The name and the folder given here appear nowhere in the expected body. The interval comes
    // back through the pointer, read from the element that follows the session in the result.
    const SimpleSession session = service()->startRecording("ab77ad9b-aedb-4a38-ae39-afc7711dd360", "name", "folder",
                                                            streams, false, fixedMachine(), &interval);
    EXPECT_EQ(interval, 12.5);
    EXPECT_EQ(session.publicID, "s");
    EXPECT_TRUE(session.isStarted);

    const auto request = lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/Brivaro/services/Recorder.asmx");
    // The quotation marks are part of the header's value, as SOAP 1.1 has it.
    EXPECT_EQ(request.header("SOAPAction"), "\"http://tempuri.org/StartRecordingWithClientInfo\"");
    EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(request.header("Cookie"), ".ASPXAUTH=t0k3n");
    // The version texts differ by build and by the system running the test, so they are asked of
    // BRVVersionInfo; the other values are fixed.
    const std::string clientInfo =
        "<Type>Mac</Type><MachineID>23F/vf7jXxjclgYqnQg0Swp5RyM=</MachineID><IPAddress>10.1.2.3</IPAddress>"
        "<ClientBuildVersion>" +
        groundwork::BRVVersionInfo::buildVersionString() + "</ClientBuildVersion><ClientAppsVersion>" +
        groundwork::BRVVersionInfo::appVersionString() + "</ClientAppsVersion><OSVersion>" +
        groundwork::BRVVersionInfo::osVersionString() + "</OSVersion><ClientName>lab-7</ClientName>";
    // kHead stops inside the Envelope tag because the default namespace differs by service: it has
    // no trailing slash here, but has one in the auth call, while the method element has the slash
    // in both. The records give PublicID and Tag; IsBroadcast is added behind them, and A&B must
    // arrive as A&amp;B.
    EXPECT_EQ(request.body,
              kHead +
                  "xmlns=\"http://tempuri.org\"><soap:Body><StartRecordingWithClientInfo "
                  "xmlns=\"http://tempuri.org/\"><clientInfo>" +
                  clientInfo +
                  "</clientInfo><sessionId>ab77ad9b-aedb-4a38-ae39-afc7711dd360</sessionId><streams>"
                  "<StreamInfo><PublicID>5f0c3a2e-8d7b-4c1a-9e6f-0a1b2c3d4e5f</PublicID><Tag>DV</Tag>"
                  "<IsBroadcast>false</IsBroadcast></StreamInfo>"
                  "<StreamInfo><PublicID>6a1d4b3f-9e8c-4d2b-8f7a-1b2c3d4e5f60</PublicID><Tag>A&amp;B</Tag>"
                  "<IsBroadcast>false</IsBroadcast></StreamInfo></streams><extendedData></extendedData>"
                  "</StartRecordingWithClientInfo></soap:Body></soap:Envelope>");
}

TEST_F(WireShapesTest, GuidListsNumbersAndEmptyCallsHaveTheirForms) {
    server_->enqueueReply(xml(reply("GetSessions", "")));
    EXPECT_TRUE(service()
                    ->getSessions({"ab77ad9b-aedb-4a38-ae39-afc7711dd360", "98C9991F-5B86-4906-B5A0-0981AAB8DEBE"})
                    .empty());
    // Each id is typed by its own attribute, and its letter case is kept: the second id goes out
    // in capitals as it was given.
    EXPECT_EQ(lastRequest().body,
              kHead +
                  "xmlns=\"http://tempuri.org\"><soap:Body><GetSessions xmlns=\"http://tempuri.org/\"><sessionIDs>"
                  "<guid xsi:type=\"s1:guid\">ab77ad9b-aedb-4a38-ae39-afc7711dd360</guid>"
                  "<guid xsi:type=\"s1:guid\">98C9991F-5B86-4906-B5A0-0981AAB8DEBE</guid></sessionIDs>"
                  "</GetSessions></soap:Body></soap:Envelope>");

    server_->enqueueReply(xml(reply("GetSessions", "")));
    service()->getSessions({});
    // An empty list still sends its sessionIDs element, written as an opening and a closing tag
    // and not as a self-closing one.
    EXPECT_EQ(lastRequest().body, kHead +
                                      "xmlns=\"http://tempuri.org\"><soap:Body><GetSessions "
                                      "xmlns=\"http://tempuri.org/\"><sessionIDs></sessionIDs></GetSessions>"
                                      "</soap:Body></soap:Envelope>");

    server_->enqueueReply(xml(reply("SessionHeartbeatWithClientInfo", "")));
    service()->heartbeatForSession("ab77ad9b-aedb-4a38-ae39-afc7711dd360", {}, true, -2.5, fixedMachine());
    const std::string body = lastRequest().body;
    // A search is enough here because the rest of clientInfo is compared whole in the recording
    // test. The matched piece fixes the order machineSid, sessionId, streams, timeOffset,
    // clientInfo, and that a negative offset is written as -2.5.
    EXPECT_NE(body.find("<SessionHeartbeatWithClientInfo xmlns=\"http://tempuri.org/\"><machineSid>23F/"
                        "vf7jXxjclgYqnQg0Swp5RyM=</machineSid><sessionId>ab77ad9b-aedb-4a38-ae39-afc7711dd360"
                        "</sessionId><streams></streams><timeOffset>-2.5</timeOffset><clientInfo><Type>Mac</Type>"),
              std::string::npos)
        << body;

    server_->enqueueReply(xml(reply("Logout", "")));
    brv::Error error;
    EXPECT_TRUE(service()->logOut(&error));
    // A call without parameters has the same form as the others, with nothing between the tags of
    // its method element.
    EXPECT_EQ(lastRequest().body, kHead +
                                      "xmlns=\"http://tempuri.org\"><soap:Body><Logout "
                                      "xmlns=\"http://tempuri.org/\"></Logout></soap:Body></soap:Envelope>");
    EXPECT_EQ(lastRequest().header("SOAPAction"), "\"http://tempuri.org/Logout\"");
}

TEST_F(WireShapesTest, ASignInSendsItsMachineRecordAndTextsEscaped) {
    server_->enqueueReply(xml(reply("LoginWithPassword", "<LoginSuccess>true</LoginSuccess>")));
    EXPECT_TRUE(service()->loginWithPasswordWithUser("a<d>a", "cGFzcw==", "1.0.0", fixedMachine()).LoginSuccess);
    // Both angle brackets in the user name are escaped, and the password text goes out just as it
    // was passed in. The machine record has element names of its own: Id, Name and IP, where
    // clientInfo says MachineID, IPAddress and ClientName.
    EXPECT_EQ(lastRequest().body,
              kHead +
                  "xmlns=\"http://tempuri.org\"><soap:Body><LoginWithPassword xmlns=\"http://tempuri.org/\">"
                  "<user>a&lt;d&gt;a</user><pass>cGFzcw==</pass><recorderVersion>1.0.0</recorderVersion>"
                  "<machine><Id>23F/vf7jXxjclgYqnQg0Swp5RyM=</Id><Name>lab-7</Name><IP>10.1.2.3</IP>"
                  "<User>ada</User></machine></LoginWithPassword></soap:Body></soap:Envelope>");
}

// XML does not tell a single item from a list of one, so the reader has to make a list in either
// case. Four replies are queued ahead and used up in order by one service: one folder, two
// folders, none, then one provider.
TEST_F(WireShapesTest, OneElementAndSeveralBothBecomeLists) {
    const std::string folder =
        "<SimpleSessionGroup><publicID>f1</publicID><sessions><SimpleSession><publicID>s1"
        "</publicID></SimpleSession></sessions></SimpleSessionGroup>";
    server_->enqueueReply(xml(reply("GetSessionGroups", folder)));
    server_->enqueueReply(xml(reply("GetSessionGroups", folder + "<SimpleSessionGroup><publicID>f2</publicID>"
                                                                 "</SimpleSessionGroup>")));
    server_->enqueueReply(xml(reply("GetSessionGroups", "")));
    server_->enqueueReply(xml(
        reply("GetExternalProviders", "<HollowmereMembershipProvider><Name>A</Name></HollowmereMembershipProvider>")));
    auto recorder = service();
    const auto one = recorder->getSessionGroups();
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].sessions.size(), 1u);
    EXPECT_EQ(one[0].sessions[0].publicID, "s1");
    const auto two = recorder->getSessionGroups();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].publicID, "f2");
    // The second folder has no sessions element at all, which must read as an empty list.
    EXPECT_TRUE(two[1].sessions.empty());
    EXPECT_TRUE(recorder->getSessionGroups().empty());
    const auto providers = recorder->getExternalProviders();
    ASSERT_EQ(providers.size(), 1u);
    // A provider is kept as a map from element name to node, so its fields are looked up by name
    // and the text is taken from the node.
    EXPECT_EQ(*providers[0].at("Name").text(), "A");
}

TEST_F(WireShapesTest, UnparsableRepliesAndHttpErrorsRaise) {
    // The status is 200, so it is the reading of the body that has to raise the error.
    server_->enqueueReply(xml("<not a reply"));
    try {
        service()->getSessionGroups();
        // Reached only if the call returned without throwing.
        FAIL();
    } catch (const groundwork::BrivaroSoapException& e) {
        ASSERT_TRUE(e.error());
        EXPECT_EQ(e.error()->code(), 87);
    }
    // This body is not XML either, yet the code must be 503 and not the 87 of the case above: the
    // HTTP status is what gets reported.
    server_->enqueueReply(xml("Service Unavailable", 503));
    try {
        service()->finalizeRecording("<m/>");
        FAIL();
    } catch (const groundwork::BrivaroSoapException& e) {
        ASSERT_TRUE(e.error());
        EXPECT_EQ(e.error()->code(), 503);
        EXPECT_EQ(e.reason(), "Service Unavailable");
    }
}

TEST_F(WireShapesTest, TheAuthCallNamesItsInterfaceInTheAction) {
    // This reply binds the envelope namespace to the prefix s, where reply() uses soap, so the
    // reader must not depend on the prefix.
    server_->enqueueReply(
        xml("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetAuthenticatedUrlResponse "
            "xmlns=\"http://tempuri.org/\"><GetAuthenticatedUrlResult>https://site/p?authToken=x"
            "</GetAuthenticatedUrlResult></GetAuthenticatedUrlResponse></s:Body></s:Envelope>"));
    BRVAsyncSoapOptions options;
    options.cookieJar = jar_;
    options.clock = &brv::Clock::system();
    options.caBundlePath = authority_->certificatePath();
    options.logSoap = false;
    BRVAuthClient auth([&] { return host(); }, options);
    // The outer optional tells whether the callback has come, the inner one is what it delivered.
    // With a single optional, an answer without a URL would look like no answer and the wait would
    // go on.
    std::optional<std::optional<std::string>> url;
    auth.fetchSignedUrlForUrl(
        "https://site/p", [&](const std::optional<std::string>& u) { url = u; }, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return url.has_value(); }));
    EXPECT_EQ(*url, "https://site/p?authToken=x");
    const auto request = lastRequest();
    EXPECT_EQ(request.path, "/Brivaro/PublicAPI/4.2/Auth.svc");
    EXPECT_EQ(request.header("SOAPAction"), "\"http://tempuri.org/IAuth/GetAuthenticatedUrl\"");
    EXPECT_EQ(request.body, kHead +
                                "xmlns=\"http://tempuri.org/\"><soap:Body><GetAuthenticatedUrl "
                                "xmlns=\"http://tempuri.org/\"><targetUrl>https://site/p</targetUrl>"
                                "</GetAuthenticatedUrl></soap:Body></soap:Envelope>");
}

namespace {

// Derives from the SOAP fixture to reuse its server, jar and helpers. Tests belong to the fixture
// named in their TEST_F, so the SOAP tests are not run again here.
class RestWireTest : public WireShapesTest {
protected:
    // The base set-up comes first because host() needs the server's port.
    void SetUp() override {
        WireShapesTest::SetUp();
        auto caller = BRVRESTAPIClient::asyncRESTAPICaller(host(), jar_, brv::Clock::system());
        // This is a copy, so the changes below take effect only through setClient, and that must
        // happen before the caller is moved into the API object.
        BRVRESTClient client = caller->client();
        client.caBundlePath = authority_->certificatePath();
        // Fixed values replace the default fields, which depend on the machine's languages and
        // system version and could not be compared exactly.
        client.defaultHeaders = brv::http::Headers{{"Accept-Language", "de-CH;q=1, en;q=0.9"},
                                                   {"User-Agent", "Brivaro/1.0.0 (Mac OS X 12)"}};
        caller->setClient(client);
        api_ = BRVRESTAPIClient::foldersAPIWithCaller(std::move(caller));
    }

    // Holds the outcome of either callback: an empty error means the success callback delivered
    // the folders.
    struct Page {
        std::vector<BRVFolder> folders;
        bool more = false;
        std::optional<brv::Error> error;
    };
    // Turns a call with two callbacks into one that returns. The argument starts the request with
    // the callbacks it is handed; they write to locals by reference, which is why the loop runs
    // here until one of them has set done.
    Page page(std::function<void(BRVFoldersAPIClient::PageSuccess, BRVFoldersAPIClient::Failure)> call) {
        Page result;
        bool done = false;
        call(
            [&](const std::vector<BRVFolder>& folders, bool more) {
                result.folders = folders;
                result.more = more;
                done = true;
            },
            [&](const brv::Error& e) {
                result.error = e;
                done = true;
            });
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return done; }));
        return result;
    }

    std::unique_ptr<BRVRESTAPIClient> api_;
};

}  // namespace

TEST_F(RestWireTest, PageCallsSendTheirParametersInOrder) {
    struct Case {
        const char* name;
        std::function<void(BRVRESTAPIClient&, BRVFoldersAPIClient::PageSuccess, BRVFoldersAPIClient::Failure)> call;
        std::string target;
    };
    // FolderSet and ComputeHasMorePages are sent even when nothing is given. An absent value or a
    // sort type of None leaves its parameter out, whereas a given false is sent as
    // SortDescending=false. In the search term & becomes %26, = becomes %3D and the space %20, so
    // the term stays one value.
    const std::vector<Case> cases = {
        {"nothing given",
         [](auto& api, auto s, auto f) {
             api.getFoldersWithParentID(std::nullopt, std::nullopt, std::nullopt, BRVFolderSortType::None,
                                        BRVFolderSortType::None, std::nullopt, std::nullopt, s, f);
         },
         "/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true"},
        {"everything given",
         [](auto& api, auto s, auto f) {
             api.getFoldersWithParentID(std::string("7e52c243-b593-414e-800a-aa086a42194b"), 2, 50,
                                        BRVFolderSortType::RecentlyUsed, BRVFolderSortType::Depth, false, true, s, f);
         },
         "/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&ParentId=7e52c243-b593-"
         "414e-800a-aa086a42194b&Page=2&PageSize=50&Sort=RecentlyUsed&SecondarySort=Depth&SortDescending=false&"
         "IncludeMyFolder=true"},
        {"a search term that could split the query",
         [](auto& api, auto s, auto f) { api.getFolderSearchResultsForTerm(std::string("a&b=c d"), 1, s, f); },
         "/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&SearchTerm=a%26b%3Dc%20d&"
         "Page=1"},
    };
    jar_->setCookie({".ASPXAUTH", "t0k3n", "127.0.0.1", "/", std::nullopt, true, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty page is enough, since this test is about the request.
        server_->enqueueReply(json("[]"));
        const Page p = page([&](auto s, auto f) { c.call(*api_, s, f); });
        EXPECT_FALSE(p.error);
        const auto request = lastRequest();
        EXPECT_EQ(request.method, "GET");
        // The recorded path includes the query string, so this one comparison covers names, order
        // and escaping.
        EXPECT_EQ(request.path, c.target);
        EXPECT_EQ(request.header("Accept-Language"), "de-CH;q=1, en;q=0.9");
        EXPECT_EQ(request.header("User-Agent"), "Brivaro/1.0.0 (Mac OS X 12)");
        EXPECT_EQ(request.header("Cookie"), ".ASPXAUTH=t0k3n");
    }
}

TEST_F(RestWireTest, RepliesAreReadOrRefusedByStatusTypeAndBody) {
    // The flags come both as true or false and as 1 or 0, and both forms must be read. The second
    // folder leaves its flags out, which must read as false. Its Parent object supplies the
    // parent's name, while the first folder's null Parent leaves parentID empty.
    const std::string folders =
        "[{\"Id\":\"a\",\"Name\":\"A\",\"HasAccessibleChildren\":1,\"IsDropbox\":false,\"IsEditable\":true,"
        "\"IsEnumerable\":0,\"UserCanCreateFolders\":true,\"UserCanCreateSessions\":true,\"Parent\":null},"
        "{\"Id\":\"b\",\"Name\":\"B\",\"Parent\":{\"Id\":\"a\",\"Name\":\"A\"}}]";
    struct Case {
        const char* name;
        brv::test::ScriptedReply reply;
        std::size_t folders;
        bool more;
        std::optional<long> errorCode;
    };
    // A good body does not save a reply with a bad status or an unaccepted type. JSON that is
    // valid but not an array is no error: it gives an empty page. The Has-More-Pages value counts
    // with a capital letter too, and without that header there are no more pages.
    const std::vector<Case> cases = {
        {"more pages, any case", json(folders, "application/json", {{"Has-More-Pages", "True"}}), 2, true, {}},
        {"no header", json(folders, "text/javascript"), 2, false, {}},
        {"not an array", json("{\"x\":1}", "text/json"), 0, false, {}},
        {"404 whatever its body", json(folders, "application/json", {}, 404), 0, false,
         BRVRESTMethodCaller::kErrorBadStatus},
        {"another content type", json(folders, "text/html"), 0, false,
         BRVRESTMethodCaller::kErrorUnacceptableContentType},
        {"not JSON", json("[{", "application/json"), 0, false, BRVRESTMethodCaller::kErrorMalformedJSON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->enqueueReply(c.reply);
        const Page p =
            page([&](auto s, auto f) { api_->getFolderSearchResultsForTerm(std::nullopt, std::nullopt, s, f); });
        EXPECT_EQ(p.folders.size(), c.folders);
        EXPECT_EQ(p.more, c.more);
        // The error is reduced to an optional code, so one comparison covers success and failure
        // alike.
        EXPECT_EQ(p.error ? std::optional<long>(p.error->code()) : std::nullopt, c.errorCode);
        // The contents are examined only for replies that should deliver both folders; indexing
        // the empty lists of the other cases would be undefined.
        if (c.folders == 2) {
            EXPECT_EQ(p.folders[0].description(), "BRVFolder {a} - \"A\"");
            EXPECT_TRUE(p.folders[0].hasAccessibleChildren);
            EXPECT_FALSE(p.folders[0].isEnumerable);
            EXPECT_FALSE(p.folders[0].parentID);
            EXPECT_EQ(p.folders[1].parentName, "A");
            EXPECT_FALSE(p.folders[1].userCanCreateSessions);
        }
    }
}

TEST_F(RestWireTest, AFolderByNameIsOnePathSegmentAndNullIsNoFolder) {
    server_->enqueueReply(json("null"));
    // Two layers again: the outer is set once the callback has come, the inner stays empty when
    // the reply is null, which counts as success without a folder.
    std::optional<std::optional<BRVFolder>> folder;
    api_->getFolderWithName(
        "myFolder", [&](const std::optional<BRVFolder>& f) { folder = f; }, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return folder.has_value(); }));
    EXPECT_FALSE(*folder);
    EXPECT_EQ(lastRequest().path, "/Brivaro/Api/folders/myFolder");

    server_->enqueueReply(json("{\"Id\":\"x\",\"Name\":\"../x\"}"));
    // Without this the next wait would be met at once by the answer to the first call.
    folder.reset();
    api_->getFolderWithName(
        "../a b?c", [&](const std::optional<BRVFolder>& f) { folder = f; }, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return folder.has_value(); }));
    ASSERT_TRUE(*folder);
    EXPECT_EQ(folder->value().name, "../x");
    // The slash becomes %2F, the space %20 and the question mark %3F, while the dots stay. An
    // unescaped slash would split the name into two segments, and an unescaped question mark would
    // begin a query. In the reply, the name ../x is kept as it stands.
    EXPECT_EQ(lastRequest().path, "/Brivaro/Api/folders/..%2Fa%20b%3Fc");

    // Valid JSON, but neither an object nor null, so it must arrive at the failure callback.
    server_->enqueueReply(json("42"));
    std::optional<brv::Error> error;
    api_->getFolderWithName("n", nullptr, [&](const brv::Error& e) { error = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return error.has_value(); }));
}

TEST(RestCaller, DefaultFieldsComeInTheirOrderAndLanguagesStepDownToHalf) {
    const auto fields = BRVRESTMethodCaller::defaultHeaders().fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].first, "Accept-Language");
    EXPECT_EQ(fields[1].first, "User-Agent");
    // rfind from position 0 returns 0 only if the text begins with the prefix. The versions vary,
    // so just the fixed parts of the field are checked.
    EXPECT_EQ(fields[1].second.rfind("Brivaro/", 0), 0u);
    EXPECT_NE(fields[1].second.find(" (Mac OS X "), std::string::npos);

    EXPECT_EQ(BRVRESTMethodCaller::acceptLanguageHeader({"en-US"}), "en-US;q=1");
    // The weight starts at 1 and falls by a tenth per language until it reaches 0.5. Here f, the
    // sixth, gets 0.5 and ends the list, so g is left out.
    EXPECT_EQ(BRVRESTMethodCaller::acceptLanguageHeader({"a", "b", "c", "d", "e", "f", "g"}),
              "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
}
