#include "http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Hex.h"
#include "base/ThreadName.h"
#include "dispatch/Dispatch.h"
#include "dispatch/QtHandOver.h"
#include "http/HttpClientTesting.h"

namespace brv::http {

const char* const kErrorDomain = "BRVHTTPErrorDomain";
const char* const kHostKey = "host";
const char* const kPeerCertificateSha256Key = "peerCertificateSHA256";

namespace {

std::mutex gDefaultsMutex;
std::optional<std::string> gDefaultCaBundlePath;

// What the TLS verify callback saw. Shared between the transfer and the
// OpenSSL context of its connection, which may outlive the transfer.
struct TlsObservation {
    std::optional<std::string> pin;
    std::string leafSha256;
    bool chainRejected = false;
};

std::string sha256Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    return brv::hexLower(digest, length);
}

void freeObservation(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TlsObservation>*>(pointer);
}

int observationIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeObservation);
    return index;
}

// Runs for every certificate of the chain during the handshake. A failed
// chain is accepted only when the leaf is exactly the pinned certificate;
// clearing the store's error then keeps libcurl's own check of the verify
// result from failing the connection afterwards.
int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return preverifyOk;
    auto* holder =
        static_cast<std::shared_ptr<TlsObservation>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), observationIndex()));
    if (!holder || !*holder) return preverifyOk;
    TlsObservation& observation = **holder;

    if (observation.leafSha256.empty()) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) observation.leafSha256 = sha256Hex(leaf);
    }
    if (preverifyOk) return 1;
    if (observation.pin && !observation.leafSha256.empty() && *observation.pin == observation.leafSha256) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    observation.chainRejected = true;
    return 0;
}

CURLcode sslContextCallback(CURL*, void* sslContext, void* userData) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* observation = static_cast<std::shared_ptr<TlsObservation>*>(userData);
    SSL_CTX_set_ex_data(context, observationIndex(), new std::shared_ptr<TlsObservation>(*observation));
    // Peer verification stays on; the callback only observes, and rescues a
    // pinned leaf.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
    return CURLE_OK;
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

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

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

struct Transfer::State {
    Request request;
    Deliver deliver;
    Completion completion;

    // Owned by the transfer thread.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::uint64_t readOffset = 0;
    std::optional<Error> bodyError;  // the body could not be read
    // The connection bound this transfer holds a place in while it runs.
    std::optional<std::string> boundKey;
    Response response;
    bool responseTooLarge = false;
    // The clock idle time is measured on: the engine's clock when the transfer
    // started, so that one transfer never mixes two clocks' time points.
    Clock* clock = &Clock::system();
    Clock::TimePoint lastActivity;
    std::string host;
    std::shared_ptr<TlsObservation> tls = std::make_shared<TlsObservation>();

    // Handing the result to `deliver` and cancel() exclude each other: cancel()
    // waits out a hand-over in progress, so that once it returns `deliver` (and
    // the context behind it) is never touched again. The hand-over runs without
    // the mutex held, because a `deliver` that runs its task at once may reach a
    // completion that cancels or drops this very transfer.
    std::mutex deliveryMutex;
    std::condition_variable handOverEnded;
    bool handingOver = false;  // guarded by deliveryMutex
    std::atomic<bool> cancelled{false};
};

namespace {

using StatePtr = std::shared_ptr<Transfer::State>;

// The longest the transfer thread sleeps: new work and cancels wake it at
// once, and running transfers bring it back at their own deadlines.
constexpr std::chrono::milliseconds kLongestWait{60000};
// How often the transfer thread looks for work when libcurl cannot wake it.
constexpr std::chrono::milliseconds kFallbackWait{100};

Error engineError(CURLMcode code, const char* call, const std::string& host) {
    return Error(kErrorDomain, kErrorTransferEngineFailed, std::string("The transfer engine failed"),
                 std::string(call) + ": " + curl_multi_strerror(code), {{kHostKey, host}});
}

// Sets a transfer's options in order and keeps the first one libcurl refuses:
// a transfer that runs without an option it asked for (its CA bundle, its time
// limit) must fail rather than run otherwise than asked.
class EasyOptions {
public:
    explicit EasyOptions(CURL* easy) : easy_(easy) {}

    template <typename Value>
    void set(CURLoption option, Value value) {
        if (code_ != CURLE_OK) return;
        code_ = curl_easy_setopt(easy_, option, value);
        if (code_ != CURLE_OK) refused_ = option;
    }

    CURLcode code() const { return code_; }

    std::string refusal() const {
        const curl_easyoption* option = curl_easy_option_by_id(refused_);
        return std::string("libcurl refused the option ") +
               (option && option->name ? option->name : std::to_string(refused_).c_str());
    }

private:
    CURL* easy_;
    CURLcode code_ = CURLE_OK;
    CURLoption refused_{};
};

class Engine {
public:
    static Engine& shared() {
        static Engine engine;
        return engine;
    }

    void add(StatePtr state) {
        {
            std::lock_guard g(mutex_);
            toAdd_.push_back(std::move(state));
        }
        wake();
    }

    void cancel(StatePtr state) {
        {
            std::lock_guard g(mutex_);
            toCancel_.push_back(std::move(state));
        }
        wake();
    }

    bool onTransferThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    void setClock(Clock* clock) { clock_ = clock ? clock : &Clock::system(); }

    void failNext(TestFault fault) { faults_ |= bit(fault); }

    // Returns once the transfer thread has gone through a whole round of its
    // loop that began after this call.
    void runOneRound() {
        std::unique_lock lock(mutex_);
        const std::uint64_t round = roundsStarted_ + 1;
        wakeRequested_ = true;
        lock.unlock();
        wake();
        lock.lock();
        roundEnded_.wait(lock, [&] { return roundsEnded_ >= round || stopping_; });
    }

private:
    Engine() {
        const CURLcode init = curl_global_init(CURL_GLOBAL_ALL);
        if (init == CURLE_OK) multi_ = curl_multi_init();
        thread_ = std::thread([this] {
            brv::nameCurrentThread("http-transfers");
            run();
        });
    }

    ~Engine() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        for (auto& [easy, state] : active_) detach(*state);
        if (multi_) curl_multi_cleanup(multi_);
    }

    static unsigned bit(TestFault fault) { return 1u << static_cast<unsigned>(fault); }

    bool takeFault(TestFault fault) { return (faults_.fetch_and(~bit(fault)) & bit(fault)) != 0; }

    void wake() {
        workArrived_.notify_one();
        // A wake-up that libcurl could not deliver leaves the thread asleep
        // until its next deadline; from then on it looks for work often.
        if (multi_ && curl_multi_wakeup(multi_) != CURLM_OK) wakeupFailed_ = true;
    }

    void run() {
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
    void waitForWork() {
        std::chrono::milliseconds wait = wakeupFailed_ ? kFallbackWait : kLongestWait;
        if (multi_) {
            long curlWait = -1;
            if (curl_multi_timeout(multi_, &curlWait) != CURLM_OK)
                wait = std::min(wait, kFallbackWait);  // keep libcurl's own timers running
            else if (curlWait >= 0)
                wait = std::min(wait, std::chrono::milliseconds(curlWait));
        }
        // A transfer on a clock other than the real one (a test's manual
        // clock) cannot be waited for in real time: that clock wakes the
        // thread when it passes the transfer's idle deadline.
        Clock* otherClock = nullptr;
        Clock::Seconds otherLeft{0};
        for (const auto& [easy, state] : active_) {
            const auto leftOnClock = state->lastActivity + state->request.idleTimeout - state->clock->now();
            if (state->clock != &Clock::system()) {
                if (!otherClock || leftOnClock < otherLeft) otherLeft = leftOnClock;
                otherClock = state->clock;
                continue;
            }
            // Rounded up, so that the thread wakes after the deadline, not just before it.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(leftOnClock);
            wait = std::min(wait, std::max(std::chrono::milliseconds(0), left));
        }
        clockWake_.reset();
        if (otherClock) clockWake_ = otherClock->callAfter(otherLeft, Clock::Seconds(0), [this] { wake(); });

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

    void failActive(CURLMcode code, const char* call) {
        std::vector<StatePtr> failed;
        for (auto& [easy, state] : active_) failed.push_back(state);
        active_.clear();
        for (auto& state : failed) complete(state, engineError(code, call, state->host));
    }

    void expireIdleTransfers() {
        std::vector<StatePtr> expired;
        for (auto& [easy, state] : active_)
            if (state->clock->now() - state->lastActivity >= state->request.idleTimeout) expired.push_back(state);
        for (auto& state : expired) {
            active_.erase(state->easy);
            std::snprintf(state->errorBuffer, sizeof state->errorBuffer, "No data moved for %lld ms",
                          static_cast<long long>(state->request.idleTimeout.count()));
            finish(state, CURLE_OPERATION_TIMEDOUT);
        }
    }

    // Bounds on connections per (group, host and port). A transfer holds a
    // place from attach() until it ends; waiting ones queue behind the bound.
    struct Bound {
        int running = 0;
        std::deque<StatePtr> waiting;
    };

    static std::optional<std::string> boundKeyOf(const Request& request) {
        if (request.connectionGroup == 0 || request.maxConnectionsPerHost <= 0) return std::nullopt;
        const std::optional<std::string> hostAndPort = hostAndPortOfUrl(request.url);
        if (!hostAndPort) return std::nullopt;  // attach() reports the bad URL
        return std::to_string(request.connectionGroup) + " " + *hostAndPort;
    }

    void admit(const StatePtr& state) {
        if (state->cancelled) return;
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
    void releasePlace(Transfer::State& state) {
        if (!state.boundKey) return;
        auto it = bounds_.find(*state.boundKey);
        if (it != bounds_.end()) {
            --it->second.running;
            boundsToRefill_.push_back(*state.boundKey);
        }
        state.boundKey.reset();
    }

    void forgetWaiting(const StatePtr& state) {
        const std::optional<std::string> key = boundKeyOf(state->request);
        if (!key) return;
        auto it = bounds_.find(*key);
        if (it == bounds_.end()) return;
        auto& waiting = it->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), state), waiting.end());
        if (it->second.running == 0 && waiting.empty()) bounds_.erase(it);
    }

    void startWaitingTransfers() {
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
    void failToAttach(const StatePtr& state, CURLcode code, const std::string& reason) {
        std::snprintf(state->errorBuffer, sizeof state->errorBuffer, "%s", reason.c_str());
        finish(state, code);
    }

    static bool appendHeader(Transfer::State& state, const std::string& line) {
        curl_slist* list = curl_slist_append(state.headerList, line.c_str());
        if (!list) return false;  // the list so far stays whole, and is freed with the transfer
        state.headerList = list;
        return true;
    }

    void attach(const StatePtr& state) {
        const Request& request = state->request;
        state->host = hostOfUrl(request.url).value_or("");
        state->clock = clock_.load();
        state->lastActivity = state->clock->now();
        if (request.pinnedCertificateSha256) state->tls->pin = normalizedSha256(*request.pinnedCertificateSha256);

        for (const auto& [name, value] : request.headers.fields()) {
            if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
                failToAttach(state, CURLE_BAD_FUNCTION_ARGUMENT, "Invalid header field");
                return;
            }
        }

        CURL* easy = takeFault(TestFault::EasyInit) ? nullptr : curl_easy_init();
        if (!easy) {
            failToAttach(state, CURLE_FAILED_INIT, "Could not create a transfer handle");
            return;
        }
        state->easy = easy;

        EasyOptions options(easy);
        options.set(CURLOPT_PRIVATE, state.get());
        options.set(CURLOPT_URL, request.url.c_str());
        options.set(CURLOPT_PROTOCOLS_STR, "http,https");
        options.set(CURLOPT_NOSIGNAL, 1L);
        options.set(CURLOPT_ERRORBUFFER, state->errorBuffer);

        options.set(CURLOPT_SSL_VERIFYPEER, 1L);
        options.set(CURLOPT_SSL_VERIFYHOST, 2L);
        std::optional<std::string> caBundle = request.caBundlePath ? request.caBundlePath : defaultCaBundlePath();
        if (caBundle) options.set(CURLOPT_CAINFO, caBundle->c_str());
        options.set(CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
        options.set(CURLOPT_SSL_CTX_DATA, &state->tls);
        if (state->tls->pin) {
            // A connection let through by a pin must never serve another
            // request, nor seed a session that skips the check.
            options.set(CURLOPT_FRESH_CONNECT, 1L);
            options.set(CURLOPT_FORBID_REUSE, 1L);
            options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        }

        bool hasContentType = false;
        bool listBuilt = true;
        for (const auto& [name, value] : request.headers.fields()) {
            if (Headers::namesEqual(name, "Content-Type")) hasContentType = true;
            listBuilt = listBuilt && appendHeader(*state, value.empty() ? name + ";" : name + ": " + value);
        }
        // No "Expect: 100-continue" round trip, and no form content type that
        // the caller did not ask for.
        listBuilt = listBuilt && appendHeader(*state, "Expect:");
        if (!hasContentType) listBuilt = listBuilt && appendHeader(*state, "Content-Type:");
        if (!listBuilt) {
            failToAttach(state, CURLE_OUT_OF_MEMORY, "Could not build the header list");
            return;
        }
        options.set(CURLOPT_HTTPHEADER, state->headerList);

        if (request.method == "GET" && request.body.empty()) {
            options.set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            options.set(CURLOPT_NOBODY, 1L);
        } else {
            options.set(CURLOPT_POST, 1L);
            options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            options.set(CURLOPT_READFUNCTION, readCallback);
            options.set(CURLOPT_READDATA, state.get());
            options.set(CURLOPT_SEEKFUNCTION, seekCallback);
            options.set(CURLOPT_SEEKDATA, state.get());
            if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        options.set(CURLOPT_HEADERFUNCTION, headerCallback);
        options.set(CURLOPT_HEADERDATA, state.get());
        options.set(CURLOPT_WRITEFUNCTION, writeCallback);
        options.set(CURLOPT_WRITEDATA, state.get());
        // libcurl refuses sizes past its signed range; the write callback
        // holds the exact cap either way.
        options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                   request.maxResponseBytes, std::numeric_limits<curl_off_t>::max())));
        options.set(CURLOPT_NOPROGRESS, 0L);
        options.set(CURLOPT_XFERINFOFUNCTION, progressCallback);
        options.set(CURLOPT_XFERINFODATA, state.get());
        if (request.uploadBufferSize) options.set(CURLOPT_UPLOAD_BUFFERSIZE, *request.uploadBufferSize);
        if (request.totalTimeout) options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));

        if (request.followRedirects) {
            options.set(CURLOPT_FOLLOWLOCATION, 1L);
            options.set(CURLOPT_MAXREDIRS, 5L);
            const bool secure = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
            options.set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        }
        if (options.code() != CURLE_OK) {
            failToAttach(state, options.code(), options.refusal());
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

    void detach(Transfer::State& state) {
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
    void finish(const StatePtr& state, CURLcode code) {
        long status = 0;
        if (state->easy && curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            state->response.status = status;
        char* effectiveUrl = nullptr;
        if (state->easy && curl_easy_getinfo(state->easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK &&
            effectiveUrl)
            state->response.url = effectiveUrl;

        std::optional<Error> error;
        if (state->bodyError) {
            // The read callback's abort shows as libcurl's "aborted by
            // callback", which callers take for a cancel: say what happened.
            error = Error(kErrorDomain, kErrorBodyReadFailed, std::string(curl_easy_strerror(CURLE_READ_ERROR)),
                          state->bodyError->message(), {{kHostKey, state->host}});
            if (const std::string* path = state->bodyError->detail("NSFilePath"))
                error->details()["NSFilePath"] = *path;
        } else if (state->responseTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            error = Error(kErrorDomain, kErrorResponseTooLarge, std::string("Response body exceeds the limit"),
                          std::nullopt, {{kHostKey, state->host}});
        } else if (code != CURLE_OK) {
            Error::Details details{{kHostKey, state->host}};
            if (state->tls->chainRejected && !state->tls->leafSha256.empty())
                details[kPeerCertificateSha256Key] = state->tls->leafSha256;
            std::optional<std::string> reason;
            if (state->errorBuffer[0]) reason = std::string(state->errorBuffer);
            error = Error(kErrorDomain, code, std::string(curl_easy_strerror(code)), reason, details);
        }
        complete(state, std::move(error));
    }

    // Ends a transfer: frees what it holds and hands its result to `deliver`,
    // unless it was cancelled. Runs on the transfer thread only, so never
    // inside the caller's start().
    void complete(const StatePtr& state, std::optional<Error> error) {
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
            if (state->cancelled) return;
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

    static std::size_t readCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* state = static_cast<Transfer::State*>(user);
        const std::size_t wanted = size * count;
        Error error;
        const std::size_t n = state->request.body.read(state->readOffset, buffer, wanted, &error);
        if (n == 0 && wanted > 0 && state->readOffset < state->request.body.size()) {
            // Sending fewer bytes than announced would leave the server
            // waiting, or take the next request's bytes for the rest.
            if (error.domain().empty())
                error = Error(kErrorDomain, kErrorBodyReadFailed, std::string("The request body ended early"),
                              std::nullopt);
            state->bodyError = std::move(error);
            return CURL_READFUNC_ABORT;
        }
        state->readOffset += n;
        if (n > 0) state->lastActivity = state->clock->now();
        return n;
    }

    static int seekCallback(void* user, curl_off_t offset, int origin) {
        auto* state = static_cast<Transfer::State*>(user);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > state->request.body.size())
            return CURL_SEEKFUNC_FAIL;
        state->readOffset = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static std::size_t headerCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* state = static_cast<Transfer::State*>(user);
        const std::size_t n = size * count;
        state->lastActivity = state->clock->now();
        const std::string_view line(buffer, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim or redirect reply came before.
            state->response.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
            state->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return n;
    }

    static std::size_t writeCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* state = static_cast<Transfer::State*>(user);
        const std::size_t n = size * count;
        state->lastActivity = state->clock->now();
        if (state->response.body.size() + n > state->request.maxResponseBytes) {
            state->responseTooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        state->response.body.append(buffer, n);
        return n;
    }

    static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
        auto* state = static_cast<Transfer::State*>(user);
        if (state->cancelled) return 1;
        if (state->request.uploadProgress && uploadTotal > 0)
            state->request.uploadProgress(static_cast<std::uint64_t>(uploaded),
                                          static_cast<std::uint64_t>(uploadTotal));
        return 0;
    }

    std::mutex mutex_;
    std::condition_variable workArrived_;  // for waits libcurl cannot end
    std::condition_variable roundEnded_;
    std::vector<StatePtr> toAdd_;
    std::vector<StatePtr> toCancel_;
    bool stopping_ = false;
    bool wakeRequested_ = false;
    std::uint64_t roundsStarted_ = 0;
    std::uint64_t roundsEnded_ = 0;

    std::atomic<Clock*> clock_{&Clock::system()};
    // Transfer thread only: the wake-up a non-real clock makes at the nearest idle deadline.
    std::unique_ptr<Timer> clockWake_;
    std::atomic<unsigned> faults_{0};
    std::atomic<bool> wakeupFailed_{false};

    // Set before the transfer thread starts, then only read.
    CURLM* multi_ = nullptr;
    // Transfer thread only.
    std::map<CURL*, StatePtr> active_;
    std::map<std::string, Bound> bounds_;
    std::vector<std::string> boundsToRefill_;
    std::thread thread_;
};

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
}

bool Transfer::isCancelled() const { return state_->cancelled; }

std::shared_ptr<Transfer> start(Request request, Deliver deliver, Completion completion) {
    auto state = std::make_shared<Transfer::State>();
    state->request = std::move(request);
    state->deliver = std::move(deliver);
    state->completion = std::move(completion);
    Engine::shared().add(state);
    return std::make_shared<Transfer>(state);
}

void setClockForTesting(Clock* clock) { Engine::shared().setClock(clock); }

void wakeForTesting() { Engine::shared().runOneRound(); }

void failNextForTesting(TestFault fault) { Engine::shared().failNext(fault); }

std::uint64_t newConnectionGroup() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

Result perform(Request request) {
    std::promise<Result> promise;
    auto future = promise.get_future();
    auto transfer = start(
        std::move(request), [](std::function<void()> task) { task(); },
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
