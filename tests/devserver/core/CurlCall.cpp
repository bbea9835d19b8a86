/*
 * Makes one blocking HTTP request on a fresh libcurl handle and gathers the outcome in a
 * CurlReply. While the transfer runs, two callbacks fill the reply's body and headers through the
 * pointer they are given. A failed transfer throws nothing: it shows in curlCode, so callers check
 * that before they trust the rest.
 */
#include "tests/devserver/core/CurlCall.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace devserver::test {

namespace {

// May run several times for one body, so it appends. Returning anything but the given length would
// make libcurl abort the transfer.
size_t collectBody(char* data, size_t, size_t length, void* user) {
    static_cast<CurlReply*>(user)->body.append(data, length);
    return length;
}

size_t collectHeader(char* data, size_t, size_t length, void* user) {
    std::string line(data, length);
    const size_t colon = line.find(':');
    // The status line and the closing blank line come through here too; they have no colon and are
    // skipped.
    if (colon == std::string::npos) return length;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<CurlReply*>(user)->headers[name] = value;
    return length;
}

}  // namespace

CurlReply curlCall(const std::string& method, const std::string& url, const std::string& caPath,
                   const std::string& body, const std::vector<std::string>& headers) {
    CurlReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
        hasContentType = hasContentType || header.rfind("Content-Type:", 0) == 0;
    }
    // libcurl would add a form content type to a body; a signed URL covers it.
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    // A name without a value removes the header, so libcurl does not wait for a "100 Continue"
    // before it sends a larger body.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caPath.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
    if (method == "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // NOBODY also tells libcurl to expect no body, which a custom "HEAD" method would not.
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method != "DELETE" || !body.empty()) {
            // libcurl keeps this pointer without copying, so the body must outlive the transfer.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    reply.curlCode = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle uses the list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(list);
    return reply;
}

}  // namespace devserver::test
