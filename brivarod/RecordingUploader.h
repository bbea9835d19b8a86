#pragma once

// Carries the upload of one recording: one file uploader per file, a small
// state machine on the main thread, the sign-in cookie of the recording's
// session, its status entry and its saved form.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QVariantMap>

#include "brivarod/FileUploader.h"
#include "brivarod/Recording.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class TokenStore;

class RecordingUploader : public std::enable_shared_from_this<RecordingUploader> {
public:
    struct State {
        enum class Kind { initial, uploading, uploaded, paused, failed };
        Kind kind = Kind::initial;
        std::string message;  // failed
        std::string name() const;
        std::string description() const;
        bool operator==(const State&) const = default;
    };
    struct Event {
        enum class Kind { upload, uploadedFiles, reset, pause, error };
        Kind kind;
        std::optional<UploadError> error;
        std::string description() const;
    };
    using CompletionHandler =
        std::function<void(const std::shared_ptr<RecordingUploader>&, const std::optional<UploadError>&)>;

    // Stores the token in `tokens` (account = the recording's guid).
    static std::shared_ptr<RecordingUploader> make(std::shared_ptr<Recording> recording, std::string hostname,
                                                   std::string authToken, std::optional<UploadContext> context,
                                                   TokenStore* tokens);
    ~RecordingUploader();

    void upload();
    void pause();
    void reset();
    void sendEvent(Event event);
    // The recording is being deleted: its file uploaders leave the limiter and stop.
    void cancelForDeletion();

    const std::shared_ptr<Recording>& recording() const { return recording_; }
    const std::string& hostname() const { return hostname_; }
    const State& state() const { return state_; }
    const std::vector<std::shared_ptr<FileUploader>>& fileUploaders() const { return fileUploaders_; }
    bool canUpload() const;  // initial, uploading, paused
    QVariantMap status() const;

    const std::string& authToken() const { return authToken_; }
    void setAuthToken(std::string token);  // also the cookie and the token store
    // The token an earlier run stored, read once the saved form was decoded:
    // the cookie too, but not written back.
    void adoptStoredToken(std::string token);
    void setUploadContext(UploadContext context);  // puts the cookie into the session, passes the context on
    const std::optional<UploadContext>& uploadContext() const { return uploadContext_; }
    void setCompletionHandler(CompletionHandler handler);

    // Keys "authToken" (always ""), "fileUploaders", "hostname", "recording",
    // "state". `standIns` as for FileUploader::encode.
    QJsonObject encode(JsonStandIns* standIns = nullptr) const;
    // The token comes from `tokens`, or from a legacy "authToken" text, which is moved into `tokens`.
    static std::shared_ptr<RecordingUploader> decode(const QJsonObject& object, TokenStore* tokens, std::string* error);

private:
    RecordingUploader(std::shared_ptr<Recording> recording, std::string hostname, std::string authToken,
                      std::optional<UploadContext> context, TokenStore* tokens);
    void handleEvent(const Event& event);
    void transition(State to);
    void bindFileUploaders();
    void bindFileUploader(const std::shared_ptr<FileUploader>& fileUploader);
    void fileUploaderDidFinish(const std::optional<UploadError>& error);
    void uploadFiles();
    // Takes the file uploaders (and their parts) out of the limiter's slots and queue.
    void forgetFileUploaders();
    Logger logger() const;
    std::string subject() const;  // "[... Uploader, guid: <guid>]"

    std::shared_ptr<Recording> recording_;
    State state_;
    CompletionHandler completionHandler_;
    std::vector<std::shared_ptr<FileUploader>> fileUploaders_;
    std::string hostname_;
    std::string authToken_;
    std::optional<UploadContext> uploadContext_;
    TokenStore* tokens_ = nullptr;
    // Set by cancelForDeletion(): nothing reaches the daemon any more.
    bool deleted_ = false;
    // The recording's saved text, kept between saves. Its files and their
    // parts are cut once, so their number tells whether it still holds. Main
    // thread only.
    mutable std::optional<std::pair<std::size_t, QByteArray>> encodedRecordingText_;
};

}  // namespace brivarod
