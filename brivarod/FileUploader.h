#pragma once

// Uploads one file of a recording (or a log archive): registers it with the
// server, PUTs it whole or in parts through pre-signed URLs, completes the
// upload and reports the outcome. An event-driven, persisted state machine on
// the main thread; server exchanges live in FileUploaderExchanges.cpp, and the
// parts at work in PartUploads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QJsonObject>
#include <QVariantMap>

#include "brivarod/File.h"
#include "brivarod/FileUploadCalls.h"
#include "brivarod/FileUploaderEvent.h"
#include "brivarod/FileUploaderReactions.h"
#include "brivarod/FileUploaderState.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "brivarod/PartUploader.h"
#include "brivarod/PartUploaderList.h"
#include "brivarod/PartUploads.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"
#include "dispatch/Dispatch.h"
#include "dispatch/StateMachine.h"

namespace brivarod {

class DataTask;
class JsonStandIns;

class FileUploader : public std::enable_shared_from_this<FileUploader>,
                     private PartUploads::Host,
                     private FileUploaderReactions::Actions {
public:
    using State = FileUploaderState;

    using Event = FileUploaderEvent;

    using DidUploadHandler =
        std::function<void(const std::shared_ptr<FileUploader>&, const std::optional<UploadError>&)>;

    static std::shared_ptr<FileUploader> make(std::shared_ptr<File> file, std::string hostname, std::string deliveryId,
                                              std::optional<UploadContext> context, DidUploadHandler didUploadHandler);
    ~FileUploader();

    // Owner commands. Each posts its event to the main queue: it is handled
    // after the caller has returned, never inside the call.
    void upload();
    void pause();
    void cancel();
    void reset();
    // `stillWanted`, when given, is asked when the event's turn comes; the
    // event is dropped when it answers false.
    void sendEvent(Event event, std::function<bool()> stillWanted = {});

    const std::shared_ptr<File>& file() const { return file_; }
    const std::string& hostname() const { return hostname_; }
    const std::string& deliveryId() const { return deliveryId_; }
    const State& state() const { return state_; }
    const std::vector<std::shared_ptr<PartUploader>>& partUploaders() const { return partUploaders_.all(); }
    std::uint64_t bytesWritten() const;
    double percentComplete() const;
    QVariantMap status() const;  // every leaf a text; "parts" a list

    float priority() const { return priority_; }
    void setPriority(float priority);
    void setUploadContext(UploadContext context);  // passed on to the parts
    const std::optional<UploadContext>& uploadContext() const { return uploadContext_; }
    void setDidUploadHandler(DidUploadHandler handler);

    // Keys "deliveryId", "file", "hostname", "partUploaders", "state". With
    // `standIns`, the file and the part uploaders go in as stand-ins for
    // their kept text.
    QJsonObject encode(JsonStandIns* standIns = nullptr) const;
    static std::shared_ptr<FileUploader> decode(const QJsonObject& object, std::string* error);

    bool sameIdentity(const FileUploader& other) const;  // same file path
    std::size_t identityHash() const;

private:
    FileUploader(std::shared_ptr<File> file, std::string hostname, std::string deliveryId,
                 std::optional<UploadContext> context, DidUploadHandler didUploadHandler);

    // State machine (FileUploader.cpp); what each event does is decided by
    // the reactions (FileUploaderReactions.cpp).
    using Slot = FileUploaderReactions::Slot;
    void handleEvent(const Event& event);
    void transition(State to) override;
    void setState(State state);
    void enter(const State& state);
    void resume(const State& state) override;
    void takeSlotOrWait() override;
    Slot takeSlot() override;
    void handleError(const UploadError& error) override;
    bool hasDataTask() const override { return uploadingDataTask_ != nullptr; }
    bool hasUploadContext() const override { return uploadContext_.has_value(); }
    bool faultReported() const override { return faultReported_; }
    const std::string& filePath() const override { return file_->path; }
    void bindPartUploader(const std::shared_ptr<PartUploader>& partUploader) { parts_.bind(partUploader); }

    // What the parts are lent (the state and the log the reactions read too).
    const State& uploadState() const override { return state_; }
    std::uint64_t currentAttempt() const override { return attempt_; }
    void post(Event event) override { sendEvent(std::move(event)); }
    Logger uploadLog() const override { return logger(); }
    const std::optional<UploadContext>& context() const override { return uploadContext_; }
    float uploadPriority() const override { return priority_; }
    File& uploadedFile() const override { return *file_; }
    const std::string& serverName() const override { return hostname_; }
    const FileUploadCalls& serverCalls() const override { return calls_; }
    std::weak_ptr<void> lifetime() override { return weak_from_this(); }
    bool answerIsCurrent(std::uint64_t attempt, const char* call) const override {
        return isCurrentAttempt(attempt, call);
    }
    void cancelResultArrived(const char* call, bool expected) override { handleCancelResult(call, expected); }

    // Exchanges (FileUploaderExchanges.cpp).
    void initiateUpload();
    void resetUpload(const std::string& fileIdentifier);
    void initiateMultipartUpload(const std::string& fileIdentifier, const std::string& url);
    void uploadDirect(const std::string& url);
    void requestUrlToCompleteMultipartUpload(const std::string& fileIdentifier,
                                             const std::string& contentStoreUploadId);
    void completeMultipartUpload(const std::string& url);
    void completeUpload(const std::string& fileIdentifier, const std::optional<std::string>& contentStoreUploadId);
    std::optional<UploadError> errorForCancelResultInState(const State& state) const;
    void handleCancelResult(const char* call, bool expected);
    // The answer of `call` sent now: it becomes the event or is handled as a
    // cancel, on main and for this attempt only.
    FileUploadCalls::Answer answerFor(const char* call);
    // Sends the error of a call that could not be sent, if any.
    void failIf(std::optional<UploadError> error);
    // On main. `event` is the answer's event, none for a cancelled call.
    void receiveResult(std::uint64_t attempt, const char* call, const std::optional<Event>& event);
    // On main: whether an answer to a call sent in `attempt` may act now; an
    // answer of an earlier attempt is logged here and must be dropped.
    bool isCurrentAttempt(std::uint64_t attempt, const char* call) const;
    void startNewAttempt();
    void cancelDataTask();
    void releaseSlot();
    void forgetPartUploaders();
    void clearPartUploaders();
    Logger logger() const;
    std::string subject() const;  // "[File Uploader, file: <path>]"

    std::shared_ptr<File> file_;
    std::string hostname_;
    std::string deliveryId_;
    float priority_ = 0.5f;
    PartUploaderList partUploaders_;
    State state_ = State::initial();
    std::uint64_t failureCount_ = 0;
    DidUploadHandler didUploadHandler_;
    FileUploadCalls calls_;
    std::shared_ptr<DataTask> uploadingDataTask_;
    std::optional<UploadContext> uploadContext_;
    PartUploads parts_{*this, partUploaders_};
    FileUploaderReactions reactions_{*this};
    // Bumped on every move to another state and whenever the part uploaders
    // are thrown away. Calls are not cancelled one by one, so each completion
    // carries the value it was sent under: the answer to a request of an
    // earlier attempt (before a pause, cancel, failure or reset, or for a part
    // list thrown away) must not act on the one running now.
    std::uint64_t attempt_ = 0;
    // The file's saved form, kept between saves. The path never changes and
    // the parts are cut once, so the number of parts tells whether it still
    // holds. Main thread only. The text is made from the object when a save
    // first asks for it.
    struct EncodedFile {
        std::size_t parts = 0;
        QJsonObject object;
        std::optional<QByteArray> text;  // as JsonStandIns::indentedText writes it
    };
    mutable std::optional<EncodedFile> encodedFile_;
    brv::dispatch::machine::RetryTimer retryTimer_;
    // Set while the file stays failed after its owner was told of the fault.
    bool faultReported_ = false;
};

}  // namespace brivarod
