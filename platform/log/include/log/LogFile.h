#pragma once

// A log file that many threads append to. Each line goes out in one write(2)
// on a descriptor opened with O_APPEND, so lines never interleave.

#include <memory>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace brv::log {

class LogFile {
public:
    // Puts an empty file (mode 0600) at the path, replacing whatever was there
    // (a symbolic link is replaced, not followed).
    static bool createEmpty(const std::string& path, Error* error);
    // Opens an existing regular file for appending; nothing on failure.
    static std::unique_ptr<LogFile> openForAppending(const std::string& path, Error* error);

    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the bytes in one write. False when the write failed or was short.
    bool append(std::string_view bytes) const;
    const std::string& path() const { return path_; }

private:
    LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace brv::log
