/*
 * Turns an HTTP status and reply into a brv::Error that can be shown to the user, and maps status
 * numbers to phrases. The constructor fills the base error's description, failure reason and
 * details, so that code holding only the base type still sees them. It takes the status text from
 * the caller and does not call reasonPhrase itself.
 */
#include "Groundwork/HTTPError.h"

#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"

namespace groundwork {

namespace {

const std::string& descriptionFormat() {
    // Looked up once, on the first error, and kept for the rest of the process. The numbered
    // placeholders let a translation put the code and the status text in either order.
    static const std::string format = brv::Bundle::main().localizedString("HTTP Error %1$@ %2$@");
    return format;
}

}  // namespace

HTTPError::HTTPError(long code, std::string status, std::optional<std::string> body,
                     std::optional<std::string> headerErrorCode)
    : brv::Error(kDomain, code), status_(std::move(status)), body_(std::move(body)) {
    // Uses the member status_ because the parameter has already been moved from. With the
    // untranslated format, 404 and "Not Found" give "HTTP Error 404 Not Found".
    setLocalizedDescription(fillLocalizedFormat(descriptionFormat(), {std::to_string(code), status_}));
    setLocalizedFailureReason(body_);
    // The key is added only when the header was present, so its absence from the details tells
    // that no such code came.
    if (headerErrorCode) details()[kHeaderErrorCodeKey] = *headerErrorCode;
}

std::string HTTPError::reasonPhrase(long status) {
    // The reason phrases of RFC 9110 (and 429 of RFC 6585).
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
    }
    // Reached only by numbers without a phrase above: 418 gives "Client Error", 599 "Server
    // Error", and 600 or a negative number "Unknown Status".
    if (status >= 100 && status < 200) return "Informational";
    if (status >= 200 && status < 300) return "Success";
    if (status >= 300 && status < 400) return "Redirection";
    if (status >= 400 && status < 500) return "Client Error";
    if (status >= 500 && status < 600) return "Server Error";
    return "Unknown Status";
}

}  // namespace groundwork
