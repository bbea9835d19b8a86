/*
 * Takes the files of a job through sending, verifying and closing as a state machine on the owner
 * queue. Calls leave through calls_, and their replies come back through when or turn, which drop
 * them once the state is Completed. The operation is also the host of the chunk sender and the
 * file closer: it lends them its calls, notices, single pause timer and single retry sequence, and
 * they hand control back through fileSent, fileClosed, fileNotUploaded or endRun. Each ending goes
 * through finish, which sends the completion notice.
 */
#include "recorder/Liftwell/Server/BRVFileUploadOperation.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Liftwell/Server/BRVDataAdditions.h"
#include "recorder/Liftwell/Server/BRVUploadErrors.h"
#include "recorder/Liftwell/Server/BRVUploadFileReader.h"

using namespace groundwork;
namespace machine = brv::dispatch::machine;

namespace liftwell {

namespace {

using State = BRVFileUploadOperation::State;
using Event = BRVFileUploadOperation::Event;

// The 7 and 11 are the numbers of enumerators in State and BRVFileUploadEvent; a new enumerator
// needs a row here and a higher count.
constexpr auto kNames = machine::names<State, 7, Event, 11>("BRVFileUploadOperation.State",
                                                            {
                                                                {State::Idle, "idle"},
                                                                {State::Validating, "validating"},
                                                                {State::GettingChunkSize, "gettingChunkSize"},
                                                                {State::Uploading, "uploading"},
                                                                {State::Verifying, "verifying"},
                                                                {State::Closing, "closing"},
                                                                {State::Completed, "completed"},
                                                            },
                                                            {
                                                                {Event::Start, "start"},
                                                                {Event::FilesChecked, "filesChecked"},
                                                                {Event::ChunkSizeAnswered, "chunkSizeAnswered"},
                                                                {Event::FileOpened, "fileOpened"},
                                                                {Event::ChunkRead, "chunkRead"},
                                                                {Event::ChunkAnswered, "chunkAnswered"},
                                                                {Event::DigestMade, "digestMade"},
                                                                {Event::VerifyAnswered, "verifyAnswered"},
                                                                {Event::CloseAnswered, "closeAnswered"},
                                                                {Event::PauseOver, "pauseOver"},
                                                                {Event::Cancel, "cancel"},
                                                            });

// Transition and event lines go to the daemon's log.
struct OperationLogger {
    // The level is dropped, so lines of every level are logged alike.
    void logText(brv::log::Level, const std::string& text) const { BRVLog("%s", text.c_str()); }
};

// Gives the exact type that %llu expects, since std::uint64_t is a different type on some
// platforms.
unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// Members are initialised in the order of their declaration, so sessionID_ and recordingId_ must
// stay declared ahead of notices_, subject_, sender_ and closer_, which read them here. The clock,
// queue and pool are held by reference and must outlive the operation.
BRVFileUploadOperation::BRVFileUploadOperation(std::string sessionID, std::string recordingID,
                                               std::vector<BRVFileRecord> fileInfo, Limits limits,
                                               std::unique_ptr<BRVUploadService> uploadService,
                                               std::shared_ptr<BRVRetryController> retryController, Context context)
    : sessionID_(std::move(sessionID)),
      recordingId_(std::move(recordingID)),
      files_(std::move(fileInfo)),
      limits_(limits),
      retryController_(std::move(retryController)),
      context_(context),
      calls_(std::move(uploadService), context.pool, context.owner),
      notices_(*this, recordingId_,
               [&owner = context.owner](std::function<void()> notice) { owner.async(std::move(notice)); }),
      subject_("[File Upload Operation, job: " + recordingId_ + "]"),
      sender_(*this, sessionID_, limits.maxUploadRetries),
      closer_(*this, sessionID_, {limits.maxCloseRetries, kMaxUploadingPolls, limits.pollingInterval}) {}

const char* BRVFileUploadOperation::nameOf(State state) { return kNames.name(state); }
const char* BRVFileUploadOperation::nameOf(Event event) { return kNames.name(event); }

BRVFileUploadOperation::CloseAnswer BRVFileUploadOperation::closeAnswerNamed(const std::optional<std::string>& word) {
    return BRVFileCloser::answerNamed(word);
}

// Keeps both paths and clears the progress: a record with 4096 bytes uploaded and closed set comes
// back with 0 and false. The argument is left as it was, so a caller has to store the result.
BRVFileRecord BRVFileUploadOperation::restartFileInformation(const BRVFileRecord& record) {
    BRVFileRecord restarted = record;
    restarted.bytesUploaded = 0;
    restarted.closed = false;
    return restarted;
}

std::optional<std::string> BRVFileUploadOperation::soapHeaderErrorCodeFromError(
    const std::optional<brv::Error>& error) {
    return serverErrorCode(error);
}

bool BRVFileUploadOperation::isOutOfOrderError(const std::optional<brv::Error>& error) {
    // An absent code compares unequal to the word, so no error gives false.
    return soapHeaderErrorCodeFromError(error) == "OutOfOrderUploadChunk";
}

// ---------------------------------------------------------------------------
// The machine's frame

void BRVFileUploadOperation::moveTo(State to) {
    // A move to the state already held leaves the pause and the log alone.
    if (to == state_) return;
    machine::changingState(pause_, OperationLogger{}, subject_, nameOf(state_), nameOf(to));
    state_ = to;
}

void BRVFileUploadOperation::handling(Event event) const {
    machine::logHandling(OperationLogger{}, subject_, nameOf(event));
}

template <class... Args>
BRVUploadCalls::Reply<Args...> BRVFileUploadOperation::when(Event event,
                                                            void (BRVFileUploadOperation::*handler)(Args...)) {
    // The shared pointer keeps the operation alive while a call is out. The check for a finished
    // run comes before the handler, so a late reply cannot start new work.
    return [self = shared_from_this(), event, handler](Args... args) {
        if (self->isOver()) return;
        self->handling(event);
        ((*self).*handler)(std::forward<Args>(args)...);
    };
}

BRVUploadPhaseHost::Turn BRVFileUploadOperation::turn(Event event) {
    // The step runs before the turn returns, which is why a phase may hand in a lambda that
    // captures its own arguments by reference.
    return [self = shared_from_this(), event](const Step& step) {
        if (self->isOver()) return;
        self->handling(event);
        step();
    };
}

void BRVFileUploadOperation::beginAttempts(const char* name, unsigned maxRetries) {
    // There is one sequence for the whole operation, so starting a run of attempts replaces the
    // one before it. Phases can share it because they follow one another.
    sequence_ = BRVRetrySequence(retryController_, name, maxRetries);
    sequence_.begin();
}

void BRVFileUploadOperation::retryOrElse(Step again, Step giveUp) {
    // No pause left means the attempts are used up: giveUp then runs within this same turn, while
    // `again` waits for the pause to end.
    const std::optional<double> pause = sequence_.nextPause();
    if (!pause) {
        giveUp();
        return;
    }
    pauseThen(*pause, [this, again = std::move(again)] {
        sequence_.retrying();
        again();
    });
}

void BRVFileUploadOperation::pauseThen(double seconds, Step then) {
    // The timer holds the operation weakly: a step runs only while it lives.
    pause_.start(context_.clock, context_.owner, seconds, [weak = weak_from_this(), then = std::move(then)] {
        const auto self = weak.lock();
        if (!self || self->isOver()) return;
        self->handling(Event::PauseOver);
        then();
    });
}

void BRVFileUploadOperation::start() {
    // shared_from_this needs the operation to be owned by a shared_ptr already. The queued task
    // holds a reference of its own until it has run.
    context_.owner.async([self = shared_from_this()] {
        if (self->isOver()) return;
        self->handling(Event::Start);
        self->begin();
    });
}

void BRVFileUploadOperation::cancel() {
    if (cancelled_) return;
    // The flag is set at once, but the state changes only in the queued turn below, so state() can
    // still show the old phase right after a cancel. A second cancel does nothing.
    cancelled_ = true;
    if (isOver()) return;
    calls_.cancel();
    pause_.stop();
    context_.owner.async([self = shared_from_this()] {
        if (self->isOver()) return;
        self->handling(Event::Cancel);
        BRVLog("Operation cancelled while %s", nameOf(self->state_));
        self->finish();
    });
}

void BRVFileUploadOperation::finish() {
    // The state changes first, so that replies and pauses still to come are dropped. The
    // completion notice is queued last, behind any failure notice of the same run.
    moveTo(State::Completed);
    file_.reset();
    sender_.reset();
    BRVLog("%s returning", "main");
    notices_.completed();
}

// ---------------------------------------------------------------------------
// Before the first byte: every file looked at, then the chunk size

void BRVFileUploadOperation::begin() {
    BRVLog("%s entering", "main");
    // Reached when cancel follows start before this turn has run. The Cancel turn queued behind it
    // then finds the run over and does not finish it twice.
    if (isCancelled()) {
        BRVLog("%s Operation was cancelled before it started.  Returning.", "main");
        finish();
        return;
    }
    moveTo(State::Validating);
    // Every file is looked at before the first byte goes, so that a job that
    // cannot finish does not begin; each is opened again for its upload, and
    // that opening is what the bytes come through.
    std::vector<std::string> paths;
    for (const BRVFileRecord& record : files_) paths.push_back(record.localPath);
    calls_.checkFiles(std::move(paths), when(Event::FilesChecked, &BRVFileUploadOperation::filesChecked));
}

void BRVFileUploadOperation::filesChecked(const std::optional<std::string>& path,
                                          const std::optional<brv::Error>& failure) {
    if (failure) {
        BRVLog("Error: %s", failure->localizedFailureReason().value_or(failure->message()).c_str());
        // Relies on checkFiles naming a path along with every failure it reports. One failed file
        // ends the job before the chunk size is asked for.
        notices_.initFailed(*path, *failure);
        finish();
        return;
    }
    BRVLog("Uploading to session %s", sessionID_.c_str());
    moveTo(State::GettingChunkSize);
    BRVLog("%s entering", "getChunkSize");
    // Begun here and not in askChunkSize, which is the step that gets repeated; beginning there
    // would start the count afresh with each try.
    beginAttempts("ChunkSize", limits_.maxUploadRetries);
    askChunkSize();
}

void BRVFileUploadOperation::askChunkSize() {
    calls_.chunkSize(when(Event::ChunkSizeAnswered, &BRVFileUploadOperation::chunkSizeAnswered));
}

void BRVFileUploadOperation::chunkSizeAnswered(std::int32_t size, const brv::Error& error) {
    // A default-constructed error stands for success.
    if (error != brv::Error()) {
        lastError_ = error;
        BRVLog("failed to get chunk size");
        BRVLog("Error: %s %s", error.localizedDescription().c_str(), error.message().c_str());
        retryOrElse([this] { askChunkSize(); }, [this] { chunkSizeFailed(false); });
        return;
    }
    // A size the chunk loop cannot work with ends the upload here instead of
    // leaving it to spin or to fill memory.
    if (size <= 0 || size > kMaxChunkSize) {
        // Refused at once, without another attempt: 67108864 bytes is still accepted, while
        // 67108865, 0 and -1 are not.
        lastError_ = badChunkSizeError(size);
        chunkSizeFailed(true);
        return;
    }
    chunkSize_ = static_cast<std::uint64_t>(size);
    BRVLog("%s returning", "getChunkSize");
    BRVLog("chunk size = %llu, number of files = %lu", ull(chunkSize_), static_cast<unsigned long>(files_.size()));
    // With an empty file list this finishes the run straight away.
    beginFile(0);
}

void BRVFileUploadOperation::chunkSizeFailed(bool badSize) {
    BRVLog("Exceeded max retries reporting chunksize error");
    // The notice carries no path, because no single file is at fault at this stage.
    notices_.initFailed(std::nullopt, startError(sessionID_, lastError_, !badSize));
    finish();
}

// ---------------------------------------------------------------------------
// One file: opened, then its chunks sent in order by the sender

void BRVFileUploadOperation::beginFile(std::size_t index) {
    index_ = index;
    // This is also the normal end of a job: with two files, nextFile after index 1 asks for index
    // 2 and the run finishes. The check must come before record(), which does not test the index.
    if (index_ >= files_.size()) {
        finish();
        return;
    }
    moveTo(State::Uploading);
    calls_.openFile(record().localPath, when(Event::FileOpened, &BRVFileUploadOperation::fileOpened));
}

void BRVFileUploadOperation::nextFile() {
    // The restart limits are per file and are cleared only here. Restarts call beginFile with the
    // same index instead, so that their counts survive.
    verifyFailedOnce_ = false;
    notUploadedRestarts_ = 0;
    beginFile(index_ + 1);
}

void BRVFileUploadOperation::fileOpened(BRVUploadCalls::File file, const brv::Error& error) {
    if (!file) {
        BRVLog("Cannot read file %s: %s", record().localPath.c_str(), error.message().c_str());
        notices_.initFailed(record().localPath, error);
        finish();
        return;
    }
    // Kept beyond the sending, because the digest is later made from this same open file.
    file_ = std::move(file);
    // The size decides where sending begins: with 3000 bytes recorded, a file of 5000 goes on from
    // 3000, while one of 2000 starts at 0.
    const std::uint64_t size = file_->size();
    BRVLog("%d: %s size=%llu, uploaded=%llu", static_cast<int>(index_), record().localPath.c_str(), ull(size),
           ull(record().bytesUploaded));
    // Bytes the server holds beyond the file's size cannot be right: start over.
    sender_.send(file_, record().localPath, record().remotePath,
                 record().bytesUploaded <= size ? record().bytesUploaded : 0, chunkSize_);
}

// ---------------------------------------------------------------------------
// The whole file's checksum

void BRVFileUploadOperation::startVerify() {
    moveTo(State::Verifying);
    BRVLog("%s entering: file %s, session %s", "verifyFile", record().localPath.c_str(), sessionID_.c_str());
    calls_.digest(file_, when(Event::DigestMade, &BRVFileUploadOperation::digestMade));
}

void BRVFileUploadOperation::digestMade(const std::optional<std::string>& digest) {
    if (!digest) {
        // No checksum to offer: the file cannot be verified.
        notices_.verifyFailed(record().localPath, unreadableFileError(record().localPath));
        finish();
        return;
    }
    // The 16 digest bytes become 24 characters ending in "==". The text is made once and used
    // again by each repeat of the call.
    checksum_ = base64String(*digest);
    // Drops an error that a failed chunk size attempt may have left behind.
    lastError_.reset();
    beginAttempts("VerifyFile", limits_.maxCloseRetries);
    askVerify();
}

void BRVFileUploadOperation::askVerify() {
    BRVLog("Calling VerifyFile API");
    calls_.verifyFile(record().remotePath, sessionID_, checksum_,
                      when(Event::VerifyAnswered, &BRVFileUploadOperation::verifyAnswered));
}

void BRVFileUploadOperation::verifyAnswered(bool verified, const brv::Error& error) {
    // A true result wins whatever the error holds. Otherwise the error picks the path: a malformed
    // checksum gives up, a timeout asks again, and anything else sends the file again.
    if (verified) {
        BRVLog("VerifyFile succeeded.");
        // The logged result is 1 for verified, 2 for abandoned and 0 for not confirmed.
        BRVLog("Final result: %d", 1);
        startClose();
        return;
    }
    lastError_ = error;
    BRVLog("Error verifying file: %s", error.message().c_str());
    if (soapHeaderErrorCodeFromError(error) == "MalformedChecksum") {
        verifyAbandoned();
    } else if (error.domain() == kURLErrorDomain && error.code() == kURLErrorTimedOut) {
        // A timeout says nothing about the file, so the question is repeated without sending any
        // bytes again.
        retryOrElse([this] { askVerify(); }, [this] { verifyAbandoned(); });
    } else {
        verifyNotConfirmed();
    }
}

// An abandoned verification (a malformed checksum included) is reported, so
// that the job ends errored instead of staying under way.
void BRVFileUploadOperation::verifyAbandoned() {
    BRVLog("Final result: %d", 2);
    notices_.verifyFailed(record().localPath, lastError_.value_or(transmissionError()));
    finish();
}

void BRVFileUploadOperation::verifyNotConfirmed() {
    BRVLog("Final result: %d", 0);
    // One restart is allowed per file; the second unconfirmed checksum ends the whole run,
    // including files not yet begun.
    if (verifyFailedOnce_) {
        BRVLogError("Second failure to verify the file's checksum therefore failing and reporting upload as failed");
        notices_.verifyFailed(record().localPath, transmissionError());
        finish();
        return;
    }
    BRVLogError("Failed to verify uploaded file's checksum restarting the file");
    // Stored back into files_, because fileOpened takes the starting offset from there; with the
    // old count the file would be resumed and not sent whole.
    record() = restartFileInformation(record());
    notices_.restarted(record().localPath, transmissionError());
    verifyFailedOnce_ = true;
    beginFile(index_);
}

// ---------------------------------------------------------------------------
// Closing: polled while the server answers "Uploading"

void BRVFileUploadOperation::startClose() {
    moveTo(State::Closing);
    BRVLog("%s entering: file %s, session %s", "closeFile", record().localPath.c_str(), sessionID_.c_str());
    // Only the closing call is skipped for a record that came in closed; it has still been opened,
    // sent and verified. A restart clears the flag, so such a file is then closed like the others.
    if (record().closed) {
        notices_.closed(record().localPath);
        nextFile();
        return;
    }
    closer_.close(record().localPath, record().remotePath);
}

// The server wants the whole file again after it verified it, a few times at most.
void BRVFileUploadOperation::fileNotUploaded(const brv::Error& error) {
    // Counted before the comparison: the first three refusals restart the file and the fourth ends
    // the run.
    if (++notUploadedRestarts_ > kMaxNotUploadedRestarts) {
        // The server keeps refusing a file it has verified.
        notices_.closeFailed(record().localPath, error);
        finish();
        return;
    }
    // The closer has already sent the restarted notice, so none is sent here. verifyFailedOnce_
    // stays as it is, so a file that used up its checksum restart does not get another.
    record() = restartFileInformation(record());
    beginFile(index_);
}

}  // namespace liftwell
