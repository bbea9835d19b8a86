#pragma once

// Uploads one part of a multipart upload: waits for a slot, asks its file
// uploader for a pre-signed URL, PUTs its byte range and keeps the entity tag.
// Lives on the main thread; events from other threads are posted there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QJsonObject>
#include <QVariantMap>

#include "brivarod/Networking/NetworkResult.h"
#include "brivarod/Part.h"
#include "brivarod/PartUploaderEvent.h"
#include "brivarod/PartUploaderState.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"
#include "dispatch/Dispatch.h"
#include "dispatch/StateMachine.h"

namespace brivarod {

class DataTask;

class PartUploader : public std::enable_shared_from_this<PartUploader> {
public:
    using State = PartUploaderState;

    using Event = PartUploaderEvent;

    using RequestSignedUrlBlock = std::function<void(const std::shared_ptr<PartUploader>&)>;
    using DidUploadHandler =
        std::function<void(const std::shared_ptr<PartUploader>&, const std::optional<UploadError>&)>;

    static std::shared_ptr<PartUploader> make(Part part, std::optional<UploadContext> context,
                                              RequestSignedUrlBlock requestSignedUrlBlock,
                                              DidUploadHandler didUploadHandler);
    ~PartUploader();

    // Event senders. Each posts its event to the main queue: it is handled
    // after the caller has returned, never inside the call.
    void upload();
    void pause();
    void cancel();
    void receiveUrl(const std::string& url);
    void receiveError(const UploadError& error);
    // `stillWanted`, when given, is asked when the event's turn comes; the
    // event is dropped when it answers false.
    void sendEvent(Event event, std::function<bool()> stillWanted = {});

    const Part& part() const { return part_; }
    const State& state() const { return state_; }
    bool isUploaded() const;
    std::optional<std::string> etag() const;
    bool needsSignedUrl() const;  // initial, cancelled or waiting without a URL
    std::uint64_t bytesWritten() const;
    double percentComplete() const;
    QVariantMap status() const;  // every value a text

    float priority() const { return priority_; }
    void setPriority(float priority);
    // Bound again after a restore; callbacks hold the file uploader weakly.
    void setUploadContext(UploadContext context);
    void setRequestSignedUrlBlock(RequestSignedUrlBlock block);
    void setDidUploadHandler(DidUploadHandler handler);
    const std::optional<UploadContext>& uploadContext() const { return uploadContext_; }

    // Keys "part" and "state".
    QJsonObject encode() const;
    // encode() as JsonStandIns::indentedText writes it.
    const QByteArray& encodedText() const;
    static std::shared_ptr<PartUploader> decode(const QJsonObject& object, std::string* error);

    // Same part number of the same file.
    bool sameIdentity(const PartUploader& other) const;
    std::size_t identityHash() const;

private:
    PartUploader(Part part, std::optional<UploadContext> context, RequestSignedUrlBlock requestSignedUrlBlock,
                 DidUploadHandler didUploadHandler);
    void handleEvent(const Event& event);
    void handleAnswer(const Event& event, const State& current);  // receivedUrl, completedUpload, error
    void handleUpload(const Event& event, const State& current);
    void transition(State to);
    void setState(State state);
    void resume(const State& resumeState);
    void handleError(const UploadError& error);
    void startRetryTimer(double seconds);
    void requestUrl();
    void uploadPart(const std::string& signedUrl);
    void receiveUploadResult(std::uint64_t attempt, NetworkResult<std::string> result);
    static std::optional<UploadError> errorForCancelResultInState(const State& state);
    // Why the part's bytes can no longer be read: the file is gone or ends
    // before the part does.
    std::optional<std::string> fileLostTheBytes() const;
    bool takeSlot();
    void releaseSlot();
    void ignore(const Event& event);
    void unhandled(const Event& event);
    const Logger& logger() const;
    std::string subject() const;    // "[Part Uploader, part: <n>, file: <path>]"
    std::string logPrefix() const;  // the subject and a space

    Part part_;
    State state_ = State::initial();
    // The saved form, kept between saves: the daemon saves after every turn
    // that changed anything, and most turns leave most parts as they were.
    // Main thread only; dropped whenever the state changes. The text is made
    // from the object when a save first asks for it.
    struct Encoded {
        QJsonObject object;
        std::optional<QByteArray> text;  // as JsonStandIns::indentedText writes it
    };
    mutable std::optional<Encoded> encoded_;
    std::uint64_t failureCount_ = 0;
    float priority_ = 0.5f;
    std::shared_ptr<DataTask> uploadingDataTask_;
    std::optional<UploadContext> uploadContext_;
    RequestSignedUrlBlock requestSignedUrlBlock_;
    DidUploadHandler didUploadHandler_;
    brv::dispatch::machine::RetryTimer retryTimer_;
    // Which PUT a completion belongs to, so that a replaced transfer's cancel result is told apart.
    std::uint64_t uploadAttempt_ = 0;
};

}  // namespace brivarod
