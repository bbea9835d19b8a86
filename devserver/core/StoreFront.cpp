#include "devserver/core/StoreFront.h"
#include "base/PosixError.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include <poll.h>

namespace devserver {

namespace {

std::string lowerFront(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Headers that describe one hop, not the request; libcurl makes its own.
const std::set<std::string> kHopHeaders = {
    "host",    "content-length",   "connection",  "transfer-encoding", "keep-alive", "expect",    "te",
    "upgrade", "proxy-connection", "remote_addr", "remote_port",       "local_addr", "local_port"};

struct Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

size_t collectHeader(char* data, size_t, size_t length, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear();  // a new status line (after 100 Continue) starts afresh
        return length;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return length;
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    reply->headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
    return length;
}

size_t collectBody(char* data, size_t, size_t length, void* user) {
    static_cast<Reply*>(user)->body.append(data, length);
    return length;
}

void s3Error(Response& response, int status, const std::string& code, const std::string& message) {
    response.status = status;
    response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                             message + "</Message></Error>",
                         "application/xml");
}

// Carries an upload's body from the server thread that reads it to the thread
// that sends it on, holding at most a few MiB at a time.
class BodyPipe {
public:
    static constexpr size_t kCapacity = 4 * 1024 * 1024;

    // Blocks while the pipe is full; false once the sending side has given up.
    bool push(const char* data, size_t length) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return buffered_ < kCapacity || senderDone_; });
        if (senderDone_) return false;
        chunks_.emplace_back(data, length);
        buffered_ += length;
        changed_.notify_all();
        return true;
    }
    void finishReceiving(bool complete) {
        std::lock_guard lock(mutex_);
        receiverDone_ = true;
        receiverComplete_ = complete;
        changed_.notify_all();
    }
    void finishSending() {
        std::lock_guard lock(mutex_);
        senderDone_ = true;
        changed_.notify_all();
    }
    // libcurl's read callback: bytes, 0 at the end, or abort when the client's
    // body broke off.
    size_t pull(char* out, size_t capacity) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !chunks_.empty() || receiverDone_; });
        if (chunks_.empty()) return receiverComplete_ ? 0 : CURL_READFUNC_ABORT;
        // cpp-httplib hands the body over in small pieces; give libcurl as many
        // as fit, so it sends large TLS records.
        size_t copied = 0;
        while (copied < capacity && !chunks_.empty()) {
            std::string& front = chunks_.front();
            const size_t n = std::min(capacity - copied, front.size() - offset_);
            // Body bytes, not a C string.
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
            std::memcpy(out + copied, front.data() + offset_, n);
            copied += n;
            offset_ += n;
            if (offset_ == front.size()) {
                chunks_.pop_front();
                offset_ = 0;
            }
        }
        buffered_ -= copied;
        changed_.notify_all();
        return copied;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> chunks_;
    size_t offset_ = 0;
    size_t buffered_ = 0;
    bool receiverDone_ = false;
    bool receiverComplete_ = false;
    bool senderDone_ = false;
};

size_t pullBody(char* out, size_t size, size_t count, void* user) {
    return static_cast<BodyPipe*>(user)->pull(out, size * count);
}

size_t readWholeBody(char* out, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const size_t n = std::fread(out, 1, size * count, file);
    return n == 0 && std::ferror(file) ? CURL_READFUNC_ABORT : n;
}

// POST /bucket/key?uploadId=...: the completion of a multipart upload.
bool completesMultipartUpload(const Request& request) {
    return request.method == "POST" && request.has_param("uploadId");
}

// True when the client has closed or reset its connection. Its request may
// still lie whole in the socket's buffer, but nobody waits for the answer, and
// a store would never have seen a request that had not left the client. (A
// client that only shuts down its sending side looks the same; HTTP clients
// do not.)
bool clientGone(const Request& request) {
    // The front serves TLS only, so every request has its SSL and socket.
    if (!request.ssl) return false;
    pollfd connection{SSL_get_fd(request.ssl), POLLIN | POLLRDHUP, 0};
    if (connection.fd < 0 || ::poll(&connection, 1, 0) <= 0) return false;
    return (connection.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A temporary file, gone once closed, for a body that must arrive whole
// before anything of it is passed on.
class SpooledBody {
public:
    SpooledBody() : file_(std::tmpfile()) {}
    ~SpooledBody() {
        if (file_) std::fclose(file_);
    }
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    std::FILE* file() const { return file_; }
    std::uint64_t size() const { return size_; }
    bool append(const char* data, size_t length) {
        if (std::fwrite(data, 1, length, file_) != length) return false;
        size_ += length;
        return true;
    }
    bool rewind() { return std::fflush(file_) == 0 && std::fseek(file_, 0, SEEK_SET) == 0; }

private:
    std::FILE* file_;
    std::uint64_t size_ = 0;
};

// The client's headers as the store must see them: hop-by-hop ones dropped,
// and nothing added that the client did not send, since the content type is
// part of the signature.
curl_slist* forwardedHeaders(const Request& request) {
    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        const std::string key = lowerFront(name);
        if (kHopHeaders.count(key)) continue;
        hasContentType = hasContentType || key == "content-type";
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    return headers;
}

// How the request's body reaches the store: from a spooled `file` of `size`
// bytes, streamed from the client through `pipe`, or the request's own body.
void setBodyOptions(CURL* curl, const Request& request, std::FILE* file, std::uint64_t size,
                    const httplib::ContentReader* reader, BodyPipe& pipe) {
    if (file) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readWholeBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, file);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    } else if (reader) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, pullBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &pipe);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
        if (request.has_header("Content-Length")) {
            const auto length = std::strtoll(request.get_header_value("Content-Length").c_str(), nullptr, 10);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        }
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
}

// The store's answer, as the client gets it.
void copyReply(Reply reply, const Request& request, Response& response) {
    response.status = static_cast<int>(reply.status);
    std::string contentType;
    for (const auto& [name, value] : reply.headers) {
        const std::string key = lowerFront(name);
        // A HEAD reply has no body but must still tell the object's size.
        if (key == "content-length" && request.method == "HEAD") {
            response.set_header("Content-Length", value);
            continue;
        }
        if (kHopHeaders.count(key) || key == "date") continue;
        if (key == "content-type") {
            contentType = value;
            continue;
        }
        response.set_header(name, value);
    }
    if (!contentType.empty()) {
        response.set_content(reply.body, contentType);
    } else {
        response.body = std::move(reply.body);
    }
}

}  // namespace

StoreFront::StoreFront(std::string upstream, std::string caPath, RequestLog& log, FaultTable& faults, brv::Clock& clock)
    : upstream_(std::move(upstream)), caPath_(std::move(caPath)), log_(log), faults_(faults), clock_(clock) {}

StoreFront::~StoreFront() { stop(); }

bool StoreFront::admit(const Request& request, Response& response, Exchange& exchange) const {
    // s3rver takes any version-4 signature unchecked, so one here would prove
    // nothing; devserver hands out version 2 only and refuses the rest.
    const std::string authorization = request.get_header_value("Authorization");
    if (request.has_param("X-Amz-Algorithm") || request.has_param("X-Amz-Signature") ||
        authorization.rfind("AWS4-", 0) == 0) {
        exchange.note("refused", "signature version 4");
        s3Error(response, 403, "AccessDenied", "Only signature version 2 is accepted here");
        return false;
    }
    if (!request.has_param("Signature") && authorization.rfind("AWS ", 0) != 0) {
        exchange.note("refused", "unsigned");
        s3Error(response, 403, "AccessDenied", "Access Denied");
        return false;
    }
    if (completesMultipartUpload(request)) {
        std::lock_guard lock(finishedUploadsMutex_);
        if (finishedUploads_.count(request.get_param_value("uploadId"))) {
            exchange.note("refused", "upload already completed");
            s3Error(response, 404, "NoSuchUpload",
                    "The specified multipart upload does not exist. The upload ID might be invalid, or the "
                    "multipart upload might have been aborted or completed.");
            return false;
        }
    }
    if (request.has_param("partNumber")) {
        const std::string part = request.get_param_value("partNumber");
        const bool digits = !part.empty() && part.size() <= 5 &&
                            std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
        const int number = digits ? std::stoi(part) : 0;
        if (number < 1 || number > 10000) {
            exchange.note("refused", "partNumber");
            s3Error(response, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
            return false;
        }
    }
    return true;
}

bool StoreFront::dropIfClientGone(const Request& request, Response& response, Exchange& exchange) const {
    if (!clientGone(request)) return false;
    exchange.note("dropped", "client gone");
    response.status = 0;  // logged as a dropped connection; nobody reads a reply
    dropConnection(request);
    return true;
}

void StoreFront::forward(const Request& request, Response& response, Exchange& exchange) const {
    if (dropIfClientGone(request, response, exchange)) return;
    if (admit(request, response, exchange)) (void)relay(request, response, exchange, nullptr);
}

void StoreFront::forwardStreaming(const Request& request, Response& response, Exchange& exchange,
                                  const httplib::ContentReader& reader,
                                  std::optional<std::pair<std::uint64_t, std::string>>& streamed) const {
    if (dropIfClientGone(request, response, exchange)) return;
    BodyDigest digest;
    UploadBody upload;
    upload.reader = &reader;
    upload.digest = &digest;
    if (!admit(request, response, exchange)) {
        reader([&](const char* data, size_t length) {
            digest.update(data, length);
            return true;
        });
    } else if (request.method == "PUT" && request.has_param("uploadId")) {
        relayWholePart(request, response, exchange, reader, digest);
    } else if (relay(request, response, exchange, &upload)) {
        if (request.method == "PUT" && discardPartialObject_) {
            discardPartialObject_(request.path);
            exchange.note("discarded", "partial object");
        }
    } else if (completesMultipartUpload(request) && response.status / 100 == 2 &&
               response.body.find("<Error>") == std::string::npos) {
        // S3 may answer 200 and report the failure in the body; then the
        // upload is still there.
        std::lock_guard lock(finishedUploadsMutex_);
        finishedUploads_.insert(request.get_param_value("uploadId"));
    }
    streamed = digest.finish();
}

void StoreFront::relayWholePart(const Request& request, Response& response, Exchange& exchange,
                                const httplib::ContentReader& reader, BodyDigest& digest) const {
    // s3rver empties a part's file as soon as a new upload of that part
    // begins and keeps whatever arrived, and S3 has no delete for one part.
    // S3 itself keeps the earlier part until a new one has arrived whole, so
    // the store sees a part only once all of it is here.
    SpooledBody spool;
    int spoolError = spool.file() ? 0 : (errno ? errno : EIO);
    const bool complete = reader([&](const char* data, size_t length) {
        digest.update(data, length);
        if (spoolError == 0 && !spool.append(data, length)) spoolError = errno ? errno : EIO;
        return spoolError == 0;
    });
    if (spoolError == 0 && complete && !spool.rewind()) spoolError = errno ? errno : EIO;
    if (spoolError != 0) {
        exchange.note("spoolError", brv::systemText(spoolError));
        s3Error(response, 500, "InternalError", "The part could not be held for the store");
        return;
    }
    if (!complete) {
        exchange.note("discarded", "partial part");
        s3Error(response, 400, "IncompleteBody",
                "You did not provide the number of bytes specified by the Content-Length HTTP header");
        return;
    }
    UploadBody upload;
    upload.file = spool.file();
    upload.size = spool.size();
    (void)relay(request, response, exchange, &upload);
}

bool StoreFront::relay(const Request& request, Response& response, Exchange& exchange, const UploadBody* upload) const {
    // A body held in a file is whole already; only a live one streams.
    const httplib::ContentReader* reader = upload && !upload->file ? upload->reader : nullptr;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = upstream_ + request.target;
    curl_slist* headers = forwardedHeaders(request);

    Reply reply;
    BodyPipe pipe;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caPath_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    setBodyOptions(curl.get(), request, upload ? upload->file : nullptr, upload ? upload->size : 0, reader, pipe);

    CURLcode result = CURLE_OK;
    bool clientBrokeOff = false;
    if (reader) {
        // libcurl pulls the body on its own thread while this one reads it
        // from the client.
        std::thread sender([&] {
            result = curl_easy_perform(curl.get());
            pipe.finishSending();
        });
        const bool complete = (*reader)([&](const char* data, size_t length) {
            upload->digest->update(data, length);
            return pipe.push(data, length);
        });
        pipe.finishReceiving(complete);
        sender.join();
        // Only the read callback aborts: the store was taking the body when
        // the client's side of it ended early.
        clientBrokeOff = !complete && result == CURLE_ABORTED_BY_CALLBACK;
    } else {
        result = curl_easy_perform(curl.get());
    }
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        exchange.note("upstreamError", curl_easy_strerror(result));
        s3Error(response, 502, "BadGateway", "The store did not answer");
        return clientBrokeOff;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);

    copyReply(std::move(reply), request, response);
    return false;
}

bool StoreFront::start(const std::string& certificatePath, const std::string& keyPath, size_t maxBodyBytes,
                       std::string* error) {
    server_ = std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str());
    if (!server_->is_valid()) {
        if (error) *error = "store front: cannot load the TLS certificate";
        return false;
    }
    server_->set_payload_max_length(maxBodyBytes);
    router_ = std::make_unique<HttpRouter>(*server_, log_, faults_, clock_);
    HttpRouter& router = *router_;
    router.installLogger(maxBodyBytes);
    router.head("store.head");
    auto forwarder = [this](const Request& request, Response& response, Exchange& exchange) {
        forward(request, response, exchange);
    };
    auto streamer = [this](const Request& request, Response& response, Exchange& exchange,
                           const httplib::ContentReader& reader,
                           std::optional<std::pair<std::uint64_t, std::string>>& streamed) {
        forwardStreaming(request, response, exchange, reader, streamed);
    };
    router.get(".*", "store.get", forwarder);
    router.del(".*", "store.delete", forwarder);
    // Uploads stream through: a part of 5 GiB never sits in memory.
    server_->Put(".*", router.wrapStreaming("store.put", streamer));
    server_->Post(".*", router.wrapStreaming("store.post", streamer));
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        if (error) *error = "store front: cannot bind a loopback port";
        return false;
    }
    thread_ = startListening(*server_);
    return true;
}

void StoreFront::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace devserver
