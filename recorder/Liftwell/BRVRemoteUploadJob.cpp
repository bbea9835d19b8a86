/*
 * Builds upload jobs and their files from JSON objects and writes them back. Reading is lenient: a
 * missing or mistyped value becomes absent, empty, zero, false or unknown, so jobFromDictionary()
 * returns a job for whatever object it gets. Writing covers less than reading, so a job sent
 * through both directions loses its error details and progress.
 */
#include "recorder/Liftwell/BRVRemoteUploadJob.h"

#include <QJsonArray>
#include <QJsonValue>

#include <sys/stat.h>

namespace liftwell {

namespace {

// A value of another kind than the format says reads as absent.
std::optional<std::string> textOf(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
}

std::uint64_t unsignedOf(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    // The value passes through a double, so counts are exact up to 2^53 and a fraction is dropped.
    // Negative numbers become 0 because converting them to an unsigned type is undefined.
    return number > 0 ? static_cast<std::uint64_t>(number) : 0;
}

}  // namespace

BRVRemoteUploadFile BRVRemoteUploadFile::jobFileFromDictionary(const QJsonObject& dictionary) {
    BRVRemoteUploadFile file;
    file.localPath_ = textOf(dictionary.value("local_path")).value_or("");
    file.remotePath_ = textOf(dictionary.value("remote_path")).value_or("");
    file.totalBytes_ = unsignedOf(dictionary.value("total_bytes"));
    file.bytesUploaded_ = unsignedOf(dictionary.value("bytes_uploaded"));
    file.closed_ = dictionary.value("closed").toBool(false);
    return file;
}

QJsonObject BRVRemoteUploadFile::dictionaryRepresentation() const {
    return {{"local_path", QString::fromStdString(localPath_)}, {"remote_path", QString::fromStdString(remotePath_)}};
}

bool BRVRemoteUploadJob::fileIsValidUploadFile(const std::string& localPath) {
    struct stat status {};
    // stat follows symbolic links, so a link to a non-empty regular file passes.
    return ::stat(localPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

BRVRemoteUploadJob BRVRemoteUploadJob::jobFromDictionary(const QJsonObject& dictionary, bool validateLocalFiles,
                                                         const FileTest& fileTest) {
    BRVRemoteUploadJob job;
    job.jobID_ = textOf(dictionary.value("id"));
    job.serverURL_ = textOf(dictionary.value("server_url"));
    // An empty address counts as unset, which keeps the key out of dictionaryRepresentation(). An
    // empty id or session id is kept as "".
    if (job.serverURL_ && job.serverURL_->empty()) job.serverURL_.reset();
    job.sessionID_ = textOf(dictionary.value("session_id"));
    job.state_ = BRVLiftwellConstants::jobStateForString(dictionary.value("state"));
    job.errorState_ = BRVLiftwellConstants::errorStateForString(dictionary.value("error_type"));
    job.error_ = textOf(dictionary.value("error"));
    job.restarting_ = dictionary.value("restarting").toBool(false);
    // A "file_list" that is missing or not an array gives no files. An element that is not an
    // object reads as an empty one: dropped under validation, otherwise kept as a file with empty
    // paths.
    for (const QJsonValue& element : dictionary.value("file_list").toArray()) {
        const QJsonObject file = element.toObject();
        if (validateLocalFiles) {
            const std::optional<std::string> path = textOf(file.value("local_path"));
            if (!path || !fileTest(*path)) continue;
        }
        job.fileList_.push_back(BRVRemoteUploadFile::jobFileFromDictionary(file));
    }
    return job;
}

QJsonObject BRVRemoteUploadJob::dictionaryRepresentation() const {
    QJsonObject dictionary;
    if (jobID_) dictionary.insert("id", QString::fromStdString(*jobID_));
    if (serverURL_) dictionary.insert("server_url", QString::fromStdString(*serverURL_));
    if (sessionID_) dictionary.insert("session_id", QString::fromStdString(*sessionID_));
    // An unset state is written as "unknown", which reads back as kJobStateUnknown.
    dictionary.insert("state", QString::fromStdString(BRVLiftwellConstants::stringForJobState(state_)));
    QJsonArray files;
    for (const BRVRemoteUploadFile& file : fileList_) files.append(file.dictionaryRepresentation());
    dictionary.insert("file_list", files);
    dictionary.insert("restarting", restarting_);
    return dictionary;
}

}  // namespace liftwell
