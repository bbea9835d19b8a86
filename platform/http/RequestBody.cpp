/*
 * Supplies the bytes a request sends, from memory or from a range of an open file. A factory fills
 * one of the two sources, and copies of a body share it. The transfer announces the size up front,
 * then calls read with an offset it tracks itself; the body keeps no position, so a seek can send
 * the same bytes again. A read that returns 0 before the announced size is a failure, on which the
 * transfer's read callback aborts.
 */
#include "http/RequestBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/FileOpening.h"
#include "base/PosixError.h"

namespace brv::http {

struct RequestBody::FileRange {
    int fd = -1;
    std::string path;  // for error texts only
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    // Closes the descriptor once the last owner of the range is gone, which also covers fromFile's
    // early returns; a failed open leaves fd negative and nothing to close.
    ~FileRange() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Each system call reads at most this much, whatever buffer the transfer
// offers, so one call never stalls the transfer thread for long.
constexpr std::size_t kMaximumPieceBytes = 256 * 1024;

}  // namespace

RequestBody RequestBody::fromBytes(std::string bytes) {
    RequestBody body;
    body.bytes_ = std::make_shared<const std::string>(std::move(bytes));
    return body;
}

std::optional<RequestBody> RequestBody::fromFile(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                                 Error* error) {
    auto range = std::make_shared<FileRange>();
    range->path = path;
    range->offset = offset;
    range->length = length;

    range->fd = openForReading(path);
    if (range->fd < 0) {
        assignError(error, fileError(errno, path));
        return std::nullopt;
    }

    struct stat info {};
    if (::fstat(range->fd, &info) != 0) {
        assignError(error, fileError(errno, path));
        return std::nullopt;
    }
    // Not a device, pipe or folder: their size says nothing about what a read returns.
    if (!S_ISREG(info.st_mode)) {
        Error e = fileError(EINVAL, path);
        e.setLocalizedFailureReason("Not a regular file");
        assignError(error, std::move(e));
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    // Written as a subtraction because offset + length could wrap past 64 bits and pass; the first
    // test keeps the subtraction itself from wrapping. In a 100-byte file, offset 60 allows
    // lengths up to 40.
    if (offset > fileSize || length > fileSize - offset) {
        Error e = fileError(EINVAL, path);
        e.setLocalizedFailureReason("The range of " + std::to_string(length) + " bytes at offset " +
                                    std::to_string(offset) + " lies beyond the end of the file (" +
                                    std::to_string(fileSize) + " bytes)");
        assignError(error, std::move(e));
        return std::nullopt;
    }

    RequestBody body;
    body.file_ = std::move(range);
    return body;
}

std::uint64_t RequestBody::size() const {
    if (file_) return file_->length;
    return bytes_ ? bytes_->size() : 0;
}

std::size_t RequestBody::read(std::uint64_t offset, char* destination, std::size_t length, Error* error) const {
    if (offset >= size()) return 0;
    const std::size_t wanted = std::min<std::uint64_t>(length, size() - offset);
    if (bytes_) {
        std::memcpy(destination, bytes_->data() + offset, wanted);
        return wanted;
    }

    std::size_t copied = 0;
    while (copied < wanted) {
        const std::size_t piece = std::min(wanted - copied, kMaximumPieceBytes);
        // pread takes its position as an argument and leaves the descriptor's own untouched, so
        // bodies sharing the descriptor cannot disturb each other's reads.
        const ssize_t n =
            ::pread(file_->fd, destination + copied, piece, static_cast<off_t>(file_->offset + offset + copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (copied > 0) break;  // hand over what we have; the next read reports the error
            assignError(error, posixError(errno, "Could not read " + file_->path));
            return 0;
        }
        // End of file inside a range that fromFile found to fit, so the file has become shorter
        // since. Bytes already copied are returned first.
        if (n == 0) {
            if (copied > 0) break;
            assignError(error, Error(kPosixErrorDomain, EIO, "Could not read " + file_->path,
                                     "The file ended after " + std::to_string(file_->offset + offset) +
                                         " bytes: it shrank while its range of " + std::to_string(file_->length) +
                                         " bytes at offset " + std::to_string(file_->offset) + " was being sent",
                                     {{"NSFilePath", file_->path}}));
            return 0;
        }
        copied += static_cast<std::size_t>(n);
    }
    return copied;
}

}  // namespace brv::http
