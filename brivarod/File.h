#pragma once

// A file of a recording, with the parts it is cut into for a multipart upload.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "base/Error.h"
#include "brivarod/Part.h"

namespace brivarod {

class File {
public:
    File(std::string path, std::string pathRelativeToRecording);

    std::string path;                     // absolute, canonical
    std::string pathRelativeToRecording;  // the name the file is uploaded under
    std::vector<Part> parts;              // empty until makeParts()

    // The size on disk now; nothing (and the error) when it cannot be read.
    std::optional<std::uint64_t> fileSize(brv::Error* error) const;
    // Cuts the file into parts of max(partSize setting, 5 MiB) once; an empty
    // file has none. A second call changes nothing.
    bool makeParts(brv::Error* error);
    // The same with the configured part size given (raised to 5 MiB when smaller).
    bool makeParts(std::uint64_t configuredPartSize, brv::Error* error);

    std::string description() const;  // "file: " + path

    // The size the parts were cut for: the end of the last part; nothing
    // before the parts are made.
    std::optional<std::uint64_t> recordedSize() const;

    // Keys "parts", "path", "pathRelativeToRecording".
    QJsonObject encode() const;
    static std::shared_ptr<File> decode(const QJsonObject& object, std::string* error);
};

// What stands at a file's path now, looked at through one descriptor opened
// without following a link in the last component and without waiting on a
// FIFO. `size` when it is a regular file of this user, still at its canonical
// path; otherwise `error`, and `lasting` (a text with the path) when waiting
// will not change it: the file is gone, a link, not a regular file, another
// user's, unreadable, or now lies elsewhere.
struct FileLook {
    std::optional<std::uint64_t> size;
    std::optional<std::string> lasting;
    brv::Error error;
};
FileLook lookAtFile(const std::string& path);

// Why the file at `path` can no longer be uploaded as it was recorded: it is
// gone or cannot be read for a lasting reason (FileLook), or it ends before
// `recordedSize` bytes. Waiting does not bring its
// bytes back, so the upload fails with this text. Nothing while the file holds
// them, or when it cannot be looked at for another reason, which may pass.
std::optional<std::string> whyFileIsGoneOrShorter(const std::string& path, std::uint64_t recordedSize);
// The same, and also when the file now holds more than `recordedSize` bytes:
// an upload cut from the file as it was cannot be completed as the file that
// grew since, whose size would not match the bytes sent.
std::optional<std::string> whyFileIsNotAsRecorded(const std::string& path, std::uint64_t recordedSize);

// The smallest part the storage accepts (except the last).
inline constexpr std::uint64_t kMinimumPartSize = 5 * 1024 * 1024;

}  // namespace brivarod
