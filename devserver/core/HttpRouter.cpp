#include "devserver/core/HttpRouter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devserver {

namespace {

// The method a SOAP request names: the last segment of its quoted SOAPAction.
std::string soapMethodOf(const Request& request) {
    std::string action = request.get_header_value("SOAPAction");
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    const auto slash = action.rfind('/');
    return slash == std::string::npos ? action : action.substr(slash + 1);
}

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// cpp-httplib hands a plain-HTTP handler no socket, so find the connection by
// its two ports among the process's descriptors.
int findConnectionSocket(int localPort, int remotePort) {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(item.path().filename().c_str());
        if (fd <= 2) continue;
        sockaddr_storage local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) continue;
        if (portOf(local) == localPort && portOf(remote) == remotePort) return fd;
    }
    return -1;
}

constexpr size_t kSlowPiece = 1024;

// Set by a wrapped handler so the server's logger knows the request has its
// line already. cpp-httplib serves a connection on one worker thread.
thread_local bool routedOnThisThread = false;

// The handler's view of the request: a copy in devserver's own types, so that
// no endpoint group depends on the server's.
Request toRequest(const httplib::Request& received) {
    Request request;
    request.method = received.method;
    request.path = received.path;
    request.target = received.target;
    request.headers = Headers(received.headers.begin(), received.headers.end());
    request.body = received.body;
    request.params = received.params;
    for (const auto& group : received.matches) request.matches.push_back(group.str());
    request.ssl = received.ssl;
    request.local_port = received.local_port;
    request.remote_port = received.remote_port;
    return request;
}

// A handler that throws answers 500 and leaves a note in the log.
void runHandler(const std::function<void(const Request&, Response&, Exchange&, LogLine&)>& handle,
                const Request& request, Response& response, Exchange& exchange, LogLine& line) {
    try {
        handle(request, response, exchange, line);
    } catch (const std::exception& e) {
        response = Response();
        response.status = 500;
        response.set_content("internal error\n", "text/plain");
        exchange.note("exception", e.what());
    } catch (...) {
        response = Response();
        response.status = 500;
        response.set_content("internal error\n", "text/plain");
        exchange.note("exception", "unknown");
    }
}

// The reply's body: as the handler made it, or cut short or slowed down by the fault.
void setReplyBody(httplib::Response& reply, Response& response, const std::optional<FaultRule>& fault,
                  brv::Clock& clock) {
    using Kind = FaultRule::Kind;
    if (!fault || (fault->kind != Kind::Truncate && fault->kind != Kind::Slow)) {
        reply.body = std::move(response.body);
        return;
    }
    auto body = std::make_shared<std::string>(std::move(response.body));
    const std::string type = response.get_header_value("Content-Type");
    if (fault->kind == Kind::Truncate) {
        // Half of the body, then the provider fails and cpp-httplib
        // closes the connection short of the announced length.
        reply.set_content_provider(body->size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0 && body->size() > 1) sink.write(body->data(), body->size() / 2);
            return false;
        });
        return;
    }
    const auto pause = fault->delay;
    brv::Clock* paced = &clock;
    reply.set_content_provider(body->size(), type,
                               [body, pause, paced](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset > 0) paced->sleepFor(pause);
                                   sink.write(body->data() + offset, std::min(length, kSlowPiece));
                                   return true;
                               });
}

}  // namespace

void dropConnection(const Request& request) {
    int fd = -1;
    if (request.ssl) {
        fd = SSL_get_fd(request.ssl);
    } else {
        fd = findConnectionSocket(request.local_port, request.remote_port);
    }
    // shutdown, not close: the descriptor still belongs to cpp-httplib, which
    // closes it once its writes fail.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

HttpRouter::HttpRouter(httplib::Server& server, RequestLog& log, FaultTable& faults, brv::Clock& clock)
    : server_(server), log_(log), faults_(faults), clock_(clock) {}

void HttpRouter::serve(const std::string& routeName, const httplib::Request& received, httplib::Response& reply,
                       const std::function<void(const Request&, Response&, Exchange&, LogLine&)>& handle,
                       const std::function<void(LogLine&)>& discardBody) {
    routedOnThisThread = true;
    const Request request = toRequest(received);
    Response response;
    LogLine line;
    line.body = request.body;
    const std::string route = request.method == "HEAD" && !headRoute_.empty() ? headRoute_ : routeName;
    Exchange exchange;
    const std::optional<FaultRule> fault = faults_.next(route, soapMethodOf(request));
    using Kind = FaultRule::Kind;
    if (fault && fault->kind == Kind::Result) exchange.soapResultOverride = fault->result;

    if (fault && fault->kind == Kind::Delay) clock_.sleepFor(fault->delay);

    if (fault && fault->kind == Kind::Status) {
        if (discardBody) discardBody(line);
        response.status = fault->status;
        response.set_content(fault->body, "text/plain");
    } else if (fault && fault->kind == Kind::Drop) {
        response.status = 500;  // never reaches the client; dropped once logged
    } else {
        runHandler(handle, request, response, exchange, line);
    }

    // cpp-httplib turns an unset status into 200 only after the handler.
    if (response.status == -1) response.status = 200;
    reply.status = response.status;
    reply.headers = httplib::Headers(response.headers.begin(), response.headers.end());

    setReplyBody(reply, response, fault, clock_);

    line.method = request.method;
    line.target = request.target;
    line.headers = &request.headers;
    line.route = route;
    line.status = fault && fault->kind == Kind::Drop ? 0 : response.status;
    line.notes = std::move(exchange.notes);
    line.fault = fault ? fault->text() : "";
    // Logged before the client can see anything, so that a client reading the
    // log right after its reply (or after the dropped connection) finds the line.
    log_.append(line);
    if (fault && fault->kind == Kind::Drop) dropConnection(request);
    // The request has had its effect and is in the log; only the client has
    // not heard of it yet, as when a process dies before it reads its answer.
    if (fault && fault->kind == Kind::Hold) clock_.sleepFor(fault->delay);
}

httplib::Server::Handler HttpRouter::wrap(const std::string& routeName, Handler handler) {
    return
        [this, routeName, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
            serve(
                routeName, request, response,
                [&](const Request& seen, Response& answer, Exchange& exchange, LogLine&) {
                    handler(seen, answer, exchange);
                },
                nullptr);
        };
}

httplib::Server::HandlerWithContentReader HttpRouter::wrapStreaming(const std::string& routeName,
                                                                    StreamingHandler handler) {
    return [this, routeName, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response,
                                                           const httplib::ContentReader& reader) {
        serve(
            routeName, request, response,
            [&](const Request& seen, Response& answer, Exchange& exchange, LogLine& line) {
                handler(seen, answer, exchange, reader, line.streamedBody);
            },
            [&](LogLine& line) {
                BodyDigest digest;
                reader([&](const char* data, size_t length) {
                    digest.update(data, length);
                    return true;
                });
                line.streamedBody = digest.finish();
            });
    };
}

void HttpRouter::get(const std::string& pattern, const std::string& routeName, Handler handler) {
    routes_.push_back({"GET", pattern, routeName});
    server_.Get(pattern, wrap(routeName, std::move(handler)));
}

void HttpRouter::post(const std::string& pattern, const std::string& routeName, Handler handler) {
    routes_.push_back({"POST", pattern, routeName});
    server_.Post(pattern, wrap(routeName, std::move(handler)));
}

void HttpRouter::put(const std::string& pattern, const std::string& routeName, Handler handler) {
    routes_.push_back({"PUT", pattern, routeName});
    server_.Put(pattern, wrap(routeName, std::move(handler)));
}

void HttpRouter::del(const std::string& pattern, const std::string& routeName, Handler handler) {
    routes_.push_back({"DELETE", pattern, routeName});
    server_.Delete(pattern, wrap(routeName, std::move(handler)));
}

void HttpRouter::installLogger(std::uint64_t maxBodyBytes) {
    server_.set_pre_routing_handler([this, maxBodyBytes](const httplib::Request& request, httplib::Response&) {
        routedOnThisThread = false;
        // cpp-httplib refuses an announced body over the cap after this point
        // and reports it to the logger only once the 413 is on its way; log it
        // now so that the line is there when the client has its reply.
        const std::string length = request.get_header_value("Content-Length");
        char* end = nullptr;
        errno = 0;
        const unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
        if (!length.empty() && end && *end == '\0' && errno == 0 && announced > maxBodyBytes) {
            const Headers headers(request.headers.begin(), request.headers.end());
            LogLine line;
            line.method = request.method;
            line.target = request.target;
            line.headers = &headers;
            line.status = 413;
            line.notes["refused"] = "before routing";
            log_.append(line);
            routedOnThisThread = true;  // the logger must not log it again
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (routedOnThisThread) return httplib::Server::HandlerResponse::Unhandled;
            // cpp-httplib refused the request before any route ran (a header line
            // over its limit, a malformed request line) and may have left the
            // rest of it unread, which it would take for the next request on the
            // connection. The reply goes out whole and the provider's failure
            // then makes cpp-httplib close the connection.
            auto body = std::make_shared<std::string>("request refused: " + std::to_string(response.status) + "\n");
            response.set_header("Connection", "close");
            response.set_content_provider(body->size(), "text/plain",
                                          [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                              sink.write(body->data() + offset, length);
                                              return false;
                                          });
            return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (!routedOnThisThread) {
            const Headers headers(request.headers.begin(), request.headers.end());
            LogLine line;
            line.method = request.method;
            line.target = request.target;
            line.headers = &headers;
            line.status = response.status;
            line.notes["refused"] = "before routing";
            log_.append(line);
        }
        routedOnThisThread = false;
    });
}

void HttpRouter::addFallback() {
    auto notFound = wrap("unknown", [](const Request&, Response& response, Exchange&) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
    });
    server_.Get(".*", notFound);
    server_.Post(".*", notFound);
    server_.Put(".*", notFound);
    server_.Delete(".*", notFound);
    server_.Patch(".*", notFound);
    server_.Options(".*", notFound);
}

std::thread startListening(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

}  // namespace devserver
