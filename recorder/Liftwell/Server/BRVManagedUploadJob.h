#pragma once

// A stored upload job and its files as the daemon holds them: the values read
// from the job store, the changes made since, and what they were when read,
// so that a save writes only what this holder changed.

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder/Liftwell/BRVUploadJob.h"

namespace liftwell {

class BRVManagedUploadFile final : public BRVUploadFile {
public:
    struct Values {
        std::string localPath;
        std::string remotePath;
        std::uint64_t totalBytes = 0;
        std::uint64_t bytesUploaded = 0;
        bool closed = false;
        bool operator==(const Values&) const = default;
    };

    BRVManagedUploadFile() = default;
    BRVManagedUploadFile(std::string localPath, std::string remotePath);

    // All five keys.
    QJsonObject dictionaryRepresentation() const override;
    // The size of the file at the local path, when it can be read; true always.
    bool updateFromLocalPath(brv::Error* error) override;

    const std::string& localPath() const override { return values_.localPath; }
    void setLocalPath(std::string path) override { values_.localPath = std::move(path); }
    const std::string& remotePath() const override { return values_.remotePath; }
    void setRemotePath(std::string path) override { values_.remotePath = std::move(path); }
    std::uint64_t totalBytes() const override { return values_.totalBytes; }
    void setTotalBytes(std::uint64_t bytes) override { values_.totalBytes = bytes; }
    std::uint64_t bytesUploaded() const override { return values_.bytesUploaded; }
    void setBytesUploaded(std::uint64_t bytes) override { values_.bytesUploaded = bytes; }
    bool closed() const override { return values_.closed; }
    void setClosed(bool closed) override { values_.closed = closed; }

    // Store bookkeeping: the row (0 while unsaved) and the values as read.
    std::int64_t rowId = 0;
    Values base;
    const Values& values() const { return values_; }

private:
    Values values_;
};

class BRVManagedUploadJob final : public BRVUploadJob {
public:
    struct Values {
        std::optional<std::string> jobID;
        std::optional<std::string> serverURL;
        std::optional<std::string> sessionID;
        BRVUploadJobState state = kJobStateUnknown;
        BRVUploadJobErrorState errorState = kErrorStateNone;
        std::optional<std::string> error;
        bool restarting = false;
        bool operator==(const Values&) const = default;
    };

    // The job object: every key but "credentials".
    QJsonObject dictionaryRepresentation() const override;
    // Applies an update (already validated): "state", "session_id" and
    // "server_url" unless blank, "restarting" unless null, "file_list"
    // unless null, merged by local path.
    void updateWithDictionary(const QJsonObject& dictionary) override;
    // Fills a new job from a creating request (already validated).
    static BRVManagedUploadJob newInstanceWithDictionary(const QJsonObject& dictionary);

    const std::optional<std::string>& jobID() const override { return values_.jobID; }
    void setJobID(std::optional<std::string> id) override { values_.jobID = std::move(id); }
    const std::optional<std::string>& serverURL() const override { return values_.serverURL; }
    void setServerURL(std::optional<std::string> url) override { values_.serverURL = std::move(url); }
    const std::optional<std::string>& sessionID() const override { return values_.sessionID; }
    void setSessionID(std::optional<std::string> id) override { values_.sessionID = std::move(id); }
    BRVUploadJobState state() const override { return values_.state; }
    void setState(BRVUploadJobState state) override { values_.state = state; }
    BRVUploadJobErrorState errorState() const override { return values_.errorState; }
    void setErrorState(BRVUploadJobErrorState state) override { values_.errorState = state; }
    const std::optional<std::string>& error() const override { return values_.error; }
    void setError(std::optional<std::string> error) override { values_.error = std::move(error); }
    bool restarting() const override { return values_.restarting; }
    void setRestarting(bool restarting) override { values_.restarting = restarting; }

    // Held in memory for the request that gave it; never stored, logged or returned.
    const QJsonValue& credentials() const { return credentials_; }
    void setCredentials(QJsonValue credentials) { credentials_ = std::move(credentials); }

    std::vector<BRVManagedUploadFile>& fileList() { return fileList_; }
    const std::vector<BRVManagedUploadFile>& fileList() const { return fileList_; }
    BRVManagedUploadFile* fileWithLocalPath(const std::string& localPath);

    // Keeps the present file of each local path (and its progress), takes
    // the new file otherwise; files not in the new list leave the job.
    static std::vector<BRVManagedUploadFile> replaceNewFiles(std::vector<BRVManagedUploadFile> newFiles,
                                                             const std::vector<BRVManagedUploadFile>& existingFiles);

    std::int64_t rowId = 0;
    Values base;
    std::vector<std::int64_t> baseFileRows;  // the file rows as read
    const Values& values() const { return values_; }

private:
    Values values_;
    QJsonValue credentials_;
    std::vector<BRVManagedUploadFile> fileList_;
};

// A text value counts as blank when null or empty after trimming white space.
bool isBlank(const QJsonValue& value);

}  // namespace liftwell
