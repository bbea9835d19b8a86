#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "base/Error.h"

namespace brv::watch {

// Watches one process for its exit through a pidfd (pidfd_open(2)). The pidfd
// refers to the process itself, not to its number, so a recycled pid can
// never be mistaken for the watched process.
//
// The exit handler runs once, on the Qt event loop of the thread that called
// watch(), which must run one. A process that has already exited but not yet
// been reaped counts as exited: its report comes at once. The handler may
// cancel or destroy the watcher.
class ProcessExitWatcher {
public:
    using ExitHandler = std::function<void(pid_t pid)>;

    ProcessExitWatcher();
    ~ProcessExitWatcher();
    ProcessExitWatcher(const ProcessExitWatcher&) = delete;
    ProcessExitWatcher& operator=(const ProcessExitWatcher&) = delete;

    // Starts watching `pid`; a watch already running is cancelled first.
    // Fails (ESRCH) when no such process exists, or when it cannot be watched.
    bool watch(pid_t pid, ExitHandler handler, Error* error = nullptr);
    // Stops watching; the handler will not run. Harmless when idle.
    void cancel();

    // True from watch() until the exit is reported or the watch cancelled.
    bool isWatching() const;
    pid_t pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brv::watch
