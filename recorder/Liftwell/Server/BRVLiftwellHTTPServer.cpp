#include "recorder/Liftwell/Server/BRVLiftwellHTTPServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Hex.h"
#include "dispatch/WorkerPool.h"

namespace liftwell {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int millisecondsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool waitFor(int fd, short events, int milliseconds) {
    pollfd entry{fd, events, 0};
    int n;
    do {
        n = ::poll(&entry, 1, milliseconds);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// A connection's socket for cpp-httplib, with the head already read by the
// gate served first.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::string head, int readMilliseconds, int writeMilliseconds)
        : fd_(fd), head_(std::move(head)), readMilliseconds_(readMilliseconds), writeMilliseconds_(writeMilliseconds) {}

    bool is_readable() const override { return offset_ < head_.size() || waitFor(fd_, POLLIN, readMilliseconds_); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeMilliseconds_); }
    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < head_.size()) {
            const size_t n = std::min(size, head_.size() - offset_);
            std::memcpy(ptr, head_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!waitFor(fd_, POLLIN, readMilliseconds_)) return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(false, ip, port); }
    ::socket_t socket() const override { return fd_; }

private:
    void addressOf(bool remote, std::string& ip, int& port) const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int result = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length)
                                  : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        if (result != 0 || address.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(address.sin_port);
    }

    int fd_;
    std::string head_;
    size_t offset_ = 0;
    int readMilliseconds_;
    int writeMilliseconds_;
};

// Connections that have not yet sent their whole head, oldest first, and how
// many connections wait for a thread. Without a token a peer can do nothing
// but send a head, so while connections wait for a thread the oldest of these
// give way to them.
class HeadWaiters {
public:
    explicit HeadWaiters(std::size_t threads) : threads_(threads) {}

    void add(int fd) {
        std::lock_guard lock(mutex_);
        if (closed_)
            ::shutdown(fd, SHUT_RDWR);
        else
            fds_.push_back(fd);
    }
    void remove(int fd) {
        std::lock_guard lock(mutex_);
        fds_.remove(fd);
    }
    // A connection was handed to the threads, or its thread let it go.
    void submitted() { ++connections_; }
    void finished() { --connections_; }
    // True (and `fd` no longer listed) when `fd` is among the oldest waiters
    // as many as connections wait for a thread.
    bool shouldGiveWay(int fd) {
        const long waitingForThread = static_cast<long>(connections_.load()) - static_cast<long>(threads_);
        if (waitingForThread <= 0) return false;
        std::lock_guard lock(mutex_);
        long position = 0;
        for (auto it = fds_.begin(); it != fds_.end() && position < waitingForThread; ++it, ++position) {
            if (*it != fd) continue;
            fds_.erase(it);
            return true;
        }
        return false;
    }
    // Ends every wait, and every one that begins from now on.
    void closeAll() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        fds_.clear();
    }

private:
    const std::size_t threads_;
    std::atomic<std::size_t> connections_{0};
    std::mutex mutex_;
    std::list<int> fds_;
    bool closed_ = false;
};

// Set on a thread while it refuses a connection for which there is no room:
// the connection's task then answers 503 at once.
thread_local bool refusingConnection = false;

// Connections run on the tree's bounded worker pool; the oldest connections
// still sending their heads give way to those that wait for a thread, and
// beyond a bounded backlog connections are refused.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::size_t threads, HeadWaiters& waiters)
        : maxWaiting_(8 * threads), waiters_(waiters), pool_("liftwell.api", threads) {}
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        if (stopping_ || pool_.waiting() >= maxWaiting_) {
            refuse(fn);
            return;
        }
        waiters_.submitted();
        pool_.async([this, fn = std::move(fn)] {
            // Once stopping, what still waits is answered and closed, not served.
            if (stopping_)
                refuse(fn);
            else
                fn();
            waiters_.finished();
        });
    }
    // The pool finishes (refusing what still waits) and joins when it goes.
    void shutdown() override {
        stopping_ = true;
        waiters_.closeAll();
    }

private:
    static void refuse(const std::function<void()>& fn) {
        refusingConnection = true;
        fn();
        refusingConnection = false;
    }

    const std::size_t maxWaiting_;
    HeadWaiters& waiters_;
    std::atomic<bool> stopping_{false};
    brv::dispatch::WorkerPool pool_;
};

// cpp-httplib's server with each connection's head read under one deadline
// for the whole head (its own read time-out applies to each read alone, so a
// peer sending a line every few seconds kept a thread for ever) and with
// connections bounded.
class GuardedServer final : public httplib::Server {
public:
    GuardedServer(std::chrono::milliseconds headTimeout, std::size_t maxConnections)
        : headTimeout_(headTimeout), waiters_(maxConnections) {
        new_task_queue = [this, maxConnections] { return new ConnectionThreads(maxConnections, waiters_); };
    }

    // cpp-httplib listens with a backlog of 5: a burst of connections would
    // leave a client's connect waiting on SYN retransmissions (a second or
    // more) before the bounds above could help it. Listening again on Linux
    // only changes the backlog.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;

    bool process_and_close_socket(::socket_t fd) override {
        if (refusingConnection) {
            static const char kBusy[] =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            return false;
        }
        bool served = false;
        if (std::optional<std::string> head = readHead(fd)) {
            ConnectionStream stream(fd, std::move(*head), static_cast<int>(read_timeout_sec_ * 1000),
                                    static_cast<int>(write_timeout_sec_ * 1000));
            bool closed = false;
            served = process_request(stream, true, closed, {});
            lingerBeforeClose(fd);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return served;
    }

    // A request refused before its body was read leaves that body on the
    // way in. Closing with it unread resets the connection, and the client,
    // still sending, loses the answer that says why (413 for a body over the
    // cap). So the answer goes out with our end shut, and what still arrives
    // is read and dropped until the client closes, for a bounded time.
    static void lingerBeforeClose(int fd) {
        static constexpr std::chrono::milliseconds kLinger{2000};
        ::shutdown(fd, SHUT_WR);
        const SteadyClock::time_point deadline = SteadyClock::now() + kLinger;
        char buffer[16 * 1024];
        for (int left = millisecondsUntil(deadline); left > 0; left = millisecondsUntil(deadline)) {
            if (!waitFor(fd, POLLIN, left)) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    }

    // The bytes up to the end of the head (and whatever came with them), or
    // nothing when the peer closed, was evicted or let the deadline pass. A
    // head too long to be one is handed on for cpp-httplib to refuse.
    std::optional<std::string> readHead(int fd) {
        waiters_.add(fd);
        const SteadyClock::time_point deadline = SteadyClock::now() + headTimeout_;
        std::string head;
        char buffer[4096];
        bool complete = false;
        while (head.size() < kMaxHeadBytes) {
            // Looks up now and then whether a connection waits for this thread.
            const int left = millisecondsUntil(deadline);
            if (!waitFor(fd, POLLIN, std::min(left, 50))) {
                if (left <= 50 || waiters_.shouldGiveWay(fd)) break;
                continue;
            }
            ssize_t n;
            do {
                n = ::recv(fd, buffer, sizeof buffer, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) break;
            const std::size_t searchFrom = head.size() < 3 ? 0 : head.size() - 3;
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.find("\r\n\r\n", searchFrom) != std::string::npos) {
                complete = true;
                break;
            }
        }
        waiters_.remove(fd);
        if (!complete && head.size() < kMaxHeadBytes) return std::nullopt;
        return head;
    }

    const std::chrono::milliseconds headTimeout_;
    HeadWaiters waiters_;
};

// Each request is answered on the owner's queue, where the job store and the
// upload job service live; the server's thread waits for that answer. Once
// closed, requests still waiting are answered 503 without the owner, which
// may itself be the thread that is stopping the server.
class RequestHandOver {
public:
    RequestHandOver(brv::dispatch::Queue& owner, std::shared_ptr<BRVLiftwellConnection> connection)
        : owner_(owner), connection_(std::move(connection)) {}

    // A server thread.
    BRVJSONResponse answer(BRVAPIRequest request) {
        auto reply = std::make_shared<std::optional<BRVJSONResponse>>();
        owner_.async([shared = shared_, connection = connection_, reply, request = std::move(request)] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return;
            }
            BRVJSONResponse response = connection->respond(request);
            std::lock_guard lock(shared->mutex);
            *reply = std::move(response);
            shared->answered.notify_all();
        });
        std::unique_lock lock(shared_->mutex);
        shared_->answered.wait(lock, [&] { return reply->has_value() || shared_->closed; });
        return reply->value_or(BRVJSONResponse(503));
    }

    // Any thread.
    void close() {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->answered.notify_all();
    }

private:
    // Between the server's threads and the owner, which cannot share one queue.
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        bool closed = false;
    };

    brv::dispatch::Queue& owner_;
    std::shared_ptr<BRVLiftwellConnection> connection_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

struct BRVLiftwellHTTPServer::Impl {
    Impl(const BRVLiftwellConnectionEnvironment& environment, brv::dispatch::Queue& owner,
         std::function<void()> restart, Options options)
        : handOver(owner, std::make_shared<BRVLiftwellConnection>(environment, std::move(restart))),
          options(std::move(options)),
          server(this->options.headTimeout, this->options.maxConnections) {}

    RequestHandOver handOver;
    Options options;
    GuardedServer server;
    std::thread thread;
    int port = 0;
};

BRVLiftwellHTTPServer::BRVLiftwellHTTPServer(const BRVLiftwellConnectionEnvironment& environment,
                                             brv::dispatch::Queue& owner, std::function<void()> restart,
                                             Options options)
    : impl_(std::make_unique<Impl>(environment, owner, std::move(restart), std::move(options))) {}

BRVLiftwellHTTPServer::~BRVLiftwellHTTPServer() { stop(); }

bool BRVLiftwellHTTPServer::isAuthorized(const std::string& authorization, const std::string& token) {
    const std::string expected = "Bearer " + token;
    return !token.empty() && authorization.size() == expected.size() &&
           CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

std::string BRVLiftwellHTTPServer::newAccessToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return brv::hexLower(bytes, sizeof bytes);
}

namespace {

// Answers at once and ends the connection: the body the request announced is
// never read, or it would be taken for the next request. cpp-httplib closes
// the connection when the content provider fails after the whole reply went
// out.
httplib::Server::HandlerResponse refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_header("Connection", "close");
    auto body = std::make_shared<const std::string>(text + "\n");
    response.set_content_provider(body->size(), "text/plain",
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                      sink.write(body->data() + offset, length);
                                      return false;
                                  });
    return httplib::Server::HandlerResponse::Handled;
}

// The status for a request whose body cannot be read safely, before any of
// it is: a chunked body has no length to check against the cap, and a
// request that should carry a body but names no honest length would be read
// until the peer gives up. Nothing when the body may be read.
std::optional<int> statusForAnnouncedBody(const httplib::Request& request, std::size_t maxBodyBytes) {
    if (request.has_header("Transfer-Encoding")) return 411;
    const bool carriesBody = request.method == "PUT" || request.method == "POST" || request.method == "PATCH";
    if (!request.has_header("Content-Length")) return carriesBody ? std::optional<int>(400) : std::nullopt;
    if (request.get_header_value_count("Content-Length") != 1) return 400;
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos) return 400;
    if (std::stoull(length) > maxBodyBytes) return 413;
    return std::nullopt;
}

}  // namespace

bool BRVLiftwellHTTPServer::start(std::string* error) {
    Impl& impl = *impl_;
    impl.server.set_payload_max_length(impl.options.maxBodyBytes);
    // One request per connection: the clients are on this machine and gain
    // nothing from keeping a connection, and a request cpp-httplib refuses
    // before reading its head (an unknown method) would otherwise leave the
    // connection open whatever the client asked.
    impl.server.set_keep_alive_max_count(1);
    impl.server.set_read_timeout(std::chrono::seconds(30));
    const std::string token = impl.options.accessToken;
    const std::size_t maxBodyBytes = impl.options.maxBodyBytes;
    // Runs once the head is read and before any of the body is.
    impl.server.set_pre_routing_handler(
        [token, maxBodyBytes](const httplib::Request& request, httplib::Response& response) {
            if (!isAuthorized(request.get_header_value("Authorization"), token))
                return refuse(response, 401, "unauthorized");
            if (const std::optional<int> status = statusForAnnouncedBody(request, maxBodyBytes))
                return refuse(response, *status, "unacceptable body length");
            return httplib::Server::HandlerResponse::Unhandled;
        });
    const auto route = [this](const httplib::Request& request, httplib::Response& response) {
        BRVAPIRequest api;
        api.method = request.method;
        api.target = request.target;
        api.hasContentLength = request.has_header("Content-Length");
        api.hasBody = !request.body.empty() || request.has_header("Transfer-Encoding") ||
                      (api.hasContentLength && request.get_header_value("Content-Length") != "0");
        api.body = request.body;
        const BRVJSONResponse reply = impl_->handOver.answer(std::move(api));
        response.status = static_cast<int>(reply.statusCode);
        if (reply.isJSON) response.set_content(reply.body, "application/json");
    };
    for (const auto& pattern : {".*"}) {
        impl.server.Get(pattern, route);
        impl.server.Put(pattern, route);
        impl.server.Post(pattern, route);
        impl.server.Delete(pattern, route);
        impl.server.Patch(pattern, route);
        impl.server.Options(pattern, route);
    }
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        if (error) *error = "cannot listen on 127.0.0.1";
        return false;
    }
    impl.server.widenBacklog();
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    return true;
}

void BRVLiftwellHTTPServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->handOver.close();
    impl_->server.stop();
    impl_->thread.join();
}

int BRVLiftwellHTTPServer::port() const { return impl_->port; }

}  // namespace liftwell
