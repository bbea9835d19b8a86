/*
 * Exercises RecorderSoapService by passing requests straight to handle(), with no network between.
 * Most tests sign in first, send the cookie with an operation, and then check the parsed reply,
 * the service's store, or the deliveries that World holds for other services. Refused sign-ins
 * come back as ordinary answers, while other refused operations come back as SOAP faults with
 * status 500. The last group repeats this for FinalizeRecording, whose manifest travels as an
 * attachment in a multipart body.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "base/Clock.h"
#include "devserver/soap/RecorderSoapService.h"
#include "tests/devserver/soap/ManifestSamples.h"
#include "tests/devserver/soap/SoapTestSupport.h"

using namespace groundwork;

using namespace devserver::soap;
using namespace soaptest;

namespace {

// Goes last in the sign-in operations. The order of the parameters is part of the contract, as the
// refusal of a swapped pair further down shows.
const std::string kMachine =
    "<machine><Id>bWFjaGluZQ==</Id><Name>host</Name><IP>10.0.0.2</IP><User>ada</User></machine>";
// MachineID must equal the machineSid sent with a heartbeat, so the two spellings of the value
// have to change together.
const std::string kClientInfo =
    "<clientInfo><Type>Mac</Type><MachineID>bWFjaGluZQ==</MachineID><IPAddress>10.0.0.2</IPAddress>"
    "<ClientBuildVersion>42</ClientBuildVersion><ClientAppsVersion>1.2.3</ClientAppsVersion>"
    "<OSVersion>12.6</OSVersion><ClientName>host</ClientName></clientInfo>";
// One valid stream. The store is later checked for its Tag, and a refusal case repeats it with a
// StreamType the service does not know.
const std::string kStreams =
    "<streams><StreamInfo><PublicID>0A1B2C3D-0000-4000-8000-000000000001</PublicID><StreamType>Archival</StreamType>"
    "<MediaFileType>mp4</MediaFileType><Tag>DV</Tag><StartTime>2026-12-17T02:00:00.250Z</StartTime>"
    "<IsBroadcast>false</IsBroadcast></StreamInfo></streams>";

class RecorderSoapServiceTest : public ::testing::Test {
protected:
    // The clock is set after the service has been built, so the expected ServerTime also shows
    // that the service reads the clock when it answers and not when it is made.
    RecorderSoapServiceTest() : service_(world_.context, clock_) {
        clock_.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1797487200)));
    }

    // Returns the raw response so that tests can look at status, headers and body. The method name
    // the service noted is copied out only if the caller asks for it.
    devserver::Response call(const devserver::Request& request, std::string* method = nullptr) {
        devserver::Response response;
        devserver::Exchange exchange;
        service_.handle(request, response, exchange);
        if (method) *method = exchange.notes["soapMethod"];
        return response;
    }

    // Signs in anew for each call. Tests that need one sign-in to last over several calls take a
    // cookie from signIn() and pass it themselves.
    devserver::Response callSignedIn(const std::string& method, const std::string& parameters) {
        return call(recorderRequest(method, parameters, signIn()));
    }

    // The Cookie header of a fresh password sign-in.
    std::string signIn() {
        // The password is sent encrypted, as the service requires; plain text is refused even when
        // it is right.
        const auto response = call(
            recorderRequest("LoginWithPassword", "<user>ada</user><pass>" + encryptedPassword("correct horse") +
                                                     "</pass><recorderVersion>1.2.3</recorderVersion>" + kMachine));
        const std::string setCookie = response.get_header_value("Set-Cookie");
        // Drops the attributes behind the first ";", since a Cookie header carries just the name
        // and value.
        return setCookie.substr(0, setCookie.find(';'));
    }

    // A missing entry and an entry that is not text both read as "<absent>". A failed comparison
    // then shows a readable word where a direct dereference would crash the test.
    static std::string text(const SoapDictionary& reply, const std::string& key) {
        const SoapValue* value = reply.at("response").find(key);
        return value && value->text() ? *value->text() : "<absent>";
    }

    // The service is built from the clock and the world, so both are declared before it and
    // outlive it.
    brv::ManualClock clock_;
    World world_;
    RecorderSoapService service_;
};

TEST_F(RecorderSoapServiceTest, RegistersOnePostRoute) {
    CapturingRouter router;
    service_.registerRoutes(router);
    // Fatal because the next lines index the first route.
    ASSERT_EQ(router.routes.size(), 1u);
    EXPECT_EQ(router.routes[0].method, "POST");
    EXPECT_EQ(router.routes[0].name, "soap.recorder");
    EXPECT_TRUE(devserver::matchRoute(router.routes[0].pattern, "/Brivaro/services/Recorder.asmx"));
}

TEST_F(RecorderSoapServiceTest, PasswordSignInGivesACookieAndASuccessfulResult) {
    std::string method;
    const auto response =
        call(recorderRequest("LoginWithPassword", "<user>ada</user><pass>" + encryptedPassword("correct horse") +
                                                      "</pass><recorderVersion>1.2.3</recorderVersion>" + kMachine),
             &method);
    EXPECT_EQ(method, "LoginWithPassword");
    ASSERT_EQ(response.status, 200);
    const std::string setCookie = response.get_header_value("Set-Cookie");
    EXPECT_EQ(setCookie.rfind(".ASPXAUTH=", 0), 0u);
    EXPECT_NE(setCookie.find("; secure"), std::string::npos);
    // 10 is the length of ".ASPXAUTH=", so this takes the token between the "=" and the first ";".
    const std::string token = setCookie.substr(10, setCookie.find(';') - 10);
    // The token is known to the accounts in World and not just to this service, which is what lets
    // another service built on the same World accept the cookie.
    EXPECT_EQ(world_.accounts.userForToken(token)->userName, "ada");

    const auto reply = parsedReply(response, "LoginWithPassword");
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply, "LoginSuccess"), "true");
    EXPECT_EQ(text(*reply, "RecorderIsSupported"), "true");
    EXPECT_EQ(text(*reply, "EulaAcceptanceRequired"), "false");
    EXPECT_EQ(text(*reply, "ShouldUseSSLForReceiver"), "true");
    const SoapValue* config = reply->at("response").find("RuntimeConfig");
    // RuntimeConfig has to be a nested dictionary, because the checks below look up entries inside
    // it.
    ASSERT_TRUE(config && config->dictionary());
    // The address the client is told to send its data to. It is complete, with scheme, host and
    // port, so the client has nothing to add.
    EXPECT_EQ(*config->find("DataReceiverEndpoint")->text(), "https://127.0.0.1:8443/Brivaro/Services/WCFReceiver.svc");
    // 1797487200 s after 1970 plus 11644473600 s from 1601 to 1970.
    EXPECT_EQ(*config->find("ServerTime")->text(), "13441960800.000");
    // DataXML is XML carried as text, in the data-contract namespace.
    EXPECT_EQ(text(*reply, "DataXML"),
              "<ExtendedLoginData xmlns=\"http://schemas.datacontract.org/2004/07/Brivaro.Server.Services\">"
              "<DefaultFolderId>7e52c243-b593-414e-800a-aa086a42194b</DefaultFolderId></ExtendedLoginData>");
}

// A failed sign-in is a normal reply with status 200 and LoginSuccess "false". The client can then
// show it as a wrong password and not as a broken service, so these cases must not turn into
// faults.
TEST_F(RecorderSoapServiceTest, RefusedSignInsAreAnswersWithoutACookie) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"wrong password", "<user>ada</user><pass>" + encryptedPassword("wrong") + "</pass>"},
        {"unknown user", "<user>eve</user><pass>" + encryptedPassword("correct horse") + "</pass>"},
        {"password sent in the clear", "<user>ada</user><pass>correct horse</pass>"},
        {"not Base64", "<user>ada</user><pass>!!!!</pass>"},
    };
    for (const auto& [name, credentials] : cases) {
        const auto response =
            call(recorderRequest("LoginWithPassword", credentials + "<recorderVersion>1</recorderVersion>" + kMachine));
        ASSERT_EQ(response.status, 200) << name;
        // A refusal must leave no cookie behind, whatever the reply says.
        EXPECT_FALSE(response.has_header("Set-Cookie")) << name;
        const auto reply = parsedReply(response, "LoginWithPassword");
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(text(*reply, "LoginSuccess"), "false") << name;
    }
}

// The cookie alone is not enough: the user name in the request has to be that of the cookie's
// owner.
TEST_F(RecorderSoapServiceTest, CookieSignInNeedsTheCookieOfThatUser) {
    const std::string cookie = signIn();
    const std::string parameters = "<username>ada</username><recorderVersion>1</recorderVersion>" + kMachine;
    auto reply = parsedReply(call(recorderRequest("LoginWithCookie", parameters, cookie)), "LoginWithCookie");
    EXPECT_EQ(text(*reply, "LoginSuccess"), "true");
    reply = parsedReply(call(recorderRequest("LoginWithCookie", parameters, ".ASPXAUTH=forged")), "LoginWithCookie");
    EXPECT_EQ(text(*reply, "LoginSuccess"), "false");
    // The cookie is still good here, as the first call showed, but it belongs to ada and the
    // request names ben.
    reply = parsedReply(
        call(recorderRequest("LoginWithCookie",
                             "<username>ben</username><recorderVersion>1</recorderVersion>" + kMachine, cookie)),
        "LoginWithCookie");
    EXPECT_EQ(text(*reply, "LoginSuccess"), "false");
}

TEST_F(RecorderSoapServiceTest, LogoutEndsTheSignIn) {
    const std::string cookie = signIn();
    // Shows that the cookie works before the logout, so the 500 at the end can only come from the
    // sign-in having been ended.
    EXPECT_EQ(call(recorderRequest("GetSessionGroups", "", cookie)).status, 200);
    const auto response = call(recorderRequest("Logout", "", cookie));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(parsedReply(response, "Logout"));
    EXPECT_EQ(call(recorderRequest("GetSessionGroups", "", cookie)).status, 500);
}

// Tries a few operations with no cookie and with a forged one. The fault text is the same for
// both, so it does not tell a caller which of the two was the matter.
TEST_F(RecorderSoapServiceTest, OperationsNeedASignIn) {
    for (const auto& [method, parameters] : std::vector<std::pair<std::string, std::string>>{
             {"GetSessionGroups", ""},
             {"GetWriteableSession", std::string("<sessionId>") + kSessionId + "</sessionId>"},
             {"DeleteStreams", "<guStreamPublicIDs></guStreamPublicIDs>"}}) {
        for (const std::string cookie : {"", ".ASPXAUTH=forged"}) {
            const auto response = call(recorderRequest(method, parameters, cookie));
            EXPECT_EQ(response.status, 500) << method;
            EXPECT_EQ(faultString(response), "Not signed in: no valid .ASPXAUTH cookie") << method;
        }
    }
    // The sign-in view lists providers before anyone has signed in.
    EXPECT_EQ(call(recorderRequest("GetExternalProviders", "")).status, 200);
}

// Fixes the reply down to the byte: the order of the elements, the namespaces on the envelope, and
// the empty userID that is written and not left out.
TEST_F(RecorderSoapServiceTest, WriteableSessionReplyBytes) {
    const auto response = callSignedIn("GetWriteableSession", std::string("<sessionId>") + kSessionId + "</sessionId>");
    // The delivery id is not a constant of the test data, so it is read from the store and placed
    // into the expected text.
    const std::string delivery = service_.store().session(kSessionId)->deliveryId;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(
        response.body,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<soap:Body><GetWriteableSessionResponse xmlns=\"http://tempuri.org/\"><GetWriteableSessionResult>"
        "<ID>3</ID><publicID>ab77ad9b-aedb-4a38-ae39-afc7711dd360</publicID><userID></userID>"
        "<longName>Week 1: Motion</longName><shortName>Week 1: Motion</shortName>"
        "<sessionGroupPublicID>7e52c243-b593-414e-800a-aa086a42194b</sessionGroupPublicID>"
        "<isStarted>false</isStarted><isPackaged>false</isPackaged><deliveries><SimpleDeliveryInfo>"
        "<Url>https://127.0.0.1:8443/Brivaro/Pages/Viewer.aspx?id=ab77ad9b-aedb-4a38-ae39-afc7711dd360</Url>"
        "<Status>NotStarted</Status><Identifier>default</Identifier>"
        "<EditUrl>https://127.0.0.1:8443/Brivaro/Pages/Editor.aspx?id=ab77ad9b-aedb-4a38-ae39-afc7711dd360</EditUrl>"
        "<IsViewable>false</IsViewable><PublicID>" +
            delivery +
            "</PublicID>"
            "<ShareUrl>https://127.0.0.1:8443/Brivaro/Pages/Viewer.aspx?id=ab77ad9b-aedb-4a38-ae39-afc7711dd360"
            "</ShareUrl></SimpleDeliveryInfo></deliveries><isBroadcast>false</isBroadcast>"
            "</GetWriteableSessionResult></GetWriteableSessionResponse></soap:Body></soap:Envelope>");
    // The delivery named in the reply must also be in the shared deliveries, where other services
    // look it up.
    EXPECT_TRUE(world_.deliveries.find(delivery));
}

TEST_F(RecorderSoapServiceTest, FolderListsAsTheClientParsesThem) {
    const auto reply = parsedReply(callSignedIn("GetSessionGroups", ""), "GetSessionGroups");
    ASSERT_TRUE(reply);
    // Repeated elements of one name are parsed into a list. With two folders SimpleSessionGroup is
    // a list, while a single child is a plain dictionary, so the number of seeded items decides
    // which accessor works.
    const SoapValue* folders = reply->at("response").find("SimpleSessionGroup");
    ASSERT_TRUE(folders && folders->list());
    ASSERT_EQ(folders->list()->size(), 2u);
    // The folders keep a fixed order, and the physics folder comes first. The flags test below
    // relies on the same position.
    const SoapValue& physics = (*folders->list())[0];
    EXPECT_EQ(*physics.find("publicID")->text(), kFolderId);
    // One session arrives as a dictionary, not a list.
    EXPECT_EQ(*physics.find("sessions")->find("SimpleSession")->find("publicID")->text(), kSessionId);

    const auto one = parsedReply(callSignedIn("GetWriteableSessionGroup",
                                              std::string("<sessionGroupId>") + kEmptyFolderId + "</sessionGroupId>"),
                                 "GetWriteableSessionGroup");
    EXPECT_EQ(*one->at("response").find("longName")->text(), "Staff Meetings");

    // An id list with an unknown GUID gives only the known sessions.
    const auto sessions = parsedReply(
        callSignedIn("GetSessions", std::string("<sessionIDs><guid xsi:type=\"s1:guid\">") + kSessionId +
                                        "</guid><guid xsi:type=\"s1:guid\">00000000-0000-0000-0000-000000000009</guid>"
                                        "</sessionIDs>"),
        "GetSessions");
    // Two ids were asked for and one is unknown. One session is left, so it is read as a
    // dictionary and not as a list.
    EXPECT_EQ(*sessions->at("response").find("SimpleSession")->find("longName")->text(), "Week 1: Motion");
    const auto none = parsedReply(callSignedIn("GetSessions", "<sessionIDs></sessionIDs>"), "GetSessions");
    // With nothing to list the response is null, not an empty list. A client has to expect three
    // forms: null, one dictionary, or a list.
    EXPECT_TRUE(none->at("response").isNull());
}

TEST_F(RecorderSoapServiceTest, SeededSessionFlagsAndAFolderListWithoutDeliveries) {
    // The same session seeded plain and with every flag: what GetSessionGroups
    // and GetSessions say of it.
    struct Case {
        const char* name;
        QJsonObject members;
        const char* isStarted;
        const char* isBroadcast;
        // Concerns the folder listing alone. A session can be listed there without its delivery
        // and still carry it when it is fetched by id.
        bool listedWithDelivery;
    };
    const Case cases[] = {
        {"plain", {}, "false", "false", true},
        {"started", {{"isStarted", true}}, "true", "false", true},
        {"broadcast, listed without deliveries",
         {{"isBroadcast", true}, {"listedWithoutDeliveries", true}},
         "false",
         "true",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject session = c.members;
        session["id"] = kSessionId;
        // The seed is replaced before a new service is built on it. service_ was made together
        // with the fixture and has already started from the old data, so it cannot be used to look
        // at these cases.
        world_.fixture.raw["sessions"] = QJsonArray{session};
        RecorderSoapService seeded(world_.context, clock_);
        // Gives null both when the deliveries entry is missing and when it holds no delivery, so
        // the test does not depend on which of the two the service writes.
        const auto deliveryOf = [](const SoapValue* session) -> const SoapValue* {
            const SoapValue* deliveries = session->find("deliveries");
            return deliveries ? deliveries->find("SimpleDeliveryInfo") : nullptr;
        };
        // signIn() goes through service_, yet its cookie is accepted by the seeded service,
        // because both check it against the accounts of the same World.
        const auto callSeeded = [&](const std::string& method, const std::string& parameters) {
            devserver::Response response;
            devserver::Exchange exchange;
            seeded.handle(recorderRequest(method, parameters, signIn()), response, exchange);
            return parsedReply(response, method);
        };

        const auto folders = callSeeded("GetSessionGroups", "");
        ASSERT_TRUE(folders);
        // Takes the first folder, then its only session, which the parser gives as a dictionary.
        const SoapValue* listed =
            (*folders->at("response").find("SimpleSessionGroup")->list())[0].find("sessions")->find("SimpleSession");
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed->find("isStarted")->text(), c.isStarted);
        EXPECT_EQ(*listed->find("isBroadcast")->text(), c.isBroadcast);
        // The one check that differs for the third case: the listing leaves the delivery out
        // there, while GetSessions below must still return it.
        EXPECT_EQ(deliveryOf(listed) != nullptr, c.listedWithDelivery);

        const auto fetched = callSeeded("GetSessions", std::string("<sessionIDs><guid xsi:type=\"s1:guid\">") +
                                                           kSessionId + "</guid></sessionIDs>");
        ASSERT_TRUE(fetched);
        const SoapValue* one = fetched->at("response").find("SimpleSession");
        ASSERT_TRUE(one);
        EXPECT_EQ(*one->find("isBroadcast")->text(), c.isBroadcast);
        const SoapValue* delivery = deliveryOf(one);
        ASSERT_TRUE(delivery) << "GetSessions always carries the delivery";
        EXPECT_EQ(*delivery->find("Identifier")->text(), "default");
    }
}

// Follows one new session through the reply and into the shared deliveries. The reply has to carry
// all the client needs to start recording, without a second call.
TEST_F(RecorderSoapServiceTest, AddedSessionIsWriteableAndItsDeliveryShared) {
    const std::string cookie = signIn();
    const auto added = parsedReply(
        call(recorderRequest("AddSession",
                             std::string("<sessionGroupID>") + kEmptyFolderId +
                                 "</sessionGroupID><sessionName>Q&amp;A</sessionName><bBroadcast>true</bBroadcast>",
                             cookie)),
        "AddSession");
    ASSERT_TRUE(added);
    const SoapValue& session = added->at("response");
    // Sent as "Q&amp;A", stored as "Q&A", escaped again in the reply and decoded by the parser.
    // Escaping twice or not at all would show here.
    EXPECT_EQ(*session.find("longName")->text(), "Q&A");
    EXPECT_EQ(*session.find("isBroadcast")->text(), "true");
    // A session added by a user carries that user's id, unlike the seeded session, whose userID is
    // empty.
    EXPECT_EQ(*session.find("userID")->text(), kUserId);
    const std::string deliveryId = *session.find("deliveries")->find("SimpleDeliveryInfo")->find("PublicID")->text();
    const auto shared = world_.deliveries.find(deliveryId);
    ASSERT_TRUE(shared);
    // The link is checked from both ends: the reply names the delivery, and the shared delivery
    // names the new session.
    EXPECT_EQ(shared->sessionId, *session.find("publicID")->text());

    const auto group =
        parsedReply(call(recorderRequest("AddSessionGroup", "<name>New</name><identifier></identifier>", cookie)),
                    "AddSessionGroup");
    EXPECT_EQ(*group->at("response").find("Success")->text(), "true");
}

// Fixes the order of a recording: a heartbeat is refused until the session has been started, and
// the same heartbeat text is accepted afterwards.
TEST_F(RecorderSoapServiceTest, StartThenHeartbeat) {
    const std::string cookie = signIn();
    const std::string session = std::string("<sessionId>") + kSessionId + "</sessionId>";
    const std::string heartbeat =
        "<machineSid>bWFjaGluZQ==</machineSid>" + session + kStreams + "<timeOffset>-1.5</timeOffset>" + kClientInfo;
    // A heartbeat before the start is refused.
    EXPECT_EQ(call(recorderRequest("SessionHeartbeatWithClientInfo", heartbeat, cookie)).status, 500);

    const auto started =
        parsedReply(call(recorderRequest("StartRecordingWithClientInfo",
                                         kClientInfo + session + kStreams + "<extendedData></extendedData>", cookie)),
                    "StartRecordingWithClientInfo");
    ASSERT_TRUE(started);
    // Tells the client how many seconds to leave between heartbeats.
    EXPECT_EQ(*started->at("response").find("heartbeatIntervalSecs")->text(), "30");
    EXPECT_EQ(*started->at("response").find("session")->find("isStarted")->text(), "true");

    const auto response = call(recorderRequest("SessionHeartbeatWithClientInfo", heartbeat, cookie));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(parsedReply(response, "SessionHeartbeatWithClientInfo"));
    const auto record = service_.store().session(kSessionId);
    // One and not two, because the heartbeat refused before the start must leave no trace in the
    // record.
    EXPECT_EQ(record->heartbeats, 1);
    // An exact comparison is fine, since -1.5 can be held in a double without rounding.
    EXPECT_EQ(record->lastTimeOffset, -1.5);
    EXPECT_EQ(record->streams.at(0).at("Tag"), "DV");
}

// Requests with missing, misplaced or badly typed parameters must get a fault and never a partly
// filled default. The rules are strict: the parameters come in a fixed order, a boolean is "true"
// or "false" and not "1", a GUID in a list needs its xsi:type, and an id must name something that
// exists.
TEST_F(RecorderSoapServiceTest, ParametersOfTheWrongFormAreRefused) {
    const std::string session = std::string("<sessionId>") + kSessionId + "</sessionId>";
    const std::string folder = std::string("<sessionGroupID>") + kFolderId + "</sessionGroupID>";
    struct Case {
        const char* name;
        std::string method;
        std::string parameters;
    };
    const std::vector<Case> cases = {
        {"missing parameter", "AddSession", folder + "<sessionName>n</sessionName>"},
        {"parameters out of order", "AddSession",
         "<sessionName>n</sessionName>" + folder + "<bBroadcast>true</bBroadcast>"},
        {"boolean not true or false", "AddSession", folder + "<sessionName>n</sessionName><bBroadcast>1</bBroadcast>"},
        {"folder id not a GUID", "AddSession",
         "<sessionGroupID>Physics</sessionGroupID><sessionName>n</sessionName><bBroadcast>true</bBroadcast>"},
        {"unknown folder", "AddSession",
         "<sessionGroupID>00000000-0000-0000-0000-000000000009</sessionGroupID><sessionName>n</sessionName>"
         "<bBroadcast>false</bBroadcast>"},
        {"guid without its type", "GetSessions",
         std::string("<sessionIDs><guid>") + kSessionId + "</guid></sessionIDs>"},
        {"bare GUID text in a list", "DeleteStreams",
         std::string("<guStreamPublicIDs>") + kSessionId + "</guStreamPublicIDs>"},
        {"unknown session", "GetWriteableSession", "<sessionId>00000000-0000-0000-0000-000000000009</sessionId>"},
        {"time offset not a number", "SessionHeartbeatWithClientInfo",
         "<machineSid>bWFjaGluZQ==</machineSid>" + session + kStreams + "<timeOffset>soon</timeOffset>" + kClientInfo},
        {"machine id differs from client info", "SessionHeartbeatWithClientInfo",
         "<machineSid>other</machineSid>" + session + kStreams + "<timeOffset>0</timeOffset>" + kClientInfo},
        {"client info lacks an entry", "StartRecordingWithClientInfo",
         "<clientInfo><Type>Mac</Type></clientInfo>" + session + kStreams + "<extendedData></extendedData>"},
        {"stream of unknown type", "StartRecordingWithClientInfo",
         kClientInfo + session +
             "<streams><StreamInfo><PublicID>0A1B2C3D-0000-4000-8000-000000000001</PublicID>"
             "<StreamType>Other</StreamType><MediaFileType>mp4</MediaFileType><Tag>DV</Tag><StartTime></StartTime>"
             "<IsBroadcast>false</IsBroadcast></StreamInfo></streams><extendedData></extendedData>"},
        {"unknown operation", "DropEverything", ""},
    };
    // A valid sign-in is used for every case, so a fault cannot be put down to a missing cookie.
    const std::string cookie = signIn();
    for (const auto& c : cases) {
        const auto response = call(recorderRequest(c.method, c.parameters, cookie));
        EXPECT_EQ(response.status, 500) << c.name;
        // The wording of the fault is left open; it just has to be there.
        EXPECT_NE(faultString(response), "<no fault>") << c.name;
    }
}

TEST_F(RecorderSoapServiceTest, DeletesAreRecorded) {
    const std::string cookie = signIn();
    const std::string stream = "0A1B2C3D-0000-4000-8000-000000000001";
    EXPECT_EQ(
        call(recorderRequest("DeleteStreams",
                             "<guStreamPublicIDs><guid xsi:type=\"s1:guid\">" + stream + "</guid></guStreamPublicIDs>",
                             cookie))
            .status,
        200);
    // The set holds the id exactly as it was sent, in upper case.
    EXPECT_EQ(service_.store().deletedStreams(), std::set<std::string>{stream});
    const std::string simpleSession =
        std::string("<simpleSession><publicID>") + kSessionId + "</publicID></simpleSession>";
    // The session holds no recording, so it is removed. The finalize test below sends the same
    // request for a session that does hold one.
    EXPECT_EQ(call(recorderRequest("DeleteSessionIfEmpty", simpleSession, cookie)).status, 200);
    EXPECT_FALSE(service_.store().session(kSessionId));
}

// Carries the state from one service to another as JSON, the way a restart does. A session added
// at run time is used because a seeded one would be there again without any saved state.
TEST_F(RecorderSoapServiceTest, StateSurvivesARestart) {
    const auto added =
        parsedReply(callSignedIn("AddSession",
                                 std::string("<sessionGroupID>") + kFolderId +
                                     "</sessionGroupID><sessionName>Kept</sessionName><bBroadcast>false</bBroadcast>"),
                    "AddSession");
    const std::string id = *added->at("response").find("publicID")->text();
    const QJsonObject state = service_.saveState();

    // A fresh World has accounts and deliveries of its own, so nothing can leak over from the
    // first service except through the saved state.
    World world;
    RecorderSoapService restarted(world.context, clock_);
    restarted.loadState(state);
    const auto session = restarted.store().session(id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->name, "Kept");
    // Loading has to register the delivery in the new World as well. If only the session were
    // restored, its delivery id would lead nowhere for other services.
    EXPECT_TRUE(world.deliveries.find(session->deliveryId));
}

}  // namespace

namespace {

// Describes the body built below. The boundary here must match the delimiter lines there, which
// have two more hyphens in front as multipart requires, and start must name the Content-ID of the
// part that holds the envelope.
const std::string kMtomType =
    "multipart/related;type=\"application/xop+xml\";boundary=\"------------------------a1b2c3\";"
    "start=\"http://tempuri.org/0\";start-info=\"text/xml\"";

std::string finalizeBody(const std::string& manifest) {
    const std::string envelope = recorderEnvelope(
        "FinalizeRecording",
        "<manifest><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:http://tempuri.org/1\"/>"
        "</manifest>");
    return "--------------------------a1b2c3\r\n"
           "Content-Disposition: form-data; name=\"foo\"\r\n"
           "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
           "Content-ID: <http://tempuri.org/0>\r\n\r\n" +
           envelope +
           "\r\n--------------------------a1b2c3\r\n"
           "Content-Disposition: form-data; name=\"project\"; filename=\"buffer\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "Content-ID: <http://tempuri.org/1>\r\n\r\n" +
           manifest + "\r\n--------------------------a1b2c3--\r\n";
}

// Reuses the whole fixture above, so a finalized recording can be checked in the same store the
// other operations work on.
class FinalizeTest : public RecorderSoapServiceTest {
protected:
    // Each call signs in anew, so the cases differ only in their body.
    devserver::Response finalize(const std::string& body) {
        auto request = soapRequest("\"http://tempuri.org/FinalizeRecording\"", body, kMtomType);
        request.set_header("Cookie", signIn());
        return call(request);
    }
};

TEST_F(FinalizeTest, ManifestAttachmentIsAcceptedAndKept) {
    const auto response = finalize(finalizeBody(manifestXml(kSessionId)));
    ASSERT_EQ(response.status, 200) << faultString(response);
    const auto reply = parsedReply(response, "FinalizeRecording");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->at("response").text(), "true");
    // The recording is stored under the PublicID written inside the manifest, not under the
    // session id.
    const auto kept = service_.store().finalized(kRecordingId);
    ASSERT_TRUE(kept);
    // The text is kept as received, next to the parsed form that is checked two lines below.
    EXPECT_EQ(kept->manifestXml, manifestXml(kSessionId));
    EXPECT_EQ(kept->userName, "ada");
    EXPECT_EQ(kept->manifest.streams.size(), 1u);
    // A session holding a finalized recording is not empty.
    EXPECT_EQ(call(recorderRequest(
                       "DeleteSessionIfEmpty",
                       std::string("<simpleSession><publicID>") + kSessionId + "</publicID></simpleSession>", signIn()))
                  .status,
              200);
    // The delete request above is answered with 200 although nothing is removed. A caller that
    // wants to know whether the session is gone cannot tell from the status.
    EXPECT_TRUE(service_.store().session(kSessionId));
}

TEST_F(FinalizeTest, MalformedRequestsAreRefused) {
    // A body that would be accepted, from which the first two cases are made by a single change
    // each.
    const std::string good = finalizeBody(manifestXml(kSessionId));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated multipart", good.substr(0, good.size() - 40)},
        {"attachment id unknown",
         [&] {
             // 34 is the length of the replaced header text. The part now answers to an id ending
             // in 7 while the envelope still asks for the one ending in 1, so the reference finds
             // nothing.
             std::string body = good;
             body.replace(body.rfind("Content-ID: <http://tempuri.org/1>"), 34, "Content-ID: <http://tempuri.org/7>");
             return body;
         }()},
        {"manifest is not a manifest", finalizeBody("<?xml version=\"1.0\"?><Other/>")},
        {"manifest names an unknown session", finalizeBody(manifestXml("00000000-0000-0000-0000-000000000009"))},
    };
    for (const auto& [name, body] : cases) {
        const auto response = finalize(body);
        EXPECT_EQ(response.status, 500) << name;
        EXPECT_NE(faultString(response), "<no fault>") << name;
    }
    // Nothing may be stored by a refused request, even where the manifest itself parses, as in the
    // case that names an unknown session.
    EXPECT_FALSE(service_.store().finalized(kRecordingId));
}

}  // namespace
