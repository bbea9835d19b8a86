#pragma once

#include <optional>
#include <string>

#include "base/Error.h"

namespace groundwork {

// The error a SOAP call ends with when the server answers with a final status
// that is not a success. It is an ordinary error value (domain "Brivaro", code
// = the status) whose description names the status and whose failure reason
// is the reply body, so nothing is lost when it travels as a plain brv::Error.
class HTTPError : public brv::Error {
public:
    static constexpr const char* kDomain = "Brivaro";
    static constexpr const char* kHeaderErrorCodeKey = "X-BRVErrorCode";

    HTTPError() = delete;
    HTTPError(long code, std::string status, std::optional<std::string> body,
              std::optional<std::string> headerErrorCode = std::nullopt);
    static HTTPError errorWithCode(long code, std::string status, std::optional<std::string> body,
                                   std::optional<std::string> headerErrorCode = std::nullopt) {
        return HTTPError(code, std::move(status), std::move(body), std::move(headerErrorCode));
    }

    // The standard reason phrase of the status ("Not Found").
    const std::string& status() const { return status_; }
    // The reply body as UTF-8 text; nothing when it was not valid UTF-8.
    const std::optional<std::string>& body() const { return body_; }

    // The standard reason phrase of an HTTP status; a generic phrase for the
    // class of a status that has none of its own.
    static std::string reasonPhrase(long status);

private:
    std::string status_;
    std::optional<std::string> body_;
};

}  // namespace groundwork
