/*
 * Turns a method, path and body into an HTTP request for the stored target and keeps its transfer
 * in a map until the reply arrives on the owner queue. The target comes from checkTarget, and
 * setTarget has to store it before send builds a URL from it. A completed transfer leaves the map
 * before its reply runs, while cancelAll empties the map and cancels what was in it. The two log
 * functions touch none of this state: they work on the result or response handed to them and pass
 * on selected parts.
 */
#include "recorder/Recording/BRVRBroadcastRequests.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"

using namespace groundwork;

namespace {

// Error texts carry at most this much of a refusal's body.
constexpr size_t kLoggedBodyBytes = 256;
// Replies carry nothing the uploader reads.
constexpr size_t kMaxResponseBytes = 64 * 1024;

// Response headers an error text may show: none of them can carry a
// credential or a cookie.
bool isLoggableHeader(const std::string& name) {
    // An allow list, so a header nobody thought of is left out of the log by default.
    for (const char* allowed : {"Content-Type", "Content-Length", "Date", "Retry-After", "Server"}) {
        if (brv::http::Headers::namesEqual(name, allowed)) return true;
    }
    return false;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so each byte passes through
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A host name or address with an optional port: nothing that could change
// the URL's path, add a user or end the authority.
bool isPlainServerName(const std::string& name) {
    // Characters such as '/', '@', '?' and '#' are refused because makeRequest puts the name into
    // the URL without escaping.
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
    }
    return true;
}

bool isLoopbackServer(const std::string& serverName) {
    std::string host = lower(serverName);
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:8080" the bracket closes at index 4, so 3 characters from index 1 give "::1";
        // without a closing bracket the rest of the text is taken.
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

BRVRBroadcastRequests::BRVRBroadcastRequests(brv::dispatch::Queue& owner, brv::Clock& clock, Settings settings)
    : owner_(owner), clock_(clock), settings_(std::move(settings)), connectionGroup_(brv::http::newConnectionGroup()) {}

BRVRBroadcastRequests::~BRVRBroadcastRequests() = default;

std::optional<BRVRBroadcastRequests::Target> BRVRBroadcastRequests::checkTarget(const std::string& scheme,
                                                                                const std::string& serverName,
                                                                                bool allowLoopbackHttp,
                                                                                brv::Error* error) {
    if (!isPlainServerName(serverName)) {
        BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "serverName is a host with an optional port"), error);
        return std::nullopt;
    }
    std::string lowerScheme = lower(scheme);
    const bool secure = lowerScheme == "https";
    // Plain http needs both the caller's permission and a loopback host; https is accepted for
    // every name that passed the check above.
    const bool loopbackHttp = lowerScheme == "http" && allowLoopbackHttp && isLoopbackServer(serverName);
    if (!secure && !loopbackHttp) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                                      "scheme is https (live broadcast is never sent unencrypted)"),
                             error);
        return std::nullopt;
    }
    return Target{std::move(lowerScheme), serverName};
}

void BRVRBroadcastRequests::setTarget(Target target) {
    BRV_CHECK_OWNER(owner_);
    target_ = std::move(target);
}

brv::http::Request BRVRBroadcastRequests::makeRequest(const std::string& method, const std::string& path) const {
    brv::http::Request request;
    request.method = method;
    // Plain concatenation, so `path` has to begin with its own slash, and a target must have been
    // set.
    request.url = target_.scheme + "://" + target_.serverName + path;
    // Fractions of a millisecond are cut off: 2.5 seconds give 2500 ms, but 0.0005 gives 0 and so
    // sets no time-out.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(settings_.timeoutSeconds * 1000));
    if (timeout.count() > 0) {
        request.idleTimeout = timeout;
        request.totalTimeout = timeout;
    }
    request.caBundlePath = settings_.caBundlePath;
    // The group number is drawn once in the constructor, so all requests of this object carry the
    // same one.
    request.connectionGroup = connectionGroup_;
    request.maxConnectionsPerHost = settings_.maxConnectionsPerHost;
    request.maxResponseBytes = kMaxResponseBytes;
    return request;
}

void BRVRBroadcastRequests::send(const std::string& method, const std::string& path, brv::http::RequestBody body,
                                 const std::optional<std::string>& contentType, Reply reply) {
    BRV_CHECK_OWNER(owner_);
    brv::http::Request request = makeRequest(method, path);
    if (contentType) request.headers.set("Content-Type", *contentType);
    request.body = std::move(body);
    // Numbers start at 1 and are not reused, so a completion can erase its own entry without
    // touching a later transfer's.
    const uint64_t number = ++nextTransfer_;
    // Cancelled on the owner queue (cancelAll), a transfer never delivers, so
    // a reply that runs finds this object alive.
    transfers_[number] = brv::http::start(std::move(request), clock_, brv::http::deliverOn(owner_),
                                          [this, number, reply = std::move(reply)](brv::http::Result result) {
                                              // The entry goes first, so underway() no longer
                                              // counts this request when the reply runs, and the
                                              // reply can call send or cancelAll without meeting
                                              // it.
                                              transfers_.erase(number);
                                              reply(std::move(result));
                                          });
}

void BRVRBroadcastRequests::cancelAll() {
    BRV_CHECK_OWNER(owner_);
    // Moving the map out means the loop runs over a local copy and underway() is already 0 at the
    // first cancel. The clear is needed because a moved-from map has no guaranteed content.
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [number, transfer] : transfers) transfer->cancel();
}

void BRVRBroadcastRequests::logTransportFailure(const brv::http::Result& result, const std::string& what) {
    // The result must hold an error; this is dereferenced without a test.
    const brv::Error& failure = *result.error;
    BRVLog("BRVRBroadcastUploader: %s failed without a reply: %s %ld %s", what.c_str(), failure.domain().c_str(),
           failure.code(), failure.localizedDescription().c_str());
}

void BRVRBroadcastRequests::logRefusal(int64_t code, const brv::http::Response& response, const std::string& path) {
    std::string headers;
    for (const auto& [name, value] : response.headers.fields()) {
        if (!isLoggableHeader(name)) continue;
        // Builds "{Server: x, Retry-After: 5": the first header opens the brace, later ones add a
        // comma, and the line after the loop closes it.
        headers += (headers.empty() ? "{" : ", ") + name + ": " + value;
    }
    headers = headers.empty() ? "(no header info)" : headers + "}";
    std::string body = response.body.substr(0, kLoggedBodyBytes);
    for (char& c : body) {
        // Bytes outside printable ASCII become dots, so a line break in the body cannot split the
        // log entry; a two-byte UTF-8 character shows as two dots.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
    }
    // Tests the full body, not the cut one: 256 bytes appear whole, 257 get the dots.
    if (response.body.size() > kLoggedBodyBytes) body += "...";
    BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(code, static_cast<int>(response.status), path, headers, body));
}
