#include "brivarod/Networking/UrlSession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace brivarod {

namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && lowerCased(text.substr(0, prefix.size())) == prefix;
}

// The path of an http(s) URL, without query or fragment; "/" when it has none.
std::string pathOfUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return "/";
    const auto pathStart = url.find_first_of("/?#", schemeEnd + 3);
    if (pathStart == std::string::npos || url[pathStart] != '/') return "/";
    const auto pathEnd = url.find_first_of("?#", pathStart);
    return url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
}

// RFC 6265 path-match.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (cookiePath.empty() || cookiePath == "/") return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::chrono::milliseconds secondsToMilliseconds(double seconds) {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

// --- CookieStorage ---------------------------------------------------------------

void CookieStorage::setCookie(Cookie cookie) {
    cookie.domain = lowerCased(cookie.domain);
    if (cookie.path.empty()) cookie.path = "/";
    std::lock_guard g(lock_);
    for (Cookie& existing : cookies_) {
        if (existing.name == cookie.name && existing.domain == cookie.domain && existing.path == cookie.path) {
            existing = std::move(cookie);
            return;
        }
    }
    cookies_.push_back(std::move(cookie));
}

std::optional<std::string> CookieStorage::cookieHeaderFor(const std::string& url) const {
    // The sign-in cookie must never travel in the clear, so only https
    // requests carry cookies, whatever the cookie says.
    if (!startsWithNoCase(url, "https://")) return std::nullopt;
    const std::optional<std::string> host = brv::http::hostOfUrl(url);
    if (!host) return std::nullopt;
    const std::string path = pathOfUrl(url);

    std::string header;
    std::lock_guard g(lock_);
    for (const Cookie& cookie : cookies_) {
        // Host-only match: a cookie set for one host never goes to another,
        // not even to a sub-domain.
        if (cookie.domain != *host || !pathMatches(path, cookie.path)) continue;
        if (!header.empty()) header += "; ";
        header += cookie.name + "=" + cookie.value;
    }
    if (header.empty()) return std::nullopt;
    return header;
}

// --- DataTask --------------------------------------------------------------------

const char* dataTaskStateName(DataTask::State state) {
    switch (state) {
    case DataTask::State::running: return "running";
    case DataTask::State::suspended: return "suspended";
    case DataTask::State::canceling: return "canceling";
    case DataTask::State::completed: return "completed";
    }
    return "unknown";
}

// --- the session and its tasks ----------------------------------------------------

class LiveDataTask;

struct UrlSession::Impl {
    Impl(std::string label, brv::Clock& transferClock) : queue(std::move(label)), clock(transferClock) {}

    brv::dispatch::SerialQueue queue;
    // The daemon's clock: the session's requests time out on it.
    brv::Clock& clock;
    // The session's transfers share one bound on connections per host.
    const std::uint64_t connectionGroup = brv::http::newConnectionGroup();
    std::mutex mutex;
    bool invalidated = false;
    // Tasks that are running or waiting to report: the session keeps them
    // alive, so a caller dropping its reference does not end the transfer.
    std::set<std::shared_ptr<LiveDataTask>> liveTasks;
};

class LiveDataTask final : public DataTask, public std::enable_shared_from_this<LiveDataTask> {
public:
    LiveDataTask(std::shared_ptr<UrlSession::Impl> session, UrlSessionConfiguration configuration,
                 brv::http::Request request, bool sendCookies, std::function<void(Outcome)> completion)
        : session_(std::move(session)),
          configuration_(std::move(configuration)),
          request_(std::move(request)),
          sendCookies_(sendCookies),
          completion_(std::move(completion)) {}

    void resume() override {
        std::unique_lock g(mutex_);
        if (state_ != State::suspended) return;
        state_ = State::running;
        bool invalidated = false;
        {
            std::lock_guard sessionLock(session_->mutex);
            invalidated = session_->invalidated;
            if (!invalidated) session_->liveTasks.insert(shared_from_this());
        }
        // Cancelled with neither lock held: cancel() takes the task's lock, and
        // taking it under the session's would reverse the order used above.
        if (invalidated) {
            g.unlock();
            cancel();
            return;
        }

        brv::http::Request request = std::move(request_);
        applySessionSettings(request);
        auto bytesSent = bytesSent_;
        request.uploadProgress = [bytesSent](std::uint64_t sent, std::uint64_t) { bytesSent->store(sent); };

        std::weak_ptr<LiveDataTask> weakSelf = shared_from_this();
        transfer_ = brv::http::start(std::move(request), session_->clock, brv::http::deliverOn(session_->queue),
                                     [weakSelf](brv::http::Result result) {
                                         // Runs on the delegate queue. The session holds the
                                         // task until it has reported, so it is still here.
                                         if (auto self = weakSelf.lock())
                                             self->finish(Outcome{std::move(result), false});
                                     });
    }

    void cancel() override {
        std::shared_ptr<brv::http::Transfer> transfer;
        {
            std::lock_guard g(mutex_);
            if (state_ == State::completed || state_ == State::canceling) return;
            state_ = State::canceling;
            transfer = transfer_;
        }
        // After Transfer::cancel() the transfer's own completion never runs,
        // so the cancelled outcome below is the only report.
        if (transfer) transfer->cancel();
        auto self = shared_from_this();
        session_->queue.async([self] { self->finish(Outcome{{}, true}); });
    }

    State state() const override {
        std::lock_guard g(mutex_);
        return state_;
    }

    std::uint64_t countOfBytesSent() const override { return bytesSent_->load(); }

    void setPriority(float priority) override { priority_.store(std::clamp(priority, 0.0f, 1.0f)); }
    float priority() const override { return priority_.load(); }

private:
    void applySessionSettings(brv::http::Request& request) const {
        // The request's own idle limit (60 s for the daemon's requests) is
        // shortened by the session's, never lengthened.
        const auto sessionIdle = secondsToMilliseconds(configuration_.timeoutIntervalForRequest);
        if (sessionIdle.count() > 0) request.idleTimeout = std::min(request.idleTimeout, sessionIdle);
        const auto total = secondsToMilliseconds(configuration_.timeoutIntervalForResource);
        if (total.count() > 0)
            request.totalTimeout = request.totalTimeout ? std::min(*request.totalTimeout, total) : total;

        request.connectionGroup = session_->connectionGroup;
        request.maxConnectionsPerHost = configuration_.maximumConnectionsPerHost;

        request.headers.remove("Cookie");
        if (sendCookies_ && configuration_.cookieStorage) {
            if (auto cookies = configuration_.cookieStorage->cookieHeaderFor(request.url))
                request.headers.set("Cookie", *cookies);
        }
    }

    // On the delegate queue; reports once.
    void finish(Outcome outcome) {
        std::function<void(Outcome)> completion;
        {
            std::lock_guard g(mutex_);
            if (finished_) return;
            finished_ = true;
            state_ = State::completed;
            completion = std::move(completion_);
            transfer_.reset();
        }
        if (completion) completion(std::move(outcome));
        // Drop the session's hold last: this may release the task.
        auto self = shared_from_this();
        std::lock_guard sessionLock(session_->mutex);
        session_->liveTasks.erase(self);
    }

    std::shared_ptr<UrlSession::Impl> session_;
    const UrlSessionConfiguration configuration_;
    brv::http::Request request_;
    const bool sendCookies_;

    mutable std::mutex mutex_;
    State state_ = State::suspended;
    bool finished_ = false;
    std::function<void(Outcome)> completion_;
    std::shared_ptr<brv::http::Transfer> transfer_;

    std::shared_ptr<std::atomic<std::uint64_t>> bytesSent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<float> priority_{0.5f};
};

namespace {

// Its thread takes the part after the last dot as its name: "urlsession-N".
std::string nextSessionLabel() {
    static std::atomic<unsigned> counter{0};
    return "brivarod.urlsession-" + std::to_string(++counter);
}

}  // namespace

UrlSession::UrlSession(UrlSessionConfiguration configuration, brv::Clock& clock)
    : configuration_(std::move(configuration)) {
    if (!configuration_.cookieStorage) configuration_.cookieStorage = std::make_shared<CookieStorage>();
    if (configuration_.maximumConnectionsPerHost < 1) configuration_.maximumConnectionsPerHost = 1;
    // Tasks hold the session's state until they have reported. The last of
    // them may let go on the delegate queue itself, and a queue cannot join
    // its own thread, so that case hands the deletion to another thread.
    Impl* raw = new Impl(nextSessionLabel(), clock);
    impl_ = std::shared_ptr<Impl>(raw, [](Impl* impl) {
        if (impl->queue.isCurrent())
            brv::dispatch::globalAsync([impl] { delete impl; });
        else
            delete impl;
    });
}

// Dropping the session leaves its running tasks to finish, as dropping a task does.
UrlSession::~UrlSession() = default;

std::shared_ptr<UrlSession> UrlSession::make(UrlSessionConfiguration configuration, brv::Clock& clock) {
    return std::shared_ptr<UrlSession>(new UrlSession(std::move(configuration), clock));
}

std::shared_ptr<DataTask> UrlSession::dataTask(brv::http::Request request, bool sendCookies,
                                               std::function<void(DataTask::Outcome)> completion) {
    return std::make_shared<LiveDataTask>(impl_, configuration_, std::move(request), sendCookies,
                                          std::move(completion));
}

brv::dispatch::Queue& UrlSession::delegateQueue() { return impl_->queue; }

void UrlSession::invalidateAndCancel() {
    std::set<std::shared_ptr<LiveDataTask>> tasks;
    {
        std::lock_guard g(impl_->mutex);
        impl_->invalidated = true;
        tasks = impl_->liveTasks;
    }
    for (const auto& task : tasks) task->cancel();
}

}  // namespace brivarod
