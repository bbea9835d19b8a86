#pragma once

// A recording handed over for upload: its identifiers, its folder and its files
// with the names they are uploaded under.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "base/Error.h"
#include "brivarod/File.h"

namespace brivarod {

using Date = std::chrono::sys_time<std::chrono::seconds>;

class Recording {
public:
    // Checks every path: each file must be a regular file inside `path` (whole
    // components after resolving links, no escape). Logs and fails otherwise.
    static std::shared_ptr<Recording> make(std::string guid, std::string sessionId, std::string deliveryId,
                                           std::optional<Date> startDate, std::optional<Date> endDate,
                                           const std::string& path, const std::vector<std::string>& streamFilePaths,
                                           const std::vector<std::string>& eventStreamFilePaths, brv::Error* error);

    std::string guid;
    std::string sessionId;
    std::string deliveryId;
    std::optional<Date> startDate;
    std::optional<Date> endDate;
    std::string path;  // the recording folder, canonical
    std::vector<std::shared_ptr<File>> files;

    std::string description() const;  // the guid

    // Keys "deliveryId", "endDate"?, "files", "guid", "path", "sessionId", "startDate"?
    QJsonObject encode() const;
    static std::shared_ptr<Recording> decode(const QJsonObject& object, std::string* error);
};

// The text after `folder` when `text` starts with it (a plain prefix test, one
// separator dropped); nothing otherwise.
std::optional<std::string> relativeTo(const std::string& text, const std::string& folder);
// The upload name of an event-stream file given by its path relative to the recording.
std::string eventStreamUploadName(const std::string& relativePath);

// True for the 8-4-4-4-12 hex form of a GUID.
bool isGuid(const std::string& text);

}  // namespace brivarod
