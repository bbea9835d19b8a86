#include "MultipartReference.h"

#include "Service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace upload_bench {

namespace {

constexpr char kOctetStream[] = "application/octet-stream";
constexpr std::chrono::hours kUrlValidity{2};

struct Reply {
    long status = 0;
    std::string body;  // the first 64 KiB
    std::string etag;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t length = size * count;
    if (reply->body.size() < 65536) reply->body.append(data, std::min<size_t>(length, 65536 - reply->body.size()));
    return length;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t length = size * count;
    std::string line(data, length);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        std::string value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        reply->etag = value;
    }
    return length;
}

// A slice of a file sent as a request body.
struct Slice {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
};

size_t readSlice(char* buffer, size_t size, size_t count, void* user) {
    auto* slice = static_cast<Slice*>(user);
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, slice->left));
    if (want == 0) return 0;
    const ssize_t got = ::pread(slice->fd, buffer, want, static_cast<off_t>(slice->offset));
    if (got <= 0) return CURL_READFUNC_ABORT;
    slice->offset += static_cast<std::uint64_t>(got);
    slice->left -= static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Easy newEasy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

// One request; `slice` (a PUT body) or `text` (a POST body) or neither.
bool perform(CURL* curl, const std::string& method, const std::string& url, const std::string& contentType,
             Slice* slice, const std::string* text, const std::string& caPath, Reply* reply, std::string* error) {
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, reply);
    // The content type is part of the signature: exactly this one, or none at all.
    const std::string typeHeader = "Content-Type:" + (contentType.empty() ? "" : " " + contentType);
    curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (slice) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readSlice);
        curl_easy_setopt(curl, CURLOPT_READDATA, slice);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(slice->left));
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text ? text->c_str() : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text ? text->size() : 0));
    }
    if (method != "PUT" && method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->status);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        *error = method + " failed: " + curl_easy_strerror(result);
        return false;
    }
    if (reply->status != 200) {
        *error = method + " answered " + std::to_string(reply->status) + ": " + reply->body.substr(0, 300);
        return false;
    }
    return true;
}

std::string xmlText(const std::string& xml, const std::string& element) {
    const std::string open = "<" + element + ">";
    const auto start = xml.find(open);
    if (start == std::string::npos) return {};
    const auto end = xml.find("</" + element + ">", start);
    if (end == std::string::npos) return {};
    return xml.substr(start + open.size(), end - start - open.size());
}

struct FileState {
    std::string key;
    std::string uploadId;  // empty: one PUT
    int fd = -1;
    std::vector<std::string> etags;
    std::atomic<int> partsLeft{0};
};

struct Job {
    size_t file = 0;
    int partNumber = 0;  // 0: the whole file in one PUT
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

}  // namespace

MultipartReferenceResult runMultipartReference(devserver::ObjectStore& store, const std::vector<DataFile>& files,
                                               const MultipartReferenceSettings& settings) {
    MultipartReferenceResult result;
    std::vector<std::unique_ptr<FileState>> states;
    std::vector<Job> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        auto state = std::make_unique<FileState>();
        state->key = settings.keyPrefix + files[i].name;
        state->fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (state->fd < 0) {
            result.failure = "cannot open " + files[i].path;
            for (auto& s : states) ::close(s->fd);
            return result;
        }
        const std::uint64_t size = files[i].size;
        if (size > settings.multipartThreshold) {
            int number = 0;
            for (std::uint64_t offset = 0; offset < size; offset += settings.partSize) {
                jobs.push_back({i, ++number, offset, std::min(settings.partSize, size - offset)});
            }
            state->etags.resize(static_cast<size_t>(number));
            state->partsLeft = number;
            result.parts += number;
        } else {
            jobs.push_back({i, 0, 0, size});
            ++result.singlePuts;
        }
        states.push_back(std::move(state));
    }

    std::mutex mutex;  // guards failure and completions
    std::string failure;
    std::vector<std::thread> completions;
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure.empty()) failure = why;
    };
    auto failed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !failure.empty();
    };

    const auto start = std::chrono::steady_clock::now();
    // Start every multipart upload first, as the daemon does when it takes a recording.
    {
        Easy curl = newEasy();
        for (size_t i = 0; i < files.size() && !failed(); ++i) {
            if (files[i].size <= settings.multipartThreshold) continue;
            const std::string url = store.presign("POST", states[i]->key, "", {{"uploads", ""}}, kUrlValidity);
            Reply reply;
            std::string error;
            if (!perform(curl.get(), "POST", url, "", nullptr, nullptr, settings.caPath, &reply, &error)) {
                fail(states[i]->key + ": multipart start " + error);
            } else if ((states[i]->uploadId = xmlText(reply.body, "UploadId")).empty()) {
                fail(states[i]->key + ": no UploadId in " + reply.body.substr(0, 300));
            }
        }
    }

    std::atomic<long long> cpuNanoseconds{0};
    // Threads that have ended are gone from /proc, so each adds up its own CPU time.
    auto addOwnCpu = [&] {
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        cpuNanoseconds += static_cast<long long>(spent.tv_sec) * 1000000000LL + spent.tv_nsec;
    };
    auto complete = [&](FileState& state) {
        std::string xml = "<CompleteMultipartUpload>";
        for (size_t n = 0; n < state.etags.size(); ++n) {
            xml += "<Part><PartNumber>" + std::to_string(n + 1) + "</PartNumber><ETag>" + state.etags[n] +
                   "</ETag></Part>";
        }
        xml += "</CompleteMultipartUpload>";
        const std::string url =
            store.presign("POST", state.key, kOctetStream, {{"uploadId", state.uploadId}}, kUrlValidity);
        Easy curl = newEasy();
        Reply reply;
        std::string error;
        const bool sent =
            perform(curl.get(), "POST", url, kOctetStream, nullptr, &xml, settings.caPath, &reply, &error);
        addOwnCpu();
        if (!sent) {
            fail(state.key + ": completion " + error);
        } else if (reply.body.find("CompleteMultipartUploadResult") == std::string::npos) {
            // A store may answer 200 and report the failure in the body.
            fail(state.key + ": completion answered " + reply.body.substr(0, 300));
        }
    };

    std::atomic<size_t> next{0};
    auto worker = [&] {
        pthread_setname_np(pthread_self(), kMultipartThreadName);
        struct CpuOnExit {
            std::function<void()> add;
            ~CpuOnExit() { add(); }
        } cpuOnExit{addOwnCpu};
        Easy curl = newEasy();
        for (size_t j = next++; j < jobs.size() && !failed(); j = next++) {
            const Job& job = jobs[j];
            FileState& state = *states[job.file];
            std::map<std::string, std::string> subresources;
            if (job.partNumber > 0)
                subresources = {{"partNumber", std::to_string(job.partNumber)}, {"uploadId", state.uploadId}};
            const std::string url = store.presign("PUT", state.key, kOctetStream, subresources, kUrlValidity);
            Slice slice{state.fd, job.offset, job.length};
            Reply reply;
            std::string error;
            if (!perform(curl.get(), "PUT", url, kOctetStream, &slice, nullptr, settings.caPath, &reply, &error)) {
                fail(state.key + (job.partNumber ? " part " + std::to_string(job.partNumber) : "") + ": " + error);
                return;
            }
            if (job.partNumber == 0) continue;
            state.etags[static_cast<size_t>(job.partNumber - 1)] = reply.etag;
            // The last part's transfer hands the completion to a thread of its
            // own, so its slot goes on to the next file's parts at once.
            if (--state.partsLeft == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                completions.emplace_back(complete, std::ref(state));
            }
        }
    };
    std::vector<std::thread> workers;
    if (!failed()) {
        for (int i = 0; i < settings.concurrentTransfers; ++i) workers.emplace_back(worker);
    }
    for (auto& t : workers) t.join();
    // No worker adds a completion any more.
    for (auto& t : completions) t.join();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = static_cast<double>(cpuNanoseconds.load()) / 1e9;

    for (auto& s : states) ::close(s->fd);
    result.failure = failure;
    result.ok = failure.empty();
    return result;
}

}  // namespace upload_bench
