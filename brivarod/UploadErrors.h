#pragma once

// Every error an upload can meet, from the transport up to the uploaders. They
// travel as one variant so the failure strategy can classify them in one place
// and the logs and the status can describe them the same way.

#include <optional>
#include <string>
#include <variant>

#include "base/Error.h"

namespace brivarod {

// Failures of a JSON request to the server or of a storage request.
struct NetworkClientError {
    enum class Kind { encodingError, decodingError, networkError, unsuccessfulResponseStatusCode, internalError };
    Kind kind = Kind::internalError;
    // encodingError/decodingError: the coder's message; internalError: the message.
    std::string message;
    // decodingError and unsuccessfulResponseStatusCode: the reply body as received.
    std::string body;
    // unsuccessfulResponseStatusCode: the HTTP status.
    long statusCode = 0;
    // networkError: the transport's error.
    std::optional<brv::Error> platformError;

    static NetworkClientError encoding(std::string message);
    static NetworkClientError decoding(std::string message, std::string body);
    static NetworkClientError network(brv::Error error);
    static NetworkClientError unsuccessfulStatus(long statusCode, std::string body);
    static NetworkClientError internal(std::string message);
};

// The upload API's own error object ("Error": {"ErrorCode", "Message", "Success", "ErrorSource"}).
struct UploadServiceError {
    enum class Code {
        sessionNotFound,
        uploadNotFound,
        invalidParameter,
        unauthorizedToUpload,
        unexpectedServiceError,
        internalServerError,
        unknown
    };
    Code code = Code::unknown;
    std::string unknownCode;                 // the wire text when code == unknown
    std::string message;                     // "Message"
    bool success = false;                    // "Success"
    std::optional<std::string> errorSource;  // "ErrorSource"

    // Exact, case-sensitive; any other text is `unknown` carrying it.
    static UploadServiceError withWireCode(const std::string& wireCode, std::string message);
    std::string wireCode() const;
};

// Errors of the cloud storage, built from the reply's status.
struct ContentStoreError {
    enum class Code { unknown, accessDenied, noSuchUpload, slowDown };
    Code code = Code::unknown;
    std::string unknownCode;  // when code == unknown
    std::string message;

    static ContentStoreError accessDenied();  // "Access Denied"
    static ContentStoreError noSuchUpload();  // "The specified multipart upload does not exist. ..."
    static ContentStoreError slowDown();      // "Reduce your request rate."
};

// The uploaders' own errors; their localized description is the message.
struct FileUploaderError {
    enum class Kind { internalError, interruptedNetworkError };
    Kind kind = Kind::internalError;
    std::string message;
};

struct PartUploaderError {
    enum class Kind { internalError, interruptedNetworkError };
    Kind kind = Kind::internalError;
    std::string message;
};

struct LogUploaderError {
    std::string message;  // its only case is internalError
};

// brv::Error stands for file-system and process errors (reading a file, launching the collection script).
using UploadError = std::variant<NetworkClientError, UploadServiceError, ContentStoreError, FileUploaderError,
                                 PartUploaderError, LogUploaderError, brv::Error>;

// The text logged for an error ("%@"): the case and its values, never a reply body.
std::string describe(const UploadError& error);
// The text a user sees (the failed recording's message, the status tool).
std::string localizedDescription(const UploadError& error);

}  // namespace brivarod
