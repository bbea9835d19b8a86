#include "BRVFileUploadOperation.h"

#include <cerrno>

#include "BRVDataAdditions.h"
#include "BRVErrorAdditions.h"
#include "BRVLog.h"
#include "BRVUploadFileReader.h"
#include "base/PosixError.h"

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

constexpr const char* kFileNameKey = "filenamekey";

// Transition and event lines go to the daemon's log.
struct OperationLogger {
    void logText(brv::log::Level, const std::string& text) const { BRVLog("%s", text.c_str()); }
};

brv::Error transmissionError() {
    return brv::Error(kBrivaroErrorDomain, 95, "Transmission error during upload", std::nullopt);
}

brv::Error closeError(const std::string& path, const std::optional<brv::Error>& last,
                      const std::optional<std::string>& answer) {
    brv::Error error(kBrivaroErrorDomain, 79, "Failed to end upload",
                     last ? last->localizedDescription() : "Fault when closing file " + path, {{kFileNameKey, path}});
    setInnerError(error, last);
    if (answer) error.details()["closefileresultkey"] = *answer;
    return error;
}

bool isBlankHash(const std::optional<std::string>& hash) {
    return !hash || hash->find_first_not_of(" \t\r\n") == std::string::npos;
}

unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// What a server call gave back: its value and its failure (none when it
// succeeded).
struct BRVFileUploadOperation::ServiceAnswer {
    std::optional<std::string> text;
    brv::Error error;
};

// One chunk read from the file, with its own hash; or why it could not be.
struct BRVFileUploadOperation::ReadChunk {
    std::shared_ptr<const std::string> bytes;
    std::string hash;
    std::string failure;
};

BRVFileUploadOperation::BRVFileUploadOperation(std::string sessionID, std::string recordingID,
                                               std::vector<BRVFileRecord> fileInfo, Limits limits,
                                               std::unique_ptr<BRVUploadService> uploadService,
                                               std::shared_ptr<BRVRetryController> retryController, Context context)
    : sessionID_(std::move(sessionID)),
      recordingId_(std::move(recordingID)),
      files_(std::move(fileInfo)),
      limits_(limits),
      uploadService_(std::move(uploadService)),
      retryController_(std::move(retryController)),
      context_(context),
      subject_("[File Upload Operation, job: " + recordingId_ + "]") {
    noticeQueue_ = [&owner = context_.owner](std::function<void()> notice) { owner.async(std::move(notice)); };
}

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
    if (!error) return std::nullopt;
    const std::string* code = error->detail(kServerErrorCodeKey);
    if (!code) return std::nullopt;
    return *code;
}

bool BRVFileUploadOperation::isOutOfOrderError(const std::optional<brv::Error>& error) {
    return soapHeaderErrorCodeFromError(error) == "OutOfOrderUploadChunk";
}

// ---------------------------------------------------------------------------
// The machine's frame

void BRVFileUploadOperation::notify(Notice notice) {
    if (!delegate_) {
        BRVLog("No delegate to notify %s", "notice");
        return;
    }
    // The operation stays alive until its notices have been delivered.
    noticeQueue_([self = shared_from_this(), notice = std::move(notice)] {
        if (self->delegate_) notice(*self->delegate_, self.get());
    });
}

void BRVFileUploadOperation::moveTo(State to) {
    if (to == state_) return;
    machine::changingState(pause_, OperationLogger{}, subject_, nameOf(state_), nameOf(to));
    state_ = to;
}

void BRVFileUploadOperation::handling(Event event) const {
    machine::logHandling(OperationLogger{}, subject_, nameOf(event));
}

// Runs `work` on the pool and hands its result to `handler` on the owner
// queue, unless the run has ended meanwhile.
template <class Work, class Handler>
void BRVFileUploadOperation::onPool(Event event, Work work, Handler handler) {
    brv::dispatch::postWithReply(context_.pool, std::move(work), context_.owner,
                                 [self = shared_from_this(), event, handler = std::move(handler)](auto result) {
                                     if (self->isOver()) return;
                                     self->handling(event);
                                     handler(*self, std::move(result));
                                 });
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
    if (isCancelled()) return;
    cancelled_->store(true);
    if (isOver()) return;
    // The call in flight ends with a cancellation that nobody waits for.
    uploadService_->cancelCurrentOperation();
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
    notify([](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.fileUploadOperationCompleted(o, o->recordingId_);
    });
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
    onPool(
        Event::FilesChecked,
        [paths = std::move(paths)] {
            for (const std::string& path : paths) {
                brv::Error error;
                if (!BRVUploadFileReader::open(path, &error))
                    return std::make_pair(std::optional(error), std::optional(path));
            }
            return std::make_pair(std::optional<brv::Error>(), std::optional<std::string>());
        },
        [](BRVFileUploadOperation& self, auto failure) { self.filesChecked(failure.first, failure.second); });
}

void BRVFileUploadOperation::filesChecked(std::optional<brv::Error> failure, std::optional<std::string> path) {
    if (failure) {
        BRVLog("Error: %s", failure->localizedFailureReason().value_or(failure->message()).c_str());
        notify([path = *path, error = *failure](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToInitializeUploadOfFile(o, path, o->recordingId_, error);
        });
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
    onPool(
        Event::ChunkSizeAnswered,
        [service = uploadService_.get()] {
            brv::Error error;
            const std::int32_t size = service->chunkSizeError(&error);
            return std::make_pair(size, error);
        },
        [](BRVFileUploadOperation& self, auto answer) { self.chunkSizeAnswered(answer.first, answer.second); });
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
        lastError_ = brv::Error(kBrivaroErrorDomain, 80, "Upload failed to start",
                                "The server named a chunk size of " + std::to_string(size) + " bytes");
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
    brv::Error error(kBrivaroErrorDomain, 80, "Upload failed to start",
                     lastError_ ? lastError_->localizedFailureReason().value_or(lastError_->localizedDescription())
                                : "ChunkSize call failed",
                     {{"sessionidkey", sessionID_}});
    if (!badSize) setInnerError(error, lastError_);
    notify([error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToInitializeUploadOfFile(o, std::nullopt, o->recordingId_, error);
    });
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
    onPool(
        Event::FileOpened,
        [path = record().localPath] {
            brv::Error error;
            std::optional<BRVUploadFileReader> file = BRVUploadFileReader::open(path, &error);
            std::shared_ptr<const BRVUploadFileReader> opened;
            if (file) opened = std::make_shared<const BRVUploadFileReader>(std::move(*file));
            return std::make_pair(opened, error);
        },
        [](BRVFileUploadOperation& self, auto opened) { self.fileOpened(opened.first, opened.second); });
}

void BRVFileUploadOperation::nextFile() {
    verifyFailedOnce_ = false;
    notUploadedRestarts_ = 0;
    beginFile(index_ + 1);
}

void BRVFileUploadOperation::fileOpened(std::shared_ptr<const BRVUploadFileReader> file, const brv::Error& error) {
    if (!file) {
        BRVLog("Cannot read file %s: %s", record().localPath.c_str(), error.message().c_str());
        notify([path = record().localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToInitializeUploadOfFile(o, path, o->recordingId_, error);
        });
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
    onPool(
        Event::ChunkRead,
        [file = file_, offset = offset_, length = chunkSize_] {
            auto bytes = std::make_shared<std::string>(length, '\0');
            const long long n = file->readAt(offset, length, bytes->data());
            // A failed read, or a file that ended before the size it had when
            // its upload began: the upload cannot go on.
            if (n <= 0) return ReadChunk{nullptr, {}, n < 0 ? brv::systemText(errno) : std::string("end of file")};
            bytes->resize(static_cast<std::size_t>(n));
            std::string hash = base64String(md5Digest(*bytes));
            return ReadChunk{std::move(bytes), std::move(hash), {}};
        },
        [](BRVFileUploadOperation& self, ReadChunk read) { self.chunkRead(std::move(read)); });
}

void BRVFileUploadOperation::chunkRead(ReadChunk read) {
    if (!read.bytes) {
        BRVLogError("Failed to read from uploadFileStream. Status: %s", read.failure.c_str());
        const brv::Error error(kBrivaroErrorDomain, 84, std::nullopt, std::nullopt,
                               {{"ErrorStreamStatus", read.failure}});
        notify([path = record().localPath, offset = offset_, error](BRVFileUploadOperationDelegate& d,
                                                                    BRVFileUploadOperation* o) {
            d.operationFailedToUploadBytesAtOffset(o, offset, path, o->recordingId_, error);
        });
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
    onPool(
        Event::ChunkAnswered,
        [service = uploadService_.get(), session = sessionID_, remote = record().remotePath, chunk = chunk_,
         offset = offset_] {
            ServiceAnswer answer;
            answer.text = service->uploadChunk(session, remote, chunk, offset, &answer.error);
            return answer;
        },
        [](BRVFileUploadOperation& self, ServiceAnswer answer) {
            self.chunkAnswered(std::move(answer.text), answer.error);
        });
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
    notify(
        [path = record().localPath, uploaded = offset_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationUploadedBytes(o, uploaded, path, o->recordingId_);
        });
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
    notify(
        [path = record().localPath, error = *lastError_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationRestartedUploadOfFile(o, path, o->recordingId_, error);
        });
    lastError_.reset();
    nextChunk();
}

void BRVFileUploadOperation::retryChunk() {
    retryOrElse(&BRVFileUploadOperation::sendChunk, &BRVFileUploadOperation::chunkFailed);
}

void BRVFileUploadOperation::chunkFailed() {
    BRVLog("Exceeded max retries, reporting upload error.");
    brv::Error error(kBrivaroErrorDomain, 83, "Failed to upload file",
                     lastError_ ? lastError_->localizedDescription()
                                : "Failed at offset " + std::to_string(offset_) + " of file " + record().localPath,
                     {{kFileNameKey, record().localPath},
                      {"localhashkey", ownHash_},
                      {"serverhashkey", serverHash_.value_or("")},
                      {kServerErrorCodeKey, soapHeaderErrorCodeFromError(lastError_).value_or("")}});
    setInnerError(error, lastError_);
    notify([path = record().localPath, offset = offset_, error](BRVFileUploadOperationDelegate& d,
                                                                BRVFileUploadOperation* o) {
        d.operationFailedToUploadBytesAtOffset(o, offset, path, o->recordingId_, error);
    });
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
    notify(
        [path = record().localPath, uploaded = offset_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationUploadedBytes(o, uploaded, path, o->recordingId_);
        });
    startVerify();
}

// ---------------------------------------------------------------------------
// The whole file's checksum

void BRVFileUploadOperation::startVerify() {
    moveTo(State::Verifying);
    BRVLog("%s entering: file %s, session %s", "verifyFile", record().localPath.c_str(), sessionID_.c_str());
    onPool(
        Event::DigestMade,
        [file = file_, cancelled = cancelled_] { return file->md5Digest([cancelled] { return cancelled->load(); }); },
        [](BRVFileUploadOperation& self, std::optional<std::string> digest) { self.digestMade(digest); });
}

void BRVFileUploadOperation::digestMade(const std::optional<std::string>& digest) {
    if (!digest) {
        // No checksum to offer: the file cannot be verified.
        brv::Error error(kBrivaroErrorDomain, 84, "File Error", "Failed to read file " + record().localPath,
                         {{kFileNameKey, record().localPath}});
        notify([path = record().localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToVerifyFile(o, path, o->recordingId_, error);
        });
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
    onPool(
        Event::VerifyAnswered,
        [service = uploadService_.get(), remote = record().remotePath, session = sessionID_, checksum = checksum_] {
            ServiceAnswer answer;
            if (service->verifyFile(remote, session, checksum, &answer.error)) answer.text = "true";
            return answer;
        },
        [](BRVFileUploadOperation& self, ServiceAnswer answer) {
            self.verifyAnswered(answer.text.has_value(), answer.error);
        });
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
    notify([path = record().localPath, error = lastError_.value_or(transmissionError())](
               BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToVerifyFile(o, path, o->recordingId_, error);
    });
    finish();
}

void BRVFileUploadOperation::verifyNotConfirmed() {
    BRVLog("Final result: %d", 0);
    if (verifyFailedOnce_) {
        BRVLogError("Second failure to verify the file's checksum therefore failing and reporting upload as failed");
        notify([path = record().localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToVerifyFile(o, path, o->recordingId_, transmissionError());
        });
        finish();
        return;
    }
    BRVLogError("Failed to verify uploaded file's checksum restarting the file");
    record() = restartFileInformation(record());
    notify([path = record().localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationRestartedUploadOfFile(o, path, o->recordingId_, transmissionError());
    });
    verifyFailedOnce_ = true;
    beginFile(index_);
}

// ---------------------------------------------------------------------------
// Closing: polled while the server answers "Uploading"

void BRVFileUploadOperation::startClose() {
    moveTo(State::Closing);
    BRVLog("%s entering: file %s, session %s", "closeFile", record().localPath.c_str(), sessionID_.c_str());
    if (record().closed) {
        notify([path = record().localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationClosedFile(o, path, o->recordingId_);
        });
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
    onPool(
        Event::CloseAnswered,
        [service = uploadService_.get(), remote = record().remotePath, session = sessionID_] {
            ServiceAnswer answer;
            answer.text = service->tryCloseFile(remote, session, &answer.error);
            return answer;
        },
        [](BRVFileUploadOperation& self, ServiceAnswer answer) {
            self.closeAnswered(std::move(answer.text), answer.error);
        });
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
    notify([path = record().localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationClosedFile(o, path, o->recordingId_);
    });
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
        notify([path, error = closeError(path, lastError_, std::nullopt)](BRVFileUploadOperationDelegate& d,
                                                                          BRVFileUploadOperation* o) {
            d.operationFailedToCloseFile(o, path, o->recordingId_, error);
        });
        finish();
        return;
    }
    BRVLog("Server reported an error %s, reporting closefile error.", answerText_.value_or("").c_str());
    const brv::Error error = closeError(path, std::nullopt, answerText_);
    if (answer_ == CloseAnswer::NotUploaded) {
        notify([path, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationRestartedUploadOfFile(o, path, o->recordingId_, error);
        });
        notUploadedAgain();
        return;
    }
    // "ServerException", a server still answering "Uploading" after every
    // poll, or a word it should not send: the file is not closed, and the job
    // must not wait for it for ever.
    notify([path, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToCloseFile(o, path, o->recordingId_, error);
    });
    finish();
}

void BRVFileUploadOperation::notUploadedAgain() {
    if (++notUploadedRestarts_ > kMaxNotUploadedRestarts) {
        // The server keeps refusing a file it has verified.
        notify([path = record().localPath, answer = answerText_](BRVFileUploadOperationDelegate& d,
                                                                 BRVFileUploadOperation* o) {
            d.operationFailedToCloseFile(o, path, o->recordingId_, closeError(path, std::nullopt, answer));
        });
        finish();
        return;
    }
    record() = restartFileInformation(record());
    beginFile(index_);
}

}  // namespace liftwell
