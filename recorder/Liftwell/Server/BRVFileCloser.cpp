/*
 * Asks the server to close one file and turns its word into an outcome for the host. close begins
 * a run of attempts; attempt resets the poll count, poll makes the call, and answered either
 * pauses for another poll, reports the file closed, or fails the attempt. When the attempts run
 * out, cycleOver picks the ending from lastError_ and answer_, so both must still describe the
 * last call by then.
 */
#include "recorder/Liftwell/Server/BRVFileCloser.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/StateMachine.h"
#include "recorder/Liftwell/Server/BRVUploadCalls.h"
#include "recorder/Liftwell/Server/BRVUploadErrors.h"
#include "recorder/Liftwell/Server/BRVUploadNotices.h"

using namespace groundwork;

namespace liftwell {

namespace {

using Answer = BRVFileCloser::Answer;

// The words of TryCloseFile, as the server sends them.
constexpr brv::dispatch::machine::Named<Answer> kCloseWords[] = {
    {Answer::Uploading, "Uploading"},
    {Answer::Uploaded, "Uploaded"},
    {Answer::NotUploaded, "NotUploaded"},
    {Answer::ServerException, "ServerException"},
};

}  // namespace

BRVFileCloser::BRVFileCloser(BRVUploadPhaseHost& host, std::string sessionID, Limits limits)
    : host_(host), sessionID_(std::move(sessionID)), limits_(limits) {}

BRVFileCloser::Answer BRVFileCloser::answerNamed(const std::optional<std::string>& word) {
    if (!word) return Answer::None;
    for (const auto& entry : kCloseWords)
        if (*word == entry.name) return entry.kind;
    // An unknown word is kept apart from None, which means that no word came at all.
    return Answer::Other;
}

void BRVFileCloser::close(std::string localPath, std::string remotePath) {
    localPath_ = std::move(localPath);
    remotePath_ = std::move(remotePath);
    answer_ = Answer::Uploading;
    answerText_ = "Uploading";
    lastError_.reset();
    host_.beginAttempts("CloseFile", limits_.maxRetries);
    attempt();
}

void BRVFileCloser::attempt() {
    if (answer_ == Answer::ServerException || answer_ == Answer::NotUploaded) {
        attemptFailed();
        return;
    }
    answer_ = Answer::Uploading;
    polls_ = 0;
    poll();
}

void BRVFileCloser::poll() {
    // Cleared before each call, so that cycleOver does not blame an earlier failure for what the
    // server answered last.
    lastError_.reset();
    host_.calls().tryCloseFile(remotePath_, sessionID_,
                               [this, turn = host_.turn(BRVFileUploadEvent::CloseAnswered)](
                                   std::optional<std::string> answer, const brv::Error& error) {
                                   // The turn holds the operation that owns this closer, so `this`
                                   // outlives the call; a run already over drops the answer.
                                   turn([&] { answered(std::move(answer), error); });
                               });
}

void BRVFileCloser::answered(std::optional<std::string> answer, const brv::Error& error) {
    if (error != brv::Error()) {
        lastError_ = error;
        BRVLog("Failed to close file %s for session %s", remotePath_.c_str(), sessionID_.c_str());
    }
    answerText_ = std::move(answer);
    answer_ = answerNamed(answerText_);
    // Only an "Uploading" answer raises the count. With a limit of 60, the first 59 such answers
    // each lead to a pause and the 60th fails the attempt.
    if (answer_ == Answer::Uploading && ++polls_ < limits_.maxUploadingPolls) {
        host_.pauseThen(limits_.pollingInterval, [this] { poll(); });
        return;
    }
    if (answer_ != Answer::Uploaded) {
        attemptFailed();
        return;
    }
    // Queued before fileClosed, which may finish the job and queue its completion notice.
    host_.notices().closed(localPath_);
    BRVLog("%s returning", "closeFile");
    host_.fileClosed();
}

void BRVFileCloser::attemptFailed() {
    host_.retryOrElse([this] { attempt(); }, [this] { cycleOver(); });
}

void BRVFileCloser::cycleOver() {
    // A set lastError_ means the last call itself failed; otherwise the server's word decides.
    if (lastError_) {
        BRVLog("Exceeded max retries, reporting closefile error.");
        host_.notices().closeFailed(localPath_, closeError(localPath_, lastError_, std::nullopt));
        host_.endRun();
        return;
    }
    BRVLog("Server reported an error %s, reporting closefile error.", answerText_.value_or("").c_str());
    const brv::Error error = closeError(localPath_, std::nullopt, answerText_);
    if (answer_ == Answer::NotUploaded) {
        // The notice comes first because fileNotUploaded may end the run.
        host_.notices().restarted(localPath_, error);
        host_.fileNotUploaded(error);
        return;
    }
    // "ServerException", a server still answering "Uploading" after every
    // poll, or a word it should not send: the file is not closed, and the job
    // must not wait for it for ever.
    host_.notices().closeFailed(localPath_, error);
    host_.endRun();
}

}  // namespace liftwell
