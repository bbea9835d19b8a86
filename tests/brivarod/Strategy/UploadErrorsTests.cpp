// The texts of upload errors: what a user reads and what the log shows.

#include <gtest/gtest.h>

#include "brivarod/UploadErrors.h"

namespace brivarod {
namespace {

// Each factory has to set two things that belong together: the text shown to the user and the code
// that tells the errors apart. Both are checked, because either could be changed without the
// other.
TEST(UploadErrors, StorageErrorsCarryTheStoreTexts) {
    EXPECT_EQ(localizedDescription(ContentStoreError::accessDenied()), "Access Denied");
    EXPECT_EQ(localizedDescription(ContentStoreError::noSuchUpload()),
              "The specified multipart upload does not exist. The upload ID might be invalid, or the multipart "
              "upload might have been aborted or completed.");
    EXPECT_EQ(localizedDescription(ContentStoreError::slowDown()), "Reduce your request rate.");
    EXPECT_EQ(ContentStoreError::accessDenied().code, ContentStoreError::Code::accessDenied);
    EXPECT_EQ(ContentStoreError::noSuchUpload().code, ContentStoreError::Code::noSuchUpload);
    EXPECT_EQ(ContentStoreError::slowDown().code, ContentStoreError::Code::slowDown);
}

// One table for every kind of error. For an unsuccessful status the text depends on the body: a
// message inside a JSON or XML error document is shown, with XML entities decoded, so
// "&amp;lt;size&amp;gt;" arrives as "<size>" once parsed. Without a message, or with one outside
// an error document, the text falls back to the status number.
TEST(UploadErrors, ClientErrorTexts) {
    struct Case {
        // The concrete errors convert to UploadError here, which lets the single call in the loop
        // cover them all.
        UploadError error;
        const char* text;
    } cases[] = {
        {NetworkClientError::encoding("bad value"), "Could not encode the request: bad value"},
        {NetworkClientError::decoding("Missing key UploadId", "<xml/>"),
         "Could not decode the server's reply: Missing key UploadId"},
        {NetworkClientError::network(
             brv::Error("curl", 7, std::string("Couldn't connect to server"), std::string("Failed to connect"))),
         "Couldn't connect to server: Failed to connect"},
        {NetworkClientError::unsuccessfulStatus(502, "Bad Gateway"), "The server answered with HTTP status 502"},
        // A refusal shows the message the server wrote into it, and nothing
        // else of its body.
        {NetworkClientError::unsuccessfulStatus(
             400, R"({"Error":{"ErrorCode":"InvalidParameter","Message":"FileID is not a GUID","Success":false}})"),
         "FileID is not a GUID"},
        {NetworkClientError::unsuccessfulStatus(
             400,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>EntityTooSmall</Code><Message>Your "
             "proposed upload is smaller than the minimum &amp; allowed &lt;size&gt;</Message>"
             "<SignatureProvided>secret</SignatureProvided></Error>"),
         "Your proposed upload is smaller than the minimum & allowed <size>"},
        {NetworkClientError::unsuccessfulStatus(404, R"({"Error":{"ErrorCode":"InvalidParameter"}})"),
         "The server answered with HTTP status 404"},
        {NetworkClientError::unsuccessfulStatus(405, "<Message>not in an error document</Message>"),
         "The server answered with HTTP status 405"},
        {NetworkClientError::internal("Nil response data"), "Nil response data"},
        {UploadServiceError::withWireCode("SessionNotFound", "No such session"), "No such session"},
        {FileUploaderError{FileUploaderError::Kind::internalError, "empty"}, "empty"},
        {PartUploaderError{PartUploaderError::Kind::interruptedNetworkError, "cut"}, "cut"},
        {LogUploaderError{"no archive"}, "no archive"},
    };
    for (const auto& c : cases) EXPECT_EQ(localizedDescription(c.error), c.text);
}

// The cut has to respect UTF-8: a message shortened in the middle of a character would end in an
// invalid sequence.
TEST(UploadErrors, LongServerMessagesAreCutBetweenCharacters) {
    std::string message;
    while (message.size() < 1200) message += "\xE2\x82\xAC";  // the euro sign, three bytes
    // The message is 400 euro signs, 1200 bytes, placed unescaped into the JSON, which works
    // because it holds neither quotes nor backslashes.
    const std::string shown = localizedDescription(NetworkClientError::unsuccessfulStatus(
        400, R"({"Error":{"ErrorCode":"InvalidParameter","Message":")" + message + R"("}})"));
    // 999 bytes are 333 whole characters. The next one would end at byte 1002, and a cut at
    // exactly 1000 would leave its first byte dangling.
    EXPECT_EQ(shown, message.substr(0, 999));
}

// A known code must map to its own enum value and back to the same text. An unknown one keeps the
// text it came with, so the server's wording is not lost.
TEST(UploadErrors, WireCodesRoundTripAndUnknownKeepsItsText) {
    const char* known[] = {"SessionNotFound",      "UploadNotFound",         "InvalidParameter",
                           "UnauthorizedToUpload", "UnexpectedServiceError", "InternalServerError"};
    for (const char* code : known) {
        auto error = UploadServiceError::withWireCode(code, "m");
        // Checked apart from the text, since an unknown code returns its text unchanged as well
        // and would pass the next check.
        EXPECT_NE(error.code, UploadServiceError::Code::unknown) << code;
        EXPECT_EQ(error.wireCode(), code);
    }
    // Differs from a known code only in case, which shows that the match is exact.
    auto unknown = UploadServiceError::withWireCode("sessionnotfound", "m");
    EXPECT_EQ(unknown.code, UploadServiceError::Code::unknown);
    EXPECT_EQ(unknown.wireCode(), "sessionnotfound");
}

// The same body goes into a refused status and a decoding error, and the exact expected texts
// leave no room for any of it. The short message of a service or store error does appear in the
// log text.
TEST(UploadErrors, LogDescriptionNamesTheCaseButNeverTheReplyBody) {
    const std::string body = "<Error><SignatureProvided>secret</SignatureProvided></Error>";
    EXPECT_EQ(describe(NetworkClientError::unsuccessfulStatus(403, body)),
              "NetworkClient.Error.unsuccessfulResponseStatusCode(403)");
    EXPECT_EQ(describe(NetworkClientError::decoding("Missing key UploadId", body)),
              "NetworkClient.Error.decodingError(Missing key UploadId)");
    EXPECT_EQ(describe(ContentStoreError::accessDenied()),
              "ContentStore.Error(code: AccessDenied, message: Access Denied)");
    EXPECT_EQ(describe(UploadServiceError::withWireCode("UploadNotFound", "gone")),
              "UploadService.Error(code: UploadNotFound, message: gone)");
    EXPECT_EQ(describe(PartUploaderError{PartUploaderError::Kind::interruptedNetworkError, "x"}),
              "PartUploader.Error.interruptedNetworkError(x)");
}

}  // namespace
}  // namespace brivarod
