/*
 * Serves HTTPS on loopback from a background thread, with answers chosen by the test. Each routed
 * request reaches Impl::handle on a server thread, which records it, picks its reply and may wait
 * before filling in the response. One mutex guards the recorded requests, the script and the
 * default reply, and one condition variable signals both arrivals and releases. A reply is picked
 * on arrival, so it has to be queued before its request is sent.
 */
#include "tests/support/TestTlsServer.h"

#include <httplib.h>

#include <cctype>
#include <stdexcept>

namespace brv::test {

namespace {
bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (equalIgnoringCase(key, name)) return value;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (equalIgnoringCase(key, name)) return true;
    return false;
}

struct TestTlsServer::Impl {
    explicit Impl(const TestCertificate& certificate)
        : server(certificate.certificatePath.c_str(), certificate.privateKeyPath.c_str()) {}

    httplib::SSLServer server;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::deque<ScriptedReply> script;
    ScriptedReply defaultReply;
    // Nothing sets this back to false: after a release, later held or delayed replies go out at
    // once too.
    bool released = false;

    void handle(const httplib::Request& request, httplib::Response& response) {
        ScriptedReply reply;
        {
            // Recording and picking share one lock, so the order of requests matches the order in
            // which replies leave the script.
            std::unique_lock lock(mutex);
            RecordedRequest recorded;
            recorded.method = request.method;
            recorded.path = request.target.empty() ? request.path : request.target;
            for (const auto& [key, value] : request.headers) recorded.headers.emplace_back(key, value);
            recorded.body = request.body;
            requests.push_back(std::move(recorded));
            if (!script.empty()) {
                reply = std::move(script.front());
                script.pop_front();
            } else {
                // Copied, not moved, because it must serve later requests too.
                reply = defaultReply;
            }
            // Signalled before the hold, so waitForRequests can return while this request is still
            // unanswered.
            changed.notify_all();
            if (reply.never) {
                // Waiting gives up the mutex, so other requests and the test's own calls carry on.
                // The predicate also catches a release that came before the wait.
                changed.wait(lock, [&] { return released; });
            } else if (reply.delay.count() > 0) {
                changed.wait_for(lock, reply.delay, [&] { return released; });
            }
        }
        response.status = reply.status;
        for (const auto& [key, value] : reply.headers) response.set_header(key, value);
        response.set_content(reply.body, reply.contentType.c_str());
    }
};

TestTlsServer::TestTlsServer(const TestCertificate& certificate) : impl_(std::make_unique<Impl>(certificate)) {
    if (!impl_->server.is_valid()) throw std::runtime_error("test TLS server: certificate not usable");
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    // Binding apart from listening makes the port known before the thread starts.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test TLS server: cannot bind");
    // Idle keep-alive connections hold the server's workers until this time
    // passes, and stopping waits for them: keep it short.
    impl_->server.set_keep_alive_timeout(1);
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() is ignored until the accept loop runs.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestTlsServer::~TestTlsServer() {
    // Held handlers must wake first: a "never" reply would otherwise keep its worker busy and
    // join() from returning.
    releaseHeldReplies();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestTlsServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

void TestTlsServer::enqueueReply(ScriptedReply reply) {
    std::lock_guard g(impl_->mutex);
    impl_->script.push_back(std::move(reply));
}

void TestTlsServer::setDefaultReply(ScriptedReply reply) {
    std::lock_guard g(impl_->mutex);
    impl_->defaultReply = std::move(reply);
}

std::vector<RecordedRequest> TestTlsServer::requests() const {
    std::lock_guard g(impl_->mutex);
    return impl_->requests;
}

bool TestTlsServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since the start, not just new ones; false means the limit passed first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

void TestTlsServer::releaseHeldReplies() {
    std::lock_guard g(impl_->mutex);
    impl_->released = true;
    impl_->changed.notify_all();
}

}  // namespace brv::test
