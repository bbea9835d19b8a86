/*
 * Inspects a file on disk, cuts it into numbered parts, and saves and restores that list as JSON.
 * The disk checks go through one look at the path, which sorts failures into lasting ones,
 * carrying a text, and others that may pass. The end of the last part serves as the size the
 * upload was cut for, and later looks are compared with it. This works because the parts tile the
 * file from offset 0 without gaps, which both cutting and decoding ensure.
 */
#include "brivarod/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <QJsonArray>

#include "base/FileOpening.h"
#include "base/PosixError.h"
#include "brivarod/Config.h"
#include "brivarod/Extensions/JsonReading.h"

namespace brivarod {

File::File(std::string path, std::string pathRelativeToRecording)
    : path(std::move(path)), pathRelativeToRecording(std::move(pathRelativeToRecording)) {}

FileLook lookAtFile(const std::string& path) {
    FileLook look;
    // Fills both failure fields from one cause and returns the look with its size still empty, so
    // a caller that tests only the size sees the failure as well.
    auto lasting = [&](int errnum, std::string text) {
        look.error = brv::fileError(errnum, path);
        look.lasting = std::move(text) + ": " + path;
        return look;
    };
    const int fd = brv::openForReading(path);
    if (fd < 0) {
        // Saved first, since the calls that build the texts may change errno.
        const int e = errno;
        switch (e) {
        case ENOENT:
        case ENOTDIR: return lasting(e, "The file is gone");
        case ELOOP: return lasting(e, "The file was replaced by a symbolic link");
        case EACCES:
        case EPERM: return lasting(e, "The file cannot be read (" + brv::systemText(e) + ")");
        default: look.error = brv::fileError(e, path); return look;  // may pass (EMFILE, EIO, ...)
        }
    }
    struct stat info {};
    const int rc = ::fstat(fd, &info);
    // readlink and close below can overwrite errno, so the value is kept until rc is tested.
    const int fstatErrno = errno;
    // Where the descriptor really is: a folder on the way swapped for a link
    // leads elsewhere under the same name.
    char real[4096];
    const ssize_t realLength = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real - 1);
    ::close(fd);
    if (rc != 0) {
        look.error = brv::fileError(fstatErrno, path);
        return look;
    }
    if (!S_ISREG(info.st_mode)) return lasting(EINVAL, "The file is not a regular file any more");
    if (info.st_uid != ::geteuid()) return lasting(EACCES, "The file belongs to another user");
    // readlink adds no terminating zero, so the string is built from the returned length. Linux
    // appends " (deleted)" to the name of a file unlinked since the open, which therefore fails
    // this comparison too.
    if (realLength > 0 && std::string(real, static_cast<std::size_t>(realLength)) != path)
        return lasting(EINVAL, "The file is no longer at the path it was handed over with");
    look.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return look;
}

std::optional<std::uint64_t> File::fileSize(brv::Error* error) const {
    FileLook look = lookAtFile(path);
    if (!look.size) brv::assignError(error, std::move(look.error));
    return look.size;
}

bool File::makeParts(brv::Error* error) { return makeParts(Config::partSize(), error); }

bool File::makeParts(std::uint64_t configuredPartSize, brv::Error* error) {
    // An existing list is kept even if the file has changed since, so part numbers and offsets
    // stay stable across calls and after decoding.
    if (!parts.empty()) return true;
    const auto size = fileSize(error);
    if (!size) return false;

    // The storage refuses parts below 5 MiB except the last one.
    const std::uint64_t partSize = std::max(configuredPartSize, kMinimumPartSize);
    // With 12 MiB and parts of 5 MiB this is 2: parts 1 and 2 start at 0 and 5 MiB, and the rest
    // becomes part 3 at 10 MiB with 2 MiB. Exactly 10 MiB leaves no rest and gives two parts. The
    // minimum applied above also keeps the divisor from being 0.
    const std::uint64_t wholeParts = *size / partSize;
    std::vector<Part> made;
    made.reserve(wholeParts + 1);
    for (std::uint64_t k = 0; k < wholeParts; ++k)
        made.push_back(Part{path, static_cast<std::int64_t>(k + 1), k * partSize, partSize});
    if (*size > wholeParts * partSize)
        made.push_back(Part{path, static_cast<std::int64_t>(wholeParts + 1), wholeParts * partSize,
                            *size - wholeParts * partSize});
    // Set only once the list is whole, so a failed size read leaves the file without parts.
    parts = std::move(made);
    return true;
}

std::string File::description() const { return "file: " + path; }

std::optional<std::uint64_t> File::recordedSize() const {
    // An empty file has no parts even after makeParts, so it has no recorded size either. With
    // parts of 5, 5 and 2 MiB the last starts at 10 MiB and the result is 12 MiB.
    if (parts.empty()) return std::nullopt;
    return parts.back().offset + parts.back().size;
}

namespace {

std::optional<std::string> whyFileDiffers(const std::string& path, std::uint64_t recordedSize, bool growthCounts) {
    const FileLook look = lookAtFile(path);
    // A lasting failure is reported with its own text; one that may pass leaves the size empty and
    // counts as no difference.
    if (look.lasting) return look.lasting;
    if (!look.size) return std::nullopt;
    const std::uint64_t size = *look.size;
    if (size < recordedSize)
        return "The file shrank during its upload: it has " + std::to_string(size) + " bytes, the upload needs " +
               std::to_string(recordedSize) + ": " + path;
    if (growthCounts && size > recordedSize)
        return "The file grew during its upload: it has " + std::to_string(size) + " bytes, the upload holds " +
               std::to_string(recordedSize) + ": " + path;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> whyFileIsGoneOrShorter(const std::string& path, std::uint64_t recordedSize) {
    return whyFileDiffers(path, recordedSize, false);
}

std::optional<std::string> whyFileIsNotAsRecorded(const std::string& path, std::uint64_t recordedSize) {
    return whyFileDiffers(path, recordedSize, true);
}

QJsonObject File::encode() const {
    QJsonArray encodedParts;
    for (const auto& part : parts) encodedParts.append(part.encode());
    QJsonObject object;
    object.insert(QStringLiteral("path"), QString::fromStdString(path));
    object.insert(QStringLiteral("pathRelativeToRecording"), QString::fromStdString(pathRelativeToRecording));
    object.insert(QStringLiteral("parts"), encodedParts);
    return object;
}

std::shared_ptr<File> File::decode(const QJsonObject& object, std::string* error) {
    auto path = readString(object, "path", error);
    if (!path) return nullptr;
    auto relative = readString(object, "pathRelativeToRecording", error);
    if (!relative) return nullptr;
    auto encodedParts = readArray(object, "parts", error);
    if (!encodedParts) return nullptr;

    auto file = std::make_shared<File>(std::move(*path), std::move(*relative));
    // Where the next part has to start; the first must start at 0.
    std::uint64_t nextOffset = 0;
    for (const auto& value : *encodedParts) {
        if (!value.isObject()) {
            setWrongTypeError(error, "parts");
            return nullptr;
        }
        auto part = Part::decode(value.toObject(), error);
        if (!part) return nullptr;
        // A part list that does not tile the file from its start would upload
        // the wrong bytes; such a list can only come from a damaged file.
        const bool fits = part->path == file->path &&
                          part->number == static_cast<std::int64_t>(file->parts.size() + 1) &&
                          part->offset == nextOffset && part->size <= UINT64_MAX - part->offset;
        // The size test in fits keeps offset + size below from wrapping past 64 bits to a small
        // offset that the next part could match. Numbers count from 1, so the third entry must
        // carry number 3.
        if (!fits) {
            if (error) *error = "Inconsistent part list for key \"parts\": " + part->description();
            return nullptr;
        }
        nextOffset = part->offset + part->size;
        file->parts.push_back(std::move(*part));
    }
    return file;
}

}  // namespace brivarod
