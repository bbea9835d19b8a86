#pragma once

// Collects a recording's logs into a zip archive once the recording is
// uploaded, uploads the archive with a file uploader and removes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QJsonObject>

#include "brivarod/FileUploader.h"
#include "brivarod/Recording.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class TokenStore;
struct ScriptOutcome;

class LogUploader : public std::enable_shared_from_this<LogUploader> {
public:
    struct State {
        enum class Kind { initial, collectingLogs, uploading, uploaded, failed };
        Kind kind = Kind::initial;
        std::string message;  // failed
        std::string name() const;
        std::string description() const;
        bool operator==(const State&) const = default;
    };
    struct Event {
        enum class Kind { error, upload, uploadedLogs, reset, pause };
        Kind kind;
        std::optional<UploadError> error;
        std::string description() const;
    };
    using CompletionHandler =
        std::function<void(const std::shared_ptr<LogUploader>&, const std::optional<UploadError>&)>;

    // A new uuid (upper case); the token is stored under it in `tokens`.
    static std::shared_ptr<LogUploader> make(std::shared_ptr<Recording> recording, std::string hostname,
                                             std::string authToken, std::optional<UploadContext> context,
                                             TokenStore* tokens);
    ~LogUploader();

    void upload();
    void sendEvent(Event event);

    const std::string& uuid() const { return uuid_; }
    const std::shared_ptr<Recording>& recording() const { return recording_; }
    const std::string& hostname() const { return hostname_; }
    const State& state() const { return state_; }
    const std::shared_ptr<FileUploader>& fileUploader() const { return fileUploader_; }
    bool canUpload() const;  // initial, collectingLogs, uploading
    const std::string& authToken() const { return authToken_; }
    // The token an earlier run stored, read once the saved form was decoded:
    // the cookie too, but not written back.
    void adoptStoredToken(std::string token);
    void setUploadContext(UploadContext context);
    const std::optional<UploadContext>& uploadContext() const { return uploadContext_; }
    void setCompletionHandler(CompletionHandler handler);

    // Keys "authToken" (always ""), "fileUploader", "hostname", "recording", "state", "uuid".
    QJsonObject encode() const;
    static std::shared_ptr<LogUploader> decode(const QJsonObject& object, TokenStore* tokens, std::string* error);

private:
    LogUploader(std::shared_ptr<Recording> recording, std::string hostname, std::string authToken,
                std::optional<UploadContext> context, TokenStore* tokens, std::string uuid);
    void handleEvent(const Event& event);
    void handleUpload(const Logger& log, const Event& event);
    void handleError(const Logger& log, const Event& event, const std::shared_ptr<LogUploader>& self);
    void logUnhandled(const Logger& log, const Event& event) const;
    void logIgnored(const Logger& log, const Event& event) const;
    void transition(State to);
    void collectLogs();
    void collectionFinished(std::uint64_t run, const ScriptOutcome& outcome);
    void uploadFiles();
    void cleanUpLogs();
    void bindFileUploader();
    void forgetFileUploader();
    Logger logger() const;
    std::string subject() const;  // "[... Uploader, guid: <guid>]"

    std::string uuid_;
    std::shared_ptr<Recording> recording_;
    std::string hostname_;
    std::string authToken_;
    State state_;
    std::shared_ptr<FileUploader> fileUploader_;
    std::optional<UploadContext> uploadContext_;
    CompletionHandler completionHandler_;
    TokenStore* tokens_ = nullptr;
    bool collectionRunning_ = false;
    bool collectionSucceeded_ = false;
    // Numbers the script runs, so that only the newest one reports.
    std::uint64_t collectionRun_ = 0;
};

}  // namespace brivarod
