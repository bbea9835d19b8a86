// The application's server services against a whole devserver in the test
// process: sign-in, the recorder service's operations, the asynchronous
// clients and the folders API, with the sign-in cookie kept between calls.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "http/CookieJar.h"
#include "recorder/Services/BRVAuthClient.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "recorder/Services/RecorderService.h"
#include "tests/devserver/soap/ManifestSamples.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;
using groundwork::BrivaroSoapException;

namespace {

constexpr const char* kLectures = "74944c11-659d-470f-8e9b-7cda6d347515";
constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kHistory = "1f8eeeea-a845-461c-a3a9-b1c6e2500d78";
constexpr const char* kWeek1 = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";
constexpr const char* kWeek2 = "98c9991f-5b86-4906-b5a0-0981aab8debe";
// Well formed but not in the fixture, so it passes the client's GUID check and the server has to
// answer for it.
constexpr const char* kUnknown = "00000000-1111-2222-3333-444444444444";

// The default fixture with some members of "soap" replaced.
std::string fixtureWith(const brv::test::TempDir& dir, const QJsonObject& soapMembers) {
    QFile file(QString(DEVSERVER_FIXTURE));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject fixture = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject soap = fixture["soap"].toObject();
    // The replacement is one level deep: a given member takes the place of the whole old value,
    // and members not named keep the fixture's.
    for (auto it = soapMembers.begin(); it != soapMembers.end(); ++it) soap[it.key()] = it.value();
    fixture["soap"] = soap;
    // The file lives in the caller's directory, which therefore has to outlive the server's start.
    const auto path = dir.path() / "fixture.json";
    QFile out(QString::fromStdString(path.string()));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(fixture).toJson());
    return path.string();
}

MachineInfo machine() {
    MachineInfo info;
    info.Id = "23F/vf7jXxjclgYqnQg0Swp5RyM=";
    info.Name = "lab-7";
    info.IP = "10.1.2.3";
    info.User = "ada";
    return info;
}

// Two streams of one recording, with the same start time and different tags. The same records
// serve for starting a recording and for its heartbeat.
std::vector<StreamRecord> twoStreams() {
    return {
        {{"PublicID", "5f0c3a2e-8d7b-4c1a-9e6f-0a1b2c3d4e5f"},
         {"StreamType", "Archival"},
         {"MediaFileType", "mp4"},
         {"Tag", "DV"},
         {"StartTime", "2026-12-17T10:00:00.000Z"}},
        {{"PublicID", "6a1d4b3f-9e8c-4d2b-8f7a-1b2c3d4e5f60"},
         {"StreamType", "Archival"},
         {"MediaFileType", "mp4"},
         {"Tag", "SCREEN"},
         {"StartTime", "2026-12-17T10:00:00.000Z"}},
    };
}

// Each test calls start() first, since the helpers read server_ and host_. All clients share jar_,
// so a sign-in through one short-lived service object also signs in the later services, the
// asynchronous clients and the folders API.
class DevServerServicesTest : public ::testing::Test {
protected:
    // May be called again within a test: the new server replaces the old one and host_ follows it,
    // while jar_ keeps its cookies. A service made before the second call still holds the old
    // host.
    void start(const std::string& fixturePath = "") {
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService, devserver::makeAuthSoapService,
                            devserver::makeFoldersApiService};
        options.fixturePath = fixturePath;
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
        host_ = server_->baseUrl().substr(std::string("https://").size());
    }

    // Every call gives a new object; what lasts from one to the next is the cookie jar.
    std::unique_ptr<RecorderService> service() {
        RecorderService::Options options;
        options.cookieJar = jar_;
        // The server's own CA file lets the client verify the certificate of a server that no
        // public authority vouches for.
        options.caBundlePath = server_->caPath();
        options.logSoap = false;
        options.clock = &brv::Clock::system();
        return std::make_unique<RecorderService>(host_, false, options);
    }

    BRVAsyncSoapOptions asyncOptions() const {
        BRVAsyncSoapOptions options;
        options.cookieJar = jar_;
        options.clock = &brv::Clock::system();
        options.caBundlePath = server_->caPath();
        options.logSoap = false;
        return options;
    }

    LoginResult signIn(const std::string& user = "ada", const std::string& password = "correct horse battery") {
        // The sign-in takes the password in encrypted form. If encrypting fails, the test is
        // marked as failed and the sign-in goes on with an empty password, because a function with
        // a result cannot use ASSERT.
        const auto pass = encryptedPasswordForSignIn(password);
        EXPECT_TRUE(pass);
        return service()->loginWithPasswordWithUser(user, pass.value_or(""), "1.0.0", machine());
    }

    // Rules add up on the running server and last as long as it does; a second start() begins
    // without them. A rule with nth hits only that matching call, one without it hits every
    // matching call.
    void addFault(const std::string& rule) {
        std::string error;
        const auto parsed = devserver::parseFaultRule(rule, &error);
        ASSERT_TRUE(parsed) << error;
        server_->server().faults().add(*parsed);
    }

    // The recorder service's calls in the order they were logged. Refused sign-ins are among them,
    // so a test can check that a call was made as well as how it ended.
    std::vector<std::string> loggedMethods() const {
        std::vector<std::string> methods;
        for (const auto& line : server_->requestLog("soap.recorder"))
            methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
        return methods;
    }

    // Declared before jar_, which is built on it, and so destroyed after it.
    brv::ManualClock jarClock_;  // the jar reads the time only for cookies' expiry
    std::shared_ptr<brv::http::CookieJar> jar_ = std::make_shared<brv::http::CookieJar>(jarClock_);
    std::unique_ptr<devserver::DevServerHarness> server_;
    std::string host_;
};

}  // namespace

TEST_F(DevServerServicesTest, APasswordSignInGivesEveryValueAndItsCookieCarriesTheNextCall) {
    start();
    const LoginResult result = signIn();
    EXPECT_TRUE(result.LoginSuccess);
    EXPECT_TRUE(result.RecorderIsSupported);
    EXPECT_FALSE(result.EulaAcceptanceRequired);
    EXPECT_FALSE(result.IsLockedOut);
    EXPECT_TRUE(result.ShouldUseSSLForReceiver);
    EXPECT_EQ(result.runtimeConfig.DataReceiverEndpoint, server_->baseUrl() + "/Brivaro/Services/WCFReceiver.svc");
    EXPECT_EQ(result.runtimeConfig.WebReceiverEndpoint, server_->baseUrl() + "/Brivaro/Services/WebReceiver.svc");
    // From 1601 to the Unix epoch is 11,644,473,600 seconds, so a current time is above 13e9,
    // while a plain Unix time of about 1.7e9 would fail here.
    EXPECT_GT(result.runtimeConfig.ServerTime, 13e9);  // seconds since 1601
    EXPECT_EQ(result.runtimeConfig.StreamingBase, server_->baseUrl() + "/Brivaro/Streaming");
    EXPECT_EQ(result.runtimeConfig.RecorderVersion, "1.0.0");
    EXPECT_TRUE(result.runtimeConfig.SupportsDV);
    EXPECT_EQ(result.defaultFolderId, kLectures);
    EXPECT_EQ(result.presetFolderId, kHistory);
    EXPECT_EQ(result.CurrentRecorderVersion, "1.0.0");
    EXPECT_EQ(result.UploadApiMacRecorderMinVersion, "1");
    EXPECT_EQ(result.HLSBroadcastSegmentDurationSeconds, 4);
    EXPECT_TRUE(result.RecorderDownloadUrl);

    const auto cookie = jar_->cookiesForUrl("https://" + host_ + "/");
    // ASSERT, because the element is read on the next line.
    ASSERT_EQ(cookie.size(), 1u);
    EXPECT_EQ(cookie[0].name, ".ASPXAUTH");

    // A new service object with the same storage is signed in.
    const auto folders = service()->getSessionGroups();
    EXPECT_EQ(folders.size(), 4u);
    const auto lines = server_->requestLog("soap.recorder");
    ASSERT_EQ(lines.size(), 2u);
    // The sign-in itself went out without a cookie, and the folder call with one. The log writes
    // "present" in place of the cookie's value.
    EXPECT_FALSE(lines[0]["headers"].toObject().contains("Cookie"));
    EXPECT_EQ(lines[1]["headers"].toObject()["Cookie"].toString(), "present");
}

TEST_F(DevServerServicesTest, CookieAndLinkSignInsAndFinalizeRunAgainstTheServer) {
    start();
    // Without the site's cookie the cookie sign-in is refused.
    EXPECT_FALSE(service()->loginWithCookieUserName("ada", "1.0.0", machine()).LoginSuccess);
    ASSERT_TRUE(signIn().LoginSuccess);
    // The same call as the first one in this test; only the cookie now in the jar makes the
    // difference.
    EXPECT_TRUE(service()->loginWithCookieUserName("ada", "1.0.0", machine()).LoginSuccess);
    // The cookie was issued to ada, so it does not sign in another name.
    EXPECT_FALSE(service()->loginWithCookieUserName("ben", "1.0.0", machine()).LoginSuccess);
    // A link the site's pages did not sign is refused.
    EXPECT_FALSE(service()->loginWithOAuthURI("https://site/launch?x", "1.0.0", machine()).LoginSuccess);

    EXPECT_TRUE(service()->finalizeRecording(soaptest::manifestXml(kWeek1)));
    // All six calls reached the server: a refused sign-in is an ordinary reply with LoginSuccess
    // false, not an exception or a call held back by the client.
    EXPECT_EQ(loggedMethods(), (std::vector<std::string>{"LoginWithCookie", "LoginWithPassword", "LoginWithCookie",
                                                         "LoginWithCookie", "LoginWithOAuth", "FinalizeRecording"}));
}

TEST_F(DevServerServicesTest, RefusedAndRestrictedSignInsGiveTheirResults) {
    start();
    // A wrong password comes back as a result too, with no DataXML and no cookie left in the jar.
    const LoginResult wrong = signIn("ada", "wrong");
    EXPECT_FALSE(wrong.LoginSuccess);
    EXPECT_FALSE(wrong.DataXML);
    EXPECT_TRUE(jar_->allCookies().empty());

    brv::test::TempDir dir("brv-fixture");
    // The second server reads the altered fixture; the jar is still empty at this point, so the
    // sign-in below starts afresh.
    start(fixtureWith(dir, {{"recorderIsSupported", false},
                            {"eulaAcceptanceRequired", true},
                            {"allowAdvertisementOfNewClientVersions", true},
                            {"presetFolderId", ""}}));
    const LoginResult restricted = signIn();
    EXPECT_TRUE(restricted.LoginSuccess);
    EXPECT_FALSE(restricted.RecorderIsSupported);
    EXPECT_TRUE(restricted.EulaAcceptanceRequired);
    EXPECT_TRUE(restricted.AllowAdvertisementOfNewClientVersions);
    // An empty preset in the server's settings reaches the caller as no value, not as an empty
    // string.
    EXPECT_FALSE(restricted.presetFolderId);
}

TEST_F(DevServerServicesTest, EveryRecorderOperationRunsAgainstTheServer) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    auto recorder = service();

    const auto folders = recorder->getSessionGroups();
    ASSERT_EQ(folders.size(), 4u);
    const auto physics =
        std::find_if(folders.begin(), folders.end(), [](const auto& f) { return f.publicID == kPhysics; });
    // ASSERT, because the iterator is dereferenced below.
    ASSERT_NE(physics, folders.end());
    EXPECT_EQ(physics->longName, "Physics 101");
    EXPECT_TRUE(physics->isActive);
    ASSERT_EQ(physics->sessions.size(), 2u);
    ASSERT_EQ(physics->sessions[0].deliveries.size(), 1u);
    EXPECT_NE(physics->sessions[0].defaultDeliveryInfo(), nullptr);

    const auto providers = recorder->getExternalProviders();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(*providers[0].at("Name").text(), "CampusSSO");
    EXPECT_EQ(*providers[1].at("Description").text(), "Library Directory");

    const auto sessions = recorder->getSessions({kWeek2, kUnknown, kWeek1});
    // Three identifiers are asked for and two sessions come back: the unknown one is left out
    // without an error, and the others keep the order of the request, week 2 before week 1.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].publicID, kWeek2);
    EXPECT_EQ(sessions[1].publicID, kWeek1);
    EXPECT_EQ(recorder->getSessions({kWeek1}).size(), 1u);
    // An empty request still goes to the server; it is the third GetSessions in the list of logged
    // methods below.
    EXPECT_TRUE(recorder->getSessions({}).empty());

    // The ampersand and the angle brackets have to survive the XML in both directions, so the name
    // that comes back must equal the one sent.
    const SimpleSession added = recorder->addSession(kPhysics, "Week 3: Energy & <Work>", true);
    ASSERT_TRUE(added.publicID);
    EXPECT_TRUE(isGuid(*added.publicID));
    EXPECT_EQ(added.longName, "Week 3: Energy & <Work>");
    EXPECT_EQ(added.sessionGroupPublicID, kPhysics);
    EXPECT_TRUE(recorder->addSessionGroup("New folder"));

    // Starts at a value the server does not give, so that the 30 below must have been written by
    // the call.
    double interval = -1;
    const SimpleSession started =
        recorder->startRecording(*added.publicID, "ignored", kPhysics, twoStreams(), false, machine(), &interval);
    EXPECT_TRUE(started.isStarted);
    // Starting with an existing session's identifier continues that session and makes no new one.
    EXPECT_EQ(started.publicID, added.publicID);
    EXPECT_EQ(started.isBroadcast, true);  // made for broadcast
    EXPECT_EQ(interval, 30);
    // The heartbeat returns nothing to check here; failure would show only as an exception.
    EXPECT_NO_THROW(recorder->heartbeatForSession(*added.publicID, twoStreams(), false, -2.5, machine()));

    brv::Error error;
    // Unlike the calls above, this one reports failure by an empty result and the error argument.
    const auto writable = recorder->getWriteableSession(kWeek1, &error);
    ASSERT_TRUE(writable) << error.message();
    EXPECT_EQ(writable->longName, "Week 1: Motion");

    // One line for each operation, in the order of the calls, and the loop below checks that none
    // of them was answered with an error status.
    EXPECT_EQ(loggedMethods(),
              (std::vector<std::string>{"LoginWithPassword", "GetSessionGroups", "GetExternalProviders", "GetSessions",
                                        "GetSessions", "GetSessions", "AddSession", "AddSessionGroup",
                                        "StartRecordingWithClientInfo", "SessionHeartbeatWithClientInfo",
                                        "GetWriteableSession"}));
    for (const auto& line : server_->requestLog("soap.recorder")) EXPECT_EQ(line["status"].toInt(), 200);

    EXPECT_TRUE(recorder->logOut(&error));
    // A successful logout also empties the shared jar, so every client using it is signed out.
    EXPECT_TRUE(jar_->allCookies().empty());
}

TEST_F(DevServerServicesTest, FailuresRaiseOrComeBackAsTheOperationSays) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    auto recorder = service();

    // A SOAP fault (unknown folder) arrives as the HTTP error 500 inside the exception.
    try {
        // The identifier is a valid GUID, so the refusal comes from the server's fault and not
        // from the client's own check.
        recorder->addSession(kUnknown, "x", false);
        FAIL() << "no exception";
    } catch (const BrivaroSoapException& e) {
        // ASSERT, because the error is dereferenced below.
        ASSERT_TRUE(e.error());
        EXPECT_EQ(e.error()->domain(), "Brivaro");
        EXPECT_EQ(e.error()->code(), 500);
        EXPECT_NE(e.reason().find("No folder"), std::string::npos);
    }

    // One method fails alone; the others go on.
    addFault("route=soap.recorder,soapMethod=GetSessionGroups,status=503,body=busy");
    EXPECT_THROW(recorder->getSessionGroups(), BrivaroSoapException);
    // The rule above names one method, so the same service object still gets its other replies.
    EXPECT_EQ(recorder->getSessions({kWeek1}).size(), 1u);

    brv::Error error;
    EXPECT_FALSE(recorder->getWriteableSession(kUnknown, &error));
    // The same kind of server fault as for addSession, but here its code arrives in the error
    // argument and nothing is thrown.
    EXPECT_EQ(error.code(), 500);

    // Identifiers that are not GUIDs never leave the client.
    const auto before = server_->requestLog("soap.recorder").size();
    EXPECT_FALSE(recorder->getWriteableSession("'><x/>", &error));
    EXPECT_EQ(error.code(), kInvalidIdentifierCode);
    // One bad identifier refuses the whole list, even though the first one is valid.
    EXPECT_THROW(recorder->getSessions({kWeek1, "not-a-guid"}), BrivaroSoapException);
    EXPECT_THROW(recorder->startRecording("x", "n", kPhysics, {}, false, machine(), nullptr), BrivaroSoapException);
    EXPECT_EQ(server_->requestLog("soap.recorder").size(), before);

    addFault("route=soap.recorder,soapMethod=Logout,status=500");
    // A logout the server refuses gives false and the HTTP status as the error's code; it does not
    // throw.
    EXPECT_FALSE(recorder->logOut(&error));
    EXPECT_EQ(error.code(), 500);
}

TEST_F(DevServerServicesTest, ResultOverridesGiveFalseAndEmptyResults) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    auto recorder = service();
    // A result rule changes what the reply says instead of failing the call, so nothing throws in
    // this test: the callers get false, an empty list or a session without values.
    addFault("route=soap.recorder,soapMethod=FinalizeRecording,result=false");
    addFault("route=soap.recorder,soapMethod=GetSessionGroups,result=empty");
    addFault("route=soap.recorder,soapMethod=AddSessionGroup,result=false");
    EXPECT_FALSE(recorder->finalizeRecording("<Recording/>"));
    EXPECT_TRUE(recorder->getSessionGroups().empty());
    EXPECT_FALSE(recorder->addSessionGroup("x"));
    double interval = -1;
    addFault("route=soap.recorder,soapMethod=StartRecordingWithClientInfo,result=empty");
    const auto session = recorder->startRecording(kWeek1, "n", kPhysics, twoStreams(), true, machine(), &interval);
    // An interval missing from the reply is written as 0 and replaces the -1, so a caller cannot
    // count on its own starting value being kept.
    EXPECT_EQ(interval, 0);
    EXPECT_FALSE(session.publicID);
}

TEST_F(DevServerServicesTest, TheRecorderClientLooksUpAndDeletesWithoutBlocking) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    std::string server = "127.0.0.1:1";  // nothing listens here
    // The function captures the variable by reference, so the assignment further down redirects
    // the same client object. The variable is declared first and outlives the client.
    BRVRecorderClient client(asyncOptions(), [&] { return server; });

    // The setting is read at each call.
    std::optional<brv::Error> failure;
    // Either callback may be null; only the failure is of interest for an address where nothing
    // answers.
    client.fetchRecordableFolderForPublicId(kPhysics, nullptr, [&](const brv::Error& e) { failure = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failure.has_value(); }));

    server = host_;
    std::optional<SimpleSessionGroup> folder;
    std::optional<SimpleSession> session;
    // Both calls are started before the event loop runs, so they are under way together.
    client.fetchRecordableFolderForPublicId(
        kPhysics, [&](const SimpleSessionGroup& g) { folder = g; }, nullptr);
    client.fetchRecordableSessionForPublicId(
        kWeek1, [&](const SimpleSession& s) { session = s; }, nullptr);
    // Two calls at once each reach their own callbacks.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return folder && session; }));
    EXPECT_EQ(folder->longName, "Physics 101");
    EXPECT_EQ(session->longName, "Week 1: Motion");

    // The recordings window's chain: each step from the success of the one before.
    std::vector<std::string> steps;
    bool done = false;
    // The callbacks write to locals of this test by reference; those stay valid because the wait
    // below does not return before the last step sets done, or the wait times out. Running the
    // next call inside the success callback is what fixes the order.
    client.deleteStreams(
        {"5f0c3a2e-8d7b-4c1a-9e6f-0a1b2c3d4e5f"},
        [&] {
            steps.push_back("streams");
            // An empty list of targets still ends in success, otherwise the chain would stop here
            // and the session would not be deleted.
            client.deleteEventTargets(
                {},
                [&] {
                    steps.push_back("targets");
                    client.deleteSessionIfEmpty(
                        kWeek2,
                        [&] {
                            steps.push_back("session");
                            done = true;
                        },
                        nullptr);
                },
                nullptr);
        },
        nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return done; }));
    EXPECT_EQ(steps, (std::vector<std::string>{"streams", "targets", "session"}));

    // A failed DeleteStreams ends the chain.
    addFault("route=soap.recorder,soapMethod=DeleteStreams,status=500");
    std::optional<brv::Error> chainFailure;
    bool next = false;
    // Only the failure callback may run: next would become true if the success callback ran as
    // well.
    client.deleteStreams(
        {}, [&] { next = true; }, [&](const brv::Error& e) { chainFailure = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return chainFailure.has_value(); }));
    EXPECT_FALSE(next);
    EXPECT_EQ(chainFailure->code(), 500);
    // The log names the rule that hit in its full form: the rule given above has no nth, and
    // "every" appears in its place.
    EXPECT_EQ(server_->requestLog("soap.recorder").back()["fault"].toString(),
              "route=soap.recorder,soapMethod=DeleteStreams,every,status=500");
}

TEST_F(DevServerServicesTest, AsyncRefusalsArePostedAndAGoneClientCallsNothing) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    std::optional<brv::Error> failure;
    {
        BRVRecorderClient client(asyncOptions(), [&] { return host_; });
        // The identifier is refused without asking the server, yet the failure is still posted to
        // the event loop, so a caller can finish its own work before the callback runs.
        client.fetchRecordableSessionForPublicId("nope", nullptr, [&](const brv::Error& e) { failure = e; });
        // Never from inside the call.
        EXPECT_FALSE(failure);
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return failure.has_value(); }));
        EXPECT_EQ(failure->code(), kInvalidIdentifierCode);
    }

    // Declared outside the block, so that a late callback would still write to a live variable and
    // be seen.
    bool called = false;
    {
        // Both clients are destroyed at the end of this block with their calls still open. Success
        // and failure set the same flag, since neither callback may run after that.
        BRVRecorderClient client(asyncOptions(), [&] { return host_; });
        client.fetchRecordableSessionForPublicId(
            kWeek1, [&](const SimpleSession&) { called = true; }, [&](const brv::Error&) { called = true; });
        BRVAuthClient auth([&] { return host_; }, asyncOptions());
        auth.fetchSignedUrlForUrl(
            server_->baseUrl() + "/Brivaro/Pages/Sessions/List.aspx",
            [&](const std::optional<std::string>&) { called = true; }, [&](const brv::Error&) { called = true; });
    }
    // The condition is never true, so the loop runs for the whole 300 ms and gives a late reply
    // time to show itself; the result of the wait is of no use here.
    brv::test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
}

TEST_F(DevServerServicesTest, TheAuthClientGetsASignedAddressInTheUsersName) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    BRVAuthClient auth([&] { return host_; }, asyncOptions());
    // The outer optional tells that the callback ran, the inner one whether the reply held an
    // address.
    std::optional<std::optional<std::string>> url;
    auth.fetchSignedUrlForUrl(
        server_->baseUrl() + "/Brivaro/Pages/Sessions/List.aspx", [&](const std::optional<std::string>& u) { url = u; },
        nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return url.has_value(); }));
    ASSERT_TRUE(*url);
    // Finding the text at position 0 means the address starts with it: the page asked for is kept
    // and the token is added as a query.
    EXPECT_EQ(url->value().rfind(server_->baseUrl() + "/Brivaro/Pages/Sessions/List.aspx?authToken=", 0), 0u);
    const auto lines = server_->requestLog("soap.auth");
    ASSERT_EQ(lines.size(), 1u);
    // The quotation marks are part of the header's value.
    EXPECT_EQ(lines[0]["headers"].toObject()["SOAPAction"].toString(),
              "\"http://tempuri.org/IAuth/GetAuthenticatedUrl\"");
}

TEST_F(DevServerServicesTest, TheFoldersApiPagesAndFindsFolders) {
    start();
    ASSERT_TRUE(signIn().LoginSuccess);
    auto caller = BRVRESTAPIClient::asyncRESTAPICaller(host_, jar_, brv::Clock::system());
    // The caller is made without a CA file, so its client settings are taken out, completed and
    // put back. This has to happen before the caller is moved into the API object.
    BRVRESTClient restClient = caller->client();
    restClient.caBundlePath = server_->caPath();
    caller->setClient(restClient);
    auto api = BRVRESTAPIClient::foldersAPIWithCaller(std::move(caller));

    // Holds the folders and the flag for further pages; it is empty until the callback has run,
    // which is what the waits test for.
    std::optional<std::pair<std::vector<BRVFolder>, bool>> page;
    api->getFoldersWithParentID(
        std::nullopt, 0, 2, BRVFolderSortType::Name, BRVFolderSortType::None, std::nullopt, std::nullopt,
        [&](const auto& folders, bool more) { page.emplace(folders, more); }, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return page.has_value(); }));
    ASSERT_EQ(page->first.size(), 2u);
    // A page size of 2 gives the first two folders by name and reports that more follow.
    EXPECT_TRUE(page->second);
    EXPECT_EQ(page->first[0].name, "History of Art");
    EXPECT_EQ(page->first[0].parentID, kLectures);
    EXPECT_EQ(page->first[0].parentName, "Lectures");
    EXPECT_TRUE(page->first[0].userCanCreateSessions);

    // Without the reset the next wait would end at once on the old page.
    page.reset();
    api->getFolderSearchResultsForTerm(
        std::string("physics"), std::nullopt, [&](const auto& folders, bool more) { page.emplace(folders, more); },
        nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return page.has_value(); }));
    // The term is in lower case and the folder is named "Physics 101", so the search does not
    // depend on case. One hit leaves no further page.
    ASSERT_EQ(page->first.size(), 1u);
    EXPECT_EQ(page->first[0].ID, kPhysics);
    EXPECT_FALSE(page->second);

    std::optional<std::optional<BRVFolder>> mine;
    api->getFolderWithName(
        "myFolder", [&](const std::optional<BRVFolder>& f) { mine = f; }, nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return mine.has_value(); }));
    // The callback ran with no folder: a name without a match counts as success.
    EXPECT_FALSE(*mine);

    std::optional<brv::Error> missing;
    // An unknown GUID in the same call ends in the failure callback instead, with the code for a
    // bad HTTP status.
    api->getFolderWithName(kUnknown, nullptr, [&](const brv::Error& e) { missing = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return missing.has_value(); }));
    EXPECT_EQ(missing->code(), BRVRESTMethodCaller::kErrorBadStatus);

    const auto lines = server_->requestLog("folders.list");
    ASSERT_EQ(lines.size(), 2u);
    // The first line belongs to the paged call. The parent, the second sort and the other values
    // left out there add no parameters to the query.
    EXPECT_EQ(lines[0]["query"].toString(),
              "FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true&Page=0&PageSize=2&Sort=Name");
    EXPECT_TRUE(lines[0]["headers"].toObject().contains("Accept-Language"));
    EXPECT_EQ(lines[0]["headers"].toObject()["Cookie"].toString(), "present");
}
