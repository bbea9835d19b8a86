#pragma once

// Uploads every file of one job, one after the other: chunks of the size the
// server names, each checked against the server's MD5 of it, then the whole
// file's MD5 verified by the server, then polled until the server reports the
// file complete.
//
// A machine owned by one queue: every server call and every file read runs on
// the job service's worker pool and its result comes back to the owner as an
// event; every pause between repeats and between close polls is a delayed
// task on the clock. Cancelling stops the pending pause and the call in
// flight at once. Notices go to the delegate in later turns of the owner's
// queue, in order, never awaited.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BRVRetryController.h"
#include "BRVRetrySequence.h"
#include "BRVSOAPMethodCaller.h"
#include "BRVUploadService.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/StateMachine.h"
#include "dispatch/WorkerPool.h"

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

    enum class State { Idle, Validating, GettingChunkSize, Uploading, Verifying, Closing, Completed };
    enum class Event {
        Start,
        FilesChecked,
        ChunkSizeAnswered,
        FileOpened,
        ChunkRead,
        ChunkAnswered,
        DigestMade,
        VerifyAnswered,
        CloseAnswered,
        PauseOver,
        Cancel,
    };
    // TryCloseFile's answers, by the words the server sends.
    enum class CloseAnswer { None, Uploading, Uploaded, NotUploaded, ServerException, Other };

    struct Limits {
        unsigned maxUploadRetries = 5;
        unsigned maxCloseRetries = 5;
        double pollingInterval = 60.0;
    };
    // Where the machine lives, where its blocking work runs, and what its
    // waits are timed by.
    struct Context {
        brv::Clock& clock;
        brv::dispatch::Queue& owner;
        brv::dispatch::WorkerPool& pool;
    };

    BRVFileUploadOperation(std::string sessionID, std::string recordingID, std::vector<BRVFileRecord> fileInfo,
                           Limits limits, std::unique_ptr<BRVUploadService> uploadService,
                           std::shared_ptr<groundwork::BRVRetryController> retryController, Context context);

    // Owner queue. The run begins in a later turn; it ends with
    // fileUploadOperationCompleted, however it ends.
    void start();
    // Owner queue: stops the pause and the call in flight and ends the run.
    void cancel();
    bool isCancelled() const { return cancelled_->load(); }
    State state() const { return state_; }

    void setDelegate(BRVFileUploadOperationDelegate* delegate) { delegate_ = delegate; }
    // Where notices run; later turns of the owner's queue unless told otherwise.
    void setNoticeQueue(BRVCallbackQueue queue) { noticeQueue_ = std::move(queue); }

    const std::string& sessionID() const { return sessionID_; }
    const std::string& recordingId() const { return recordingId_; }
    std::uint64_t chunkSize() const { return chunkSize_; }

    static const char* nameOf(State state);
    static const char* nameOf(Event event);
    static CloseAnswer closeAnswerNamed(const std::optional<std::string>& word);
    static BRVFileRecord restartFileInformation(const BRVFileRecord& record);
    static std::optional<std::string> soapHeaderErrorCodeFromError(const std::optional<brv::Error>& error);
    static bool isOutOfOrderError(const std::optional<brv::Error>& error);

private:
    struct ServiceAnswer;
    struct ReadChunk;
    using Notice = std::function<void(BRVFileUploadOperationDelegate&, BRVFileUploadOperation*)>;

    void notify(Notice notice);
    void moveTo(State to);
    void handling(Event event) const;
    bool isOver() const { return state_ == State::Completed; }
    template <class Work, class Handler>
    void onPool(Event event, Work work, Handler handler);
    void retryOrElse(void (BRVFileUploadOperation::*again)(), void (BRVFileUploadOperation::*giveUp)());
    void beginSequence(const char* name, unsigned maxRetries);
    BRVFileRecord& record() { return files_[index_]; }

    void begin();
    void filesChecked(std::optional<brv::Error> failure, std::optional<std::string> path);
    void askChunkSize();
    void chunkSizeAnswered(std::int32_t size, const brv::Error& error);
    void chunkSizeGaveUp();
    void chunkSizeFailed(bool badSize);
    void beginFile(std::size_t index);
    void nextFile();
    void fileOpened(std::shared_ptr<const BRVUploadFileReader> file, const brv::Error& error);
    void startPass(std::uint64_t from);
    void nextChunk();
    void chunkRead(ReadChunk read);
    void sendChunk();
    void chunkAnswered(std::optional<std::string> serverHash, const brv::Error& error);
    void chunkConfirmed();
    void chunkRefused();
    void outOfOrder();
    void retryChunk();
    void chunkFailed();
    void fileAlreadyClosed();
    void startVerify();
    void digestMade(const std::optional<std::string>& digest);
    void askVerify();
    void verifyAnswered(bool verified, const brv::Error& error);
    void verifyAbandoned();
    void verifyNotConfirmed();
    void startClose();
    void closeAttempt();
    void pollClose();
    void closeAnswered(std::optional<std::string> answer, const brv::Error& error);
    void closeAttemptFailed();
    void closeCycleOver();
    void notUploadedAgain();
    void finish();

    std::string sessionID_;
    std::string recordingId_;
    std::vector<BRVFileRecord> files_;
    Limits limits_;
    std::unique_ptr<BRVUploadService> uploadService_;
    std::shared_ptr<groundwork::BRVRetryController> retryController_;
    Context context_;
    std::string subject_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    BRVFileUploadOperationDelegate* delegate_ = nullptr;
    BRVCallbackQueue noticeQueue_;

    // The run's own state, on the owner queue only.
    State state_ = State::Idle;
    brv::dispatch::machine::RetryTimer pause_;
    BRVRetrySequence sequence_;
    std::uint64_t chunkSize_ = 0;
    std::size_t index_ = 0;
    std::shared_ptr<const BRVUploadFileReader> file_;
    std::uint64_t offset_ = 0;
    std::shared_ptr<const std::string> chunk_;
    std::string ownHash_;
    std::optional<std::string> serverHash_;
    std::optional<brv::Error> lastError_;
    bool restartedInPass_ = false;
    bool stopChunk_ = false;
    bool verifyFailedOnce_ = false;
    unsigned notUploadedRestarts_ = 0;
    std::string checksum_;
    CloseAnswer answer_ = CloseAnswer::Uploading;
    std::optional<std::string> answerText_;
    unsigned polls_ = 0;
};

}  // namespace liftwell
