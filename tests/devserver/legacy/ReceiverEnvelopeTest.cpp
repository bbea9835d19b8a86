/*
 * Checks the receiver's SOAP text layer in both directions without a server. Requests go through
 * parseReceiverEnvelope, which gives back a call or else a problem kind and a reason. An
 * attachment reference found in a call is kept as a cid: URL, and contentIdFromCidUrl turns such a
 * URL into the id of a message part. Replies and faults are compared as whole strings. The two
 * parsing tests walk tables of cases and start the problem variable at a value the case does not
 * expect, so a parser that leaves it unset is noticed.
 */
#include "devserver/legacy/ReceiverSoap.h"

#include "tests/devserver/legacy/LegacyWire.h"

#include <gtest/gtest.h>

using namespace devserver::legacy;

namespace {

// Accepted calls range from one without parameters to an upload whose buffer is an attachment.
// Escapes are decoded on the way: the file name is sent as "stream/a&amp;b.mp4" and must be read
// as "stream/a&b.mp4".
TEST(ReceiverEnvelopeTest, ReadsTheDaemonsEnvelopes) {
    struct Case {
        std::string xml;
        std::string method;
        // Kept as a list and not a map because the parser must preserve the order in which the
        // parameters were sent; the loop below compares them by position.
        std::vector<std::pair<std::string, std::string>> parameters;  // name, text or "cid:..."
    };
    const Case cases[] = {
        {legacywire::envelope("ChunkSize", ""), "ChunkSize", {}},
        {legacywire::uploadChunkEnvelope("5f0c8d9e-1111-4a2b-9c3d-0123456789ab", "stream/a&amp;b.mp4", "5368709120"),
         "UploadChunk",
         {{"sessionID", "5f0c8d9e-1111-4a2b-9c3d-0123456789ab"},
          {"fileName", "stream/a&b.mp4"},
          {"buffer", "cid:http://tempuri.org/1"},
          {"offset", "5368709120"}}},
        {legacywire::envelope(
             "VerifyFile",
             "<sessionID>s</sessionID><fileName>f</fileName><checksum>1B2M2Y8AsgTpgAmY7PhCfg==</checksum>"),
         "VerifyFile",
         {{"sessionID", "s"}, {"fileName", "f"}, {"checksum", "1B2M2Y8AsgTpgAmY7PhCfg=="}}},
        // White space inside a text parameter is kept as sent.
        {legacywire::envelope("TryCloseFile", "<sessionID> s </sessionID><fileName></fileName>"),
         "TryCloseFile",
         {{"sessionID", " s "}, {"fileName", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Starts as a failure so that the check for None proves the parser wrote the value on
        // success.
        EnvelopeProblem problem = EnvelopeProblem::Malformed;
        std::string why;
        const auto call = parseReceiverEnvelope(c.xml, legacywire::kNamespace, &problem, &why);
        // Must be fatal, since the lines below dereference the call. It also ends the test at the
        // first envelope that fails to parse, with the parser's reason in the output.
        ASSERT_TRUE(call) << why;
        EXPECT_EQ(problem, EnvelopeProblem::None);
        EXPECT_EQ(call->method, c.method);
        // The sizes have to agree before the loop, which indexes the parsed list by the length of
        // the expected one.
        ASSERT_EQ(call->parameters.size(), c.parameters.size());
        for (std::size_t i = 0; i < c.parameters.size(); ++i) {
            EXPECT_EQ(call->parameters[i].name, c.parameters[i].first);
            const ReceiverParameter& parameter = call->parameters[i];
            // An attachment parameter is compared by its href, with the "cid:" prefix still on it,
            // and a plain one by its text. This lets one expected string serve for both kinds.
            EXPECT_EQ(parameter.xopHref ? *parameter.xopHref : parameter.text, c.parameters[i].second);
        }
    }
}

// Refusals are sorted by kind: text that cannot be taken as XML, a SOAP version other than 1.1, a
// wrong namespace, and a wrong structure. A document type declaration with an entity counts as
// NotXml even though the envelope after it is a good one.
TEST(ReceiverEnvelopeTest, RefusesWhatIsNotOneCallInTheServiceNamespace) {
    const std::string soap = "http://schemas.xmlsoap.org/soap/envelope/";
    struct Case {
        const char* name;
        std::string xml;
        EnvelopeProblem problem;
    };
    const Case cases[] = {
        {"not XML", "<soap:Envelope", EnvelopeProblem::NotXml},
        {"internal entity",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>" + legacywire::envelope("ChunkSize", ""),
         EnvelopeProblem::NotXml},
        {"SOAP 1.2 envelope",
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><ChunkSize "
         "xmlns=\"http://tempuri.org/\"/></e:Body></e:Envelope>",
         EnvelopeProblem::VersionMismatch},
        {"root is not an envelope", "<ChunkSize xmlns=\"http://tempuri.org/\"/>", EnvelopeProblem::Malformed},
        {"no body", "<s:Envelope xmlns:s=\"" + soap + "\"/>", EnvelopeProblem::Malformed},
        {"two operations",
         "<s:Envelope xmlns:s=\"" + soap +
             "\"><s:Body><ChunkSize xmlns=\"http://tempuri.org/\"/><ChunkSize "
             "xmlns=\"http://tempuri.org/\"/></s:Body></s:Envelope>",
         EnvelopeProblem::Malformed},
        {"operation without the trailing slash of the namespace",
         "<s:Envelope xmlns:s=\"" + soap + "\"><s:Body><ChunkSize xmlns=\"http://tempuri.org\"/></s:Body></s:Envelope>",
         EnvelopeProblem::WrongNamespace},
        {"operation in no namespace", "<s:Envelope xmlns:s=\"" + soap + "\"><s:Body><ChunkSize/></s:Body></s:Envelope>",
         EnvelopeProblem::WrongNamespace},
        {"parameter in another namespace",
         legacywire::envelope("TryCloseFile", "<sessionID xmlns=\"urn:x\">s</sessionID><fileName>f</fileName>"),
         EnvelopeProblem::WrongNamespace},
        {"parameter holding an element",
         legacywire::envelope("TryCloseFile", "<sessionID><b>s</b></sessionID><fileName>f</fileName>"),
         EnvelopeProblem::Malformed},
        {"parameter twice", legacywire::envelope("TryCloseFile", "<sessionID>s</sessionID><sessionID>s</sessionID>"),
         EnvelopeProblem::Malformed},
        {"XOP include without href",
         legacywire::envelope("UploadChunk",
                              "<buffer><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\"/></buffer>"),
         EnvelopeProblem::Malformed},
        {"element after the body",
         "<s:Envelope xmlns:s=\"" + soap +
             "\"><s:Body><ChunkSize xmlns=\"http://tempuri.org/\"/></s:Body><s:Body/></s:Envelope>",
         EnvelopeProblem::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // None is the one value that no case expects, so a refusal that forgets to set the kind
        // fails.
        EnvelopeProblem problem = EnvelopeProblem::None;
        std::string why;
        EXPECT_FALSE(parseReceiverEnvelope(c.xml, legacywire::kNamespace, &problem, &why));
        EXPECT_EQ(problem, c.problem);
        EXPECT_FALSE(why.empty());
    }
}

TEST(ReceiverEnvelopeTest, ReadsCidUrls) {
    EXPECT_EQ(contentIdFromCidUrl("cid:http://tempuri.org/1"), "http://tempuri.org/1");
    EXPECT_EQ(contentIdFromCidUrl("cid:part%401.x"), "part@1.x");
    EXPECT_FALSE(contentIdFromCidUrl("http://tempuri.org/1"));
    EXPECT_FALSE(contentIdFromCidUrl("cid:"));
    EXPECT_FALSE(contentIdFromCidUrl("cid:bad%4"));
    EXPECT_FALSE(contentIdFromCidUrl("cid:bad%zz"));
}

// Whole strings are compared, so a change of prefix, attribute order or white space in the writer
// fails here even if the XML still means the same.
TEST(ReceiverEnvelopeTest, WritesRepliesAndFaultsAsTheClientReadsThem) {
    // The operation name forms both wrapper elements: VerifyFile gives VerifyFileResponse around
    // VerifyFileResult.
    EXPECT_EQ(receiverReplyEnvelope("VerifyFile", "http://tempuri.org/", "true"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><VerifyFileResponse "
              "xmlns=\"http://tempuri.org/\"><VerifyFileResult>true</VerifyFileResult></VerifyFileResponse>"
              "</s:Body></s:Envelope>");
    // The fault code uses the prefix s, which the envelope declares, so the two must change
    // together. The message is escaped: "<" becomes "&lt;" and "&" becomes "&amp;".
    EXPECT_EQ(soapFaultEnvelope("s:Client", "a<b & c"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
              "<faultstring xml:lang=\"en-US\">a&lt;b &amp; c</faultstring></s:Fault></s:Body></s:Envelope>");
}

}  // namespace
