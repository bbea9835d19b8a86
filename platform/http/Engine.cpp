#include "platform/http/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/ThreadName.h"

namespace brv::http {

namespace {

// The longest the transfer thread sleeps: new work and cancels wake it at
// once, and running transfers bring it back at their own deadlines.
constexpr std::chrono::milliseconds kLongestWait{60000};
// How often the transfer thread looks for work when libcurl cannot wake it.
constexpr std::chrono::milliseconds kFallbackWait{100};
// How often it reads a clock that moves only when told to (a test's manual
// clock) while a transfer runs on one: no real time passes towards that
// clock's deadlines, so they are looked for this often instead. Calls of its
// own on such a clock would stand among the program's timers, which a test
// counts, waits for and runs one by one.
constexpr std::chrono::milliseconds kToldClockLook{10};

Error engineError(CURLMcode code, const char* call, const std::string& host) {
    return Error(kErrorDomain, kErrorTransferEngineFailed, std::string("The transfer engine failed"),
                 std::string(call) + ": " + curl_multi_strerror(code), {{kHostKey, host}});
}

// "host:port" of an http(s) URL, the port filled in from the scheme when the
// URL names none, so that "https://h/" and "https://h:443/" share a bound.
std::optional<std::string> hostAndPortOfUrl(const std::string& url) {
    const std::optional<std::string> host = hostOfUrl(url);
    if (!host) return std::nullopt;
    CURLU* handle = curl_url();
    std::optional<std::string> key;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        key = *host + ":" + port;
    curl_free(port);
    curl_url_cleanup(handle);
    return key;
}

}  // namespace

Engine& Engine::shared() {
    static Engine engine;
    return engine;
}

void Engine::add(StatePtr state) {
    {
        std::lock_guard g(mutex_);
        toAdd_.push_back(std::move(state));
    }
    wake();
}

void Engine::cancel(StatePtr state) {
    {
        std::lock_guard g(mutex_);
        toCancel_.push_back(std::move(state));
    }
    wake();
}

void Engine::runOneRound() {
    std::unique_lock lock(mutex_);
    const std::uint64_t round = roundsStarted_ + 1;
    wakeRequested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    roundEnded_.wait(lock, [&] { return roundsEnded_ >= round || stopping_; });
}

Engine::Engine() {
    const CURLcode init = curl_global_init(CURL_GLOBAL_ALL);
    if (init == CURLE_OK) multi_ = curl_multi_init();
    thread_ = std::thread([this] {
        brv::nameCurrentThread("http-transfers");
        run();
    });
}

Engine::~Engine() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    // A cancel() waiting for the engine to let go of its transfer ends too.
    for (auto& [easy, state] : active_) {
        detach(*state);
        release(*state);
    }
    for (auto& [key, bound] : bounds_)
        for (auto& state : bound.waiting) release(*state);
    for (auto& state : toAdd_) release(*state);
    if (multi_) curl_multi_cleanup(multi_);
}

void Engine::wake() {
    workArrived_.notify_one();
    // A wake-up that libcurl could not deliver leaves the thread asleep
    // until its next deadline; from then on it looks for work often.
    if (multi_ && curl_multi_wakeup(multi_) != CURLM_OK) wakeupFailed_ = true;
}

void Engine::run() {
    while (true) {
        std::vector<StatePtr> adds, cancels;
        {
            std::lock_guard g(mutex_);
            if (stopping_) break;
            ++roundsStarted_;
            wakeRequested_ = false;
            adds.swap(toAdd_);
            cancels.swap(toCancel_);
        }
        for (auto& state : cancels) {
            auto it = active_.find(state->easy);
            if (state->easy && it != active_.end()) {
                detach(*state);
                active_.erase(it);
                releasePlace(*state);
            } else {
                forgetWaiting(state);
            }
            release(*state);
        }
        for (auto& state : adds) admit(state);

        if (multi_) {
            int running = 0;
            const CURLMcode performed =
                takeFault(TestFault::MultiPerform) ? CURLM_INTERNAL_ERROR : curl_multi_perform(multi_, &running);
            // Every transfer of the multi handle is in the failed call;
            // ending them keeps a failing handle from being driven in a
            // tight loop.
            if (performed != CURLM_OK) failActive(performed, "curl_multi_perform");
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto it = active_.find(message->easy_handle);
                if (it == active_.end()) continue;
                StatePtr state = it->second;
                const CURLcode code = message->data.result;
                active_.erase(it);
                finish(state, code);
            }
        }
        expireIdleTransfers();
        startWaitingTransfers();
        {
            std::lock_guard g(mutex_);
            roundsEnded_ = roundsStarted_;
        }
        roundEnded_.notify_all();
        waitForWork();
    }
    {
        std::lock_guard g(mutex_);
        roundsEnded_ = roundsStarted_;
    }
    roundEnded_.notify_all();
}

// Sleeps until libcurl has work, the nearest idle deadline passes or new
// work or a cancel arrives.
void Engine::waitForWork() {
    std::chrono::milliseconds wait = wakeupFailed_ ? kFallbackWait : kLongestWait;
    if (multi_) {
        long curlWait = -1;
        if (curl_multi_timeout(multi_, &curlWait) != CURLM_OK)
            wait = std::min(wait, kFallbackWait);  // keep libcurl's own timers running
        else if (curlWait >= 0)
            wait = std::min(wait, std::chrono::milliseconds(curlWait));
    }
    for (const auto& [easy, state] : active_) {
        Clock& clock = state->clock;
        if (!clock.passesOnItsOwn()) {
            wait = std::min(wait, kToldClockLook);
            continue;
        }
        // Rounded up, so that the thread wakes after the deadline, not just before it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(state->lastActivity +
                                                                       state->request.idleTimeout - clock.now());
        wait = std::min(wait, std::max(std::chrono::milliseconds(0), left));
    }

    if (multi_) {
        const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (polled == CURLM_OK) return;
        failActive(polled, "curl_multi_poll");
        wait = kFallbackWait;
    }
    // Without a working multi handle there is nothing to drive; wait for
    // new work, which then fails at once instead of hanging.
    std::unique_lock lock(mutex_);
    workArrived_.wait_for(lock, multi_ ? wait : kLongestWait,
                          [&] { return stopping_ || wakeRequested_ || !toAdd_.empty() || !toCancel_.empty(); });
}

void Engine::release(Transfer::State& state) {
    {
        std::lock_guard g(state.deliveryMutex);
        state.released = true;
    }
    state.handOverEnded.notify_all();
}

void Engine::failActive(CURLMcode code, const char* call) {
    std::vector<StatePtr> failed;
    for (auto& [easy, state] : active_) failed.push_back(state);
    active_.clear();
    for (auto& state : failed) complete(state, engineError(code, call, state->host));
}

void Engine::expireIdleTransfers() {
    std::vector<StatePtr> expired;
    for (auto& [easy, state] : active_)
        if (state->clock.now() - state->lastActivity >= state->request.idleTimeout) expired.push_back(state);
    for (auto& state : expired) {
        active_.erase(state->easy);
        std::snprintf(state->errorBuffer, sizeof state->errorBuffer, "No data moved for %lld ms",
                      static_cast<long long>(state->request.idleTimeout.count()));
        finish(state, CURLE_OPERATION_TIMEDOUT);
    }
}

std::optional<std::string> Engine::boundKeyOf(const Request& request) {
    if (request.connectionGroup == 0 || request.maxConnectionsPerHost <= 0) return std::nullopt;
    const std::optional<std::string> hostAndPort = hostAndPortOfUrl(request.url);
    if (!hostAndPort) return std::nullopt;  // attach() reports the bad URL
    return std::to_string(request.connectionGroup) + " " + *hostAndPort;
}

void Engine::admit(const StatePtr& state) {
    if (state->cancelled) {
        release(*state);
        return;
    }
    std::optional<std::string> key = boundKeyOf(state->request);
    if (!key) {
        attach(state);
        return;
    }
    Bound& bound = bounds_[*key];
    if (!bound.waiting.empty() || bound.running >= state->request.maxConnectionsPerHost) {
        bound.waiting.push_back(state);
        return;
    }
    ++bound.running;
    state->boundKey = std::move(key);
    attach(state);
}

// Only counts; the next waiting transfer starts from the run loop, so that
// attach() failing at once (and so ending here) never re-enters the queue
// being worked on.
void Engine::releasePlace(Transfer::State& state) {
    if (!state.boundKey) return;
    auto it = bounds_.find(*state.boundKey);
    if (it != bounds_.end()) {
        --it->second.running;
        boundsToRefill_.push_back(*state.boundKey);
    }
    state.boundKey.reset();
}

void Engine::forgetWaiting(const StatePtr& state) {
    const std::optional<std::string> key = boundKeyOf(state->request);
    if (!key) return;
    auto it = bounds_.find(*key);
    if (it == bounds_.end()) return;
    auto& waiting = it->second.waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), state), waiting.end());
    if (it->second.running == 0 && waiting.empty()) bounds_.erase(it);
}

void Engine::startWaitingTransfers() {
    while (!boundsToRefill_.empty()) {
        std::vector<std::string> keys;
        keys.swap(boundsToRefill_);
        for (const std::string& key : keys) {
            auto it = bounds_.find(key);
            if (it == bounds_.end()) continue;
            Bound& bound = it->second;
            while (!bound.waiting.empty()) {
                StatePtr next = bound.waiting.front();
                if (next->cancelled) {
                    release(*next);
                    bound.waiting.pop_front();
                    continue;
                }
                if (bound.running >= next->request.maxConnectionsPerHost) break;
                bound.waiting.pop_front();
                ++bound.running;
                next->boundKey = key;
                attach(next);
            }
            if (bound.running == 0 && bound.waiting.empty()) bounds_.erase(it);
        }
    }
}

// Fails the transfer before it reached the multi handle.
void Engine::failToAttach(const StatePtr& state, CURLcode code, const std::string& reason) {
    std::snprintf(state->errorBuffer, sizeof state->errorBuffer, "%s", reason.c_str());
    finish(state, code);
}

void Engine::attach(const StatePtr& state) {
    const Request& request = state->request;
    state->host = hostOfUrl(request.url).value_or("");
    state->lastActivity = state->clock.now();
    if (request.pinnedCertificateSha256) state->tls->pin = normalizedSha256(*request.pinnedCertificateSha256);

    if (!state->headersAreValid()) {
        failToAttach(state, CURLE_BAD_FUNCTION_ARGUMENT, "Invalid header field");
        return;
    }
    CURL* easy = takeFault(TestFault::EasyInit) ? nullptr : curl_easy_init();
    if (!easy) {
        failToAttach(state, CURLE_FAILED_INIT, "Could not create a transfer handle");
        return;
    }
    state->easy = easy;
    std::string refusal;
    if (const CURLcode configured = state->configure(&refusal); configured != CURLE_OK) {
        failToAttach(state, configured, refusal);
        return;
    }

    // A handle the multi handle did not take would never be reported done.
    const CURLMcode added = takeFault(TestFault::AddHandle) ? CURLM_OUT_OF_MEMORY
                            : multi_                        ? curl_multi_add_handle(multi_, easy)
                                                            : CURLM_BAD_HANDLE;
    if (added != CURLM_OK) {
        complete(state, engineError(added, "curl_multi_add_handle", state->host));
        return;
    }
    active_[easy] = state;
}

void Engine::detach(Transfer::State& state) {
    if (!state.easy) return;
    // Nothing to do about a refusal: the clean-up below takes the handle
    // out of its multi handle either way.
    if (multi_) curl_multi_remove_handle(multi_, state.easy);
    curl_easy_cleanup(state.easy);
    state.easy = nullptr;
    curl_slist_free_all(state.headerList);
    state.headerList = nullptr;
}

// Ends a transfer with libcurl's verdict.
void Engine::finish(const StatePtr& state, CURLcode code) { complete(state, state->conclude(code)); }

// Ends a transfer: frees what it holds and hands its result to `deliver`,
// unless it was cancelled. Runs on the transfer thread only, so never
// inside the caller's start().
void Engine::complete(const StatePtr& state, std::optional<Error> error) {
    detach(*state);
    releasePlace(*state);

    Result result;
    result.response = std::move(state->response);
    result.error = std::move(error);
    if (result.error) result.response.body.clear();

    // The completion refers to the caller's objects, so it travels with
    // the result and is let go where it runs, never on this thread.
    Completion completion;
    {
        std::lock_guard g(state->deliveryMutex);
        state->released = true;
        if (state->cancelled) {
            state->handOverEnded.notify_all();
            return;
        }
        state->handingOver = true;
        completion = std::move(state->completion);
    }
    state->deliver([state, completion = std::move(completion), result = std::move(result)]() mutable {
        if (!state->cancelled) completion(std::move(result));
    });
    {
        std::lock_guard g(state->deliveryMutex);
        state->handingOver = false;
    }
    state->handOverEnded.notify_all();
}

}  // namespace brv::http
