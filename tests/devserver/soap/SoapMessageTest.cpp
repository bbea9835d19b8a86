/*
 * Tests the SOAP message layer on requests and responses built in memory, with no server running.
 * On the way in, readSoapRequest either yields the method name or fills a SoapFault, judging the
 * SOAPAction header, content type and envelope together. On the way out, the envelope builders are
 * compared as whole strings, so a change in spacing or attribute order fails the test. Cookie
 * lookup is covered at the end.
 */
#include <gtest/gtest.h>

#include "devserver/soap/SoapMessage.h"
#include "tests/devserver/soap/SoapTestSupport.h"

using namespace devserver::soap;
using namespace soaptest;

namespace {

TEST(SoapRequestTest, AcceptsTheCallersEnvelopeAndNamesTheMethod) {
    const auto request = recorderRequest("GetSessionGroups", "");
    SoapFault fault;
    // The accepted namespace is passed with its trailing slash. The fault is an out-parameter,
    // used here only to explain an unexpected refusal.
    const auto soap = readSoapRequest(request, {"http://tempuri.org/"}, &fault);
    ASSERT_TRUE(soap) << fault.faultstring;
    EXPECT_EQ(soap->method, "GetSessionGroups");
    EXPECT_FALSE(soap->mtom);
}

TEST(SoapRequestTest, RefusesWhatARealServiceRefuses) {
    const std::string good = recorderEnvelope("GetSessionGroups", "");
    // The escaped quotes belong to the header value, and the same action without them is one of
    // the refused cases.
    const std::string action = "\"http://tempuri.org/GetSessionGroups\"";
    struct Case {
        const char* name;
        std::string action;
        std::string body;
        std::string contentType;
        std::string faultcode;
    };
    const std::vector<Case> cases = {
        {"SOAPAction names another method", "\"http://tempuri.org/GetSessions\"", good, "text/xml; charset=utf-8",
         "soap:Client"},
        {"SOAPAction under another namespace", "\"http://example.org/GetSessionGroups\"", good,
         "text/xml; charset=utf-8", "soap:Client"},
        {"SOAPAction not quoted", "http://tempuri.org/GetSessionGroups", good, "text/xml; charset=utf-8",
         "soap:Client"},
        {"operation without namespace (inherits the envelope's, no trailing slash)", action,
         envelope("http://tempuri.org", "<GetSessionGroups></GetSessionGroups>"), "text/xml; charset=utf-8",
         "soap:Client"},
        {"operation in another namespace", action,
         envelope("http://tempuri.org", "<GetSessionGroups xmlns=\"http://example.org/\"></GetSessionGroups>"),
         "text/xml; charset=utf-8", "soap:Client"},
        {"SOAP 1.2 envelope", action,
         "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<GetSessionGroups xmlns=\"http://tempuri.org/\"/></soap:Body></soap:Envelope>",
         "text/xml; charset=utf-8", "soap:VersionMismatch"},
        {"two operations", action,
         envelope("http://tempuri.org",
                  "<GetSessionGroups xmlns=\"http://tempuri.org/\"/>"
                  "<GetSessionGroups xmlns=\"http://tempuri.org/\"/>"),
         "text/xml; charset=utf-8", "soap:Client"},
        {"not XML", action, "GetSessionGroups", "text/xml; charset=utf-8", "soap:Client"},
        {"entity declaration", action, "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>" + good.substr(38),
         "text/xml; charset=utf-8", "soap:Client"},
        {"JSON content type", action, good, "application/json", "soap:Client"},
        {"other charset", action, good, "text/xml; charset=iso-8859-1", "soap:Client"},
    };
    for (const auto& c : cases) {
        SoapFault fault;
        EXPECT_FALSE(readSoapRequest(soapRequest(c.action, c.body, c.contentType), {"http://tempuri.org/"}, &fault))
            << c.name;
        // Checking the code as well as the refusal tells a version mismatch apart from an ordinary
        // client error.
        EXPECT_EQ(fault.faultcode, c.faultcode) << c.name;
    }
    // The table can give the header a wrong value but cannot leave it out, so the missing header
    // is tested by erasing it from an otherwise good request.
    auto noAction = soapRequest(action, good);
    noAction.headers.erase("SOAPAction");
    SoapFault fault;
    EXPECT_FALSE(readSoapRequest(noAction, {"http://tempuri.org/"}, &fault));
}

TEST(SoapReplyTest, FaultAndReplyBytes) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<soap:Body>";
    // The "<" in the message must come out escaped, or the fault itself would not be well-formed
    // XML.
    EXPECT_EQ(faultEnvelope(SoapFault::client("a<b")),
              head +
                  "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>a&lt;b</faultstring></soap:Fault>"
                  "</soap:Body></soap:Envelope>");
    // The method name is used twice: "M" gives an MResponse element wrapping an MResult that holds
    // the text "t".
    EXPECT_EQ(resultEnvelope("M", "t"), head +
                                            "<MResponse xmlns=\"http://tempuri.org/\"><MResult>t</MResult></MResponse>"
                                            "</soap:Body></soap:Envelope>");
    devserver::Response response;
    sendFault(response, SoapFault::client("x"));
    // SOAP 1.1 over HTTP sends faults with status 500, and the project's caller reports that
    // status as its error code.
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/xml; charset=utf-8");
}

TEST(SoapRequestTest, CookieValueIsFoundAmongOthers) {
    devserver::Request request;
    // The value "tok=en" contains an equals sign, so name and value must be split at the first one
    // only. The space after each semicolon must not become part of the next name, and the last
    // cookie has no semicolon to end it.
    request.set_header("Cookie", "a=1; .ASPXAUTH=tok=en; b=2");
    EXPECT_EQ(cookieValue(request, ".ASPXAUTH"), "tok=en");
    EXPECT_EQ(cookieValue(request, "b"), "2");
    // Names have to match in full: a plain substring search would find "ASPXAUTH" inside
    // ".ASPXAUTH".
    EXPECT_FALSE(cookieValue(request, "ASPXAUTH"));
}

}  // namespace
