#include "BRVFileUploadOperation.h"

#include <cerrno>
#include <cstring>

#include "BRVDataAdditions.h"
#include "BRVErrorAdditions.h"
#include "BRVLog.h"
#include "BRVUploadFileReader.h"
#include "base/PosixError.h"

using namespace groundwork;

namespace liftwell {

namespace {

constexpr const char* kFileNameKey = "filenamekey";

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

}  // namespace

BRVFileUploadOperation::BRVFileUploadOperation(std::string sessionID, std::string recordingID,
                                               std::vector<BRVFileRecord> fileInfo, unsigned maxUploadRetries,
                                               unsigned maxCloseRetries, double pollingInterval,
                                               std::unique_ptr<BRVUploadService> uploadService,
                                               std::shared_ptr<BRVRetryController> retryController, brv::Clock& clock)
    : sessionID_(std::move(sessionID)),
      recordingId_(std::move(recordingID)),
      files_(std::move(fileInfo)),
      maxUploadRetries_(maxUploadRetries),
      maxCloseRetries_(maxCloseRetries),
      pollingInterval_(pollingInterval),
      uploadService_(std::move(uploadService)),
      retryController_(std::move(retryController)),
      clock_(clock),
      noticeQueue_(mainCallbackQueue()) {}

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

void BRVFileUploadOperation::cancel() {
    cancelled_ = true;
    if (uploadService_) uploadService_->cancelCurrentOperation();
}

void BRVFileUploadOperation::notify(
    std::function<void(BRVFileUploadOperationDelegate&, BRVFileUploadOperation*)> notice) {
    if (!delegate_) {
        BRVLog("No delegate to notify %s", "notice");
        return;
    }
    // The operation stays alive until its notices have been delivered.
    noticeQueue_([self = shared_from_this(), notice = std::move(notice)] {
        if (self->delegate_) notice(*self->delegate_, self.get());
    });
}

bool BRVFileUploadOperation::validateParameters() {
    // Every file is looked at before the first byte goes, so that a job that
    // cannot finish does not begin; each is opened again for its upload, and
    // that opening is what the bytes come through.
    for (const BRVFileRecord& record : files_) {
        brv::Error error;
        if (BRVUploadFileReader::open(record.localPath, &error)) continue;
        BRVLog("Error: %s", error.localizedFailureReason().value_or(error.message()).c_str());
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToInitializeUploadOfFile(o, path, o->recordingId_, error);
        });
        return false;
    }
    return true;
}

bool BRVFileUploadOperation::getChunkSize() {
    BRVLog("%s entering", __func__);
    std::optional<brv::Error> lastError;
    bool badSize = false;
    bool succeeded = false;
    retryController_->retryCallNamed(
        "ChunkSize", maxUploadRetries_,
        [&] {
            brv::Error error;
            const std::int32_t size = uploadService_->chunkSizeError(&error);
            if (error == brv::Error()) {
                // A size the chunk loop cannot work with ends the upload here
                // instead of leaving it to spin or to fill memory.
                if (size <= 0 || size > kMaxChunkSize) {
                    badSize = true;
                    lastError = brv::Error(kBrivaroErrorDomain, 80, "Upload failed to start",
                                           "The server named a chunk size of " + std::to_string(size) + " bytes");
                    return true;
                }
                chunkSize_ = static_cast<std::uint64_t>(size);
                succeeded = true;
                return true;
            }
            lastError = error;
            BRVLog("failed to get chunk size");
            BRVLog("Error: %s %s", error.localizedDescription().c_str(), error.message().c_str());
            return isCancelled();
        },
        {});
    if (isCancelled()) {
        BRVLog("%s Operation has been cancelled while getting chunksize.", __func__);
        return false;
    }
    if (!succeeded) {
        BRVLog("Exceeded max retries reporting chunksize error");
        brv::Error error(kBrivaroErrorDomain, 80, "Upload failed to start",
                         lastError ? lastError->localizedFailureReason().value_or(lastError->localizedDescription())
                                   : "ChunkSize call failed",
                         {{"sessionidkey", sessionID_}});
        if (!badSize) setInnerError(error, lastError);
        notify([error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToInitializeUploadOfFile(o, std::nullopt, o->recordingId_, error);
        });
    }
    BRVLog("%s returning", __func__);
    return succeeded;
}

std::uint64_t BRVFileUploadOperation::uploadFile(const BRVFileRecord& record, const BRVUploadFileReader& file,
                                                 std::uint64_t startOffset) {
    const std::uint64_t size = file.size();
    BRVLog("%s entering: file %s, offset %llu, size %llu, session %s", __func__, record.localPath.c_str(),
           static_cast<unsigned long long>(startOffset), static_cast<unsigned long long>(size), sessionID_.c_str());
    if (!buffer_) buffer_ = std::make_shared<std::string>();
    std::uint64_t offset = startOffset;
    std::optional<brv::Error> recorded;  // ends the loop
    bool restarted = false;
    while (offset < size) {
        if (isCancelled() || recorded) break;
        buffer_->resize(chunkSize_);
        const long long n = file.readAt(offset, chunkSize_, buffer_->data());
        if (n <= 0) {
            // A failed read, or a file that ended before the size it had when
            // its upload began: the upload cannot go on.
            const std::string status = n < 0 ? brv::systemText(errno) : std::string("end of file");
            BRVLogError("Failed to read from uploadFileStream. Status: %s", status.c_str());
            recorded = brv::Error(kBrivaroErrorDomain, 84, std::nullopt, std::nullopt, {{"ErrorStreamStatus", status}});
            notify([path = record.localPath, offset, error = *recorded](BRVFileUploadOperationDelegate& d,
                                                                        BRVFileUploadOperation* o) {
                d.operationFailedToUploadBytesAtOffset(o, offset, path, o->recordingId_, error);
            });
            break;
        }
        buffer_->resize(static_cast<std::size_t>(n));
        const std::shared_ptr<const std::string> chunk = buffer_;
        const std::string ownHash = base64String(md5Digest(*chunk));
        std::optional<std::string> serverHash;
        std::optional<brv::Error> lastError;
        bool stopChunk = false;
        bool restartedNow = false;
        bool done = false;
        retryController_->retryCallNamed(
            "UploadChunk", maxUploadRetries_,
            [&] {
                if (isCancelled() || stopChunk) {
                    stopChunk = true;
                    return true;
                }
                lastError.reset();
                brv::Error error;
                serverHash = uploadService_->uploadChunk(sessionID_, record.remotePath, chunk, offset, &error);
                if (error != brv::Error()) lastError = error;
                if (!lastError && !isBlankHash(serverHash) && *serverHash == ownHash) {
                    offset += chunk->size();
                    notify([path = record.localPath, uploaded = offset](BRVFileUploadOperationDelegate& d,
                                                                        BRVFileUploadOperation* o) {
                        d.operationUploadedBytes(o, uploaded, path, o->recordingId_);
                    });
                    done = true;
                    return true;
                }
                if (!lastError && isBlankHash(serverHash)) {
                    BRVLog("Server reported an error processing chunk at offset %llu for file %s of session %s",
                           static_cast<unsigned long long>(offset), record.remotePath.c_str(), sessionID_.c_str());
                    return false;
                }
                if (!lastError) {
                    BRVLog(
                        "Invalid md5 hash.  Possible transmission error.  Local hash: %s server hash %s at offset "
                        "%llu for file %s of session %s",
                        ownHash.c_str(), serverHash->c_str(), static_cast<unsigned long long>(offset),
                        record.remotePath.c_str(), sessionID_.c_str());
                    return false;
                }
                BRVLogError("Failed to upload at offset %llu for file %s for session %s",
                            static_cast<unsigned long long>(offset), record.remotePath.c_str(), sessionID_.c_str());
                if (isOutOfOrderError(lastError)) {
                    BRVLogError("The server reported that we have skipped chunks that needed to be uploaded");
                    if (!restarted) {
                        BRVLogError("Restarting the file so we can upload the chunks that were missed");
                        offset = 0;
                        restarted = true;
                        restartedNow = true;
                        notify([path = record.localPath, error = *lastError](BRVFileUploadOperationDelegate& d,
                                                                             BRVFileUploadOperation* o) {
                            d.operationRestartedUploadOfFile(o, path, o->recordingId_, error);
                        });
                        lastError.reset();
                        return true;
                    }
                    BRVLogError("Failing because we've already restarted");
                    stopChunk = true;
                }
                return false;
            },
            {});
        if (done || restartedNow) continue;
        BRVLog("Exceeded max retries, reporting upload error.");
        brv::Error error(kBrivaroErrorDomain, 83, "Failed to upload file",
                         lastError ? lastError->localizedDescription()
                                   : "Failed at offset " + std::to_string(offset) + " of file " + record.localPath,
                         {{kFileNameKey, record.localPath},
                          {"localhashkey", ownHash},
                          {"serverhashkey", serverHash.value_or("")},
                          {kServerErrorCodeKey, soapHeaderErrorCodeFromError(lastError).value_or("")}});
        setInnerError(error, lastError);
        notify([path = record.localPath, offset, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToUploadBytesAtOffset(o, offset, path, o->recordingId_, error);
        });
        recorded = error;
        break;
    }
    if (isCancelled()) BRVLog("%s operation cancelled while uploading bytes", __func__);
    // The chunk's memory goes with the file; the next file makes it again.
    buffer_.reset();
    BRVLog("%s returning", __func__);
    return offset;
}

BRVFileUploadOperation::VerifyResult BRVFileUploadOperation::verifyFile(const BRVFileRecord& record,
                                                                        const BRVUploadFileReader& file) {
    BRVLog("%s entering: file %s, session %s", __func__, record.localPath.c_str(), sessionID_.c_str());
    const std::optional<std::string> digest = file.md5Digest([this] { return isCancelled(); });
    if (isCancelled()) return VerifyResult::NotConfirmed;
    if (!digest) {
        // No checksum to offer: the file cannot be verified.
        brv::Error error(kBrivaroErrorDomain, 84, "File Error", "Failed to read file " + record.localPath,
                         {{kFileNameKey, record.localPath}});
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToVerifyFile(o, path, o->recordingId_, error);
        });
        return VerifyResult::Abandoned;
    }
    const std::string checksum = base64String(*digest);
    VerifyResult result = VerifyResult::NotConfirmed;
    std::optional<brv::Error> lastError;
    retryController_->retryCallNamed(
        "VerifyFile", maxCloseRetries_,
        [&] {
            BRVLog("Calling VerifyFile API");
            if (isCancelled()) {
                BRVLog("Operation canceled. Exit.");
                return true;
            }
            brv::Error error;
            if (uploadService_->verifyFile(record.remotePath, sessionID_, checksum, &error)) {
                BRVLog("VerifyFile succeeded.");
                result = VerifyResult::Verified;
                return true;
            }
            lastError = error;
            BRVLog("Error verifying file: %s", error.message().c_str());
            if (soapHeaderErrorCodeFromError(error) == "MalformedChecksum") {
                result = VerifyResult::Abandoned;
                return true;
            }
            if (error.domain() == kURLErrorDomain && error.code() == kURLErrorTimedOut) {
                result = VerifyResult::Abandoned;
                return false;
            }
            result = VerifyResult::NotConfirmed;
            return true;
        },
        {});
    BRVLog("Final result: %d", static_cast<int>(result));
    // An abandoned verification (a malformed checksum included) is reported,
    // so that the job ends errored instead of staying under way.
    if (result == VerifyResult::Abandoned && !isCancelled()) {
        brv::Error error = lastError.value_or(transmissionError());
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToVerifyFile(o, path, o->recordingId_, error);
        });
    }
    BRVLog("%s returning %i", __func__, static_cast<int>(result));
    return result;
}

std::optional<std::string> BRVFileUploadOperation::closeFile(const BRVFileRecord& record, bool* stop) {
    BRVLog("%s entering: file %s, session %s", __func__, record.localPath.c_str(), sessionID_.c_str());
    std::optional<std::string> answer = "Uploading";
    if (record.closed) {
        answer = "Uploaded";
        notify([path = record.localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationClosedFile(o, path, o->recordingId_);
        });
        BRVLog("%s returning", __func__);
        return answer;
    }
    std::optional<brv::Error> lastError;
    retryController_->retryCallNamed(
        "CloseFile", maxCloseRetries_,
        [&] {
            if (answer == "ServerException" || answer == "NotUploaded") return false;
            answer = "Uploading";
            unsigned polls = 0;
            while (true) {
                lastError.reset();
                if (isCancelled()) return true;
                brv::Error error;
                answer = uploadService_->tryCloseFile(record.remotePath, sessionID_, &error);
                if (error != brv::Error()) {
                    lastError = error;
                    BRVLog("Failed to close file %s for session %s", record.remotePath.c_str(), sessionID_.c_str());
                }
                if (answer != "Uploading" || ++polls >= kMaxUploadingPolls) break;
                clock_.sleepFor(brv::Clock::Seconds(pollingInterval_));
            }
            return answer == "Uploaded";
        },
        {});
    if (lastError) {
        BRVLog("Exceeded max retries, reporting closefile error.");
        const brv::Error error = closeError(record.localPath, lastError, std::nullopt);
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToCloseFile(o, path, o->recordingId_, error);
        });
        *stop = true;
    } else if (answer == "Uploaded") {
        notify([path = record.localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationClosedFile(o, path, o->recordingId_);
        });
    } else if (isCancelled()) {
        BRVLog("%s operation cancelled while closing file", __func__);
        *stop = true;
    } else if (answer == "NotUploaded") {
        BRVLog("Server reported an error %s, reporting closefile error.", answer->c_str());
        const brv::Error error = closeError(record.localPath, std::nullopt, answer);
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationRestartedUploadOfFile(o, path, o->recordingId_, error);
        });
    } else {
        // "ServerException", a server still answering "Uploading" after every
        // poll, or a word it should not send: the file is not closed, and the
        // job must not wait for it for ever.
        BRVLog("Server reported an error %s, reporting closefile error.", answer.value_or("").c_str());
        const brv::Error error = closeError(record.localPath, std::nullopt, answer);
        notify([path = record.localPath, error](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.operationFailedToCloseFile(o, path, o->recordingId_, error);
        });
        *stop = true;
    }
    BRVLog("%s returning", __func__);
    return answer;
}

void BRVFileUploadOperation::main() {
    BRVLog("%s entering", __func__);
    const auto completed = [this] {
        notify([](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
            d.fileUploadOperationCompleted(o, o->recordingId_);
        });
    };
    if (isCancelled()) {
        BRVLog("%s Operation was cancelled before it started.  Returning.", __func__);
        completed();
        return;
    }
    if (!validateParameters()) {
        completed();
        return;
    }
    BRVLog("Uploading to session %s", sessionID_.c_str());
    if (!getChunkSize()) {
        completed();
        return;
    }
    BRVLog("chunk size = %llu, number of files = %lu", static_cast<unsigned long long>(chunkSize_),
           static_cast<unsigned long>(files_.size()));
    std::size_t index = 0;
    bool stop = false;
    bool verifyFailedOnce = false;
    unsigned notUploadedRestarts = 0;
    while (index < files_.size()) {
        if (isCancelled() || stop) break;
        BRVFileRecord& record = files_[index];
        brv::Error openError;
        const std::optional<BRVUploadFileReader> file = BRVUploadFileReader::open(record.localPath, &openError);
        if (!file) {
            BRVLog("Cannot read file %s: %s", record.localPath.c_str(), openError.message().c_str());
            notify([path = record.localPath, openError](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
                d.operationFailedToInitializeUploadOfFile(o, path, o->recordingId_, openError);
            });
            stop = true;
            break;
        }
        const std::uint64_t size = file->size();
        BRVLog("%d: %s size=%llu, uploaded=%llu", static_cast<int>(index), record.localPath.c_str(),
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(record.bytesUploaded));
        // Bytes the server holds beyond the file's size cannot be right: start over.
        const std::uint64_t from = record.bytesUploaded <= size ? record.bytesUploaded : 0;
        if (uploadFile(record, *file, from) < size) {
            stop = true;
            break;
        }
        const VerifyResult verified = verifyFile(record, *file);
        if (isCancelled()) {
            stop = true;
            break;
        }
        bool again = false;
        switch (verified) {
        case VerifyResult::Abandoned: stop = true; break;
        case VerifyResult::NotConfirmed:
            if (!verifyFailedOnce) {
                BRVLogError("Failed to verify uploaded file's checksum restarting the file");
                record = restartFileInformation(record);
                notify([path = record.localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
                    d.operationRestartedUploadOfFile(o, path, o->recordingId_, transmissionError());
                });
                verifyFailedOnce = true;
                again = true;
            } else {
                BRVLogError(
                    "Second failure to verify the file's checksum therefore failing and reporting upload as "
                    "failed");
                notify([path = record.localPath](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
                    d.operationFailedToVerifyFile(o, path, o->recordingId_, transmissionError());
                });
                stop = true;
            }
            break;
        case VerifyResult::Verified: {
            const std::optional<std::string> answer = closeFile(record, &stop);
            if (!stop && answer == "NotUploaded") {
                if (++notUploadedRestarts > kMaxNotUploadedRestarts) {
                    // The server keeps refusing a file it has verified.
                    notify([path = record.localPath, answer](BRVFileUploadOperationDelegate& d,
                                                             BRVFileUploadOperation* o) {
                        d.operationFailedToCloseFile(o, path, o->recordingId_, closeError(path, std::nullopt, answer));
                    });
                    stop = true;
                } else {
                    record = restartFileInformation(record);
                    again = true;
                }
            }
            break;
        }
        }
        if (stop) break;
        if (!again) {
            ++index;
            verifyFailedOnce = false;
            notUploadedRestarts = 0;
        }
    }
    BRVLog("%s returning", __func__);
    completed();
}

}  // namespace liftwell
