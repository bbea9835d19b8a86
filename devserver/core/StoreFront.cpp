#include "StoreFront.h"

#include <curl/curl.h>

#include <algorithm>
#include <set>

namespace devserver {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Headers that describe one hop, not the request; libcurl makes its own.
const std::set<std::string> kHopHeaders = {"host",       "content-length", "connection", "transfer-encoding",
                                           "keep-alive", "expect",         "te",         "upgrade",
                                           "proxy-connection", "remote_addr", "remote_port", "local_addr",
                                           "local_port"};

struct Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

size_t collectHeader(char* data, size_t, size_t length, void* user)
{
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

size_t collectBody(char* data, size_t, size_t length, void* user)
{
    static_cast<Reply*>(user)->body.append(data, length);
    return length;
}

void s3Error(Response& response, int status, const std::string& code, const std::string& message)
{
    response.status = status;
    response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>"
                             + message + "</Message></Error>",
                         "application/xml");
}

}  // namespace

StoreFront::StoreFront(std::string upstream, std::string caPath, RequestLog& log, FaultTable& faults,
                       brv::Clock& clock)
    : upstream_(std::move(upstream)), caPath_(std::move(caPath)), log_(log), faults_(faults), clock_(clock)
{
}

StoreFront::~StoreFront() { stop(); }

void StoreFront::forward(const Request& request, Response& response, Exchange& exchange) const
{
    if (!request.has_param("Signature") && !request.has_param("X-Amz-Signature")) {
        exchange.note("refused", "unsigned");
        return s3Error(response, 403, "AccessDenied", "Access Denied");
    }
    if (request.has_param("partNumber")) {
        const std::string part = request.get_param_value("partNumber");
        const bool digits = !part.empty() && part.size() <= 5
                            && std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
        const int number = digits ? std::stoi(part) : 0;
        if (number < 1 || number > 10000) {
            exchange.note("refused", "partNumber");
            return s3Error(response, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
        }
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = upstream_ + request.target;
    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        const std::string key = lower(name);
        if (kHopHeaders.count(key)) continue;
        hasContentType = hasContentType || key == "content-type";
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // Keep libcurl from adding what the client did not send: the content type
    // is part of the signature.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    Reply reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caPath_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    if (request.method == "HEAD") {
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method != "DELETE" || !request.body.empty()) {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    const CURLcode result = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        exchange.note("upstreamError", curl_easy_strerror(result));
        return s3Error(response, 502, "BadGateway", "The store did not answer");
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);

    response.status = static_cast<int>(reply.status);
    std::string contentType;
    for (const auto& [name, value] : reply.headers) {
        const std::string key = lower(name);
        if (kHopHeaders.count(key) || key == "date") continue;
        if (key == "content-type") {
            contentType = value;
            continue;
        }
        response.set_header(name, value);
    }
    if (!contentType.empty()) {
        response.set_content(std::move(reply.body), contentType);
    } else {
        response.body = std::move(reply.body);
    }
}

bool StoreFront::start(const std::string& certificatePath, const std::string& keyPath, size_t maxBodyBytes,
                       std::string* error)
{
    server_ = std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str());
    if (!server_->is_valid()) {
        if (error) *error = "store front: cannot load the TLS certificate";
        return false;
    }
    server_->set_payload_max_length(maxBodyBytes);
    router_ = std::make_unique<HttpRouter>(*server_, log_, faults_, clock_);
    HttpRouter& router = *router_;
    router.installLogger();
    router.head("store.head");
    auto forwarder = [this](const Request& request, Response& response, Exchange& exchange) {
        forward(request, response, exchange);
    };
    router.get(".*", "store.get", forwarder);
    router.put(".*", "store.put", forwarder);
    router.post(".*", "store.post", forwarder);
    router.del(".*", "store.delete", forwarder);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        if (error) *error = "store front: cannot bind a loopback port";
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void StoreFront::stop()
{
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace devserver
