/*
 * Drives AuthSoapService in memory: a request is built, handed to handle(), and the response is
 * read back as a reply or a fault. The cookie comes from the same account store the service uses,
 * so a returned token can be looked up there. One test follows a page address to its signed form,
 * and the other changes one part of that good request at a time and expects a fault.
 */
#include <gtest/gtest.h>

#include "devserver/soap/AuthSoapService.h"
#include "tests/devserver/soap/SoapTestSupport.h"

using namespace devserver::soap;
using namespace soaptest;

namespace {

// The auth client passes its namespace with a trailing "/" and the extension
// "IAuth": the envelope keeps the "/", the action gains "IAuth/".
devserver::Request authRequest(const std::string& action, const std::string& target, const std::string& cookie) {
    // The target is put into the XML as it stands, so callers must pass it already escaped, as
    // kPage does with "&amp;".
    auto request = soapRequest(
        action, envelope("http://tempuri.org/", "<GetAuthenticatedUrl xmlns=\"http://tempuri.org/\"><targetUrl>" +
                                                    target + "</targetUrl></GetAuthenticatedUrl>"));
    // An empty cookie means no Cookie header at all, which is a different case from a forged one.
    if (!cookie.empty()) request.set_header("Cookie", cookie);
    return request;
}

class AuthSoapServiceTest : public ::testing::Test {
protected:
    // The service is built on world_.context, so world_ has to be declared before it.
    AuthSoapServiceTest() : service_(world_.context) {
        cookie_ = ".ASPXAUTH=" + world_.accounts.issueToken(world_.fixture.users[0]);
    }
    devserver::Response call(const devserver::Request& request) {
        devserver::Response response;
        devserver::Exchange exchange;
        service_.handle(request, response, exchange);
        // The method name the service noted is kept as a side result, and the next call overwrites
        // it.
        method_ = exchange.notes["soapMethod"];
        return response;
    }
    World world_;
    AuthSoapService service_;
    std::string cookie_;
    std::string method_;
};

// The quotes belong to the value of the action header.
const std::string kAction = "\"http://tempuri.org/IAuth/GetAuthenticatedUrl\"";
const std::string kPage = "https://127.0.0.1:8443/Brivaro/Pages/Sessions/List.aspx?folder=1&amp;x=2";

TEST_F(AuthSoapServiceTest, SignsAPageOfThisSiteForTheSignedInUser) {
    const auto response = call(authRequest(kAction, kPage, cookie_));
    EXPECT_EQ(method_, "GetAuthenticatedUrl");
    ASSERT_EQ(response.status, 200) << faultString(response);
    const auto reply = parsedReply(response, "GetAuthenticatedUrl");
    ASSERT_TRUE(reply && reply->at("response").text());
    const std::string url = *reply->at("response").text();
    // The escaped "&amp;" comes back as "&". The page already has a query, so the token is joined
    // with "&" and not "?".
    const std::string prefix = "https://127.0.0.1:8443/Brivaro/Pages/Sessions/List.aspx?folder=1&x=2&authToken=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // What follows the prefix must be a token that the account store resolves to the signed-in
    // user.
    EXPECT_EQ(world_.accounts.userForToken(url.substr(prefix.size()))->userName, "ada");
}

TEST_F(AuthSoapServiceTest, RefusesWithASoapFault) {
    const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
        {"action without the interface name", "\"http://tempuri.org/GetAuthenticatedUrl\"", kPage, cookie_},
        {"action of another operation", "\"http://tempuri.org/IAuth/GetAuthenticatedUrlX\"", kPage, cookie_},
        {"not signed in", kAction, kPage, ""},
        {"forged cookie", kAction, kPage, ".ASPXAUTH=forged"},
        {"page of another host", kAction, "https://example.org/Brivaro/Pages/x.aspx", cookie_},
        {"plain http page", kAction, "http://127.0.0.1:8443/Brivaro/Pages/x.aspx", cookie_},
        {"not a URL", kAction, "", cookie_},
    };
    for (const auto& [name, action, target, cookie] : cases) {
        const auto response = call(authRequest(action, target, cookie));
        EXPECT_EQ(response.status, 500) << name;
        // faultString gives "<no fault>" for a response without one, so this tells a proper SOAP
        // fault from a bare status 500.
        EXPECT_NE(faultString(response), "<no fault>") << name;
    }
}

}  // namespace
