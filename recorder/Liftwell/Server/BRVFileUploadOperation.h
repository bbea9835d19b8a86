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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/BRVRetryController.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/StateMachine.h"
#include "dispatch/WorkerPool.h"
#include "recorder/Liftwell/Server/BRVChunkSender.h"
#include "recorder/Liftwell/Server/BRVFileCloser.h"
#include "recorder/Liftwell/Server/BRVFileUploadEvent.h"
#include "recorder/Liftwell/Server/BRVFileUploadOperationDelegate.h"
#include "recorder/Liftwell/Server/BRVRetrySequence.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"
#include "recorder/Liftwell/Server/BRVUploadCalls.h"
#include "recorder/Liftwell/Server/BRVUploadNotices.h"
#include "recorder/Liftwell/Server/BRVUploadPhaseHost.h"
#include "recorder/Liftwell/Server/BRVUploadService.h"

namespace liftwell {

struct BRVFileRecord {
    std::string localPath;
    std::string remotePath;
    std::uint64_t bytesUploaded = 0;
    bool closed = false;
};

class BRVFileUploadOperation : public std::enable_shared_from_this<BRVFileUploadOperation>, private BRVUploadPhaseHost {
public:
    // Chunk sizes above this are refused: a chunk is held in memory.
    static constexpr std::int64_t kMaxChunkSize = 64ll * 1024 * 1024;
    // A server that keeps answering "NotUploaded" or "Uploading" is given up on.
    static constexpr unsigned kMaxNotUploadedRestarts = 3;
    static constexpr unsigned kMaxUploadingPolls = 60;

    enum class State { Idle, Validating, GettingChunkSize, Uploading, Verifying, Closing, Completed };
    using Event = BRVFileUploadEvent;
    using CloseAnswer = BRVFileCloser::Answer;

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
    bool isCancelled() const { return cancelled_; }
    State state() const { return state_; }

    void setDelegate(BRVFileUploadOperationDelegate* delegate) { notices_.setDelegate(delegate); }
    // Where notices run; later turns of the owner's queue unless told otherwise.
    void setNoticeQueue(BRVCallbackQueue queue) { notices_.setQueue(std::move(queue)); }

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
    void moveTo(State to);
    void handling(Event event) const;
    bool isOver() const { return state_ == State::Completed; }
    // A reply of the calls that comes to `handler`, as `event`, unless the
    // run has ended meanwhile.
    template <class... Args>
    BRVUploadCalls::Reply<Args...> when(Event event, void (BRVFileUploadOperation::*handler)(Args...));
    BRVFileRecord& record() { return files_[index_]; }

    // What the phases of a file are lent.
    Turn turn(Event event) override;
    BRVUploadCalls& calls() override { return calls_; }
    BRVUploadNotices& notices() override { return notices_; }
    void beginAttempts(const char* name, unsigned maxRetries) override;
    void retryOrElse(Step again, Step giveUp) override;
    void pauseThen(double seconds, Step then) override;
    void fileSent() override { startVerify(); }
    void fileClosed() override { nextFile(); }
    void fileNotUploaded(const brv::Error& error) override;
    void endRun() override { finish(); }

    void begin();
    void filesChecked(const std::optional<std::string>& path, const std::optional<brv::Error>& failure);
    void askChunkSize();
    void chunkSizeAnswered(std::int32_t size, const brv::Error& error);
    void chunkSizeFailed(bool badSize);
    void beginFile(std::size_t index);
    void nextFile();
    void fileOpened(BRVUploadCalls::File file, const brv::Error& error);
    void startVerify();
    void digestMade(const std::optional<std::string>& digest);
    void askVerify();
    void verifyAnswered(bool verified, const brv::Error& error);
    void verifyAbandoned();
    void verifyNotConfirmed();
    void startClose();
    void finish();

    std::string sessionID_;
    std::string recordingId_;
    std::vector<BRVFileRecord> files_;
    Limits limits_;
    std::shared_ptr<groundwork::BRVRetryController> retryController_;
    Context context_;
    BRVUploadCalls calls_;
    BRVUploadNotices notices_;
    std::string subject_;
    bool cancelled_ = false;

    // The run's own state, on the owner queue only.
    State state_ = State::Idle;
    brv::dispatch::machine::RetryTimer pause_;
    BRVRetrySequence sequence_;
    std::uint64_t chunkSize_ = 0;
    std::size_t index_ = 0;
    BRVUploadCalls::File file_;
    BRVChunkSender sender_;
    BRVFileCloser closer_;
    std::optional<brv::Error> lastError_;
    bool verifyFailedOnce_ = false;
    unsigned notUploadedRestarts_ = 0;
    std::string checksum_;
};

}  // namespace liftwell
