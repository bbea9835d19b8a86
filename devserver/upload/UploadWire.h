// The wire side of the upload API: how requests are read (cookie, content type,
// JSON members with their types, identifiers) and how replies are written
// (error objects, signed-URL objects). Kept apart from the records so that the
// exact shapes can be read in one place.
#pragma once

#include "devserver/Service.h"

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devserver::upload {

// The sign-in cookie that carries the token on every call of the upload API.
inline constexpr const char* kAuthCookieName = ".ASPXAUTH";

// Bodies of the upload API are small JSON objects; anything larger is refused
// before it is parsed.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// The largest object the store takes, and the smallest part a multipart upload
// may use except for its last one; together they bound the part numbers.
inline constexpr std::uint64_t kMaxObjectBytes = 5ull * 1024 * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMinPartBytes = 5242880;
inline constexpr int kMaxPartNumber = 10000;

// The value of one cookie from the request's Cookie headers, if sent.
std::optional<std::string> cookieValue(const Request& request, const std::string& name);

// "application/json", with or without parameters such as a charset.
bool isJsonContentType(const std::string& contentType);

// 8-4-4-4-12 hexadecimal digits, either case.
bool isGuid(const std::string& text);

// A path relative to the recording folder, as the client names its files:
// no leading "/", no empty, "." or ".." component, no backslash, no control
// character, valid UTF-8, at most 1024 bytes.
bool isSafeFilePath(const std::string& path);

// A multipart upload id of the store: 1 to 1024 characters that need no
// escaping beyond what a query value gets.
bool isStorageUploadId(const std::string& id);

// Part numbers written as decimal integers joined by "," ("1,2,2,3"); no signs,
// leading zeros or spaces. Nothing for any other text, also the empty one.
std::optional<std::vector<int>> parseChunkIndexes(const std::string& text);

// ISO 8601 in UTC with whole seconds: "2026-12-17T02:01:15Z".
std::string iso8601Utc(std::chrono::system_clock::time_point time);

// {"Error": {"ErrorCode": code, "Message": message, "Success": false, "ErrorSource": "UploadApi"}}
QJsonObject errorBody(const std::string& errorCode, const std::string& message);

// {"Url": url, "HttpMethod": {"Method": method}, "Expiration": expiration}
QJsonObject signedUrlObject(const std::string& url, const std::string& method, const std::string& expiration);

// How refusals are answered. A refusal of what the request asks for (an unknown
// delivery or upload, another user's file, parts out of range, a completion that
// does not match the store) goes out as 200 with the error object on every path:
// the client reads error objects from 2xx replies, so its failure strategy sees
// the code (for example "UploadNotFound" makes it start the file over) instead of
// retrying a bare status for ever. Faults of the request itself (sign-in, method,
// content type, malformed JSON, a missing or mistyped member) get a 4xx status.
inline constexpr const char* kInvalidParameter = "InvalidParameter";
inline constexpr const char* kSessionNotFound = "SessionNotFound";
inline constexpr const char* kUploadNotFound = "UploadNotFound";
inline constexpr const char* kUnauthorized = "UnauthorizedToUpload";
inline constexpr const char* kInternalServerError = "InternalServerError";
// Asked about again, a complete upload is no longer in progress, as a store
// answers for a multipart upload it has completed. A client whose saved state
// lags behind (killed right after the completion) then starts the file over
// with a reset instead of failing on a file it has in fact delivered.
inline constexpr const char* kAlreadyComplete = "the upload is already complete";

// A new file id: a random (version 4) UUID in upper case.
std::string newGuid();
std::string upperCase(std::string text);
std::string lowerCase(std::string text);

// The reply: `status` with `body` as compact JSON.
void reply(Response& response, int status, const QJsonObject& body);
// Answers with the error object and notes the refusal in the request log.
void refuse(Response& response, Exchange& exchange, int status, const std::string& errorCode,
            const std::string& message);
// The request's JSON object, after the content type and size checks; none,
// with the refusal answered.
std::optional<QJsonObject> jsonBody(const Request& request, Response& response, Exchange& exchange);

// Reads the members of a request body with their JSON types; the first problem
// found is kept in `problem()` and every later read returns nothing.
class BodyReader {
public:
    explicit BodyReader(QJsonObject body) : body_(std::move(body)) {}

    std::optional<std::string> text(const char* name, bool required);
    // A non-negative whole JSON number no larger than the store's object limit.
    std::optional<std::uint64_t> byteCount(const char* name, bool required);
    std::optional<bool> flag(const char* name, bool required);

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    QJsonObject body_;
    std::string problem_;
};

}  // namespace devserver::upload
