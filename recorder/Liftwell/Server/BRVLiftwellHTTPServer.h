#pragma once

// The embedded HTTP server of the local API: 127.0.0.1 only, a port of the
// system's choosing, every request checked for the daemon's access token
// (401 otherwise) and bodies capped (413 beyond). Connections are served on
// the server's own threads, a bounded number at once, each head within a
// deadline; each request is then answered on the owner's queue, which the
// job store and the upload job service belong to.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "recorder/Liftwell/Server/BRVLiftwellConnection.h"

namespace liftwell {

class BRVLiftwellHTTPServer {
public:
    struct Options {
        std::string accessToken;
        std::size_t maxBodyBytes = 1024 * 1024;
        // The whole head of a request must arrive within this.
        std::chrono::milliseconds headTimeout{3000};
        // Connections served at once; one more takes the place of the
        // oldest that has not sent its whole head.
        std::size_t maxConnections = 32;
    };

    BRVLiftwellHTTPServer(const BRVLiftwellConnectionEnvironment& environment, brv::dispatch::Queue& owner,
                          std::function<void()> restart, Options options);
    ~BRVLiftwellHTTPServer();
    BRVLiftwellHTTPServer(const BRVLiftwellHTTPServer&) = delete;
    BRVLiftwellHTTPServer& operator=(const BRVLiftwellHTTPServer&) = delete;

    bool start(std::string* error);
    // Requests still waiting for the owner are answered 503. The owner's
    // thread may call it.
    void stop();
    int port() const;

    // "Authorization: Bearer <token>", compared in constant time.
    static bool isAuthorized(const std::string& authorization, const std::string& token);
    // 32 random bytes as hex.
    static std::string newAccessToken();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace liftwell
