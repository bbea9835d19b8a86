#include "watch/DirectoryWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <QSocketNotifier>
#include <QTimer>

#include "base/PosixError.h"

namespace brv::watch {

namespace {

// What counts as "something changed in this directory". IN_ACCESS and
// IN_OPEN are left out: reading a file changes nothing.
constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string childPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

bool isSameOrBelow(const std::string& path, const std::string& directory) {
    if (path == directory) return true;
    const std::string prefix = directory == "/" ? directory : directory + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

struct DirectoryWatcher::Impl {
    Clock::Seconds latency;
    std::string root;
    int fd = -1;
    std::unordered_map<int, std::string> directoryByWatch;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> window;  // the latency window; made by start() on its thread
    std::vector<std::string> pending;
    BatchHandler handler;

    ~Impl() { close(); }

    void close() {
        notifier.reset();
        window.reset();
        if (fd >= 0) ::close(fd);
        fd = -1;
        directoryByWatch.clear();
        pending.clear();
        handler = nullptr;
        root.clear();
    }

    // Adds a watch for the directory and every directory below it. Returns the
    // errno of the directory itself (0 on success); failures further down only
    // leave those subdirectories unwatched. With `noteContents`, a directory
    // that already holds entries counts as changed: they were made (or moved
    // in) before its watch existed and would otherwise go unreported.
    int addTree(const std::string& directory, bool followLink, bool noteContents) {
        if (directoryByWatch.size() >= kMaxWatchedDirectories) return ENOSPC;
        uint32_t mask = kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK | (followLink ? 0 : IN_DONT_FOLLOW);
        int wd = ::inotify_add_watch(fd, directory.c_str(), mask);
        if (wd < 0) return errno;
        // The same inode (a directory renamed within the tree) keeps its watch
        // descriptor; the map then follows it to the new name.
        directoryByWatch[wd] = directory;

        std::error_code ec;
        std::filesystem::directory_iterator it(directory, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (noteContents) noteChange(directory);
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
                addTree(it->path().string(), false, noteContents);
            }
        }
        return 0;
    }

    void forgetTree(const std::string& directory) {
        for (auto it = directoryByWatch.begin(); it != directoryByWatch.end();) {
            if (isSameOrBelow(it->second, directory)) {
                ::inotify_rm_watch(fd, it->first);
                it = directoryByWatch.erase(it);
            } else {
                ++it;
            }
        }
    }

    void noteChange(const std::string& directory) {
        if (std::find(pending.begin(), pending.end(), directory) == pending.end()) {
            pending.push_back(directory);
        }
        // The window is not restarted by later changes, so a directory that
        // changes all the time is still reported once per window.
        if (window && !window->isActive()) window->start();
    }

    void handleEvent(const inotify_event& event, const std::string& name) {
        if (event.mask & IN_Q_OVERFLOW) {
            noteChange(root);
            return;
        }
        auto it = directoryByWatch.find(event.wd);
        if (it == directoryByWatch.end()) return;
        const std::string directory = it->second;

        if (event.mask & IN_IGNORED) {
            directoryByWatch.erase(it);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A subdirectory's own removal or rename is reported through its
            // parent; only the root has no parent inside the tree.
            if (directory == root) noteChange(root);
            return;
        }
        noteChange(directory);
        if ((event.mask & IN_ISDIR) && !name.empty()) {
            const std::string child = childPath(directory, name);
            if (event.mask & IN_MOVED_FROM) forgetTree(child);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) addTree(child, false, true);
        }
    }

    void readEvents() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EAGAIN: drained
            size_t offset = 0;
            const size_t total = static_cast<size_t>(n);
            while (offset + sizeof(inotify_event) <= total) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                const size_t size = sizeof(inotify_event) + event->len;
                if (offset + size > total) break;
                std::string name(event->name, ::strnlen(event->name, event->len));
                handleEvent(*event, name);
                offset += size;
            }
        }
    }

    void deliver() {
        if (pending.empty()) return;
        std::vector<std::string> batch;
        batch.swap(pending);
        // A copy, because the handler may stop or destroy the watcher.
        BatchHandler call = handler;
        if (call) call(batch);
    }
};

DirectoryWatcher::DirectoryWatcher(Clock::Seconds latency) : impl_(std::make_unique<Impl>()) {
    impl_->latency = latency;
}

DirectoryWatcher::~DirectoryWatcher() = default;

bool DirectoryWatcher::start(const std::string& directory, BatchHandler handler, Error* error) {
    stop();
    if (directory.empty()) {
        assignError(error, posixError(ENOENT, "Cannot watch an empty path"));
        return false;
    }
    impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->fd < 0) {
        assignError(error, posixError(errno, "Cannot create a file-system event queue"));
        return false;
    }
    impl_->root = withoutTrailingSlashes(directory);
    if (int err = impl_->addTree(impl_->root, true, false); err != 0) {
        impl_->close();
        assignError(error, posixError(err, "Cannot watch directory " + directory));
        return false;
    }
    impl_->handler = std::move(handler);
    // Both Qt objects belong to the calling thread, so their events (and the
    // handler) run on its event loop.
    impl_->window = std::make_unique<QTimer>();
    impl_->window->setSingleShot(true);
    impl_->window->setTimerType(Qt::PreciseTimer);
    impl_->window->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(impl_->latency));
    QObject::connect(impl_->window.get(), &QTimer::timeout, [impl = impl_.get()] { impl->deliver(); });
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fd, QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] { impl->readEvents(); });
    return true;
}

void DirectoryWatcher::stop() { impl_->close(); }

bool DirectoryWatcher::isWatching() const { return impl_->fd >= 0; }

const std::string& DirectoryWatcher::directory() const { return impl_->root; }

Clock::Seconds DirectoryWatcher::latency() const { return impl_->latency; }

}  // namespace brv::watch
