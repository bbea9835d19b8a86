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
using CloseAnswer = BRVFileUploadOperation::CloseAnswer;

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

// The words of TryCloseFile, as the server sends them.
constexpr machine::Named<CloseAnswer> kCloseAnswers[] = {
    {CloseAnswer::Uploading, "Uploading"},
    {CloseAnswer::Uploaded, "Uploaded"},
    {CloseAnswer::NotUploaded, "NotUploaded"},
    {CloseAnswer::ServerException, "ServerException"},
};

// Transition and event lines go to the daemon's log.
struct OperationLogger {
    void logText(brv::log::Level, const std::string& text) const { BRVLog("%s", text.c_str()); }
};

bool isBlankHash(const std::optional<std::string>& hash) {
    return !hash || hash->find_first_not_of(" \t\r\n") == std::string::npos;
}

unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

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
      subject_("[File Upload Operation, job: " + recordingId_ + "]") {}

const char* BRVFileUploadOperation::nameOf(State state) { return kNames.name(state); }
const char* BRVFileUploadOperation::nameOf(Event event) { return kNames.name(event); }

BRVFileUploadOperation::CloseAnswer BRVFileUploadOperation::closeAnswerNamed(const std::optional<std::string>& word) {
    if (!word) return CloseAnswer::None;
    for (const auto& entry : kCloseAnswers)
        if (*word == entry.name) return entry.kind;
    return CloseAnswer::Other;
}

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
    return soapHeaderErrorCodeFromError(error) == "OutOfOrderUploadChunk";
}

// ---------------------------------------------------------------------------
// The machine's frame

void BRVFileUploadOperation::moveTo(State to) {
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
    return [self = shared_from_this(), event, handler](Args... args) {
        if (self->isOver()) return;
        self->handling(event);
        ((*self).*handler)(std::forward<Args>(args)...);
    };
}

void BRVFileUploadOperation::beginSequence(const char* name, unsigned maxRetries) {
    sequence_ = BRVRetrySequence(retryController_, name, maxRetries);
    sequence_.begin();
}

// After a failed attempt: the next one once the pause is over, or `giveUp`
// when the sequence has made every repeat.
void BRVFileUploadOperation::retryOrElse(void (BRVFileUploadOperation::*again)(),
                                         void (BRVFileUploadOperation::*giveUp)()) {
    const std::optional<double> pause = sequence_.nextPause();
    if (!pause) {
        (this->*giveUp)();
        return;
    }
    pause_.start(context_.clock, context_.owner, *pause, [weak = weak_from_this(), again] {
        const auto self = weak.lock();
        if (!self || self->isOver()) return;
        self->handling(Event::PauseOver);
        self->sequence_.retrying();
        ((*self).*again)();
    });
}

void BRVFileUploadOperation::start() {
    context_.owner.async([self = shared_from_this()] {
        if (self->isOver()) return;
        self->handling(Event::Start);
        self->begin();
    });
}

void BRVFileUploadOperation::cancel() {
    if (cancelled_) return;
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
    moveTo(State::Completed);
    file_.reset();
    chunk_.reset();
    BRVLog("%s returning", "main");
    notices_.completed();
}

// ---------------------------------------------------------------------------
// Before the first byte: every file looked at, then the chunk size

void BRVFileUploadOperation::begin() {
    BRVLog("%s entering", "main");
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
        notices_.initFailed(*path, *failure);
        finish();
        return;
    }
    BRVLog("Uploading to session %s", sessionID_.c_str());
    moveTo(State::GettingChunkSize);
    BRVLog("%s entering", "getChunkSize");
    beginSequence("ChunkSize", limits_.maxUploadRetries);
    askChunkSize();
}

void BRVFileUploadOperation::askChunkSize() {
    calls_.chunkSize(when(Event::ChunkSizeAnswered, &BRVFileUploadOperation::chunkSizeAnswered));
}

void BRVFileUploadOperation::chunkSizeAnswered(std::int32_t size, const brv::Error& error) {
    if (error != brv::Error()) {
        lastError_ = error;
        BRVLog("failed to get chunk size");
        BRVLog("Error: %s %s", error.localizedDescription().c_str(), error.message().c_str());
        retryOrElse(&BRVFileUploadOperation::askChunkSize, &BRVFileUploadOperation::chunkSizeGaveUp);
        return;
    }
    // A size the chunk loop cannot work with ends the upload here instead of
    // leaving it to spin or to fill memory.
    if (size <= 0 || size > kMaxChunkSize) {
        lastError_ = badChunkSizeError(size);
        chunkSizeFailed(true);
        return;
    }
    chunkSize_ = static_cast<std::uint64_t>(size);
    BRVLog("%s returning", "getChunkSize");
    BRVLog("chunk size = %llu, number of files = %lu", ull(chunkSize_), static_cast<unsigned long>(files_.size()));
    beginFile(0);
}

void BRVFileUploadOperation::chunkSizeGaveUp() { chunkSizeFailed(false); }

void BRVFileUploadOperation::chunkSizeFailed(bool badSize) {
    BRVLog("Exceeded max retries reporting chunksize error");
    notices_.initFailed(std::nullopt, startError(sessionID_, lastError_, !badSize));
    finish();
}

// ---------------------------------------------------------------------------
// One file: its chunks in order

void BRVFileUploadOperation::beginFile(std::size_t index) {
    index_ = index;
    if (index_ >= files_.size()) {
        finish();
        return;
    }
    moveTo(State::Uploading);
    calls_.openFile(record().localPath, when(Event::FileOpened, &BRVFileUploadOperation::fileOpened));
}

void BRVFileUploadOperation::nextFile() {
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
    file_ = std::move(file);
    const std::uint64_t size = file_->size();
    BRVLog("%d: %s size=%llu, uploaded=%llu", static_cast<int>(index_), record().localPath.c_str(), ull(size),
           ull(record().bytesUploaded));
    // Bytes the server holds beyond the file's size cannot be right: start over.
    startPass(record().bytesUploaded <= size ? record().bytesUploaded : 0);
}

void BRVFileUploadOperation::startPass(std::uint64_t from) {
    BRVLog("%s entering: file %s, offset %llu, size %llu, session %s", "uploadFile", record().localPath.c_str(),
           ull(from), ull(file_->size()), sessionID_.c_str());
    offset_ = from;
    restartedInPass_ = false;
    nextChunk();
}

void BRVFileUploadOperation::nextChunk() {
    if (offset_ >= file_->size()) {
        BRVLog("%s returning", "uploadFile");
        startVerify();
        return;
    }
    calls_.readChunk(file_, offset_, chunkSize_, when(Event::ChunkRead, &BRVFileUploadOperation::chunkRead));
}

void BRVFileUploadOperation::chunkRead(BRVUploadCalls::Chunk read) {
    if (!read.bytes) {
        BRVLogError("Failed to read from uploadFileStream. Status: %s", read.failure.c_str());
        notices_.uploadFailed(record().localPath, offset_, readError(read.failure));
        finish();
        return;
    }
    chunk_ = std::move(read.bytes);
    ownHash_ = std::move(read.hash);
    serverHash_.reset();
    stopChunk_ = false;
    beginSequence("UploadChunk", limits_.maxUploadRetries);
    sendChunk();
}

void BRVFileUploadOperation::sendChunk() {
    if (stopChunk_) {
        chunkFailed();
        return;
    }
    lastError_.reset();
    calls_.uploadChunk(sessionID_, record().remotePath, chunk_, offset_,
                       when(Event::ChunkAnswered, &BRVFileUploadOperation::chunkAnswered));
}

void BRVFileUploadOperation::chunkAnswered(std::optional<std::string> serverHash, const brv::Error& error) {
    serverHash_ = std::move(serverHash);
    if (error != brv::Error()) lastError_ = error;
    if (!lastError_ && !isBlankHash(serverHash_) && *serverHash_ == ownHash_) {
        chunkConfirmed();
    } else if (!lastError_) {
        chunkRefused();
    } else {
        BRVLogError("Failed to upload at offset %llu for file %s for session %s", ull(offset_),
                    record().remotePath.c_str(), sessionID_.c_str());
        const std::optional<std::string> code = soapHeaderErrorCodeFromError(lastError_);
        if (code == "FileClosed") {
            fileAlreadyClosed();
        } else if (code == "OutOfOrderUploadChunk") {
            outOfOrder();
        } else {
            retryChunk();
        }
    }
}

void BRVFileUploadOperation::chunkConfirmed() {
    offset_ += chunk_->size();
    chunk_.reset();
    notices_.uploaded(record().localPath, offset_);
    nextChunk();
}

// The server answered without a fault but with no hash, or another one.
void BRVFileUploadOperation::chunkRefused() {
    if (isBlankHash(serverHash_)) {
        BRVLog("Server reported an error processing chunk at offset %llu for file %s of session %s", ull(offset_),
               record().remotePath.c_str(), sessionID_.c_str());
    } else {
        BRVLog(
            "Invalid md5 hash.  Possible transmission error.  Local hash: %s server hash %s at offset %llu for file %s "
            "of session %s",
            ownHash_.c_str(), serverHash_->c_str(), ull(offset_), record().remotePath.c_str(), sessionID_.c_str());
    }
    retryChunk();
}

void BRVFileUploadOperation::outOfOrder() {
    BRVLogError("The server reported that we have skipped chunks that needed to be uploaded");
    if (restartedInPass_) {
        BRVLogError("Failing because we've already restarted");
        stopChunk_ = true;
        retryChunk();
        return;
    }
    BRVLogError("Restarting the file so we can upload the chunks that were missed");
    offset_ = 0;
    restartedInPass_ = true;
    notices_.restarted(record().localPath, *lastError_);
    lastError_.reset();
    nextChunk();
}

void BRVFileUploadOperation::retryChunk() {
    retryOrElse(&BRVFileUploadOperation::sendChunk, &BRVFileUploadOperation::chunkFailed);
}

void BRVFileUploadOperation::chunkFailed() {
    BRVLog("Exceeded max retries, reporting upload error.");
    notices_.uploadFailed(record().localPath, offset_,
                          chunkError(record().localPath, offset_, ownHash_, serverHash_, lastError_));
    finish();
}

// The server has closed this file already: it holds every byte of it, from
// an earlier run whose progress never reached the job store. Whether they are
// this file's bytes is what the verification says.
void BRVFileUploadOperation::fileAlreadyClosed() {
    BRVLog("The server holds file %s closed already; verifying it whole", record().remotePath.c_str());
    offset_ = file_->size();
    chunk_.reset();
    lastError_.reset();
    notices_.uploaded(record().localPath, offset_);
    startVerify();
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
    checksum_ = base64String(*digest);
    lastError_.reset();
    beginSequence("VerifyFile", limits_.maxCloseRetries);
    askVerify();
}

void BRVFileUploadOperation::askVerify() {
    BRVLog("Calling VerifyFile API");
    calls_.verifyFile(record().remotePath, sessionID_, checksum_,
                      when(Event::VerifyAnswered, &BRVFileUploadOperation::verifyAnswered));
}

void BRVFileUploadOperation::verifyAnswered(bool verified, const brv::Error& error) {
    if (verified) {
        BRVLog("VerifyFile succeeded.");
        BRVLog("Final result: %d", 1);
        startClose();
        return;
    }
    lastError_ = error;
    BRVLog("Error verifying file: %s", error.message().c_str());
    if (soapHeaderErrorCodeFromError(error) == "MalformedChecksum") {
        verifyAbandoned();
    } else if (error.domain() == kURLErrorDomain && error.code() == kURLErrorTimedOut) {
        retryOrElse(&BRVFileUploadOperation::askVerify, &BRVFileUploadOperation::verifyAbandoned);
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
    if (verifyFailedOnce_) {
        BRVLogError("Second failure to verify the file's checksum therefore failing and reporting upload as failed");
        notices_.verifyFailed(record().localPath, transmissionError());
        finish();
        return;
    }
    BRVLogError("Failed to verify uploaded file's checksum restarting the file");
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
    if (record().closed) {
        notices_.closed(record().localPath);
        nextFile();
        return;
    }
    answer_ = CloseAnswer::Uploading;
    answerText_ = "Uploading";
    lastError_.reset();
    beginSequence("CloseFile", limits_.maxCloseRetries);
    closeAttempt();
}

void BRVFileUploadOperation::closeAttempt() {
    if (answer_ == CloseAnswer::ServerException || answer_ == CloseAnswer::NotUploaded) {
        closeAttemptFailed();
        return;
    }
    answer_ = CloseAnswer::Uploading;
    polls_ = 0;
    pollClose();
}

void BRVFileUploadOperation::pollClose() {
    lastError_.reset();
    calls_.tryCloseFile(record().remotePath, sessionID_,
                        when(Event::CloseAnswered, &BRVFileUploadOperation::closeAnswered));
}

void BRVFileUploadOperation::closeAnswered(std::optional<std::string> answer, const brv::Error& error) {
    if (error != brv::Error()) {
        lastError_ = error;
        BRVLog("Failed to close file %s for session %s", record().remotePath.c_str(), sessionID_.c_str());
    }
    answerText_ = std::move(answer);
    answer_ = closeAnswerNamed(answerText_);
    if (answer_ == CloseAnswer::Uploading && ++polls_ < kMaxUploadingPolls) {
        pause_.start(context_.clock, context_.owner, limits_.pollingInterval, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || self->isOver()) return;
            self->handling(Event::PauseOver);
            self->pollClose();
        });
        return;
    }
    if (answer_ != CloseAnswer::Uploaded) {
        closeAttemptFailed();
        return;
    }
    notices_.closed(record().localPath);
    BRVLog("%s returning", "closeFile");
    nextFile();
}

void BRVFileUploadOperation::closeAttemptFailed() {
    retryOrElse(&BRVFileUploadOperation::closeAttempt, &BRVFileUploadOperation::closeCycleOver);
}

void BRVFileUploadOperation::closeCycleOver() {
    const std::string& path = record().localPath;
    if (lastError_) {
        BRVLog("Exceeded max retries, reporting closefile error.");
        notices_.closeFailed(path, closeError(path, lastError_, std::nullopt));
        finish();
        return;
    }
    BRVLog("Server reported an error %s, reporting closefile error.", answerText_.value_or("").c_str());
    const brv::Error error = closeError(path, std::nullopt, answerText_);
    if (answer_ == CloseAnswer::NotUploaded) {
        notices_.restarted(path, error);
        notUploadedAgain();
        return;
    }
    // "ServerException", a server still answering "Uploading" after every
    // poll, or a word it should not send: the file is not closed, and the job
    // must not wait for it for ever.
    notices_.closeFailed(path, error);
    finish();
}

void BRVFileUploadOperation::notUploadedAgain() {
    if (++notUploadedRestarts_ > kMaxNotUploadedRestarts) {
        // The server keeps refusing a file it has verified.
        notices_.closeFailed(record().localPath, closeError(record().localPath, std::nullopt, answerText_));
        finish();
        return;
    }
    record() = restartFileInformation(record());
    beginFile(index_);
}

}  // namespace liftwell
