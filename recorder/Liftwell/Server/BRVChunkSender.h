#pragma once

// Sends one open file's bytes from an offset to its end, chunk by chunk, in
// order: each chunk read, sent, and confirmed by the server's MD5 of it before
// the next. A chunk the server gets wrong is sent again after the pauses of
// its run of attempts; skipped chunks restart the file once. Its end goes to
// the operation it works for: every byte sent, or the run over.
//
// Owner queue only, like the operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVUploadCalls.h"
#include "recorder/Liftwell/Server/BRVUploadPhaseHost.h"

namespace liftwell {

class BRVChunkSender {
public:
    BRVChunkSender(BRVUploadPhaseHost& host, std::string sessionID, unsigned maxRetries);

    // Sends `file` from `from` on, `chunkSize` bytes at a time.
    void send(BRVUploadCalls::File file, std::string localPath, std::string remotePath, std::uint64_t from,
              std::uint64_t chunkSize);
    // Lets go of the file and the chunk in hand.
    void reset();

private:
    void nextChunk();
    void chunkRead(BRVUploadCalls::Chunk read);
    void sendChunk();
    void chunkAnswered(std::optional<std::string> serverHash, const brv::Error& error);
    void chunkConfirmed();
    void chunkRefused();
    void outOfOrder();
    void retryChunk();
    void chunkFailed();
    void fileAlreadyClosed();

    BRVUploadPhaseHost& host_;
    const std::string sessionID_;
    const unsigned maxRetries_;

    BRVUploadCalls::File file_;
    std::string localPath_;
    std::string remotePath_;
    std::uint64_t chunkSize_ = 0;
    std::uint64_t offset_ = 0;
    std::shared_ptr<const std::string> chunk_;
    std::string ownHash_;
    std::optional<std::string> serverHash_;
    std::optional<brv::Error> lastError_;
    bool restartedInPass_ = false;
    bool stopChunk_ = false;
};

}  // namespace liftwell
