#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"

namespace brv::watch {

// Watches a directory tree through inotify and reports, in batches, the
// directories in which something changed (a file or folder created, removed,
// renamed, written or its attributes changed). Only changes from the moment
// of start() on are seen.
//
// The first change after a quiet spell opens a window of `latency`; every
// directory touched within it is collected (once each, in the order of its
// first change) and handed over as one batch when the window closes. The
// handler runs on the Qt event loop of the thread that called start(), which
// must run one. The handler may stop or destroy the watcher.
//
// Subdirectories are watched too, including ones created later, up to
// kMaxWatchedDirectories; symbolic links are not followed below the root.
// When the kernel's event queue overflows, the root itself is reported, as a
// sign that anything in it may have changed.
class DirectoryWatcher {
public:
    using BatchHandler = std::function<void(const std::vector<std::string>& directories)>;

    static constexpr size_t kMaxWatchedDirectories = 4096;

    explicit DirectoryWatcher(Clock::Seconds latency = Clock::Seconds(5.0));
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Starts watching; a watch already running is stopped first. Fails when
    // the path is not a directory that can be watched.
    bool start(const std::string& directory, BatchHandler handler, Error* error = nullptr);
    // Stops watching and drops changes not yet delivered. Harmless when idle.
    void stop();

    bool isWatching() const;
    // The watched directory as given to start(), without trailing slashes;
    // empty while idle.
    const std::string& directory() const;
    Clock::Seconds latency() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brv::watch
