#pragma once

// The blocking work of one upload operation, off its owner's queue: the
// receiver's calls, opening and reading the job's files and hashing them run
// on a worker pool, and each result comes back to the owner's queue in a
// later turn. One call at a time; cancel() makes the one in flight return.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "dispatch/WorkerPool.h"
#include "recorder/Liftwell/Server/BRVUploadService.h"

namespace liftwell {

class BRVUploadFileReader;

class BRVUploadCalls {
public:
    using File = std::shared_ptr<const BRVUploadFileReader>;
    template <class... Args>
    using Reply = std::function<void(Args...)>;

    // One chunk read from a file, with its own Base64 MD5; or why it could
    // not be read (no bytes then).
    struct Chunk {
        std::shared_ptr<const std::string> bytes;
        std::string hash;
        std::string failure;
    };

    BRVUploadCalls(std::unique_ptr<BRVUploadService> service, brv::dispatch::WorkerPool& pool,
                   brv::dispatch::Queue& owner);

    // The first of the files that cannot be read, and why; nothing when all can.
    void checkFiles(std::vector<std::string> paths,
                    Reply<const std::optional<std::string>&, const std::optional<brv::Error>&> reply);
    void openFile(std::string path, Reply<File, const brv::Error&> reply);
    void readChunk(File file, std::uint64_t offset, std::uint64_t length, Reply<Chunk> reply);
    // The file's MD5; nothing when it cannot be read or the calls are cancelled.
    void digest(File file, Reply<const std::optional<std::string>&> reply);

    void chunkSize(Reply<std::int32_t, const brv::Error&> reply);
    void uploadChunk(std::string sessionID, std::string remotePath, std::shared_ptr<const std::string> chunk,
                     std::uint64_t offset, Reply<std::optional<std::string>, const brv::Error&> reply);
    void verifyFile(std::string remotePath, std::string sessionID, std::string checksum,
                    Reply<bool, const brv::Error&> reply);
    void tryCloseFile(std::string remotePath, std::string sessionID,
                      Reply<std::optional<std::string>, const brv::Error&> reply);

    // Owner queue.
    void cancel();

private:
    template <class Work, class... Args>
    void run(Work work, Reply<Args...> reply);

    std::shared_ptr<BRVUploadService> service_;
    brv::dispatch::WorkerPool& pool_;
    brv::dispatch::Queue& owner_;
    // Read by hashing on the pool, to stop early.
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace liftwell
