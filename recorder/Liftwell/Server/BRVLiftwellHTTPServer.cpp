#include "BRVLiftwellHTTPServer.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Hex.h"

namespace liftwell {

struct BRVLiftwellHTTPServer::Impl {
    Impl(const BRVLiftwellConnectionEnvironment& environment, std::function<void()> restart, Options options)
        : connection(environment, std::move(restart)), options(std::move(options)) {}

    BRVLiftwellConnection connection;
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

BRVLiftwellHTTPServer::BRVLiftwellHTTPServer(const BRVLiftwellConnectionEnvironment& environment,
                                             std::function<void()> restart, Options options)
    : impl_(std::make_unique<Impl>(environment, std::move(restart), std::move(options))) {}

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
        const BRVJSONResponse reply = impl_->connection.respond(api);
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
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    return true;
}

void BRVLiftwellHTTPServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

int BRVLiftwellHTTPServer::port() const { return impl_->port; }

}  // namespace liftwell
