#pragma once

#include <functional>
#include <vector>

#include "recorder/Liftwell/BRVRemoteUploadFile.h"

namespace liftwell {

// An upload job as the application hands it to the legacy daemon and reads
// it back from the daemon's replies.
class BRVRemoteUploadJob final : public BRVUploadJob {
public:
    // Whether a local file may be uploaded (an existing file above zero bytes).
    using FileTest = std::function<bool(const std::string& localPath)>;
    static bool fileIsValidUploadFile(const std::string& localPath);

    // With validation, files failing `fileTest` are left out silently.
    static BRVRemoteUploadJob jobFromDictionary(const QJsonObject& dictionary, bool validateLocalFiles,
                                                const FileTest& fileTest = fileIsValidUploadFile);

    // "id", "server_url" and "session_id" when set; "state", "file_list" and
    // "restarting" always. Never credentials, error or progress.
    QJsonObject dictionaryRepresentation() const override;
    // The application never merges a reply into a job it holds.
    void updateWithDictionary(const QJsonObject&) override {}

    const std::optional<std::string>& jobID() const override { return jobID_; }
    void setJobID(std::optional<std::string> id) override { jobID_ = std::move(id); }
    const std::optional<std::string>& serverURL() const override { return serverURL_; }
    void setServerURL(std::optional<std::string> url) override { serverURL_ = std::move(url); }
    const std::optional<std::string>& sessionID() const override { return sessionID_; }
    void setSessionID(std::optional<std::string> id) override { sessionID_ = std::move(id); }
    BRVUploadJobState state() const override { return state_; }
    void setState(BRVUploadJobState state) override { state_ = state; }
    BRVUploadJobErrorState errorState() const override { return errorState_; }
    void setErrorState(BRVUploadJobErrorState state) override { errorState_ = state; }
    const std::optional<std::string>& error() const override { return error_; }
    void setError(std::optional<std::string> error) override { error_ = std::move(error); }
    bool restarting() const override { return restarting_; }
    void setRestarting(bool restarting) override { restarting_ = restarting; }

    const std::vector<BRVRemoteUploadFile>& fileList() const { return fileList_; }
    std::vector<BRVRemoteUploadFile>& fileList() { return fileList_; }
    void setFileList(std::vector<BRVRemoteUploadFile> files) { fileList_ = std::move(files); }

private:
    std::optional<std::string> jobID_;
    std::optional<std::string> serverURL_;
    std::optional<std::string> sessionID_;
    BRVUploadJobState state_ = kJobStateUnknown;
    BRVUploadJobErrorState errorState_ = kErrorStateNone;
    std::optional<std::string> error_;
    bool restarting_ = false;
    std::vector<BRVRemoteUploadFile> fileList_;
};

}  // namespace liftwell
