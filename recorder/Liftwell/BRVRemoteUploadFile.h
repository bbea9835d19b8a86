#pragma once

#include "recorder/Liftwell/BRVUploadJob.h"

namespace liftwell {

// One file of a job as the application sends it and reads it back.
class BRVRemoteUploadFile final : public BRVUploadFile {
public:
    static BRVRemoteUploadFile jobFileFromDictionary(const QJsonObject& dictionary);

    // Exactly "local_path" and "remote_path": progress is the daemon's to write.
    QJsonObject dictionaryRepresentation() const override;
    // The application does not size files; the daemon does.
    bool updateFromLocalPath(brv::Error*) override { return true; }

    const std::string& localPath() const override { return localPath_; }
    void setLocalPath(std::string path) override { localPath_ = std::move(path); }
    const std::string& remotePath() const override { return remotePath_; }
    void setRemotePath(std::string path) override { remotePath_ = std::move(path); }
    std::uint64_t totalBytes() const override { return totalBytes_; }
    void setTotalBytes(std::uint64_t bytes) override { totalBytes_ = bytes; }
    std::uint64_t bytesUploaded() const override { return bytesUploaded_; }
    void setBytesUploaded(std::uint64_t bytes) override { bytesUploaded_ = bytes; }
    bool closed() const override { return closed_; }
    void setClosed(bool closed) override { closed_ = closed; }

private:
    std::string localPath_;
    std::string remotePath_;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t bytesUploaded_ = 0;
    bool closed_ = false;
};

}  // namespace liftwell
