#include "http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Hex.h"
#include "dispatch/Dispatch.h"

namespace brv::http {

const char* const kErrorDomain = "BRVHTTPErrorDomain";
const char* const kHostKey = "host";
const char* const kPeerCertificateSha256Key = "peerCertificateSHA256";

namespace {

using SteadyClock = std::chrono::steady_clock;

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
    auto* holder = static_cast<std::shared_ptr<TlsObservation>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), observationIndex()));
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
    SteadyClock::time_point lastActivity;
    std::string host;
    std::shared_ptr<TlsObservation> tls = std::make_shared<TlsObservation>();

    // cancelled is set under deliveryMutex, and the result is handed to
    // `deliver` under it too, so after cancel() returns nothing more is handed on.
    std::recursive_mutex deliveryMutex;
    std::atomic<bool> cancelled{false};
};

namespace {

using StatePtr = std::shared_ptr<Transfer::State>;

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
        curl_multi_wakeup(multi_);
    }

    void cancel(StatePtr state) {
        {
            std::lock_guard g(mutex_);
            toCancel_.push_back(std::move(state));
        }
        curl_multi_wakeup(multi_);
    }

private:
    Engine() {
        curl_global_init(CURL_GLOBAL_ALL);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        for (auto& [easy, state] : active_) detach(*state);
        curl_multi_cleanup(multi_);
    }

    void run() {
        while (true) {
            std::vector<StatePtr> adds, cancels;
            {
                std::lock_guard g(mutex_);
                if (stopping_) return;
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

            int running = 0;
            curl_multi_perform(multi_, &running);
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
            expireIdleTransfers();
            startWaitingTransfers();

            // Short polls while transfers run, so idle time-outs are noticed
            // within a tenth of a second.
            const int waitMs = active_.empty() ? 1000 : 50;
            curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
        }
    }

    void expireIdleTransfers() {
        const auto now = SteadyClock::now();
        std::vector<StatePtr> expired;
        for (auto& [easy, state] : active_)
            if (now - state->lastActivity >= state->request.idleTimeout) expired.push_back(state);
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

    void attach(const StatePtr& state) {
        const Request& request = state->request;
        state->host = hostOfUrl(request.url).value_or("");
        state->lastActivity = SteadyClock::now();
        if (request.pinnedCertificateSha256) state->tls->pin = normalizedSha256(*request.pinnedCertificateSha256);

        for (const auto& [name, value] : request.headers.fields()) {
            if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
                std::snprintf(state->errorBuffer, sizeof state->errorBuffer, "Invalid header field");
                finish(state, CURLE_BAD_FUNCTION_ARGUMENT);
                return;
            }
        }

        CURL* easy = curl_easy_init();
        state->easy = easy;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errorBuffer);

        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        std::optional<std::string> caBundle = request.caBundlePath ? request.caBundlePath : defaultCaBundlePath();
        if (caBundle) curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle->c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state->tls);
        if (state->tls->pin) {
            // A connection let through by a pin must never serve another
            // request, nor seed a session that skips the check.
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        }

        bool hasContentType = false;
        for (const auto& [name, value] : request.headers.fields()) {
            if (Headers::namesEqual(name, "Content-Type")) hasContentType = true;
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            state->headerList = curl_slist_append(state->headerList, line.c_str());
        }
        // No "Expect: 100-continue" round trip, and no form content type that
        // the caller did not ask for.
        state->headerList = curl_slist_append(state->headerList, "Expect:");
        if (!hasContentType) state->headerList = curl_slist_append(state->headerList, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headerList);

        if (request.method == "GET" && request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCallback);
            curl_easy_setopt(easy, CURLOPT_READDATA, state.get());
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekCallback);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, state.get());
            if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxResponseBytes));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
        if (request.uploadBufferSize) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, *request.uploadBufferSize);
        if (request.totalTimeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));

        if (request.followRedirects) {
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
            const bool secure = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        }

        active_[easy] = state;
        curl_multi_add_handle(multi_, easy);
    }

    void detach(Transfer::State& state) {
        if (!state.easy) return;
        curl_multi_remove_handle(multi_, state.easy);
        curl_easy_cleanup(state.easy);
        state.easy = nullptr;
        curl_slist_free_all(state.headerList);
        state.headerList = nullptr;
    }

    void finish(const StatePtr& state, CURLcode code) {
        if (state->easy) {
            long status = 0;
            curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
            state->response.status = status;
        }
        detach(*state);
        releasePlace(*state);

        Result result;
        result.response = std::move(state->response);
        if (state->bodyError) {
            // The read callback's abort shows as libcurl's "aborted by
            // callback", which callers take for a cancel: say what happened.
            result.error = Error(kErrorDomain, kErrorBodyReadFailed, std::string(curl_easy_strerror(CURLE_READ_ERROR)),
                                 state->bodyError->message(), {{kHostKey, state->host}});
            if (const std::string* path = state->bodyError->detail("NSFilePath"))
                result.error->details()["NSFilePath"] = *path;
        } else if (state->responseTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = Error(kErrorDomain, kErrorResponseTooLarge, std::string("Response body exceeds the limit"),
                                 std::nullopt, {{kHostKey, state->host}});
        } else if (code != CURLE_OK) {
            Error::Details details{{kHostKey, state->host}};
            if (state->tls->chainRejected && !state->tls->leafSha256.empty())
                details[kPeerCertificateSha256Key] = state->tls->leafSha256;
            std::optional<std::string> reason;
            if (state->errorBuffer[0]) reason = std::string(state->errorBuffer);
            result.error = Error(kErrorDomain, code, std::string(curl_easy_strerror(code)), reason, details);
        }
        if (result.error) result.response.body.clear();

        std::lock_guard g(state->deliveryMutex);
        if (state->cancelled) return;
        state->deliver([state, result = std::move(result)]() mutable {
            if (!state->cancelled) state->completion(std::move(result));
        });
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
                error = Error(kErrorDomain, kErrorBodyReadFailed, std::string("The request body ended early"), std::nullopt);
            state->bodyError = std::move(error);
            return CURL_READFUNC_ABORT;
        }
        state->readOffset += n;
        if (n > 0) state->lastActivity = SteadyClock::now();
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
        state->lastActivity = SteadyClock::now();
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
        state->lastActivity = SteadyClock::now();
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
            state->request.uploadProgress(static_cast<std::uint64_t>(uploaded), static_cast<std::uint64_t>(uploadTotal));
        return 0;
    }

    std::mutex mutex_;
    std::vector<StatePtr> toAdd_;
    std::vector<StatePtr> toCancel_;
    bool stopping_ = false;

    // Transfer thread only.
    CURLM* multi_ = nullptr;
    std::map<CURL*, StatePtr> active_;
    std::map<std::string, Bound> bounds_;
    std::vector<std::string> boundsToRefill_;
    std::thread thread_;
};

}  // namespace

Transfer::~Transfer() { cancel(); }

void Transfer::cancel() {
    {
        std::lock_guard g(state_->deliveryMutex);
        if (state_->cancelled.exchange(true)) return;
    }
    Engine::shared().cancel(state_);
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
    return [context](std::function<void()> task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    };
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
