// The Router that endpoint groups register on. Each handler is wrapped so that
// every request gets its request-log line, the fault rules of its route, and a
// 500 instead of a dead worker when the handler throws.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <thread>

#include "devserver/Service.h"
#include "devserver/core/Faults.h"
#include "devserver/core/RequestLog.h"
#include "devserver/core/RouteEntry.h"

#include "base/Clock.h"

namespace devserver {

class HttpRouter final : public Router {
public:
    HttpRouter(httplib::Server& server, RequestLog& log, FaultTable& faults, brv::Clock& clock);

    void get(const std::string& pattern, const std::string& routeName, Handler handler) override;
    void post(const std::string& pattern, const std::string& routeName, Handler handler) override;
    void put(const std::string& pattern, const std::string& routeName, Handler handler) override;
    void del(const std::string& pattern, const std::string& routeName, Handler handler) override;
    // HEAD requests reach GET routes; they are logged under this route name.
    void head(const std::string& routeName) { headRoute_ = routeName; }

    // Answers every request no route took with 404 and logs it under the
    // route name "unknown". Register it after all groups.
    void addFallback();

    // Logs the requests cpp-httplib refuses before any route runs (a body
    // over the cap, a malformed request line), with the route name "".
    void installLogger(std::uint64_t maxBodyBytes);

    // Every route registered so far, in order (what --list-routes prints).
    const std::vector<RouteEntry>& routes() const { return routes_; }

    // The wrapped form of a handler, exposed for tests.
    httplib::Server::Handler wrap(const std::string& routeName, Handler handler);

    // For a handler that reads the body itself as it arrives (the store front's
    // uploads). It reports the body's size and SHA-256 for the log through
    // `streamed`. When a fault replaces the handler the body is read and
    // discarded, so the client gets to see the reply.
    using StreamingHandler = std::function<void(const Request&, Response&, Exchange&, const httplib::ContentReader&,
                                                std::optional<std::pair<std::uint64_t, std::string>>& streamed)>;
    httplib::Server::HandlerWithContentReader wrapStreaming(const std::string& routeName, StreamingHandler handler);

private:
    // One request through its fault rule, the handler and the log line.
    // The handler sees the request and fills the reply in devserver's types;
    // the server's are converted here.
    void serve(const std::string& routeName, const httplib::Request& received, httplib::Response& reply,
               const std::function<void(const Request&, Response&, Exchange&, LogLine&)>& handle,
               const std::function<void(LogLine&)>& discardBody);

    httplib::Server& server_;
    RequestLog& log_;
    FaultTable& faults_;
    brv::Clock& clock_;
    std::string headRoute_;
    std::vector<RouteEntry> routes_;
};

// Closes the request's connection at once, without a reply (TLS or plain).
void dropConnection(const Request& request);

// Runs the server's accept loop on a new thread and returns once it accepts.
// cpp-httplib ignores a stop() that comes before the loop has started, so a
// server stopped right after starting would otherwise never end.
std::thread startListening(httplib::Server& server);

}  // namespace devserver
