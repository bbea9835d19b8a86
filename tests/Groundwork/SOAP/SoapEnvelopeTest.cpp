/*
 * Fixes the exact text of the SOAP request: the envelope built from method name, namespace and
 * parameters, and the action string put together from namespace, extension and method. Two table
 * tests call the static builders directly, without a network. The last test sends a real call
 * through the test server and compares what arrived, so that the path, headers and body on the
 * wire agree with those builders. Comparisons are byte for byte, so a change in spacing, attribute
 * order or escaping shows up as a failure.
 */
#include <gtest/gtest.h>

#include "Groundwork/BRVVersionInfo.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "base/Bundle.h"
#include "tests/Groundwork/SOAP/SoapTestSupport.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

namespace {

// Stops after a space, just before the default xmlns attribute, because that attribute depends on
// the namespace and each expected envelope adds its own.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" ";
const std::string kTail = "</soap:Body></soap:Envelope>";

// names and values are paired by position, so both lists of a case need the same length.
struct EnvelopeCase {
    const char* name;
    std::string namespace_;
    std::string extension;
    std::vector<std::string> names;
    std::vector<SoapParameter> values;
    std::string expectedEnvelope;
    std::string expectedAction;
};

// The namespace appears in two forms. The envelope's xmlns repeats it exactly as passed, while the
// method element uses it with outer slashes trimmed and one slash added: urn:x gives urn:x on the
// envelope, urn:x/ on Ping, and urn:x/Ping as the action.
TEST(SoapEnvelopeTest, EnvelopeBytesAndSoapAction) {
    // Encoding follows the stored type, not the value: int32 5 is wrapped in an int element and
    // int64 5 in a double element, while a double of 2.5 is written bare. A boolean true becomes 1
    // inside a double element. Array items follow each other directly, so the texts "a" and "b"
    // would merge into "ab". Dictionary keys keep insertion order, Zeta before Alpha. An ampersand
    // is escaped even where the input already looks escaped, so the text &amp; gains a second
    // amp;.
    const std::vector<EnvelopeCase> cases = {
        {"no parameters, namespace with trailing slash",
         "http://tempuri.org/",
         "",
         {},
         {},
         kHead + "xmlns=\"http://tempuri.org/\"><soap:Body><Ping xmlns=\"http://tempuri.org/\"></Ping>" + kTail,
         "http://tempuri.org/Ping"},
        {"namespace without trailing slash",
         "http://tempuri.org",
         "",
         {"a"},
         {"x"},
         kHead + "xmlns=\"http://tempuri.org\"><soap:Body><Ping xmlns=\"http://tempuri.org/\"><a>x</a></Ping>" + kTail,
         "http://tempuri.org/Ping"},
        {"extension goes into the action only, slashes trimmed",
         "//http://tempuri.org//",
         "/Recorder/",
         {"a"},
         {"x"},
         kHead + "xmlns=\"//http://tempuri.org//\"><soap:Body><Ping xmlns=\"http://tempuri.org/\"><a>x</a></Ping>" +
             kTail,
         "http://tempuri.org/Recorder/Ping"},
        {"all five escapes, each ampersand once",
         "urn:x",
         "",
         {"t"},
         {"a&b<c>d'e\"f&amp;"},
         kHead +
             "xmlns=\"urn:x\"><soap:Body><Ping "
             "xmlns=\"urn:x/\"><t>a&amp;b&lt;c&gt;d&apos;e&quot;f&amp;amp;</t></Ping>" +
             kTail,
         "urn:x/Ping"},
        {"numbers by stored type",
         "urn:x",
         "",
         {"i", "d", "l", "b", "f"},
         {SoapNumber::int32(5), SoapNumber::fromDouble(2.5), SoapNumber::int64(5), SoapNumber::boolean(true),
          SoapNumber::fromFloat(1.5f)},
         kHead +
             "xmlns=\"urn:x\"><soap:Body><Ping xmlns=\"urn:x/\"><i><int>5</int></i><d>2.5</d>"
             "<l><double>5</double></l><b><double>1</double></b><f><double>1.5</double></f></Ping>" +
             kTail,
         "urn:x/Ping"},
        {"arrays run together without wrapper",
         "urn:x",
         "",
         {"ids", "words"},
         {SoapParameter::Array{SoapNumber::int32(1), SoapNumber::int32(-2)}, SoapParameter::Array{"a", "b<"}},
         kHead +
             "xmlns=\"urn:x\"><soap:Body><Ping xmlns=\"urn:x/\"><ids><int>1</int><int>-2</int></ids>"
             "<words>ab&lt;</words></Ping>" +
             kTail,
         "urn:x/Ping"},
        {"dictionary in its own key order, nested values encoded",
         "urn:x",
         "",
         {"info"},
         {SoapParameter::Dictionary{
             {"Zeta", "1&"}, {"Alpha", SoapNumber::int32(2)}, {"Empty", SoapParameter::Dictionary{}}}},
         kHead +
             "xmlns=\"urn:x\"><soap:Body><Ping xmlns=\"urn:x/\"><info><Zeta>1&amp;</Zeta>"
             "<Alpha><int>2</int></Alpha><Empty></Empty></info></Ping>" +
             kTail,
         "urn:x/Ping"},
        {"guid keeps its case and is not escaped",
         "urn:x",
         "",
         {"g"},
         {Guid("abcdef01-2345-6789-abcd-ef0123456789")},
         kHead +
             "xmlns=\"urn:x\"><soap:Body><Ping xmlns=\"urn:x/\"><g><guid xsi:type=\"s1:guid\">"
             "abcdef01-2345-6789-abcd-ef0123456789</guid></g></Ping>" +
             kTail,
         "urn:x/Ping"},
        {"non-ASCII text stays UTF-8",
         "urn:x",
         "",
         {"n"},
         {"Grüße 日本"},
         kHead + "xmlns=\"urn:x\"><soap:Body><Ping xmlns=\"urn:x/\"><n>Grüße 日本</n></Ping>" + kTail,
         "urn:x/Ping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SimpleSoapCaller::createSOAPBodyFromMethod("Ping", c.namespace_, c.extension, c.names, c.values,
                                                             std::nullopt),
                  c.expectedEnvelope);
        // Uses the same namespace and extension as the envelope, which shows that the extension
        // reaches the action but leaves the envelope unchanged.
        EXPECT_EQ(SimpleSoapCaller::combineNamespace(c.namespace_, c.extension, "Ping"), c.expectedAction);
    }
}

TEST(SoapEnvelopeTest, NamespaceCombination) {
    struct Case {
        std::string namespace_, extension, action, expected;
    };
    // Each part loses its outer slashes and the parts are joined by single ones; an empty
    // extension is skipped. The slash before the action is written even if the action is empty, so
    // such results end in a slash, and a namespace of nothing but slashes comes down to that one
    // slash. An action of /M/ ends as M, without a trailing slash.
    const std::vector<Case> cases = {
        {"http://tempuri.org/", "", "", "http://tempuri.org/"},
        {"http://tempuri.org", "", "", "http://tempuri.org/"},
        {"http://tempuri.org///", "ext", "", "http://tempuri.org/ext/"},
        {"http://tempuri.org", "/ext/", "/M/", "http://tempuri.org/ext/M"},
        {"http://tempuri.org/", "", "M", "http://tempuri.org/M"},
        {"///", "", "", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimpleSoapCaller::combineNamespace(c.namespace_, c.extension, c.action), c.expected)
            << c.namespace_ << " | " << c.extension << " | " << c.action;
}

// Gives the server-based test a suite of its own, since gtest does not allow TEST and TEST_F to
// share one suite name.
class SoapRequestTest : public SoapServerTest {};

TEST_F(SoapRequestTest, RequestCarriesTheEnvelopeAndTheHeaders) {
    // Sets process-wide bundle data and has to come before the call, because the last field, 4567,
    // is expected in the User-Agent header.
    brv::Bundle::main().setInfo({"soaptest", "com.brivaro.soaptest", "3.1", "4567"});
    server_->enqueueReply(
        xmlReply(envelope("<PingResponse xmlns=\"urn:x/\"><PingResult>ok</PingResult></PingResponse>")));

    auto caller = trustingCaller();
    RecordingCallback callback;
    caller->setCallback(&callback);
    caller->callSoapMethod("Ping", "http://tempuri.org/", "Recorder", {"a"}, {"x"}, std::any());
    // Waits for the outcome only to know that the exchange is over; the test then looks at the
    // request and not at the data returned.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 1; }));

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // The extension selects the service file in the path and also appears in the action below, but
    // not in the body.
    EXPECT_EQ(request.path, "/Brivaro/Services/Recorder.svc");
    // The double quotes are part of the header value, as SOAP 1.1 writes the action as a quoted
    // string.
    EXPECT_EQ(request.header("SOAPAction"), "\"http://tempuri.org/Recorder/Ping\"");
    EXPECT_EQ(request.header("Content-Type"), "text/xml; charset=utf-8");
    // The system version is read at run time, since it depends on the machine running the test.
    EXPECT_EQ(request.header("User-Agent"),
              "Brivaro/4567 CFNetOSX/ Darwin/ Mac OS X/" + BRVVersionInfo::osVersionString());
    EXPECT_EQ(
        request.body,
        kHead + "xmlns=\"http://tempuri.org/\"><soap:Body><Ping xmlns=\"http://tempuri.org/\"><a>x</a></Ping>" + kTail);
}

}  // namespace
