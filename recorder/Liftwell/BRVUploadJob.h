/*
 * Two pure interfaces let code handle an upload job or one of its files without knowing which
 * concrete record stands behind them. Values pass through getter and setter pairs, while the
 * dictionary methods carry them as one JSON object. The job interface has no accessor for files,
 * so nothing here ties the two types together.
 */
#pragma once

// What a job and a file of the legacy upload daemon offer, whichever side
// holds them: the application's records and the daemon's stored jobs both
// write and read the job JSON through these.

#include <QJsonObject>

#include <cstdint>
#include <optional>
#include <string>

#include "base/Error.h"
#include "recorder/Liftwell/BRVLiftwellConstants.h"

namespace liftwell {

class BRVUploadFile {
public:
    virtual ~BRVUploadFile() = default;
    virtual QJsonObject dictionaryRepresentation() const = 0;
    virtual bool updateFromLocalPath(brv::Error* error) = 0;

    // The getter hands out a reference, so a caller that needs the old path after setLocalPath()
    // must copy it first.
    virtual const std::string& localPath() const = 0;
    virtual void setLocalPath(std::string path) = 0;
    virtual const std::string& remotePath() const = 0;
    virtual void setRemotePath(std::string path) = 0;
    virtual std::uint64_t totalBytes() const = 0;
    virtual void setTotalBytes(std::uint64_t bytes) = 0;
    virtual std::uint64_t bytesUploaded() const = 0;
    virtual void setBytesUploaded(std::uint64_t bytes) = 0;
    virtual bool closed() const = 0;
    virtual void setClosed(bool closed) = 0;
};

class BRVUploadJob {
public:
    virtual ~BRVUploadJob() = default;
    virtual QJsonObject dictionaryRepresentation() const = 0;
    // Only a job can be refreshed from a dictionary; a file offers the writing direction and its
    // setters.
    virtual void updateWithDictionary(const QJsonObject& dictionary) = 0;

    // The optional keeps a missing ID apart from an empty one.
    virtual const std::optional<std::string>& jobID() const = 0;
    virtual void setJobID(std::optional<std::string> id) = 0;
    // Absolute URL text.
    virtual const std::optional<std::string>& serverURL() const = 0;
    virtual void setServerURL(std::optional<std::string> url) = 0;
    virtual const std::optional<std::string>& sessionID() const = 0;
    virtual void setSessionID(std::optional<std::string> id) = 0;
    virtual BRVUploadJobState state() const = 0;
    virtual void setState(BRVUploadJobState state) = 0;
    virtual BRVUploadJobErrorState errorState() const = 0;
    virtual void setErrorState(BRVUploadJobErrorState state) = 0;
    virtual const std::optional<std::string>& error() const = 0;
    virtual void setError(std::optional<std::string> error) = 0;
    virtual bool restarting() const = 0;
    virtual void setRestarting(bool restarting) = 0;
};

}  // namespace liftwell
