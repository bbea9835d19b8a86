#pragma once

// The daemon's uploaders: every recording uploader and log uploader of the
// process, with their sessions, upload logs, limiters and contexts. Loads them
// from the state files, starts a recording's log upload when the recording
// ends and cleans up after it, and takes recordings out on request. Main
// thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "brivarod/Logger.h"
#include "brivarod/UploadContext.h"

namespace brivarod {

class DaemonStateSaver;
class LogUploader;
class NetworkServices;
class Recording;
class RecordingUploader;
class TokenStore;
class UploadLimiter;
class UrlSession;

class UploaderRegistry : public std::enable_shared_from_this<UploaderRegistry> {
public:
    struct Options {
        std::shared_ptr<NetworkServices> services;
        TokenStore* tokens = nullptr;
        brv::Clock* clock = nullptr;
        std::function<std::shared_ptr<UrlSession>()> makeSession;
        std::shared_ptr<DaemonStateSaver> saver;
    };

    static std::shared_ptr<UploaderRegistry> make(Options options);
    ~UploaderRegistry();
    UploaderRegistry(const UploaderRegistry&) = delete;
    UploaderRegistry& operator=(const UploaderRegistry&) = delete;

    // Reads both state files and resumes what was under way once the tokens
    // of the uploaders read are back from the keychain (in a later turn).
    void load();

    // A new recording's uploader, made and added but not started.
    std::shared_ptr<RecordingUploader> add(std::shared_ptr<Recording> recording, const std::string& hostname,
                                           const std::string& authToken);
    // Takes a new recording's uploader out again (its hand-over could not be
    // saved): its transfers, token and (unless a log upload uses it) folder go.
    void withdraw(const std::shared_ptr<RecordingUploader>& uploader);
    // A known recording asked for again: told of its end anew, and given a new
    // "Upload.log" when its log upload has closed the old one.
    void rebind(const std::shared_ptr<RecordingUploader>& uploader);
    void pause(const std::string& guid);
    void deleteRecording(const std::string& guid);

    std::shared_ptr<RecordingUploader> recordingUploaderWithGuid(const std::string& guid) const;
    const std::vector<std::shared_ptr<RecordingUploader>>& recordingUploaders() const { return recordingUploaders_; }
    const std::vector<std::shared_ptr<LogUploader>>& logUploaders() const { return logUploaders_; }

private:
    explicit UploaderRegistry(Options options);

    void resume(const std::vector<std::shared_ptr<RecordingUploader>>& recordings,
                const std::vector<std::shared_ptr<LogUploader>>& logs);
    std::shared_ptr<UrlSession> newSession() const;
    // The recording's "Upload.log" in <archive>/<guid>/, opened for appending
    // at its first use in the process; nothing when it cannot be opened.
    std::shared_ptr<brv::log::LogFile> logFileHandleForRecording(const std::string& guid);
    Logger recordingLogger(const std::string& guid, bool withUploadLog);
    UploadContext makeUploadContext(const std::string& guid, bool forLogs, std::shared_ptr<UrlSession> session,
                                    Logger logger);
    // A recording started again after its log upload ended has lost its
    // "Upload.log"; it gets a new one.
    void reopenUploadLogIfClosed(const std::shared_ptr<RecordingUploader>& uploader);
    bool logsPending(const std::string& guid) const;
    void bind(const std::shared_ptr<RecordingUploader>& uploader);
    void bind(const std::shared_ptr<LogUploader>& uploader);
    void markForSaving();

    void recordingUploaderDidFinish(const std::shared_ptr<RecordingUploader>& uploader);
    void logUploaderDidFinish(const std::shared_ptr<LogUploader>& uploader);

    Options options_;
    std::vector<std::shared_ptr<RecordingUploader>> recordingUploaders_;
    std::vector<std::shared_ptr<LogUploader>> logUploaders_;
    std::map<std::string, std::shared_ptr<brv::log::LogFile>> logFileHandles_;
    std::shared_ptr<UploadLimiter> recordingUploadLimiter_;
    std::shared_ptr<UploadLimiter> logUploadLimiter_;
};

}  // namespace brivarod
