/*
 * Turns the events of an upload into delegate calls made later on the callback queue. The public
 * methods pack their arguments and a copy of the recording name into a closure and give it to
 * send(). That wraps the closure with a shared owner of the operation and queues it, and the
 * queued turn supplies the delegate and the operation pointer.
 */
#include "recorder/Liftwell/Server/BRVUploadNotices.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Liftwell/Server/BRVFileUploadOperation.h"

namespace liftwell {

// Holds the operation by plain reference: the operation contains this object, so an owning pointer
// here would keep it alive forever.
BRVUploadNotices::BRVUploadNotices(BRVFileUploadOperation& operation, std::string recording, BRVCallbackQueue queue)
    : operation_(operation), recording_(std::move(recording)), queue_(std::move(queue)) {}

void BRVUploadNotices::send(Notice notice) {
    // With no delegate at this moment the notice is dropped, not kept for one set later. Past this
    // check shared_from_this() needs the operation to be owned by a shared_ptr already, so no
    // notice can go out from its constructor.
    if (!delegate_) {
        groundwork::BRVLog("No delegate to notify %s", "notice");
        return;
    }
    // The notices live in the operation, which the notice keeps alive.
    queue_([self = operation_.shared_from_this(), notices = this, notice = std::move(notice)] {
        // Looked up again because the delegate may have been cleared or replaced since queueing; a
        // replacement receives the notices still waiting.
        if (notices->delegate_) notice(*notices->delegate_, self.get());
    });
}

void BRVUploadNotices::uploaded(const std::string& file, std::uint64_t bytes) {
    // Captured by value, since the caller's string may be gone when the queue gets here.
    send([file, bytes, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationUploadedBytes(o, bytes, file, recording);
    });
}

void BRVUploadNotices::uploadFailed(const std::string& file, std::uint64_t offset, const brv::Error& error) {
    send([file, offset, error, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToUploadBytesAtOffset(o, offset, file, recording, error);
    });
}

void BRVUploadNotices::closed(const std::string& file) {
    send([file, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationClosedFile(o, file, recording);
    });
}

void BRVUploadNotices::closeFailed(const std::string& file, const brv::Error& error) {
    send([file, error, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToCloseFile(o, file, recording, error);
    });
}

// An empty file is passed on as it is, so the delegate must handle a failure that belongs to no
// file.
void BRVUploadNotices::initFailed(const std::optional<std::string>& file, const brv::Error& error) {
    send([file, error, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToInitializeUploadOfFile(o, file, recording, error);
    });
}

void BRVUploadNotices::restarted(const std::string& file, const brv::Error& error) {
    send([file, error, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationRestartedUploadOfFile(o, file, recording, error);
    });
}

void BRVUploadNotices::verifyFailed(const std::string& file, const brv::Error& error) {
    send([file, error, recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.operationFailedToVerifyFile(o, file, recording, error);
    });
}

void BRVUploadNotices::completed() {
    send([recording = recording_](BRVFileUploadOperationDelegate& d, BRVFileUploadOperation* o) {
        d.fileUploadOperationCompleted(o, recording);
    });
}

}  // namespace liftwell
