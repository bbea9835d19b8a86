#include "platform/http/TransferState.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

namespace brv::http {

namespace {

using State = Transfer::State;

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Sets a transfer's options in order and keeps the first one libcurl refuses.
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

std::size_t readCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t wanted = size * count;
    Error error;
    const std::size_t n = state->request.body.read(state->readOffset, buffer, wanted, &error);
    if (n == 0 && wanted > 0 && state->readOffset < state->request.body.size()) {
        // Sending fewer bytes than announced would leave the server
        // waiting, or take the next request's bytes for the rest.
        if (error.domain().empty())
            error =
                Error(kErrorDomain, kErrorBodyReadFailed, std::string("The request body ended early"), std::nullopt);
        state->bodyError = std::move(error);
        return CURL_READFUNC_ABORT;
    }
    state->readOffset += n;
    if (n > 0) state->lastActivity = state->clock.now();
    return n;
}

int seekCallback(void* user, curl_off_t offset, int origin) {
    auto* state = static_cast<State*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > state->request.body.size())
        return CURL_SEEKFUNC_FAIL;
    state->readOffset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t headerCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t n = size * count;
    state->lastActivity = state->clock.now();
    const std::string_view line(buffer, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim or redirect reply came before.
        state->response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        state->response.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

std::size_t writeCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t n = size * count;
    state->lastActivity = state->clock.now();
    if (state->response.body.size() + n > state->request.maxResponseBytes) {
        state->responseTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    state->response.body.append(buffer, n);
    return n;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* state = static_cast<State*>(user);
    if (state->cancelled) return 1;
    if (state->request.uploadProgress && uploadTotal > 0)
        state->request.uploadProgress(static_cast<std::uint64_t>(uploaded), static_cast<std::uint64_t>(uploadTotal));
    return 0;
}

bool appendHeader(State& state, const std::string& line) {
    curl_slist* list = curl_slist_append(state.headerList, line.c_str());
    if (!list) return false;  // the list so far stays whole, and is freed with the transfer
    state.headerList = list;
    return true;
}

// The caller's fields, then what keeps libcurl from adding its own.
bool buildHeaderList(State& state) {
    bool hasContentType = false;
    bool listBuilt = true;
    for (const auto& [name, value] : state.request.headers.fields()) {
        if (Headers::namesEqual(name, "Content-Type")) hasContentType = true;
        listBuilt = listBuilt && appendHeader(state, value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no form content type that
    // the caller did not ask for.
    listBuilt = listBuilt && appendHeader(state, "Expect:");
    if (!hasContentType) listBuilt = listBuilt && appendHeader(state, "Content-Type:");
    return listBuilt;
}

// Whether libcurl was built with a directory of the system's certificate
// authorities, which OpenSSL reads one certificate at a time as a chain
// needs it.
bool hasSystemCaDirectory(CURL* easy) {
    char* directory = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory) == CURLE_OK && directory && *directory;
}

void setPeerOptions(State& state, EasyOptions& options) {
    const Request& request = state.request;
    options.set(CURLOPT_PRIVATE, &state);
    options.set(CURLOPT_URL, request.url.c_str());
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    options.set(CURLOPT_NOSIGNAL, 1L);
    options.set(CURLOPT_ERRORBUFFER, state.errorBuffer);

    options.set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.set(CURLOPT_SSL_VERIFYHOST, 2L);
    std::optional<std::string> caBundle = request.caBundlePath ? request.caBundlePath : defaultCaBundlePath();
    if (caBundle) {
        options.set(CURLOPT_CAINFO, caBundle->c_str());
    } else if (hasSystemCaDirectory(state.easy)) {
        // The directory trusts the system's authorities on its own; the
        // system's bundle file holds the same ones. libcurl parses that
        // file for every connection while a directory is set too: a tenth
        // of a second each, seconds under AddressSanitizer, and a server
        // waiting for the handshake gave up in between.
        options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    }
    options.set(CURLOPT_SSL_CTX_FUNCTION, TlsObservation::observeContext);
    options.set(CURLOPT_SSL_CTX_DATA, &state.tls);
    if (state.tls->pin) {
        // A connection let through by a pin must never serve another
        // request, nor seed a session that skips the check.
        options.set(CURLOPT_FRESH_CONNECT, 1L);
        options.set(CURLOPT_FORBID_REUSE, 1L);
        options.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
}

void setExchangeOptions(State& state, EasyOptions& options) {
    const Request& request = state.request;
    if (request.method == "GET" && request.body.empty()) {
        options.set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
    } else {
        options.set(CURLOPT_POST, 1L);
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        options.set(CURLOPT_READFUNCTION, readCallback);
        options.set(CURLOPT_READDATA, &state);
        options.set(CURLOPT_SEEKFUNCTION, seekCallback);
        options.set(CURLOPT_SEEKDATA, &state);
        if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    options.set(CURLOPT_HEADERFUNCTION, headerCallback);
    options.set(CURLOPT_HEADERDATA, &state);
    options.set(CURLOPT_WRITEFUNCTION, writeCallback);
    options.set(CURLOPT_WRITEDATA, &state);
    // libcurl refuses sizes past its signed range; the write callback
    // holds the exact cap either way.
    options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                               request.maxResponseBytes, std::numeric_limits<curl_off_t>::max())));
    options.set(CURLOPT_NOPROGRESS, 0L);
    options.set(CURLOPT_XFERINFOFUNCTION, progressCallback);
    options.set(CURLOPT_XFERINFODATA, &state);
    if (request.uploadBufferSize) options.set(CURLOPT_UPLOAD_BUFFERSIZE, *request.uploadBufferSize);
    if (request.totalTimeout) options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout->count()));

    if (request.followRedirects) {
        options.set(CURLOPT_FOLLOWLOCATION, 1L);
        options.set(CURLOPT_MAXREDIRS, 5L);
        const bool secure = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
        options.set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    }
}

}  // namespace

bool Transfer::State::headersAreValid() const {
    for (const auto& [name, value] : request.headers.fields()) {
        if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
            return false;
    }
    return true;
}

CURLcode Transfer::State::configure(std::string* reason) {
    EasyOptions options(easy);
    setPeerOptions(*this, options);
    if (!buildHeaderList(*this)) {
        *reason = "Could not build the header list";
        return CURLE_OUT_OF_MEMORY;
    }
    options.set(CURLOPT_HTTPHEADER, headerList);
    setExchangeOptions(*this, options);
    if (options.code() != CURLE_OK) {
        *reason = options.refusal();
        return options.code();
    }
    return CURLE_OK;
}

std::optional<Error> Transfer::State::conclude(CURLcode code) {
    long status = 0;
    if (easy && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response.status = status;
    char* effectiveUrl = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl)
        response.url = effectiveUrl;

    if (bodyError) {
        // The read callback's abort shows as libcurl's "aborted by
        // callback", which callers take for a cancel: say what happened.
        Error error(kErrorDomain, kErrorBodyReadFailed, std::string(curl_easy_strerror(CURLE_READ_ERROR)),
                    bodyError->message(), {{kHostKey, host}});
        if (const std::string* path = bodyError->detail("NSFilePath")) error.details()["NSFilePath"] = *path;
        return error;
    }
    if (responseTooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return Error(kErrorDomain, kErrorResponseTooLarge, std::string("Response body exceeds the limit"), std::nullopt,
                     {{kHostKey, host}});
    if (code == CURLE_OK) return std::nullopt;
    Error::Details details{{kHostKey, host}};
    if (tls->chainRejected && !tls->leafSha256.empty()) details[kPeerCertificateSha256Key] = tls->leafSha256;
    std::optional<std::string> reason;
    if (errorBuffer[0]) reason = std::string(errorBuffer);
    return Error(kErrorDomain, code, std::string(curl_easy_strerror(code)), reason, details);
}

}  // namespace brv::http
