/*
 * FakeUploadService notes a call in the FakeReceiver and then returns whatever the receiver's
 * function for that method gives. The receiver belongs to the test and is held by reference, so it
 * must outlive the service, and its list of calls can span several runs. The mutex covers the list
 * alone, because calls may come from a worker thread while the test reads. The answer functions
 * are not guarded, so a test replaces them between runs.
 */
#pragma once

// A scripted upload receiver for the operation and job service tests: each
// call is recorded, and answered by the test's function for that operation
// (the default answers are a receiver that takes everything).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/Liftwell/Server/BRVDataAdditions.h"
#include "recorder/Liftwell/Server/BRVSOAPParameter.h"
#include "recorder/Liftwell/Server/BRVUploadService.h"

namespace liftwell::test {

// Fields that a method has no value for stay empty or zero, so an offset of 0 means something for
// UploadChunk but not for ChunkSize.
struct FakeCall {
    std::string method;
    std::string file;
    std::uint64_t offset = 0;
    std::size_t size = 0;
    std::string checksum;  // VerifyFile's
};

struct FakeReceiver {
    std::mutex mutex;
    std::vector<FakeCall> calls;
    // Four bytes keep the test files tiny: a 10-byte file goes out as 4, 4 and 2.
    std::function<std::int32_t(brv::Error*)> chunkSize = [](brv::Error*) { return 4; };
    // The default echoes the chunk's own hash.
    std::function<std::optional<std::string>(const std::string& chunk, std::uint64_t offset, brv::Error*)> upload =
        [](const std::string& chunk, std::uint64_t, brv::Error*) { return base64String(md5Digest(chunk)); };
    std::function<bool(brv::Error*)> verify = [](brv::Error*) { return true; };
    std::function<std::optional<std::string>(brv::Error*)> close = [](brv::Error*) { return std::string("Uploaded"); };

    // Returns copies in the order of arrival, so the caller can walk them without holding the
    // lock.
    std::vector<FakeCall> callsOf(const std::string& method) {
        std::lock_guard lock(mutex);
        std::vector<FakeCall> found;
        for (const FakeCall& call : calls)
            if (call.method == method) found.push_back(call);
        return found;
    }
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// The HTTP error code is the same whatever the word, so the word in the details is what tells one
// server fault from another.
inline brv::Error serverFault(const std::string& word) {
    return brv::Error(kHTTPClientErrorDomain, kHTTPClientBadServerResponse, "Request failed: 500", std::nullopt,
                      {{kServerErrorCodeKey, word}});
}

class FakeUploadService final : public BRVUploadService {
public:
    explicit FakeUploadService(FakeReceiver& receiver) : r_(receiver) {}
    std::int32_t chunkSizeError(brv::Error* error) override {
        // Recording comes before answering, here and in the other methods, so a call that is
        // answered with a failure still counts.
        record({"ChunkSize", "", 0, 0});
        return r_.chunkSize(error);
    }
    std::optional<std::string> uploadChunk(const std::string&, const std::string& file,
                                           const std::shared_ptr<const std::string>& bytes, std::uint64_t offset,
                                           brv::Error* error) override {
        record({"UploadChunk", file, offset, bytes->size()});
        return r_.upload(*bytes, offset, error);
    }
    std::optional<std::string> tryCloseFile(const std::string& file, const std::string&, brv::Error* error) override {
        record({"TryCloseFile", file, 0, 0});
        return r_.close(error);
    }
    bool verifyFile(const std::string& file, const std::string&, const std::string& checksum,
                    brv::Error* error) override {
        record({"VerifyFile", file, 0, 0, checksum});
        return r_.verify(error);
    }
    // Answers are given inside the call itself, so there is no pending request to interrupt.
    void cancelCurrentOperation() override {}

private:
    // The lock is released on return, before the answer function runs. That function may therefore
    // call callsOf, which would deadlock if the mutex were still held.
    void record(FakeCall call) {
        std::lock_guard lock(r_.mutex);
        r_.calls.push_back(std::move(call));
    }
    FakeReceiver& r_;
};

}  // namespace liftwell::test
