#pragma once

// The broadcast uploader's exchanges with the server: it builds each request
// for the broadcast's target, starts it on the shared HTTP engine and hands
// the reply to the owner queue, and writes the error text of a failure
// without anything that could carry a credential.
//
// Owner queue only: the queue the replies are delivered on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "http/HttpClient.h"

namespace brv {
class Clock;
}

namespace brv::dispatch {
class Queue;
}

class BRVRBroadcastRequests {
public:
    using Reply = std::function<void(brv::http::Result)>;

    struct Settings {
        // Certificates of the server's authority; nothing: the client's default.
        std::optional<std::string> caBundlePath;
        // Each request's idle and total time-out; none when not above zero.
        double timeoutSeconds = 0;
        int32_t maxConnectionsPerHost = 1;
    };

    // Each request's idle time is measured on `clock`, which outlives this object.
    BRVRBroadcastRequests(brv::dispatch::Queue& owner, brv::Clock& clock, Settings settings);
    // The owner calls cancelAll() on its queue first.
    ~BRVRBroadcastRequests();
    BRVRBroadcastRequests(const BRVRBroadcastRequests&) = delete;
    BRVRBroadcastRequests& operator=(const BRVRBroadcastRequests&) = delete;

    struct Target {
        std::string scheme;  // lower case
        std::string serverName;
    };
    // Segments are the recording itself: they go encrypted and to a verified
    // server only; plain http is a test setting, and only to this machine.
    // The server is a host with an optional port. Any thread.
    static std::optional<Target> checkTarget(const std::string& scheme, const std::string& serverName,
                                             bool allowLoopbackHttp, brv::Error* error);
    void setTarget(Target target);
    bool hasTarget() const { return !target_.serverName.empty(); }

    // `path` may carry a query. `reply` runs on the owner queue, later,
    // unless cancelAll() comes first.
    void send(const std::string& method, const std::string& path, brv::http::RequestBody body,
              const std::optional<std::string>& contentType, Reply reply);
    // No reply of a request sent so far runs any more.
    void cancelAll();
    // Requests whose replies have not run yet.
    std::size_t underway() const { return transfers_.size(); }

    // The transport's own error, without the URL's host or query.
    static void logTransportFailure(const brv::http::Result& result, const std::string& what);
    // The error text of a refused request: method, status, path, allowed
    // headers and the start of the body.
    static void logRefusal(int64_t code, const brv::http::Response& response, const std::string& path);

private:
    brv::http::Request makeRequest(const std::string& method, const std::string& path) const;

    brv::dispatch::Queue& owner_;
    brv::Clock& clock_;
    Settings settings_;
    uint64_t connectionGroup_ = 0;
    Target target_;
    uint64_t nextTransfer_ = 0;
    std::map<uint64_t, std::shared_ptr<brv::http::Transfer>> transfers_;
};
