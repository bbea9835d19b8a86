/*
 * Turns upload jobs and their files into JSON objects and back, and merges later JSON updates into
 * a job already held. A job is first built whole from a dictionary; later dictionaries change only
 * the fields they carry. A new file list is matched to the current one by local path, so files
 * already known keep their recorded progress. Credentials are read when the job is built but are
 * left out of its JSON form.
 */
#include "recorder/Liftwell/Server/BRVManagedUploadJob.h"

#include <QJsonArray>

#include <map>

#include "recorder/Liftwell/Server/BRVUploadFileReader.h"

namespace liftwell {

namespace {

// Keeps an unset value apart from an empty one: unset becomes JSON null, while an empty string
// stays "".
QJsonValue textOrNull(const std::optional<std::string>& text) {
    return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue(QJsonValue::Null);
}

// Takes only the two paths; progress fields in the input are ignored, so each entry starts with
// its default counts. An element that is not an object still yields an entry, with both paths
// empty.
std::vector<BRVManagedUploadFile> filesFromArray(const QJsonArray& array) {
    std::vector<BRVManagedUploadFile> files;
    for (const QJsonValue& element : array) {
        const QJsonObject file = element.toObject();
        files.emplace_back(file.value("local_path").toString().toStdString(),
                           file.value("remote_path").toString().toStdString());
    }
    return files;
}

}  // namespace

// Missing, null and whitespace-only strings such as "  " are blank; false, 0 and an empty array
// are not.
bool isBlank(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return true;
    return value.isString() && value.toString().trimmed().isEmpty();
}

BRVManagedUploadFile::BRVManagedUploadFile(std::string localPath, std::string remotePath) {
    values_.localPath = std::move(localPath);
    values_.remotePath = std::move(remotePath);
}

QJsonObject BRVManagedUploadFile::dictionaryRepresentation() const {
    return {{"local_path", QString::fromStdString(values_.localPath)},
            {"remote_path", QString::fromStdString(values_.remotePath)},
            {"bytes_uploaded", static_cast<qint64>(values_.bytesUploaded)},
            {"total_bytes", static_cast<qint64>(values_.totalBytes)},
            {"closed", values_.closed}};
}

bool BRVManagedUploadFile::updateFromLocalPath(brv::Error*) {
    // The size of what the upload would read; a name that points at anything
    // else leaves the last known size, and the upload reports why.
    if (const auto file = BRVUploadFileReader::open(values_.localPath, nullptr)) values_.totalBytes = file->size();
    // True even when the file could not be opened, so the result does not tell a caller whether
    // the size was refreshed.
    return true;
}

QJsonObject BRVManagedUploadJob::dictionaryRepresentation() const {
    QJsonArray files;
    for (const BRVManagedUploadFile& file : fileList_) files.append(file.dictionaryRepresentation());
    return {{"id", textOrNull(values_.jobID)},
            {"server_url", textOrNull(values_.serverURL)},
            {"session_id", textOrNull(values_.sessionID)},
            {"state", QString::fromStdString(BRVLiftwellConstants::stringForJobState(values_.state))},
            {"error", textOrNull(values_.error)},
            {"error_type", QString::fromStdString(BRVLiftwellConstants::stringForErrorState(values_.errorState))},
            {"restarting", values_.restarting},
            {"file_list", files}};
}

BRVManagedUploadJob BRVManagedUploadJob::newInstanceWithDictionary(const QJsonObject& dictionary) {
    BRVManagedUploadJob job;
    // The type check leaves the field unset for a missing or non-string value, where toString()
    // alone would store an empty string.
    if (dictionary.value("id").isString()) job.values_.jobID = dictionary.value("id").toString().toStdString();
    if (dictionary.value("session_id").isString())
        job.values_.sessionID = dictionary.value("session_id").toString().toStdString();
    if (dictionary.value("server_url").isString())
        job.values_.serverURL = dictionary.value("server_url").toString().toStdString();
    job.values_.state = BRVLiftwellConstants::jobStateForString(dictionary.value("state"));
    job.credentials_ = dictionary.value("credentials");
    job.fileList_ = filesFromArray(dictionary.value("file_list").toArray());
    return job;
}

// A blank state, session or server address means "no change", so this call cannot clear them. The
// job's ID and credentials are not touched.
void BRVManagedUploadJob::updateWithDictionary(const QJsonObject& dictionary) {
    if (!isBlank(dictionary.value("state")))
        values_.state = BRVLiftwellConstants::jobStateForString(dictionary.value("state"));
    if (!isBlank(dictionary.value("session_id")))
        values_.sessionID = dictionary.value("session_id").toString().toStdString();
    if (!isBlank(dictionary.value("server_url")))
        values_.serverURL = dictionary.value("server_url").toString().toStdString();
    const QJsonValue restarting = dictionary.value("restarting");
    if (!restarting.isNull() && !restarting.isUndefined()) values_.restarting = restarting.toBool();
    const QJsonValue files = dictionary.value("file_list");
    // Leaving the key out keeps the list, but an empty array replaces it with an empty one.
    if (!files.isNull() && !files.isUndefined())
        fileList_ = replaceNewFiles(filesFromArray(files.toArray()), fileList_);
}

// The pointer leads into the job's own list, so it must not be kept across an update that replaces
// that list.
BRVManagedUploadFile* BRVManagedUploadJob::fileWithLocalPath(const std::string& localPath) {
    for (BRVManagedUploadFile& file : fileList_)
        if (file.localPath() == localPath) return &file;
    return nullptr;
}

// The new list decides membership and order. With A and B present, a new list of B, C gives the
// existing B, then a fresh C, and A is dropped.
std::vector<BRVManagedUploadFile> BRVManagedUploadJob::replaceNewFiles(
    std::vector<BRVManagedUploadFile> newFiles, const std::vector<BRVManagedUploadFile>& existingFiles) {
    std::map<std::string, const BRVManagedUploadFile*> present;
    for (const BRVManagedUploadFile& file : existingFiles) present[file.localPath()] = &file;
    std::vector<BRVManagedUploadFile> result;
    for (BRVManagedUploadFile& file : newFiles) {
        const auto found = present.find(file.localPath());
        if (found != present.end()) {
            // The whole existing record is copied, so its remote path also wins over the one just
            // given.
            result.push_back(*found->second);
            present.erase(found);  // a path listed twice keeps one record
        } else {
            result.push_back(std::move(file));
        }
    }
    return result;
}

}  // namespace liftwell
