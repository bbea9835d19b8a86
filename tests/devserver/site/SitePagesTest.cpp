// The site's pages against a whole devserver: the sign-in form, the launch
// page's signed link and the OAuth sign-in that takes it, and the answers the
// recorder's add-site check can meet.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "Groundwork/BRVStringAdditions.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/site/SitePagesService.h"
#include "tests/devserver/core/CurlCall.h"
#include "tests/support/EventLoop.h"

using devserver::site::SignInPageAnswer;
using devserver::test::curlCall;
using devserver::test::CurlReply;

namespace {

// Used as the f choice of launch links, and kWeek1 as the d choice. The two have the same length,
// which the tampering step below relies on when it swaps one for the other.
constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kWeek1 = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

// Keeps what the SOAP caller reports. Both optionals are empty until an answer arrives, and
// loginWithOAuth waits for one of them to be filled.
struct SoapOutcome : groundwork::ISoapCallback {
    std::optional<groundwork::SoapDictionary> data;
    std::optional<brv::Error> error;
    std::string setCookie;
    void onSoapData(const groundwork::SoapDictionary& d, groundwork::ISoapCaller*, const std::any&) override {
        data = d;
    }
    void onSoapError(const brv::Error& e, groundwork::ISoapCaller*, const std::any&) override { error = e; }
};

// Gives each test its own devserver and a clock that moves only when told to, so the expiry of a
// link can be tested without waiting.
class SitePagesTest : public ::testing::Test {
protected:
    // options is static and uses nothing but the clock handed to it, so it can be called while the
    // fixture is still being built.
    SitePagesTest() : server_(options(clock_)) {}

    // Both services have to run in one server: the site pages sign a launch link, and the
    // recorder's SOAP service is where that link is redeemed.
    static devserver::HarnessOptions options(brv::ManualClock& clock) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeRecorderSoapService, devserver::makeSitePagesService};
        options.clock = &clock;
        return options;
    }

    std::string site() const { return server_.baseUrl().substr(std::string("https://").size()); }
    std::string page(const std::string& path) const { return server_.baseUrl() + path; }

    // Signs in through the form and returns the sign-in cookie ("" when refused).
    std::string signInThroughForm(const std::string& password, const std::string& returnUrl, CurlReply* reply) {
        *reply = curlCall("POST", page(devserver::site::SitePagesService::kLoginPath), server_.caPath(),
                          "username=ada&password=" + groundwork::urlEncode(password) +
                              "&ReturnUrl=" + groundwork::urlEncode(returnUrl),
                          {"Content-Type: application/x-www-form-urlencoded"});
        // A missing header reads as an empty string, and cutting that at ";" leaves it empty. This
        // is how a refused sign-in gives "". A header such as ".ASPXAUTH=t; path=/" is cut to
        // ".ASPXAUTH=t", the form a Cookie header needs.
        const std::string cookie = reply->headers["set-cookie"];
        return cookie.substr(0, cookie.find(';'));
    }

    // The launch page's answer for a signed-in browser.
    CurlReply launch(const std::string& cookie, const std::string& query) {
        // The query is appended as given, so callers must pass text that is already fit for a URL.
        return curlCall("GET", page(devserver::site::SitePagesService::kLaunchPath) + "?" + query, server_.caPath(), "",
                        {"Cookie: " + cookie});
    }

    // The decoded link of a launch page's answer.
    std::string decodedLink(const CurlReply& reply) {
        // at() throws when the answer has no Location header, so this is meant for answers that
        // are redirects.
        const std::string location = reply.headers.at("location");
        const std::string prefix = "brivaro://" + site() + "/recorderlaunch?";
        EXPECT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
        // Everything after the "?" is one Base64 text that holds the real query. The decoded query
        // is put back behind the same prefix, and it is this readable form that the tests inspect
        // and pass on to LoginWithOAuth.
        const auto query = groundwork::base64DecodedData(location.substr(prefix.size()));
        EXPECT_TRUE(query);
        return prefix + query.value_or("");
    }

    // Redeems a link the way a client would, with a real SOAP call to the running server. The call
    // answers through a callback, so the event loop has to run before there is an outcome.
    SoapOutcome loginWithOAuth(const std::string& uri) {
        groundwork::SimpleSoapCaller::Options callerOptions;
        callerOptions.logSoap = false;
        callerOptions.caBundlePath = server_.caPath();
        groundwork::SimpleSoapCaller caller(clock_, callerOptions);
        caller.setURL(page("/Brivaro/services/Recorder.asmx"));
        SoapOutcome outcome;
        caller.setCallback(&outcome);
        groundwork::SoapParameter::Dictionary machine{
            {"Id", "x"}, {"Name", "lab"}, {"IP", "10.0.0.1"}, {"User", "ada"}};
        // Names and values are two parallel lists, so their order must match.
        caller.callSoapMethod("LoginWithOAuth", "http://tempuri.org", "", {"uri", "recorderVersion", "machine"},
                              {uri, std::string("1.0.0"), machine}, std::any());
        // If the wait gives up, the expectation fails but the outcome is still returned with both
        // members empty, which signedIn reads as not signed in.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return outcome.data || outcome.error; }));
        // The caller holds a pointer to the local outcome, so it is cleared before the function
        // returns.
        caller.setCallback(nullptr);
        return outcome;
    }

    // True only when the reply holds a response dictionary whose LoginSuccess is the text "true".
    // A SOAP error, a missing entry and a value of another type all count as not signed in.
    static bool signedIn(const SoapOutcome& outcome) {
        if (!outcome.data) return false;
        const auto response = outcome.data->find("response");
        if (response == outcome.data->end() || !response->second.dictionary()) return false;
        const auto& result = *response->second.dictionary();
        const auto success = result.find("LoginSuccess");
        return success != result.end() && success->second.text() && *success->second.text() == "true";
    }

    // Declared before server_ because the server is given a pointer to it: members are built in
    // this order and destroyed in reverse, so the clock outlives the server.
    brv::ManualClock clock_;
    devserver::DevServerHarness server_;
};

}  // namespace

TEST_F(SitePagesTest, TheSignInFormReturnsOnlyToItsOwnHost) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    const std::string own = page("/Brivaro/Pages/Recorder/LaunchRecorder.aspx?a=record");
    CurlReply reply;
    // The password is right here, so the 400 is due to the foreign return address alone, and no
    // cookie is given out with it.
    EXPECT_FALSE(signInThroughForm("correct horse battery", "https://elsewhere.example/steal", &reply).size());
    EXPECT_EQ(reply.status, 400);
    // A wrong password is not an HTTP error: the answer is 200 and its body carries a message for
    // the user.
    EXPECT_FALSE(signInThroughForm("wrong", own, &reply).size());
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("Invalid user name or password"), std::string::npos);

    const std::string cookie = signInThroughForm("correct horse battery", own, &reply);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.headers["location"], own);
    // rfind with position 0 looks only at the start of the string, so this tests for a prefix.
    EXPECT_EQ(cookie.rfind(".ASPXAUTH=", 0), 0u);
    // The form's page carries the return address, escaped.
    const CurlReply form =
        curlCall("GET", page("/Brivaro/Pages/Auth/Login.aspx?ReturnUrl=%22%3E%3Cx"), server_.caPath());
    EXPECT_EQ(form.status, 200);
    // The query decodes to a quote, ">" and "<x". Written raw, the quote would end the value
    // attribute and the rest would become markup.
    EXPECT_NE(form.body.find("value=\"&quot;&gt;&lt;x\""), std::string::npos);
}

TEST_F(SitePagesTest, TheLaunchPageSignsALinkThatSignsInOnceBeforeItExpires) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // Without a sign-in the page sends the browser to the form and back.
    const CurlReply anonymous = launch("", std::string("a=record&f=") + kPhysics);
    EXPECT_EQ(anonymous.status, 302);
    // The return address is the full launch URL with its query, encoded as one value. Otherwise
    // its "&f=" would be read as a parameter of the sign-in page and the folder would be lost on
    // the way back.
    EXPECT_EQ(anonymous.headers.at("location"),
              "/Brivaro/Pages/Auth/Login.aspx?ReturnUrl=" +
                  groundwork::urlEncode(page("/Brivaro/Pages/Recorder/LaunchRecorder.aspx?a=record&f=") + kPhysics));

    CurlReply reply;
    const std::string cookie = signInThroughForm("correct horse battery", page("/"), &reply);
    const CurlReply launched = launch(cookie, std::string("a=record&f=") + kPhysics);
    // Fatal because decodedLink needs the Location header of a redirect.
    ASSERT_EQ(launched.status, 302);
    const std::string link = decodedLink(launched);
    const auto parameters = groundwork::queryParameters(link.substr(link.find('?') + 1));
    EXPECT_EQ(parameters.at("a"), "record");
    EXPECT_EQ(parameters.at("f"), kPhysics);
    // The launch query named no s, so the link leaves it out.
    EXPECT_EQ(parameters.count("s"), 0u);
    EXPECT_EQ(parameters.at("userkey"), "ada");
    EXPECT_EQ(parameters.at("oauth_consumer_key"), "brivarointernal");
    const std::string signature = parameters.at("signature");
    // The length matters for the log check at the end as well, since a search for an empty string
    // would match every line.
    ASSERT_EQ(signature.size(), 64u);

    // A changed choice breaks the signature; the link itself signs in once.
    std::string tampered = link;
    // 36 is the length of a GUID. The folder id is replaced by another valid id while the
    // signature stays the one made for kPhysics, so only the signature can give the change away.
    tampered.replace(tampered.find(kPhysics), 36, kWeek1);
    // The order of these three calls matters. The tampered link goes first and must not use up the
    // real one, which then signs in; the same link is refused the second time.
    EXPECT_FALSE(signedIn(loginWithOAuth(tampered)));
    EXPECT_TRUE(signedIn(loginWithOAuth(link)));
    EXPECT_FALSE(signedIn(loginWithOAuth(link)));

    // A fresh link waits at most five minutes.
    const std::string late = decodedLink(launch(cookie, std::string("a=play&d=") + kWeek1));
    // Five minutes are 300 seconds, so this is one second past the limit. The link has not been
    // used before, which leaves its age as the reason for the refusal.
    clock_.advance(301.0);
    EXPECT_FALSE(signedIn(loginWithOAuth(late)));

    // Nothing the server logged holds the signature.
    for (const auto& line : server_.requestLog())
        EXPECT_EQ(QString(QJsonDocument(line).toJson()).toStdString().find(signature), std::string::npos);
}

TEST_F(SitePagesTest, TheLaunchPageRefusesWhatNoSiteWouldName) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    CurlReply reply;
    const std::string cookie = signInThroughForm("correct horse battery", page("/"), &reply);
    // The browser is signed in here, so the answer depends on the query alone: f must be a GUID,
    // and a must be an action the page knows.
    EXPECT_EQ(launch(cookie, "a=record&f=not-a-guid").status, 400);
    EXPECT_EQ(launch(cookie, "a=delete").status, 400);
    // No choice at all still launches (the recorder just opens).
    EXPECT_EQ(launch(cookie, "").status, 302);
}

TEST_F(SitePagesTest, TheSignInPageGivesEachAnswerTheAddSiteCheckMeets) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // Reaches into the running server for the service object, so that the answer can be switched
    // between requests without a restart.
    auto* pages = server_.server().service<devserver::site::SitePagesService>();
    ASSERT_TRUE(pages);
    const std::string launchLink = "brivaro://" + site() + "/recorderlaunch";
    const std::string signInPage = page("/Brivaro/Pages/Auth/Login.aspx");
    // Each text goes through the same parser that is tested for an unknown word at the end. An
    // empty location means that the answer must not send the browser anywhere.
    const struct {
        const char* text;
        long status;
        std::string location;
    } cases[] = {
        {"200", 200, ""},
        {"https-redirect", 302,
         "https://localhost:" + std::to_string(server_.server().port()) +
             "/Brivaro/Pages/Auth/Login.aspx?redirected=1"},
        {"301", 301, launchLink},
        {"307", 307, launchLink},
        {"404", 404, ""},
        {"302-brivaro", 302, launchLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answer = devserver::site::signInPageAnswerFromText(c.text);
        ASSERT_TRUE(answer);
        pages->setSignInPageAnswer(*answer);
        const CurlReply reply = curlCall("HEAD", signInPage, server_.caPath());
        EXPECT_EQ(reply.status, c.status);
        // A missing header is compared as "", so the cases without a redirect need no branch of
        // their own.
        EXPECT_EQ(reply.headers.count("location") ? reply.headers.at("location") : "", c.location);
    }
    // The other address of the https redirect is the sign-in page itself.
    pages->setSignInPageAnswer(SignInPageAnswer::RedirectToHttps);
    // In the same mode the marked address answers 200. The redirect therefore ends after one hop
    // and does not loop back to itself.
    EXPECT_EQ(curlCall("HEAD", signInPage + "?redirected=1", server_.caPath()).status, 200);
    EXPECT_FALSE(devserver::site::signInPageAnswerFromText("500"));
}
