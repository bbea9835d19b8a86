// What the upload API remembers of one file upload: who started it for which
// delivery, under which object key, whether it goes whole or in parts, which
// parts were signed, and how far it got. Saved in devserver's state folder.
#pragma once

#include <QJsonObject>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace devserver::upload {

struct FileUpload {
    enum class State { open, complete, cancelled };

    std::string fileId;                 // GUID text handed out as "FileID"
    std::string deliveryId;             // the "SessionID" of the initiate call
    std::string userId;                 // the signed-in user who started it
    std::string filePath;               // "FilePath" as the client named the file
    std::string key;                    // object key in the store
    std::optional<std::uint64_t> size;  // "FinalizedFileSize" of the initiate call
    bool multipart = false;
    std::string storageUploadId;  // the store's multipart upload id, once the client names it
    std::set<int> signedParts;    // part numbers a URL was handed out for
    bool completionUrlIssued = false;
    std::uint64_t uploadedBytes = 0;  // last progress report
    State state = State::open;
    std::string md5Hex;  // of the stored object, once complete

    // The highest part number a client can need for this file: parts are at
    // least 5 MiB except the last one.
    int maxPartNumber() const;

    QJsonObject toJson() const;
    // Nothing when a member is missing or has the wrong type.
    static std::optional<FileUpload> fromJson(const QJsonObject& object);
};

const char* stateName(FileUpload::State state);

}  // namespace devserver::upload
