#pragma once

// Uploads every file of one job, one after the other: chunks of the size the
// server names, each checked against the server's MD5 of it, then the whole
// file's MD5 verified by the server, then polled until the server reports the
// file complete. Runs on a thread of the job service's pool; every server
// call and every pause blocks that thread. Notices go to the delegate on the
// main queue, in order, never awaited.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BRVRetryController.h"
#include "BRVSOAPMethodCaller.h"
#include "BRVUploadService.h"
#include "base/Clock.h"
#include "base/Error.h"

namespace liftwell {

class BRVFileUploadOperation;
class BRVUploadFileReader;

class BRVFileUploadOperationDelegate {
public:
    virtual ~BRVFileUploadOperationDelegate() = default;
    virtual void operationUploadedBytes(BRVFileUploadOperation* operation, std::uint64_t uploadedBytes,
                                        const std::string& file, const std::string& recording) = 0;
    virtual void operationFailedToUploadBytesAtOffset(BRVFileUploadOperation* operation, std::uint64_t offset,
                                                      const std::string& file, const std::string& recording,
                                                      const brv::Error& error) = 0;
    virtual void operationClosedFile(BRVFileUploadOperation* operation, const std::string& file,
                                     const std::string& recording) = 0;
    virtual void operationFailedToCloseFile(BRVFileUploadOperation* operation, const std::string& file,
                                            const std::string& recording, const brv::Error& error) = 0;
    // `file` is nothing when the chunk size could not be had.
    virtual void operationFailedToInitializeUploadOfFile(BRVFileUploadOperation* operation,
                                                         const std::optional<std::string>& file,
                                                         const std::string& recording, const brv::Error& error) = 0;
    virtual void fileUploadOperationCompleted(BRVFileUploadOperation* operation, const std::string& recording) = 0;
    virtual void operationRestartedUploadOfFile(BRVFileUploadOperation* operation, const std::string& file,
                                                const std::string& recording, const brv::Error& error) = 0;
    virtual void operationFailedToVerifyFile(BRVFileUploadOperation* operation, const std::string& file,
                                             const std::string& recording, const brv::Error& error) = 0;
};

struct BRVFileRecord {
    std::string localPath;
    std::string remotePath;
    std::uint64_t bytesUploaded = 0;
    bool closed = false;
};

class BRVFileUploadOperation : public std::enable_shared_from_this<BRVFileUploadOperation> {
public:
    // Chunk sizes above this are refused: a chunk is held in memory.
    static constexpr std::int64_t kMaxChunkSize = 64ll * 1024 * 1024;
    // A server that keeps answering "NotUploaded" or "Uploading" is given up on.
    static constexpr unsigned kMaxNotUploadedRestarts = 3;
    static constexpr unsigned kMaxUploadingPolls = 60;

    BRVFileUploadOperation(std::string sessionID, std::string recordingID, std::vector<BRVFileRecord> fileInfo,
                           unsigned maxUploadRetries, unsigned maxCloseRetries, double pollingInterval,
                           std::unique_ptr<BRVUploadService> uploadService,
                           std::shared_ptr<groundwork::BRVRetryController> retryController, brv::Clock& clock);

    void main();
    // From any thread: stops the call in flight and marks the operation cancelled.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    void setDelegate(BRVFileUploadOperationDelegate* delegate) { delegate_ = delegate; }
    // Where notices run; the main queue unless told otherwise.
    void setNoticeQueue(BRVCallbackQueue queue) { noticeQueue_ = std::move(queue); }

    const std::string& sessionID() const { return sessionID_; }
    const std::string& recordingId() const { return recordingId_; }
    std::uint64_t chunkSize() const { return chunkSize_; }

    static BRVFileRecord restartFileInformation(const BRVFileRecord& record);
    static std::optional<std::string> soapHeaderErrorCodeFromError(const std::optional<brv::Error>& error);
    static bool isOutOfOrderError(const std::optional<brv::Error>& error);

private:
    enum class VerifyResult { NotConfirmed = 0, Verified = 1, Abandoned = 2 };

    void notify(std::function<void(BRVFileUploadOperationDelegate&, BRVFileUploadOperation*)> notice);
    bool validateParameters();
    bool getChunkSize();
    std::uint64_t uploadFile(const BRVFileRecord& record, const BRVUploadFileReader& file, std::uint64_t offset);
    VerifyResult verifyFile(const BRVFileRecord& record, const BRVUploadFileReader& file);
    std::optional<std::string> closeFile(const BRVFileRecord& record, bool* stop);

    std::string sessionID_;
    std::string recordingId_;
    std::vector<BRVFileRecord> files_;
    unsigned maxUploadRetries_;
    unsigned maxCloseRetries_;
    double pollingInterval_;
    std::unique_ptr<BRVUploadService> uploadService_;
    std::shared_ptr<groundwork::BRVRetryController> retryController_;
    brv::Clock& clock_;
    std::uint64_t chunkSize_ = 0;
    std::shared_ptr<std::string> buffer_;
    std::atomic<bool> cancelled_{false};
    BRVFileUploadOperationDelegate* delegate_ = nullptr;
    BRVCallbackQueue noticeQueue_;
};

}  // namespace liftwell
