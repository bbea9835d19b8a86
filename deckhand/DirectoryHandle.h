#pragma once

// An open directory reached from the root one component at a time without
// following a symbolic link, and the file operations the service makes in
// the folders of a recording through it. A peer can plant a link in a
// recording folder, or hand over a folder that is itself a link; what is
// opened here is the directory the path names, and writes land in it or fail.

#include <filesystem>
#include <string>

namespace keynote {

class DirectoryHandle {
public:
    enum class Missing { Fail, Create };

    // The directory at the absolute `path`; with Missing::Create the missing
    // components are made. Not open (errno in *errorNumber) when a component
    // is a link or no directory (ELOOP, ENOTDIR), is missing, or the path is
    // relative or holds a ".." (EINVAL).
    static DirectoryHandle open(const std::filesystem::path& path, Missing missing, int* errorNumber);

    // Makes the directory at the absolute `path` and the missing ones on its
    // way, following no link. 0 when it is there; EEXIST when something
    // that is no directory (a link among them) stands in its place; else
    // the errno of the step that failed.
    static int makeDirectory(const std::filesystem::path& path);

    DirectoryHandle() = default;
    DirectoryHandle(DirectoryHandle&& other) noexcept;
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    ~DirectoryHandle();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // What `name` in this directory is, the entry itself and not what a link
    // points to; false when there is no such entry.
    bool holdsDirectory(const std::string& name) const;
    bool holdsRegularFile(const std::string& name) const;

    // Replaces `name` with `bytes` in one step: written under a fresh name
    // that only this call can have made (O_EXCL, O_NOFOLLOW), synced, then
    // renamed over it. 0, or the errno of the step that failed; nothing is
    // left behind then.
    int replaceFile(const std::string& name, const std::string& bytes) const;
    // Makes `name` an empty file unless it is one already; a link in its
    // place is not followed. 0 or errno.
    int createEmptyFile(const std::string& name) const;
    // Moves the file `from` (in a folder the service owns) to `name` here,
    // replacing what is there in one step. 0 or errno.
    int moveHere(const std::filesystem::path& from, const std::string& name) const;

private:
    explicit DirectoryHandle(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace keynote
