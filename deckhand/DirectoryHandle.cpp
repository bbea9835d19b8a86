/*
 * Walks absolute paths with one openat per component and works on entries relative to the
 * directory it holds open. open() does the walk and makeDirectory() builds on it for the parent;
 * the file operations then use fd_, so a path renamed or replaced later does not redirect them. A
 * handle owns its descriptor, and -1 means not open. Failures come back as errno values, with 0
 * for success.
 */
#include "deckhand/DirectoryHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <QUuid>

namespace keynote {

namespace {

// O_NOFOLLOW covers only the last component of a path, which is why each component is opened by
// itself.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The next component below `parent`, made first when asked to and missing.
int openComponent(int parent, const std::string& name, DirectoryHandle::Missing missing) {
    int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
    if (fd >= 0 || errno != ENOENT || missing != DirectoryHandle::Missing::Create) return fd;
    // EEXIST means someone else made the entry in between; the second openat decides whether it is
    // a real directory.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return ::openat(parent, name.c_str(), kDirectoryFlags);
}

bool entryIs(int directory, const std::string& name, mode_t type) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return (status.st_mode & S_IFMT) == type;
}

int writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A signal that interrupts the write is no failure; the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        written += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

DirectoryHandle DirectoryHandle::open(const std::filesystem::path& path, Missing missing, int* errorNumber) {
    auto fail = [errorNumber](int number) {
        if (errorNumber) *errorNumber = number;
        return DirectoryHandle();
    };
    if (!path.is_absolute()) return fail(EINVAL);
    DirectoryHandle current(::open("/", kDirectoryFlags));
    if (!current.isOpen()) return fail(errno);
    for (const auto& component : path.relative_path()) {
        const std::string name = component.string();
        // Doubled or trailing slashes and "." change nothing, so they are skipped.
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(EINVAL);
        DirectoryHandle next(openComponent(current.fd_, name, missing));
        if (!next.isOpen()) return fail(errno);
        // The move closes the parent's descriptor, so at most two are open during the walk.
        current = std::move(next);
    }
    return current;
}

int DirectoryHandle::makeDirectory(const std::filesystem::path& path) {
    // "/a/b/" names the folder b.
    const std::filesystem::path folder = path.has_filename() ? path : path.parent_path();
    int failure = 0;
    DirectoryHandle parent = open(folder.parent_path(), Missing::Create, &failure);
    if (!parent.isOpen()) return failure;
    const std::string name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") return EINVAL;
    // Looked up first, because mkdirat answers EEXIST for a directory too. What still yields
    // EEXIST below is then reported as something else in its place.
    if (parent.holdsDirectory(name)) return 0;
    return ::mkdirat(parent.fd_, name.c_str(), 0777) == 0 ? 0 : errno;
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool DirectoryHandle::holdsDirectory(const std::string& name) const { return entryIs(fd_, name, S_IFDIR); }

bool DirectoryHandle::holdsRegularFile(const std::string& name) const { return entryIs(fd_, name, S_IFREG); }

int DirectoryHandle::replaceFile(const std::string& name, const std::string& bytes) const {
    // A name nobody can foresee, and made only if nothing is there yet.
    const std::string temporary =
        "." + name + "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".partial";
    int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int failure = writeAll(fd, bytes);
    // Synced before the rename, so that the name does not come to stand for content not yet
    // written out.
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) failure = errno;
    if (failure != 0) ::unlinkat(fd_, temporary.c_str(), 0);
    return failure;
}

int DirectoryHandle::createEmptyFile(const std::string& name) const {
    // O_TRUNC empties a file that is already there.
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

int DirectoryHandle::moveHere(const std::filesystem::path& from, const std::string& name) const {
    // rename does not cross file systems: `from` on another one fails with EXDEV.
    return ::renameat(AT_FDCWD, from.c_str(), fd_, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace keynote
