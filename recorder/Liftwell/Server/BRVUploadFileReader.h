#pragma once

// One local file of a job, opened once for its upload. The file was checked
// when the job was handed over, but it is read much later, and its name may
// point elsewhere by then: a symlink to someone else's file, a FIFO that
// would block the reading thread, a device that never ends. So the name is
// opened once, without following a final symlink and without blocking, the
// descriptor is checked, and every byte sent or hashed comes through that
// descriptor and from no further than the size it had when it was opened.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"

namespace liftwell {

class BRVUploadFileReader {
public:
    // A regular file of this user, or an error naming the path and why it
    // cannot be read. Code 78 (the file is not there) and 84 (any other local
    // fault); neither heals by trying again.
    static std::optional<BRVUploadFileReader> open(const std::string& path, brv::Error* error);

    BRVUploadFileReader(BRVUploadFileReader&& other) noexcept;
    BRVUploadFileReader& operator=(BRVUploadFileReader&& other) noexcept;
    BRVUploadFileReader(const BRVUploadFileReader&) = delete;
    BRVUploadFileReader& operator=(const BRVUploadFileReader&) = delete;
    ~BRVUploadFileReader();

    const std::string& path() const { return path_; }
    // The size when it was opened; nothing past it is ever read.
    std::uint64_t size() const { return size_; }

    // Up to `length` bytes at `offset` into `buffer`; fewer at the end of the
    // size, none at or past it. -1 with errno on a failed read.
    long long readAt(std::uint64_t offset, std::size_t length, char* buffer) const;
    // The MD5 digest of the first size() bytes. Nothing when a read fails,
    // the file ends early or `stop` says to give up.
    std::optional<std::string> md5Digest(const std::function<bool()>& stop = {}) const;

private:
    BRVUploadFileReader(std::string path, int fd, std::uint64_t size);

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace liftwell
