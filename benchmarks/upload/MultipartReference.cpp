/*
 * Uploads a list of files with blocking libcurl calls on several threads and measures elapsed time
 * and CPU. The calling thread first opens and registers the files one after another, building a
 * single list of jobs, each a whole file or one part. Workers then take jobs through a shared
 * counter, fetch part URLs when needed and PUT the bytes. Whichever worker finishes a file's last
 * part starts a thread that completes that file. The first failure is kept and stops workers from
 * taking further jobs. Descriptors and per-file state stay alive until the workers and completion
 * threads are joined.
 */
#include "benchmarks/upload/MultipartReference.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <curl/curl.h>
#include <fcntl.h>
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

#include "base/ThreadName.h"

namespace upload_bench {

namespace {

constexpr char kOctetStream[] = "application/octet-stream";

struct Reply {
    long status = 0;
    std::string body;  // the first 64 KiB
    std::string etag;
};

// Returns the full length even when bytes beyond 64 KiB are dropped, because libcurl takes a
// smaller count as a write error and ends the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t length = size * count;
    if (reply->body.size() < 65536) reply->body.append(data, std::min<size_t>(length, 65536 - reply->body.size()));
    return length;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const size_t length = size * count;
    // libcurl passes one header line at a time without a terminating zero, so it is copied before
    // strncasecmp reads it.
    std::string line(data, length);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
        std::string value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        // Only blanks and the line ending are trimmed. Quotes around the value stay, and the
        // completion XML sends them back as received.
        reply->etag = value;
    }
    return length;
}

// A slice of a file sent as a request body.
struct Slice {
    // Borrowed from the FileState, which several slices may share at once.
    int fd = -1;
    // Position of the next read; it moves forward as left shrinks.
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
};

// Feeds libcurl from the slice. pread takes an explicit offset and leaves the descriptor's own
// position alone, so parts of one file can be read by several threads through the same descriptor.
size_t readSlice(char* buffer, size_t size, size_t count, void* user) {
    auto* slice = static_cast<Slice*>(user);
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, slice->left));
    if (want == 0) return 0;
    const ssize_t got = ::pread(slice->fd, buffer, want, static_cast<off_t>(slice->offset));
    // At least one byte is still due here, so end of file means the file is shorter than its
    // recorded size. Aborting fails the request instead of sending a short body.
    if (got <= 0) return CURL_READFUNC_ABORT;
    slice->offset += static_cast<std::uint64_t>(got);
    slice->left -= static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Each thread makes a handle of its own, since an easy handle must not be used by two threads at
// once.
Easy newEasy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

// One request; `slice` (a PUT body) or `text` (a POST body) or neither.
// `cookie`, when not empty, goes as the Cookie header.
bool perform(CURL* curl, const std::string& method, const std::string& url, const std::string& contentType,
             Slice* slice, const std::string* text, const std::string& caPath, Reply* reply, std::string* error,
             const std::string& cookie = {}) {
    // Clears the options of the previous request but keeps the handle's open connections, so a
    // worker's next part can skip the TCP and TLS handshakes.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, reply);
    // The content type is part of the signature: exactly this one, or none at all.
    const std::string typeHeader = "Content-Type:" + (contentType.empty() ? "" : " " + contentType);
    // A header name with nothing after the colon tells libcurl to leave that header out, so an
    // empty contentType also suppresses the default type of a POST.
    curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
    // Removes "Expect: 100-continue", which could make a large body wait for an interim answer.
    headers = curl_slist_append(headers, "Expect:");
    if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
    // libcurl does not copy the list, so it is freed only after curl_easy_perform has returned.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (slice) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        // The daemon's send buffer, so that both sides move a part the same way.
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readSlice);
        curl_easy_setopt(curl, CURLOPT_READDATA, slice);
        // Gives the request a Content-Length. It has to be read before the transfer, because
        // readSlice counts left down to zero.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(slice->left));
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the text must outlive the request. A null
        // text sends an empty body of length 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text ? text->c_str() : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text ? text->size() : 0));
    }
    // PUT and POST already follow from the options above; another method name replaces the one on
    // the request line.
    if (method != "PUT" && method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    const CURLcode result = curl_easy_perform(curl);
    // Stays 0 when no response arrived, for example after a refused connection.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply->status);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
        *error = method + " failed: " + curl_easy_strerror(result);
        return false;
    }
    // Other success codes and redirects count as failures too, as no redirect following is
    // switched on.
    if (reply->status != 200) {
        *error = method + " answered " + std::to_string(reply->status) + ": " + reply->body.substr(0, 300);
        return false;
    }
    return true;
}

// A plain text search, not a parser: it finds the first element written without attributes, and
// returns an empty string if either tag is missing. For "<UploadId>abc</UploadId>" the opening tag
// is 10 characters and the closing tag starts at 13, so 3 characters are taken from position 10.
std::string xmlText(const std::string& xml, const std::string& element) {
    const std::string open = "<" + element + ">";
    const auto start = xml.find(open);
    if (start == std::string::npos) return {};
    const auto end = xml.find("</" + element + ">", start);
    if (end == std::string::npos) return {};
    return xml.substr(start + open.size(), end - start - open.size());
}

constexpr char kApiBase[] = "/Brivaro/api/v1.0-beta/upload/";

// One call of the upload API: its JSON answer, or false with the reason (an
// error object counts as a failure).
bool callApi(CURL* curl, const MultipartReferenceSettings& settings, const std::string& pathAndQuery,
             const QJsonObject& body, QJsonObject* answer, std::string* error) {
    // Compact JSON is copied into text, which lives until perform returns, as libcurl reads the
    // body from there.
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const std::string text(json.constData(), static_cast<size_t>(json.size()));
    Reply reply;
    if (!perform(curl, "POST", settings.apiBase + kApiBase + pathAndQuery, "application/json", nullptr, &text,
                 settings.caPath, &reply, error, settings.authCookie))
        return false;
    // An unparsable body gives a document that is not an object, so it fails the same test. Only
    // the first 64 KiB were kept, so a longer answer fails here as well.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body));
    if (!document.isObject() || document.object().contains("Error")) {
        *error = pathAndQuery + " answered " + reply.body.substr(0, 300);
        return false;
    }
    *answer = document.object();
    return true;
}

// A missing member or one of another type ends up as an empty string, not an error.
std::string signedUrl(const QJsonObject& object, const char* member) {
    return object.value(member).toObject().value("Url").toString().toStdString();
}

// One file's progress, shared by the workers. The mutex and the atomic make it impossible to move,
// so the list holds it through pointers.
struct FileState {
    std::string name;  // as registered with the API
    std::uint64_t size = 0;
    std::string fileId;
    std::string uploadId;  // empty: one PUT
    std::string directUrl;
    int fd = -1;
    // One slot per part, written by the worker that sent that part. They are all read together
    // once partsLeft has reached 0.
    std::vector<std::string> etags;
    std::atomic<int> partsLeft{0};
    std::mutex urlsMutex;           // one batch request per file at a time
    std::vector<std::string> urls;  // by part number - 1
};

// One PUT for a worker to send. file is an index into the list of states.
struct Job {
    size_t file = 0;
    int partNumber = 0;  // 0: the whole file in one PUT
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The URL of a part, asked for with the next parts that have none yet.
bool partUrl(CURL* curl, const MultipartReferenceSettings& settings, FileState& state, int number, std::string* url,
             std::string* error) {
    // Held during the API request too. A worker wanting a nearby part waits here and then finds
    // its URL already filled in, instead of asking for the same batch again.
    std::lock_guard<std::mutex> lock(state.urlsMutex);
    const auto index = static_cast<size_t>(number - 1);
    if (state.urls[index].empty()) {
        std::string chunks;
        // With a batch of 20 and 45 parts, asking for part 1 fetches 1 to 20, part 21 fetches 21
        // to 40, and part 41 fetches 41 to 45.
        for (size_t n = index; n < state.urls.size() && n < index + static_cast<size_t>(settings.partUrlBatch); ++n) {
            // Parts that already have a URL are skipped, and the window is not extended to make up
            // for them.
            if (!state.urls[n].empty()) continue;
            if (!chunks.empty()) chunks += ',';
            chunks += std::to_string(n + 1);
        }
        QJsonObject answer;
        if (!callApi(curl, settings, "SignedUrls",
                     QJsonObject{{"FileID", QString::fromStdString(state.fileId)},
                                 {"UploadID", QString::fromStdString(state.uploadId)},
                                 {"ChunkIndexes", QString::fromStdString(chunks)}},
                     &answer, error))
            return false;
        for (const QJsonValue& entry : answer.value("UploadPartUrls").toArray()) {
            const int at = entry.toObject().value("Index").toInt();
            // The index comes from the answer, so it is checked before use. A missing or
            // non-numeric one reads as 0 and is ignored.
            if (at >= 1 && static_cast<size_t>(at) <= state.urls.size())
                state.urls[static_cast<size_t>(at - 1)] = signedUrl(entry.toObject(), "UploadPartUrl");
        }
    }
    *url = state.urls[index];
    // A call can succeed and still leave this part out, which is reported as a failure.
    if (url->empty()) *error = "no URL for part " + std::to_string(number);
    return !url->empty();
}

bool completeWithApi(CURL* curl, const MultipartReferenceSettings& settings, const FileState& state,
                     std::string* error) {
    QJsonObject body{{"FileID", QString::fromStdString(state.fileId)},
                     {"FinalizedFileSize", static_cast<qint64>(state.size)},
                     {"UploadedFileSize", static_cast<qint64>(state.size)},
                     {"IsComplete", true}};
    // Sent for multipart files only; a file that went up in one PUT has no upload ID.
    if (!state.uploadId.empty()) body.insert("UploadID", QString::fromStdString(state.uploadId));
    QJsonObject answer;
    return callApi(curl, settings, "update", body, &answer, error);
}

// CPU time of the calling thread since it began, user and system together.
double threadCpuSeconds() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace

MultipartReferenceResult runMultipartReference(const std::vector<DataFile>& files,
                                               const MultipartReferenceSettings& settings) {
    MultipartReferenceResult result;
    std::vector<std::unique_ptr<FileState>> states;
    for (const auto& file : files) {
        auto state = std::make_unique<FileState>();
        state->name = settings.namePrefix + file.name;
        state->size = file.size;
        state->fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (state->fd < 0) {
            result.failure = "cannot open " + file.path;
            // The file that failed to open is not in the list yet, so only valid descriptors are
            // closed.
            for (auto& s : states) ::close(s->fd);
            return result;
        }
        states.push_back(std::move(state));
    }

    std::mutex mutex;  // guards failure and completions
    std::string failure;
    std::vector<std::thread> completions;
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        // Later failures are often consequences of the first, so only the first is kept.
        if (failure.empty()) failure = why;
    };
    auto failed = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !failure.empty();
    };
    // Threads that have ended are gone from /proc, so each adds up its own CPU time.
    std::atomic<long long> cpuMicroseconds{0};
    // Kept in whole microseconds, so that threads can add to a single atomic integer.
    auto addCpu = [&](double seconds) { cpuMicroseconds += static_cast<long long>(seconds * 1e6); };

    const auto start = std::chrono::steady_clock::now();
    // Register every file and start its multipart upload first, as the daemon
    // does when it takes a recording (it has four at a time; these calls are
    // short).
    std::vector<Job> jobs;
    {
        // The calling thread may have used CPU before this point, so only the difference is
        // counted. Workers and completion threads can add their full time.
        const double cpuBefore = threadCpuSeconds();
        Easy curl = newEasy();
        for (size_t i = 0; i < states.size() && !failed(); ++i) {
            FileState& state = *states[i];
            QJsonObject answer;
            std::string error;
            if (!callApi(curl.get(), settings, "initiate",
                         QJsonObject{{"SessionID", QString::fromStdString(settings.deliveryId)},
                                     {"FilePath", QString::fromStdString(state.name)},
                                     {"FinalizedFileSize", static_cast<qint64>(state.size)}},
                         &answer, &error)) {
                fail(state.name + ": initiate " + error);
                break;
            }
            state.fileId = answer.value("FileID").toString().toStdString();
            // The API's answer decides the path: one job covering the whole file, or a multipart
            // upload started with the store.
            if (!answer.value("UseMultiPartUpload").toBool()) {
                state.directUrl = signedUrl(answer, "SignedUrl");
                jobs.push_back({i, 0, 0, state.size});
                ++result.singlePuts;
                continue;
            }
            Reply reply;
            // This signed URL goes to the store, so the request carries neither a content type nor
            // the API cookie.
            if (!perform(curl.get(), "POST", signedUrl(answer, "SignedUrl"), "", nullptr, nullptr, settings.caPath,
                         &reply, &error)) {
                fail(state.name + ": multipart start " + error);
            } else if ((state.uploadId = xmlText(reply.body, "UploadId")).empty()) {
                fail(state.name + ": no UploadId in " + reply.body.substr(0, 300));
            }
            int number = 0;
            // With parts of 5 MiB, a 12 MiB file gives offsets 0, 5 and 10 MiB with lengths 5, 5
            // and 2 MiB, numbered 1 to 3.
            for (std::uint64_t offset = 0; offset < state.size; offset += settings.partSize)
                jobs.push_back({i, ++number, offset, std::min(settings.partSize, state.size - offset)});
            state.etags.resize(static_cast<size_t>(number));
            state.urls.resize(static_cast<size_t>(number));
            // Set before any worker exists, so the countdown starts from the full number of parts.
            state.partsLeft = number;
            result.parts += number;
        }
        addCpu(threadCpuSeconds() - cpuBefore);
    }

    // The store first, then the API, as the daemon completes a file.
    auto complete = [&](FileState& state) {
        // Runs on a thread of its own with a new handle, as the workers go on using theirs.
        Easy curl = newEasy();
        std::string error;
        QJsonObject answer;
        std::string xml = "<CompleteMultipartUpload>";
        // Going through the slots in order lists the parts by ascending number, whatever order
        // they finished in.
        for (size_t n = 0; n < state.etags.size(); ++n) {
            xml += "<Part><PartNumber>" + std::to_string(n + 1) + "</PartNumber><ETag>" + state.etags[n] +
                   "</ETag></Part>";
        }
        xml += "</CompleteMultipartUpload>";
        Reply reply;
        if (!callApi(curl.get(), settings, "SignedUrls?include=complete",
                     QJsonObject{{"FileID", QString::fromStdString(state.fileId)},
                                 {"UploadID", QString::fromStdString(state.uploadId)}},
                     &answer, &error)) {
            fail(state.name + ": completion URL " + error);
        } else if (!perform(curl.get(), "POST", signedUrl(answer, "CompleteUploadUrl"), kOctetStream, nullptr, &xml,
                            settings.caPath, &reply, &error)) {
            fail(state.name + ": completion " + error);
        } else if (reply.body.find("CompleteMultipartUploadResult") == std::string::npos) {
            // A store may answer 200 and report the failure in the body.
            fail(state.name + ": completion answered " + reply.body.substr(0, 300));
        } else if (!completeWithApi(curl.get(), settings, state, &error)) {
            fail(state.name + ": API completion " + error);
        }
        // This thread does nothing but the completion, so its whole CPU time counts.
        addCpu(threadCpuSeconds());
    };

    // Index of the next job to hand out. The job list no longer changes once workers run, so they
    // read it without a lock.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        brv::nameCurrentThread(kMultipartThreadName);
        // Adds the CPU time on each way out of the worker, including the early returns. It is
        // declared before the curl handle, so it is destroyed after it and the handle's cleanup is
        // counted.
        struct CpuOnExit {
            std::function<void()> add;
            ~CpuOnExit() { add(); }
        } cpuOnExit{[&] { addCpu(threadCpuSeconds()); }};
        Easy curl = newEasy();
        // The fetch and increment is atomic, so no two workers get the same job. A recorded
        // failure is noticed between jobs; a transfer already running goes on to its end.
        for (size_t j = next++; j < jobs.size() && !failed(); j = next++) {
            const Job& job = jobs[j];
            FileState& state = *states[job.file];
            // Empty for a multipart file, where partUrl fills it in.
            std::string url = state.directUrl;
            std::string error;
            if (job.partNumber > 0 && !partUrl(curl.get(), settings, state, job.partNumber, &url, &error)) {
                fail(state.name + " part URL: " + error);
                return;
            }
            Slice slice{state.fd, job.offset, job.length};
            Reply reply;
            if (!perform(curl.get(), "PUT", url, kOctetStream, &slice, nullptr, settings.caPath, &reply, &error)) {
                fail(state.name + (job.partNumber ? " part " + std::to_string(job.partNumber) : "") + ": " + error);
                return;
            }
            if (job.partNumber == 0) {
                // A single PUT needs no completion with the store, so the worker tells the API
                // itself.
                if (!completeWithApi(curl.get(), settings, state, &error))
                    fail(state.name + ": API completion " + error);
                continue;
            }
            // Stored before the countdown below, so whoever brings the count to 0 has every ETag
            // visible.
            state.etags[static_cast<size_t>(job.partNumber - 1)] = reply.etag;
            // The last part's transfer hands the completion to a thread of its
            // own, so its slot goes on to the next file's parts at once.
            if (--state.partsLeft == 0) {
                // Workers finishing different files may add to the vector at the same moment.
                std::lock_guard<std::mutex> lock(mutex);
                completions.emplace_back(complete, std::ref(state));
            }
        }
    };
    std::vector<std::thread> workers;
    // After a failed registration no transfer starts, and the code below still closes the
    // descriptors and returns the reason.
    if (!failed()) {
        for (int i = 0; i < settings.concurrentTransfers; ++i) workers.emplace_back(worker);
    }
    // Workers are joined first because they add to completions; going through that vector earlier
    // could miss a thread or race with its growth.
    for (auto& t : workers) t.join();
    // No worker adds a completion any more.
    for (auto& t : completions) t.join();
    // Covers everything from the first registration to the last completion, but not the opening of
    // the files.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = static_cast<double>(cpuMicroseconds.load()) / 1e6;

    // Slices borrow these descriptors, so they are closed only after the threads that read them
    // have ended.
    for (auto& s : states) ::close(s->fd);
    result.failure = failure;
    result.ok = failure.empty();
    return result;
}

}  // namespace upload_bench
