#include <gtest/gtest.h>

#include "MtomMessage.h"
#include "SoapMessage.h"
#include "SoapTestSupport.h"

using namespace devserver::soap;
using namespace soaptest;

namespace {

const std::string kMtomType =
    "multipart/related;type=\"application/xop+xml\";boundary=\"B0\";start=\"http://tempuri.org/0\";"
    "start-info=\"text/xml\"";

// Laid out as libcurl's form interface writes a two-part body.
std::string mtomBody(const std::string& root, const std::string& attachment) {
    return "--B0\r\n"
           "Content-Disposition: form-data; name=\"foo\"\r\n"
           "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
           "Content-ID: <http://tempuri.org/0>\r\n"
           "\r\n" +
           root +
           "\r\n--B0\r\n"
           "Content-Disposition: form-data; name=\"project\"; filename=\"buffer\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "Content-ID: <http://tempuri.org/1>\r\n"
           "\r\n" +
           attachment + "\r\n--B0--\r\n";
}

TEST(MtomMessageTest, SplitsTheCallersLayoutAndKeepsRawBytes) {
    // Zero bytes, a line break and a near-delimiter travel unchanged.
    const std::string bytes = std::string("\x00\x01\xff\r\n--B", 8) + "1\r\n--";
    std::string reason;
    const auto message = MtomMessage::parse(kMtomType, mtomBody("<root/>", bytes), &reason);
    ASSERT_TRUE(message) << reason;
    ASSERT_EQ(message->parts.size(), 2u);
    EXPECT_EQ(message->startId, "http://tempuri.org/0");
    EXPECT_EQ(message->root()->content, "<root/>");
    ASSERT_NE(message->partWithId("http://tempuri.org/1"), nullptr);
    EXPECT_EQ(message->partWithId("http://tempuri.org/1")->content, bytes);
    EXPECT_EQ(message->parts[1].headers.at("content-transfer-encoding"), "binary");
}

TEST(MtomMessageTest, RefusesMalformedBodiesWithoutReadingPastTheEnd) {
    const std::string good = mtomBody("<root/>", "abc");
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no closing delimiter", kMtomType, good.substr(0, good.size() - 10)},
        {"headers never end", kMtomType, "--B0\r\nContent-ID: <http://tempuri.org/0>"},
        {"delimiter then garbage", kMtomType, "--B0xx\r\n\r\n<root/>\r\n--B0--"},
        {"no delimiter at all", kMtomType, "<root/>"},
        {"empty body", kMtomType, ""},
        {"header line without colon", kMtomType, "--B0\r\nbroken\r\n\r\n<root/>\r\n--B0--"},
        {"no part has the start id", kMtomType, "--B0\r\nContent-ID: <other>\r\n\r\n<root/>\r\n--B0--"},
        {"body ends inside a delimiter", kMtomType, "--B0\r\n\r\nx\r\n--B"},
        {"not xop", "multipart/related;type=\"text/xml\";boundary=\"B0\"", good},
        {"no boundary", "multipart/related;type=\"application/xop+xml\"", good},
        {"other boundary", "multipart/related;type=\"application/xop+xml\";boundary=\"B1\";start=\"x\"", good},
        {"not multipart", "text/xml; charset=utf-8", good},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_FALSE(MtomMessage::parse(c.contentType, c.body, &reason)) << c.name;
        EXPECT_FALSE(reason.empty()) << c.name;
    }
}

TEST(SoapRequestTest, AcceptsTheCallersEnvelopeAndNamesTheMethod) {
    const auto request = recorderRequest("GetSessionGroups", "");
    SoapFault fault;
    const auto soap = readSoapRequest(request, {"http://tempuri.org/"}, &fault);
    ASSERT_TRUE(soap) << fault.faultstring;
    EXPECT_EQ(soap->method, "GetSessionGroups");
    EXPECT_FALSE(soap->mtom);
}

TEST(SoapRequestTest, RefusesWhatARealServiceRefuses) {
    const std::string good = recorderEnvelope("GetSessionGroups", "");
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
        {"SOAPAction not quoted", "http://tempuri.org/GetSessionGroups", good, "text/xml; charset=utf-8", "soap:Client"},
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
         envelope("http://tempuri.org", "<GetSessionGroups xmlns=\"http://tempuri.org/\"/>"
                                        "<GetSessionGroups xmlns=\"http://tempuri.org/\"/>"),
         "text/xml; charset=utf-8", "soap:Client"},
        {"not XML", action, "GetSessionGroups", "text/xml; charset=utf-8", "soap:Client"},
        {"entity declaration", action,
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>" + good.substr(38), "text/xml; charset=utf-8",
         "soap:Client"},
        {"JSON content type", action, good, "application/json", "soap:Client"},
        {"other charset", action, good, "text/xml; charset=iso-8859-1", "soap:Client"},
    };
    for (const auto& c : cases) {
        SoapFault fault;
        EXPECT_FALSE(readSoapRequest(soapRequest(c.action, c.body, c.contentType), {"http://tempuri.org/"}, &fault))
            << c.name;
        EXPECT_EQ(fault.faultcode, c.faultcode) << c.name;
    }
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
    EXPECT_EQ(faultEnvelope(SoapFault::client("a<b")),
              head + "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>a&lt;b</faultstring></soap:Fault>"
                     "</soap:Body></soap:Envelope>");
    EXPECT_EQ(resultEnvelope("M", "t"), head +
                                            "<MResponse xmlns=\"http://tempuri.org/\"><MResult>t</MResult></MResponse>"
                                            "</soap:Body></soap:Envelope>");
    httplib::Response response;
    sendFault(response, SoapFault::client("x"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/xml; charset=utf-8");
}

TEST(SoapRequestTest, CookieValueIsFoundAmongOthers) {
    httplib::Request request;
    request.set_header("Cookie", "a=1; .ASPXAUTH=tok=en; b=2");
    EXPECT_EQ(cookieValue(request, ".ASPXAUTH"), "tok=en");
    EXPECT_EQ(cookieValue(request, "b"), "2");
    EXPECT_FALSE(cookieValue(request, "ASPXAUTH"));
}

}  // namespace
