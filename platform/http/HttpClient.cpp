#include "http/HttpClient.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>

#include "dispatch/Dispatch.h"
#include "dispatch/QtHandOver.h"
#include "http/HttpClientTesting.h"
#include "platform/http/Engine.h"
#include "platform/http/TransferState.h"

namespace brv::http {

const char* const kErrorDomain = "BRVHTTPErrorDomain";
const char* const kHostKey = "host";
const char* const kPeerCertificateSha256Key = "peerCertificateSHA256";

namespace {

std::mutex gDefaultsMutex;
std::optional<std::string> gDefaultCaBundlePath;

}  // namespace

Transfer::~Transfer() { cancel(); }

void Transfer::cancel() {
    Engine& engine = Engine::shared();
    bool first = false;
    // What the caller handed over refers to its objects: it is let go here,
    // on the caller's thread, and not wherever the engine drops the state.
    Completion completion;
    Deliver deliver;
    {
        std::unique_lock lock(state_->deliveryMutex);
        first = !state_->cancelled.exchange(true);
        // The transfer thread hands over one result at a time, so on that
        // thread (a `deliver` that ran its task at once) the hand-over in
        // progress is the caller's own and must not be waited for, nor its
        // `deliver` taken from under it.
        if (!engine.onTransferThread()) {
            state_->handOverEnded.wait(lock, [&] { return !state_->handingOver; });
            deliver = std::move(state_->deliver);
        }
        completion = std::move(state_->completion);
    }
    if (first) engine.cancel(state_);
    // On the transfer thread the engine is between two steps of its own
    // and lets go of the transfer once this returns.
    if (!engine.onTransferThread()) {
        std::unique_lock lock(state_->deliveryMutex);
        state_->handOverEnded.wait(lock, [&] { return state_->released; });
    }
}

bool Transfer::isCancelled() const { return state_->cancelled; }

std::shared_ptr<Transfer> start(Request request, Clock& clock, Deliver deliver, Completion completion) {
    auto state = std::make_shared<Transfer::State>(clock);
    state->request = std::move(request);
    state->deliver = std::move(deliver);
    state->completion = std::move(completion);
    Engine::shared().add(state);
    return std::make_shared<Transfer>(state);
}

void wakeForTesting() { Engine::shared().runOneRound(); }

void failNextForTesting(TestFault fault) { Engine::shared().failNext(fault); }

std::uint64_t newConnectionGroup() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

Result perform(Request request, Clock& clock) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    auto transfer = start(
        std::move(request), clock, [](std::function<void()> task) { task(); },
        [&promise](Result result) { promise.set_value(std::move(result)); });
    return future.get();
}

Deliver deliverOn(QObject* context) {
    auto* app = QCoreApplication::instance();
    if (app && context && context->thread() == app->thread()) {
        // The main thread's objects are reached through the main queue, whose
        // hand-over every tool can follow; a context gone by then gets nothing.
        // The guard is made, read and destroyed on the main thread only: the
        // transfer thread copies and drops just the shared handle, and a last
        // drop there hands the guard back to the main queue. A QPointer let go
        // on another thread while its object is deleted is a data race.
        auto guard = std::shared_ptr<QPointer<QObject>>(new QPointer<QObject>(context), [](QPointer<QObject>* p) {
            if (dispatch::mainQueue().isCurrent())
                delete p;
            else
                dispatch::mainQueue().async([p] { delete p; });
        });
        return [guard](std::function<void()> task) {
            dispatch::mainQueue().async([guard, task = std::move(task)] {
                if (*guard) task();
            });
        };
    }
    return [context](std::function<void()> task) { dispatch::invokeQueued(context, std::move(task)); };
}

Deliver deliverOn(dispatch::Queue& queue) {
    return [&queue](std::function<void()> task) { queue.async(std::move(task)); };
}

void setDefaultCaBundlePath(std::optional<std::string> path) {
    std::lock_guard g(gDefaultsMutex);
    gDefaultCaBundlePath = std::move(path);
}

std::optional<std::string> defaultCaBundlePath() {
    std::lock_guard g(gDefaultsMutex);
    return gDefaultCaBundlePath;
}

std::optional<std::string> hostOfUrl(const std::string& url) {
    CURLU* handle = curl_url();
    std::optional<std::string> host;
    char* scheme = nullptr;
    char* part = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        std::string text(part);
        if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        host = text;
    }
    curl_free(scheme);
    curl_free(part);
    curl_url_cleanup(handle);
    return host;
}

std::optional<std::string> normalizedSha256(const std::string& fingerprint) {
    std::string out;
    for (char c : fingerprint) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (out.size() != 64) return std::nullopt;
    return out;
}

}  // namespace brv::http
