/*
 * Sends one file to the server chunk by chunk, with a single read or upload in flight at a time.
 * Each chunk is read, sent and answered; a matching hash moves the offset on to the next chunk,
 * while other answers lead to a retry, a restart from the beginning or an early finish. The host
 * supplies the calls, the retry policy and the notices, and a pass ends in either its fileSent or
 * its endRun. The members describe the file and chunk in hand, so a new send must wait until the
 * previous pass has ended.
 */
#include "recorder/Liftwell/Server/BRVChunkSender.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Liftwell/Server/BRVUploadErrors.h"
#include "recorder/Liftwell/Server/BRVUploadFileReader.h"
#include "recorder/Liftwell/Server/BRVUploadNotices.h"

using namespace groundwork;

namespace liftwell {

namespace {

// A hash of nothing but white space is the server's way of saying it has none.
bool isBlankChunkHash(const std::optional<std::string>& hash) {
    return !hash || hash->find_first_not_of(" \t\r\n") == std::string::npos;
}

unsigned long long asLogged(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

BRVChunkSender::BRVChunkSender(BRVUploadPhaseHost& host, std::string sessionID, unsigned maxRetries)
    : host_(host), sessionID_(std::move(sessionID)), maxRetries_(maxRetries) {}

void BRVChunkSender::send(BRVUploadCalls::File file, std::string localPath, std::string remotePath, std::uint64_t from,
                          std::uint64_t chunkSize) {
    file_ = std::move(file);
    localPath_ = std::move(localPath);
    remotePath_ = std::move(remotePath);
    chunkSize_ = chunkSize;
    BRVLog("%s entering: file %s, offset %llu, size %llu, session %s", "uploadFile", localPath_.c_str(), asLogged(from),
           asLogged(file_->size()), sessionID_.c_str());
    // A start beyond zero resumes a partly sent file. When it equals the file's size, as it does
    // for an empty file sent from zero, nothing is read and fileSent follows at once.
    offset_ = from;
    restartedInPass_ = false;
    nextChunk();
}

// After this, send must run before any other step, since the steps use file_ and chunk_ without
// testing them.
void BRVChunkSender::reset() {
    file_.reset();
    chunk_.reset();
}

void BRVChunkSender::nextChunk() {
    // With a 10-byte file read as chunks of 4, 4 and 2 bytes, the offset goes 0, 4, 8, 10 and the
    // pass ends here.
    if (offset_ >= file_->size()) {
        BRVLog("%s returning", "uploadFile");
        host_.fileSent();
        return;
    }
    host_.calls().readChunk(file_, offset_, chunkSize_,
                            [this, turn = host_.turn(BRVFileUploadEvent::ChunkRead)](BRVUploadCalls::Chunk read) {
                                turn([&] { chunkRead(std::move(read)); });
                            });
}

void BRVChunkSender::chunkRead(BRVUploadCalls::Chunk read) {
    // A failed read is not retried: it is reported at the current offset and ends the run.
    if (!read.bytes) {
        BRVLogError("Failed to read from uploadFileStream. Status: %s", read.failure.c_str());
        host_.notices().uploadFailed(localPath_, offset_, readError(read.failure));
        host_.endRun();
        return;
    }
    chunk_ = std::move(read.bytes);
    ownHash_ = std::move(read.hash);
    // The last chunk's answer must not show up in this one's error report, and every chunk starts
    // with its own count of attempts. Retries enter at sendChunk, so they send the same bytes
    // without reading them again.
    serverHash_.reset();
    stopChunk_ = false;
    host_.beginAttempts("UploadChunk", maxRetries_);
    sendChunk();
}

void BRVChunkSender::sendChunk() {
    if (stopChunk_) {
        chunkFailed();
        return;
    }
    // chunkAnswered sets this error but does not clear it, so one left from an earlier attempt
    // would make a good answer look failed.
    lastError_.reset();
    host_.calls().uploadChunk(sessionID_, remotePath_, chunk_, offset_,
                              [this, turn = host_.turn(BRVFileUploadEvent::ChunkAnswered)](
                                  std::optional<std::string> serverHash, const brv::Error& error) {
                                  turn([&] { chunkAnswered(std::move(serverHash), error); });
                              });
}

void BRVChunkSender::chunkAnswered(std::optional<std::string> serverHash, const brv::Error& error) {
    serverHash_ = std::move(serverHash);
    if (error != brv::Error()) lastError_ = error;
    // The hashes are compared as exact strings, so even a difference in letter case counts as a
    // mismatch and leads to a retry.
    if (!lastError_ && !isBlankChunkHash(serverHash_) && *serverHash_ == ownHash_) {
        chunkConfirmed();
    } else if (!lastError_) {
        chunkRefused();
    } else {
        BRVLogError("Failed to upload at offset %llu for file %s for session %s", asLogged(offset_),
                    remotePath_.c_str(), sessionID_.c_str());
        // An error without a server code matches neither name and is retried.
        const std::optional<std::string> code = serverErrorCode(lastError_);
        if (code == "FileClosed") {
            fileAlreadyClosed();
        } else if (code == "OutOfOrderUploadChunk") {
            outOfOrder();
        } else {
            retryChunk();
        }
    }
}

void BRVChunkSender::chunkConfirmed() {
    // Advances by the bytes actually sent, as the last chunk may be shorter than chunkSize_, and
    // so must come before the chunk is released.
    offset_ += chunk_->size();
    chunk_.reset();
    host_.notices().uploaded(localPath_, offset_);
    nextChunk();
}

// The server answered without a fault but with no hash, or another one.
void BRVChunkSender::chunkRefused() {
    if (isBlankChunkHash(serverHash_)) {
        BRVLog("Server reported an error processing chunk at offset %llu for file %s of session %s", asLogged(offset_),
               remotePath_.c_str(), sessionID_.c_str());
    } else {
        BRVLog(
            "Invalid md5 hash.  Possible transmission error.  Local hash: %s server hash %s at offset %llu for file %s "
            "of session %s",
            ownHash_.c_str(), serverHash_->c_str(), asLogged(offset_), remotePath_.c_str(), sessionID_.c_str());
    }
    retryChunk();
}

void BRVChunkSender::outOfOrder() {
    BRVLogError("The server reported that we have skipped chunks that needed to be uploaded");
    if (restartedInPass_) {
        BRVLogError("Failing because we've already restarted");
        // Whichever way the host decides the retry, the chunk now fails without being sent again,
        // because sendChunk tests this flag first.
        stopChunk_ = true;
        retryChunk();
        return;
    }
    BRVLogError("Restarting the file so we can upload the chunks that were missed");
    // If the chunk at offset 8 is refused this way, sending starts over at 0, once per call of
    // send. The notice needs the error, so it is cleared only afterwards.
    offset_ = 0;
    restartedInPass_ = true;
    host_.notices().restarted(localPath_, *lastError_);
    lastError_.reset();
    nextChunk();
}

void BRVChunkSender::retryChunk() {
    host_.retryOrElse([this] { sendChunk(); }, [this] { chunkFailed(); });
}

// Reached when the attempts run out or stopChunk_ is set. After a hash mismatch there is no
// lastError_, and the two hashes carry the cause.
void BRVChunkSender::chunkFailed() {
    BRVLog("Exceeded max retries, reporting upload error.");
    host_.notices().uploadFailed(localPath_, offset_,
                                 chunkError(localPath_, offset_, ownHash_, serverHash_, lastError_));
    host_.endRun();
}

// The server has closed this file already: it holds every byte of it, from
// an earlier run whose progress never reached the job store. Whether they are
// this file's bytes is what the verification says.
void BRVChunkSender::fileAlreadyClosed() {
    BRVLog("The server holds file %s closed already; verifying it whole", remotePath_.c_str());
    // Progress jumps to the full size, for example from 4 to 10 bytes, and fileSent follows
    // without another read.
    offset_ = file_->size();
    chunk_.reset();
    lastError_.reset();
    host_.notices().uploaded(localPath_, offset_);
    host_.fileSent();
}

}  // namespace liftwell
