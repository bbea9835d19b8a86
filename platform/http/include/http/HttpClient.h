#pragma once

// The one HTTP client of the tree: libcurl transfers driven by a single shared
// transfer thread (curl multi). TLS peer and host verification are always on;
// authorities are trusted through a CA bundle path, never by switching checks off.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "http/HttpRequest.h"

class QObject;

namespace brv {
class Clock;
}

namespace brv::dispatch {
class Queue;
}

namespace brv::http {

// Domain of transport errors; the code is libcurl's CURLcode, the description
// libcurl's text for it and the failure reason its detailed message.
extern const char* const kErrorDomain;  // "BRVHTTPErrorDomain"
// Detail keys of transport errors.
extern const char* const kHostKey;                   // host the request went to
extern const char* const kPeerCertificateSha256Key;  // leaf fingerprint (hex) of a chain that did not verify

// libcurl codes that callers tell apart.
inline constexpr long kErrorTimedOut = 28;                // CURLE_OPERATION_TIMEDOUT
inline constexpr long kErrorPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION
inline constexpr long kErrorResponseTooLarge = 63;        // CURLE_FILESIZE_EXCEEDED
inline constexpr long kErrorBodyReadFailed = 26;          // CURLE_READ_ERROR: the body's file could not be read
// Not a libcurl code: the shared transfer engine (libcurl's multi handle)
// failed rather than this exchange; the failure reason names libcurl's error.
inline constexpr long kErrorTransferEngineFailed = -1;

struct Result {
    Response response;
    std::optional<Error> error;  // set when no complete reply arrived
    bool ok() const { return !error.has_value(); }
};

using Completion = std::function<void(Result)>;
// Runs a task where the completion belongs (another thread's event loop, a queue).
using Deliver = std::function<void(std::function<void()>)>;

// Delivery into the Qt event loop of the thread `context` lives in. The context
// must outlive the transfer or the transfer must be cancelled first.
Deliver deliverOn(QObject* context);
Deliver deliverOn(dispatch::Queue& queue);

// A started transfer. Keep the handle for as long as the reply is wanted:
// dropping the last reference cancels the transfer.
class Transfer {
public:
    struct State;
    explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Transfer();

    // Stops the transfer. Once cancel() has returned the completion is never
    // called; called on the delivery thread, this holds even for a reply that
    // has already been handed to that thread. Called on any thread but the
    // transfer thread, it also waits until the transfer thread has let go of
    // the transfer, so that its clock may go. A reply being handed to
    // `deliver` on the transfer thread at that moment is waited out, so no
    // `deliver` may wait for the thread that cancels.
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<State> state_;
};

// Starts a transfer on the shared transfer thread; `completion` runs through
// `deliver` exactly once unless the transfer is cancelled. The idle time-out
// is measured on `clock`, the caller's own, which must outlive the transfer
// (its end or its cancel()).
std::shared_ptr<Transfer> start(Request request, Clock& clock, Deliver deliver, Completion completion);

// A connection group no other caller has been given (never 0), for
// Request::connectionGroup.
std::uint64_t newConnectionGroup();

// Runs a transfer on `clock` and waits for it. Not for threads whose event
// loop must keep running.
Result perform(Request request, Clock& clock);

// The CA bundle every request uses unless it names its own.
void setDefaultCaBundlePath(std::optional<std::string> path);
std::optional<std::string> defaultCaBundlePath();

// The host of an http(s) URL, lower-case, without brackets for IPv6; nothing
// for text that is no such URL.
std::optional<std::string> hostOfUrl(const std::string& url);

// Lower-case hex of a fingerprint written in any case, with or without colons;
// nothing when it is not 64 hex digits.
std::optional<std::string> normalizedSha256(const std::string& fingerprint);

}  // namespace brv::http
