/*
 * Exercises the SOAP upload receiver by handing it requests directly, without a network, and
 * reading back its replies, its exchange notes and the files it stored. A file arrives as chunks
 * at rising offsets, is checked against an MD5 of the whole, and can then be closed; most tests
 * follow or break that order. Helpers build the wire messages and check either a successful result
 * or a fault. Later tests cover saved state, parallel uploads, the registered route and scripted
 * answers.
 */
#include "devserver/legacy/LegacyUploadService.h"

#include "Groundwork/SOAP/MTOMHelpers.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "Groundwork/SOAP/SoapXMLAccumulator.h"
#include "devserver/Services.h"
#include "tests/devserver/legacy/LegacyWire.h"
#include "tests/support/TestFiles.h"
#include "xml/XMLDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace groundwork;

using namespace devserver;
using namespace devserver::legacy;

namespace {

// The letters are in upper case on purpose of the later lower-case upload: both spellings must
// lead to the same stored file.
const std::string kSession = "5F0C8D9E-1111-4A2B-9C3D-0123456789AB";
const std::string kOtherSession = "00000000-0000-0000-0000-000000000000";

// MD5s in Base64, worked out apart from this code.
const std::string kMd5_ABCDEFGH = "R4PnhLT6L7qeTWUC28ZPjw==";
const std::string kMd5_IJKLMNOP = "Of86Rq9cfydy1QWsEsQbjw==";
const std::string kMd5_QRST = "4CsKhgdbKxgoR4+EceU7Jg==";
const std::string kMd5_ABCDEFGHIJKLMNOPQRST = "YnhzY4K1dzGv/JarGQe3nw==";
const std::string kMd5_ABCDEFGHIJKL = "Kw3FaOWI5GpafNVtzsNIrw==";
const std::string kMd5_abcdefgh = "6NxAgbE0NLRRiacgt3toGA==";
// The checksum of no bytes at all, with which a file that never had a chunk can be verified.
const std::string kMd5_empty = "1B2M2Y8AsgTpgAmY7PhCfg==";
const std::string kMd5_MNOPQRST = "ysVxHruTUsEkhj+0q9XZIA==";
const std::string kMd5_ABCD = "ywjKSnu1+Wg8GRM6hIcspw==";
const std::string kMd5_IJKL = "x74CEFO1Jzudh7Ikd28l8g==";
const std::string kMd5_ABCDEFGHIJKLMNOXQRST = "8PTfxiH86om70ChOVMMxJA==";

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string errorCode;  // "X-BRVErrorCode"
    Exchange exchange;
};

// The tests share small limits, so edge cases need few bytes. A test that wants other options
// replaces service_ with a new one, since options are passed to the constructor.
class LegacyUploadServiceTest : public ::testing::Test {
protected:
    LegacyUploadOptions options() {
        LegacyUploadOptions o;
        o.chunkSize = 8;
        // Forty bytes are exactly five full chunks, so the limit is reached at a chunk border.
        o.maxFileBytes = 40;
        o.folder = folder_.path() / "received";
        // Both spellings of the session are accepted here, so the lookup itself does not decide
        // which case the service passes on.
        o.isKnownSession = [](const std::string& id) {
            return id == kSession || id == "5f0c8d9e-1111-4a2b-9c3d-0123456789ab";
        };
        return o;
    }
    void SetUp() override { service_ = std::make_unique<LegacyUploadService>(options()); }

    // An empty content type or action leaves the header out altogether, which is how the tests
    // send a request without one.
    Reply post(const std::string& contentType, const std::string& action, const std::string& body) {
        Request request;
        request.method = "POST";
        request.path = LegacyUploadService::kPath;
        request.body = body;
        if (!contentType.empty()) request.set_header("Content-Type", contentType);
        if (!action.empty()) request.set_header("SOAPAction", action);
        Response response;
        Reply reply;
        service_->handle(request, response, reply.exchange);
        reply.status = response.status;
        reply.body = response.body;
        reply.contentType = response.get_header_value("Content-Type");
        reply.errorCode = response.get_header_value("X-BRVErrorCode");
        return reply;
    }
    Reply call(const std::string& method, const std::string& parameters) {
        return post("text/xml; charset=utf-8", legacywire::action(method), legacywire::envelope(method, parameters));
    }
    // The offset is text rather than a number so that malformed values such as "-1" or "8.0" can
    // be put on the wire.
    Reply uploadChunk(const std::string& offset, const std::string& data, const std::string& file = "video.mp4",
                      const std::string& session = kSession) {
        return post(legacywire::mtomContentType(), legacywire::action("UploadChunk"),
                    legacywire::mtomBody(legacywire::uploadChunkEnvelope(session, file, offset), data));
    }
    Reply verify(const std::string& checksum, const std::string& file = "video.mp4") {
        return call("VerifyFile", "<sessionID>" + kSession + "</sessionID><fileName>" + file + "</fileName><checksum>" +
                                      checksum + "</checksum>");
    }
    Reply close(const std::string& file = "video.mp4") {
        return call("TryCloseFile", "<sessionID>" + kSession + "</sessionID><fileName>" + file + "</fileName>");
    }

    // What the daemon's reply parser makes of a successful reply: the text
    // under "response".
    static std::string result(const Reply& reply, const std::string& method) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.contentType, "text/xml; charset=utf-8");
        const auto dictionary = SoapXMLAccumulator::replyDictionaryFromXML(reply.body, method);
        // A reply without a text result is recorded as a failure and gives an empty string; an
        // ASSERT could not be used in a function that returns a value.
        if (!dictionary || !dictionary->count("response") || !dictionary->at("response").text()) {
            ADD_FAILURE() << "no text result in " << reply.body;
            return {};
        }
        return *dictionary->at("response").text();
    }

    // A refusal has to agree in several places: status 500, the error code header, the "refusal"
    // note and a SOAP fault in the body. The fault code is the client's fault unless the caller
    // names another.
    static void expectFault(const Reply& reply, const std::string& errorCode,
                            const std::string& faultCode = "s:Client") {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.errorCode, errorCode) << reply.body;
        EXPECT_EQ(reply.contentType, "text/xml; charset=utf-8");
        // Looking for the note first turns a missing one into a failed comparison instead of an
        // exception from at().
        EXPECT_EQ(reply.exchange.notes.count("refusal") ? reply.exchange.notes.at("refusal") : "", errorCode);
        const auto document = brv::xml::XMLDocument::parse(reply.body);
        ASSERT_TRUE(document) << reply.body;
        const auto nodes = document->rootElement().nodesForXPath("/s:Envelope/s:Body/s:Fault/faultcode",
                                                                 {{"s", "http://schemas.xmlsoap.org/soap/envelope/"}});
        ASSERT_TRUE(nodes && nodes->size() == 1) << reply.body;
        EXPECT_EQ(nodes->front().stringValue(), faultCode);
    }

    std::string stored(const std::string& file = "video.mp4") {
        const auto info = service_->receivedFile(kSession, file);
        return info ? brv::test::readFile(info->path) : std::string("<none>");
    }

    brv::test::TempDir folder_{"legacy-receiver"};
    std::unique_ptr<LegacyUploadService> service_;
};

TEST_F(LegacyUploadServiceTest, NamesTheChunkSize) {
    const Reply reply = call("ChunkSize", "");
    EXPECT_EQ(result(reply, "ChunkSize"), "8");
    EXPECT_EQ(reply.exchange.notes.at("soapMethod"), "ChunkSize");
    // The exact reply bytes: the response element unprefixed in the service namespace.
    EXPECT_EQ(reply.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><ChunkSizeResponse "
              "xmlns=\"http://tempuri.org/\"><ChunkSizeResult>8</ChunkSizeResult></ChunkSizeResponse>"
              "</s:Body></s:Envelope>");
}

// The answer to each chunk is the MD5 of that chunk alone, so the last one is that of "QRST". The
// checksum of the 20 bytes together is used only by VerifyFile, and closing succeeds after that
// has answered true.
TEST_F(LegacyUploadServiceTest, TakesAFileInThreeChunksAndVerifiesIt) {
    const struct {
        const char* offset;
        const char* data;
        const std::string& md5;
    } chunks[] = {{"0", "ABCDEFGH", kMd5_ABCDEFGH}, {"8", "IJKLMNOP", kMd5_IJKLMNOP}, {"16", "QRST", kMd5_QRST}};
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.offset);
        const Reply reply = uploadChunk(chunk.offset, chunk.data);
        EXPECT_EQ(result(reply, "UploadChunk"), chunk.md5);
        EXPECT_EQ(reply.exchange.notes.at("soapMethod"), "UploadChunk");
    }
    EXPECT_EQ(stored(), "ABCDEFGHIJKLMNOPQRST");

    EXPECT_EQ(result(verify(kMd5_ABCDEFGHIJKLMNOPQRST), "VerifyFile"), "true");
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploaded");
    const auto info = service_->receivedFile(kSession, "video.mp4");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 20u);
    EXPECT_TRUE(info->verified);
    EXPECT_TRUE(info->closed);
    // Closing again keeps the answer.
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploaded");
}

// A checksum that is well formed but does not match is a normal answer, "false", and not a fault.
// The file stays open, so a later correct checksum can still let it be closed.
TEST_F(LegacyUploadServiceTest, AnswersAWrongChecksumWithFalseAndDoesNotClose) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    EXPECT_EQ(result(verify(kMd5_abcdefgh), "VerifyFile"), "false");
    EXPECT_EQ(result(close(), "TryCloseFile"), "NotUploaded");
    // The checksum of the whole file after a wrong one still counts.
    EXPECT_EQ(result(verify(kMd5_ABCDEFGH), "VerifyFile"), "true");
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploaded");
}

// An MD5 has 128 bits, while its 22 Base64 characters hold 132, so the last four bits must be
// zero. "w" is 48, or 110000, and fits; "x" is 49, or 110001, and sets a spare bit, so that text
// is refused although it has the right length. The text with a leading blank shows that nothing is
// trimmed.
TEST_F(LegacyUploadServiceTest, RefusesAChecksumThatIsNoBase64Md5) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    // Right length but not canonical, too short, hex, a SHA-1, blank.
    for (const std::string& checksum :
         {std::string("R4PnhLT6L7qeTWUC28ZPjx=="), std::string("R4PnhLT6L7qeTWUC28ZPjw="),
          std::string("4783e784b4fa2fba9e4d6502dbc64f8f"), std::string("2jmj7l5rSw0yVb/vlWAYkK/YBwk="), std::string(""),
          std::string(" R4PnhLT6L7qeTWUC28ZPjw==")}) {
        SCOPED_TRACE(checksum);
        expectFault(verify(checksum), "MalformedChecksum");
    }
}

// No chunk is ever sent, so the file first becomes known through VerifyFile. Before that, closing
// answers "NotUploaded" rather than a fault, and a checksum of other bytes gives "false".
TEST_F(LegacyUploadServiceTest, FileOfNoBytesIsVerifiedWithoutAnyChunk) {
    EXPECT_EQ(result(close("empty.txt"), "TryCloseFile"), "NotUploaded");
    EXPECT_EQ(result(verify(kMd5_ABCDEFGH, "empty.txt"), "VerifyFile"), "false");
    EXPECT_EQ(result(verify(kMd5_empty, "empty.txt"), "VerifyFile"), "true");
    EXPECT_EQ(result(close("empty.txt"), "TryCloseFile"), "Uploaded");
    EXPECT_EQ(stored("empty.txt"), "");
}

// After eight bytes the next new byte is number 8. Offset 16 leaves a gap of eight bytes and
// offset 9 a gap of one; both are refused. A file without any bytes has to begin at 0, and the
// refused chunk must not leave a record of it.
TEST_F(LegacyUploadServiceTest, RefusesAChunkThatSkipsBytes) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    expectFault(uploadChunk("16", "QRST"), "OutOfOrderUploadChunk");
    expectFault(uploadChunk("9", "JKLMNOPQ"), "OutOfOrderUploadChunk");
    expectFault(uploadChunk("8", "IJKL", "never-started.mp4"), "OutOfOrderUploadChunk");
    EXPECT_EQ(stored(), "ABCDEFGH");
    EXPECT_FALSE(service_->receivedFile(kSession, "never-started.mp4"));
}

// Bytes already held may be sent again if they are the same, which makes a retry harmless. Offset
// 12 repeats bytes 12 to 15 and adds 16 to 19, and the answer is the MD5 of the whole chunk as
// sent, not of its new part.
TEST_F(LegacyUploadServiceTest, TakesARepeatedChunkButNotDifferentBytesOverReceivedOnes) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    ASSERT_EQ(result(uploadChunk("8", "IJKLMNOP"), "UploadChunk"), kMd5_IJKLMNOP);
    // A retried call whose reply was lost.
    EXPECT_EQ(result(uploadChunk("8", "IJKLMNOP"), "UploadChunk"), kMd5_IJKLMNOP);
    // Overlapping the end with the same bytes, then new ones.
    EXPECT_EQ(result(uploadChunk("12", "MNOPQRST"), "UploadChunk"), kMd5_MNOPQRST);
    EXPECT_EQ(stored(), "ABCDEFGHIJKLMNOPQRST");

    // Byte 15 would change from P to X here, and byte 16 from Q to q in the next call. Neither may
    // alter what is stored.
    expectFault(uploadChunk("8", "IJKLMNOX"), "ConflictingUploadChunk");
    expectFault(uploadChunk("16", "qRST"), "ConflictingUploadChunk");
    EXPECT_EQ(stored(), "ABCDEFGHIJKLMNOPQRST");
}

// Offset 0 is the exception to the rule against differing bytes: it drops the 16 bytes held and
// leaves the eight just sent.
TEST_F(LegacyUploadServiceTest, ChunkAtOffsetZeroStartsTheFileAgain) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    ASSERT_EQ(result(uploadChunk("8", "IJKLMNOP"), "UploadChunk"), kMd5_IJKLMNOP);
    EXPECT_EQ(result(uploadChunk("0", "abcdefgh"), "UploadChunk"), kMd5_abcdefgh);
    EXPECT_EQ(stored(), "abcdefgh");
    EXPECT_EQ(result(verify(kMd5_abcdefgh), "VerifyFile"), "true");
}

// If a repeated first chunk were taken for a mere retry, the old bytes would stay. IJKLMNOX would
// then conflict at byte 15, and the shorter file would keep 20 bytes instead of 12 and fail its
// checksum.
TEST_F(LegacyUploadServiceTest, RestartFromOffsetZeroWithAnUnchangedFirstChunkTakesTheNewBytes) {
    // The daemon restarts a file from offset 0 after a failed checksum; its
    // first chunk may be unchanged while later bytes differ or the file got
    // shorter. The receiver must then hold what the client sent the second time.
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> secondPass;
        std::string expected;
        const std::string& md5;
    } cases[] = {
        {"later chunk changed",
         {{"0", "ABCDEFGH"}, {"8", "IJKLMNOX"}, {"16", "QRST"}},
         "ABCDEFGHIJKLMNOXQRST",
         kMd5_ABCDEFGHIJKLMNOXQRST},
        {"file shorter", {{"0", "ABCDEFGH"}, {"8", "IJKL"}}, "ABCDEFGHIJKL", kMd5_ABCDEFGHIJKL},
        {"file of one chunk", {{"0", "ABCDEFGH"}}, "ABCDEFGH", kMd5_ABCDEFGH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uploads under its own file name, so nothing is carried over from the case
        // before.
        const std::string file = std::string(c.name) + ".mp4";
        for (const auto& [offset, data] :
             {std::pair{"0", "ABCDEFGH"}, std::pair{"8", "IJKLMNOP"}, std::pair{"16", "QRST"}})
            ASSERT_EQ(uploadChunk(offset, data, file).status, 200);
        // The checksum matches none of the uploads, so this puts the file in the state after a
        // failed check, from which the second pass starts.
        ASSERT_EQ(result(verify(kMd5_abcdefgh, file), "VerifyFile"), "false");
        for (const auto& [offset, data] : c.secondPass) {
            SCOPED_TRACE(offset);
            const Reply reply = uploadChunk(offset, data, file);
            EXPECT_EQ(reply.status, 200) << reply.errorCode;
        }
        EXPECT_EQ(stored(file), c.expected);
        EXPECT_EQ(result(verify(c.md5, file), "VerifyFile"), "true");
    }
}

// Offset 8 would be the next byte in order, so the refusal comes from the file being closed.
// Starting again at 0 reopens it and clears the earlier verification, even though the bytes are
// the same.
TEST_F(LegacyUploadServiceTest, ClosedFileTakesOnlyAFreshStart) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    ASSERT_EQ(result(verify(kMd5_ABCDEFGH), "VerifyFile"), "true");
    ASSERT_EQ(result(close(), "TryCloseFile"), "Uploaded");
    expectFault(uploadChunk("8", "IJKL"), "FileClosed");
    EXPECT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    EXPECT_EQ(result(close(), "TryCloseFile"), "NotUploaded");  // sent again, so verified again before closing
}

// Nine bytes exceed the chunk size of 8 and five chunks of eight fill the limit of 40 exactly, so
// one more byte at offset 40 is too many.
TEST_F(LegacyUploadServiceTest, RefusesChunksPastTheLimits) {
    expectFault(uploadChunk("0", "ABCDEFGHI"), "ChunkTooLarge");
    for (const char* offset : {"0", "8", "16", "24", "32"})
        ASSERT_EQ(result(uploadChunk(offset, "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH) << offset;
    expectFault(uploadChunk("40", "A"), "FileTooLarge");
    // This offset is the largest 64-bit number, so adding the chunk's length wraps to 0 and a
    // check on the plain sum would let it pass. It must be reported as too large, not as out of
    // order.
    expectFault(uploadChunk("18446744073709551615", "A"), "FileTooLarge");
    EXPECT_EQ(service_->receivedFile(kSession, "video.mp4")->size, 40u);
}

// The option makes the first two polls of a verified file answer "Uploading". The poll before
// verification does not use up one of them, as two still follow it.
TEST_F(LegacyUploadServiceTest, PollsAnswerUploadingWhenAsked) {
    LegacyUploadOptions o = options();
    o.uploadingAnswersBeforeClose = 2;
    service_ = std::make_unique<LegacyUploadService>(o);
    ASSERT_EQ(result(uploadChunk("0", "ABCD"), "UploadChunk"), kMd5_ABCD);
    EXPECT_EQ(result(close(), "TryCloseFile"), "NotUploaded");  // not verified yet
    ASSERT_EQ(result(verify(kMd5_ABCD), "VerifyFile"), "true");
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploading");
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploading");
    EXPECT_EQ(result(close(), "TryCloseFile"), "Uploaded");
}

// The action must be quoted and match the contract and operation exactly, including case. In the
// last case the action is valid by itself but differs from the operation in the body, which is
// refused in the same way.
TEST_F(LegacyUploadServiceTest, WrongSoapActionGetsAFault) {
    const std::string envelope = legacywire::envelope("ChunkSize", "");
    const struct {
        const char* name;
        std::string action;
    } cases[] = {
        {"missing", ""},
        {"not quoted", "http://tempuri.org/IWCFReceiver/ChunkSize"},
        {"no contract", "\"http://tempuri.org/ChunkSize\""},
        {"other contract", "\"http://tempuri.org/IRecorder/ChunkSize\""},
        {"namespace with its slash kept", "\"http://tempuri.org//IWCFReceiver/ChunkSize\""},
        {"unknown operation", "\"http://tempuri.org/IWCFReceiver/DeleteFile\""},
        {"other case", "\"http://tempuri.org/IWCFReceiver/chunksize\""},
        {"another operation than the body's", legacywire::action("TryCloseFile")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFault(post("text/xml; charset=utf-8", c.action, envelope), "ActionNotSupported");
    }
    // The method in the note is taken from the action even when the receiver does not know it, so
    // a refused call can still be told apart in the log.
    EXPECT_EQ(post("text/xml; charset=utf-8", "\"http://tempuri.org/IWCFReceiver/DeleteFile\"", envelope)
                  .exchange.notes.at("soapMethod"),
              "DeleteFile");
}

// One well-formed body is the starting point, and the cases break one thing about it or about the
// content type that describes it. The error code is the same for them, and the check at the end
// makes sure that no refused upload left a file behind.
TEST_F(LegacyUploadServiceTest, RefusesMalformedMultipartBodies) {
    const std::string envelope = legacywire::uploadChunkEnvelope(kSession, "video.mp4", "0");
    const std::string good = legacywire::mtomBody(envelope, "ABCDEFGH");
    const struct {
        const char* name;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"closing delimiter missing", legacywire::mtomContentType(), good.substr(0, good.size() - 6)},
        {"body cut inside the data", legacywire::mtomContentType(), good.substr(0, good.size() - 30)},
        {"other boundary declared", legacywire::mtomContentType("SomeOtherBoundary"), good},
        {"no boundary", "multipart/related;type=\"application/xop+xml\";start=\"http://tempuri.org/0\"", good},
        {"not XOP", "multipart/related;type=\"text/xml\";boundary=" + legacywire::kBoundary, good},
        {"start names no part", legacywire::mtomContentType(legacywire::kBoundary, "http://tempuri.org/9"), good},
        {"include names no part", legacywire::mtomContentType(),
         legacywire::mtomBody(legacywire::uploadChunkEnvelope(kSession, "video.mp4", "0", "http://tempuri.org/7"),
                              "ABCDEFGH")},
        {"include names the envelope", legacywire::mtomContentType(),
         legacywire::mtomBody(legacywire::uploadChunkEnvelope(kSession, "video.mp4", "0", "http://tempuri.org/0"),
                              "ABCDEFGH")},
        {"root part of another type", legacywire::mtomContentType(),
         [&] {
             std::string body = good;
             // The count 19 is the length of the text being replaced, as 25 is in the Base64 case.
             // If the wire helper stops writing that text, find gives npos and replace throws, so
             // the case cannot quietly send an unchanged body.
             body.replace(body.find("application/xop+xml"), 19, "text/plain");
             return body;
         }()},
        {"attachment in base64", legacywire::mtomContentType(),
         [&] {
             std::string body = good;
             body.replace(body.find("Transfer-Encoding: binary"), 25, "Transfer-Encoding: base64");
             return body;
         }()},
        {"buffer inline, not attached", "text/xml; charset=utf-8",
         legacywire::envelope("UploadChunk",
                              "<sessionID>" + kSession +
                                  "</sessionID><fileName>video.mp4</fileName><buffer>QUJD</buffer><offset>0</offset>")},
        {"no content type", "", good},
        {"form upload", "multipart/form-data; boundary=" + legacywire::kBoundary, good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFault(post(c.contentType, legacywire::action("UploadChunk"), c.body), "MalformedRequest");
    }
    EXPECT_FALSE(service_->receivedFile(kSession, "video.mp4"));
}

// Parameters are taken strictly: the right ones, in the right order and none besides. A checksum
// has to be text, so one given as a reference to an attachment is refused too.
TEST_F(LegacyUploadServiceTest, RefusesMalformedEnvelopesAndParameters) {
    const std::string session = "<sessionID>" + kSession + "</sessionID>";
    const struct {
        const char* name;
        std::string method;
        std::string parameters;
    } cases[] = {
        {"parameters out of order", "TryCloseFile", "<fileName>video.mp4</fileName>" + session},
        {"parameter missing", "TryCloseFile", session},
        {"extra parameter", "TryCloseFile", session + "<fileName>video.mp4</fileName><force>true</force>"},
        {"parameter to a call without any", "ChunkSize", session},
        {"checksum as an attachment", "VerifyFile",
         session + "<fileName>video.mp4</fileName><checksum>" + legacywire::xopInclude("http://tempuri.org/1") +
             "</checksum>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFault(call(c.method, c.parameters), "MalformedRequest");
    }
    expectFault(
        post("text/xml; charset=iso-8859-1", legacywire::action("ChunkSize"), legacywire::envelope("ChunkSize", "")),
        "MalformedRequest");
    expectFault(post("text/xml; charset=utf-8", legacywire::action("ChunkSize"), "not xml"), "MalformedRequest");
    // This envelope is in the SOAP 1.2 namespace, while the receiver speaks 1.1. The error code is
    // the usual one, but the fault code has to be the one that SOAP keeps for a wrong version.
    expectFault(post("text/xml; charset=utf-8", legacywire::action("ChunkSize"),
                     "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><ChunkSize "
                     "xmlns=\"http://tempuri.org/\"/></e:Body></e:Envelope>"),
                "MalformedRequest", "s:VersionMismatch");
    // An offset is decimal digits and nothing else. The last value is 2 to the power of 64, one
    // more than fits in 64 bits; the number just below it can be read and is refused as too large
    // for a file instead.
    for (const char* offset : {"", "-1", "+8", "8.0", "1e3", " 8", "0x10", "18446744073709551616"}) {
        SCOPED_TRACE(offset);
        expectFault(uploadChunk(offset, "ABCDEFGH"), "MalformedRequest");
    }
}

TEST_F(LegacyUploadServiceTest, RefusesUnknownSessionsAndUnsafeFileNames) {
    // The last entry is the known session with a blank at the end, which shows that ids are
    // compared without trimming.
    for (const std::string& session : {kOtherSession, std::string("not-a-guid"), std::string(""), kSession + " "}) {
        SCOPED_TRACE(session);
        expectFault(uploadChunk("0", "ABCDEFGH", "video.mp4", session), "UnknownSession");
    }
    // The session id is a GUID in either case.
    EXPECT_EQ(result(uploadChunk("0", "ABCDEFGH", "video.mp4", "5f0c8d9e-1111-4a2b-9c3d-0123456789ab"), "UploadChunk"),
              kMd5_ABCDEFGH);
    // The lookup uses the upper-case id, so finding the bytes shows that both spellings name one
    // session.
    EXPECT_EQ(stored(), "ABCDEFGH");

    for (const std::string& name : {std::string(""), std::string("/etc/passwd"), std::string("../x"),
                                    std::string("a/../../x"), std::string("a//b"), std::string("a/"),
                                    std::string("a\\b"), std::string("a&#x9;b"), std::string(1025, 'n')}) {
        SCOPED_TRACE(name);
        // The names are tried with TryCloseFile, which would answer "NotUploaded" for an unknown
        // file, so the fault shows that the name is checked first. "&#x9;" reaches the receiver as
        // a tab once the XML is read, and the last name is one character over 1024.
        expectFault(close(name), "InvalidFileName");
    }
    // A relative path with a subfolder and a blank in it is allowed; the refused ones are
    // absolute, climb upwards, have an empty part or hold a backslash or control character.
    EXPECT_EQ(result(close("presentation/slide 1.jpg"), "TryCloseFile"), "NotUploaded");
}

// The body has 71,680 bytes of data. It gets another code than the nine-byte chunk that is refused
// as "ChunkTooLarge", because here the limit on the request as a whole is what it runs into.
TEST_F(LegacyUploadServiceTest, RefusesABodyLargerThanAChunkAndItsEnvelope) {
    expectFault(uploadChunk("0", std::string(70 * 1024, 'x')), "RequestTooLarge");
}

TEST_F(LegacyUploadServiceTest, TakesTheLayoutOfTheProjectsOwnMtomWriter) {
    // Part headers that libcurl's form writer adds (Content-Disposition, its
    // own Content-Type) must not stand in the way.
    const std::string dataId = MTOMHelpers::bufferID();
    // The values follow the order of the parameter names given to the envelope writer below; the
    // two lists are matched by position.
    std::vector<SoapParameter> values = {kSession, "video.mp4", SoapData{"ABCDEFGH"}, "0"};
    SoapData buffer;
    // The data leaves the parameter list here: it comes out in buffer, and the envelope refers to
    // it by dataId, which must be the id the body writer gives the attachment.
    const auto replaced = MTOMHelpers::MTOMParametersWithIDForBuffer(dataId, values, &buffer, nullptr);
    ASSERT_TRUE(replaced);
    const std::string envelope =
        SimpleSoapCaller::createSOAPBodyFromMethod("UploadChunk", legacywire::kNamespace, "IWCFReceiver",
                                                   {"sessionID", "fileName", "buffer", "offset"}, *replaced, 2);
    std::string boundary;
    // The writer chooses the boundary and returns it through the last argument, so the body has to
    // be made before the content type that declares it.
    const std::string body =
        MTOMHelpers::MTOMBodyFromEnvelope(envelope, buffer, MTOMHelpers::startID(), dataId, &boundary);
    const Reply reply = post(MTOMHelpers::MTOMContentTypeWithBoundary(boundary, MTOMHelpers::startID()),
                             legacywire::action("UploadChunk"), body);
    EXPECT_EQ(result(reply, "UploadChunk"), kMd5_ABCDEFGH);
    EXPECT_EQ(stored(), "ABCDEFGH");
}

// The saved JSON carries the records and the folder keeps the bytes, so both must survive: the new
// service is given the same folder and the saved state.
TEST_F(LegacyUploadServiceTest, KeepsReceivedFilesAcrossARestart) {
    ASSERT_EQ(result(uploadChunk("0", "ABCDEFGH"), "UploadChunk"), kMd5_ABCDEFGH);
    ASSERT_EQ(result(uploadChunk("8", "IJKL"), "UploadChunk"), kMd5_IJKL);
    const QJsonObject state = service_->saveState();

    service_ = std::make_unique<LegacyUploadService>(options());
    service_->loadState(state);
    // With 12 bytes restored, offset 16 leaves a gap, so this fault shows that the length came
    // back with the state. The checksum after it covers bytes received before the restart.
    expectFault(uploadChunk("16", "QRST"), "OutOfOrderUploadChunk");
    EXPECT_EQ(result(verify(kMd5_ABCDEFGHIJKL), "VerifyFile"), "true");
    EXPECT_EQ(stored(), "ABCDEFGHIJKL");
}

// Four threads send three chunks each, which makes the 12 accepted calls expected below. The
// service is shared, while the request, response and exchange belong to a single call.
TEST_F(LegacyUploadServiceTest, KeepsUploadsOnSeveralThreadsApart) {
    // Handlers run on the server's worker threads; each file must get exactly its own chunks.
    const std::string content = "ABCDEFGHIJKLMNOPQRST";
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            const std::string file = "stream" + std::to_string(t) + ".mp4";
            for (std::size_t offset = 0; offset < content.size(); offset += 8) {
                Request request;
                request.set_header("Content-Type", legacywire::mtomContentType());
                request.set_header("SOAPAction", legacywire::action("UploadChunk"));
                request.body = legacywire::mtomBody(
                    legacywire::uploadChunkEnvelope(kSession, file, std::to_string(offset)), content.substr(offset, 8));
                Response response;
                Exchange exchange;
                service_->handle(request, response, exchange);
                if (response.status == 200) ++accepted;
            }
        });
    }
    // The files are read after the threads have ended, so what is checked is the final content.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 12);
    for (int t = 0; t < 4; ++t) {
        const std::string file = "stream" + std::to_string(t) + ".mp4";
        EXPECT_EQ(stored(file), content) << file;
        EXPECT_EQ(result(verify(kMd5_ABCDEFGHIJKLMNOPQRST, file), "VerifyFile"), "true") << file;
    }
}

// Notes pattern and name of POST routes and counts the other kinds, but drops the handlers, so a
// test that uses it has to call the service itself.
class RecordingRouter : public Router {
public:
    void get(const std::string&, const std::string&, Handler) override { ++others; }
    void post(const std::string& pattern, const std::string& name, Handler) override {
        posts.emplace_back(pattern, name);
    }
    void put(const std::string&, const std::string&, Handler) override { ++others; }
    void del(const std::string&, const std::string&, Handler) override { ++others; }
    std::vector<std::pair<std::string, std::string>> posts;
    int others = 0;
};

TEST(LegacyUploadRoutesTest, ServesOnePostRouteForTheReceiver) {
    Fixture fixture;
    fixture.sessions.push_back({kSession, "Lecture", ""});
    Accounts accounts({});
    struct NoStore : ObjectStore {
        std::string bucket() const override { return "b"; }
        std::string presign(const std::string&, const std::string&, const std::string&,
                            const std::map<std::string, std::string>&, std::chrono::seconds) override {
            return {};
        }
        std::optional<ObjectInfo> objectInfo(const std::string&, std::string*) override { return std::nullopt; }
    } store;
    Deliveries deliveries;
    const std::string madeSession = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
    // This session is known through a delivery alone and is not in the fixture, so it tests the
    // second source of sessions.
    deliveries.add({"11111111-2222-4333-8444-555555555555", madeSession, ""});
    brv::ManualClock clock;
    ServiceContext context{fixture, accounts, store, "https://127.0.0.1:1", "", &deliveries, clock};
    const std::unique_ptr<Service> service = makeLegacyUploadService(context);

    RecordingRouter router;
    service->registerRoutes(router);
    ASSERT_EQ(router.posts.size(), 1u);
    EXPECT_EQ(router.others, 0);
    EXPECT_EQ(router.posts[0].second, "legacy.receiver");
    // The daemon posts to its endpoint with a "/" appended when the path has none.
    const std::string pattern = router.posts[0].first;
    // The pattern must take the path with and without the final slash. The paths after it show
    // that its dot stands for a dot, not for any character, and that nothing may follow the slash.
    for (const char* path : {"/Brivaro/Services/WCFReceiver.svc", "/Brivaro/Services/WCFReceiver.svc/"})
        EXPECT_TRUE(matchRoute(pattern, path)) << path;
    for (const char* path : {"/Brivaro/Services/WCFReceiverXsvc", "/Brivaro/Services/WCFReceiver.svc/x"})
        EXPECT_FALSE(matchRoute(pattern, path)) << path;

    // A cast to a reference throws if the factory returned another type, so the test stops here
    // instead of calling through a null pointer.
    auto& receiver = dynamic_cast<LegacyUploadService&>(*service);
    Request request;
    request.set_header("Content-Type", "text/xml; charset=utf-8");
    request.set_header("SOAPAction", legacywire::action("TryCloseFile"));
    // Sessions come from the fixture or from a delivery the recorder service made; others are refused.
    for (const auto& [session, expected] :
         {std::pair{kSession, 200}, std::pair{std::string("0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9"), 200},
          std::pair{kOtherSession, 500}}) {
        // No file has been sent, so an accepted session answers 200 with "NotUploaded" and an
        // unknown one 500; the status alone tells them apart. The delivery's id is asked for in
        // upper case although it was added in lower case.
        request.body =
            legacywire::envelope("TryCloseFile", "<sessionID>" + session + "</sessionID><fileName>f</fileName>");
        Response response;
        Exchange exchange;
        receiver.handle(request, response, exchange);
        EXPECT_EQ(response.status, expected) << session;
    }
}

}  // namespace

// An entry holds a result and an error code, one of them empty: the first kind replaces the
// answer, the second turns it into a fault. Entries are kept per method and used up in order,
// after which the receiver's own answers return.
TEST_F(LegacyUploadServiceTest, ScriptedAnswersReplaceTheReceiversOwnOnceEachInOrder) {
    LegacyUploadOptions o = options();
    o.scriptedAnswers["UploadChunk"] = {{"AAAAAAAAAAAAAAAAAAAAAA==", ""}};
    o.scriptedAnswers["VerifyFile"] = {{"false", ""}, {"", "MalformedChecksum"}};
    service_ = std::make_unique<LegacyUploadService>(o);

    const Reply wrong = uploadChunk("0", "abcd");
    EXPECT_EQ(result(wrong, "UploadChunk"), "AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(wrong.exchange.notes.at("scripted"), "AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(stored(), "abcd") << "the call still did its work";
    EXPECT_NE(result(uploadChunk("0", "abcd"), "UploadChunk"), "AAAAAAAAAAAAAAAAAAAAAA==");

    // The checksum is right for the stored bytes, so the "false" and the fault that follow come
    // from the script, and the final "true" is the receiver's own.
    const std::string md5 = ReceivedFiles::base64Md5OfBytes("abcd");
    EXPECT_EQ(result(verify(md5), "VerifyFile"), "false");
    expectFault(verify(md5), "MalformedChecksum");
    EXPECT_EQ(result(verify(md5), "VerifyFile"), "true");
}
