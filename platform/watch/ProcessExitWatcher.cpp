#include "watch/ProcessExitWatcher.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

#include "base/PosixError.h"

namespace brv::watch {

namespace {

// glibc 2.36 declares pidfd_open in <sys/pidfd.h>, but that header is not
// installed everywhere; the system call itself is there since Linux 5.3.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct ProcessExitWatcher::Impl {
    pid_t pid = 0;
    int pidfd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    ExitHandler handler;

    ~Impl() { close(); }

    void close() {
        notifier.reset();
        if (pidfd >= 0) ::close(pidfd);
        pidfd = -1;
        handler = nullptr;
    }

    void exited() {
        // One watch, one report: the descriptor is closed before the handler
        // runs, and the handler is free to start a new watch.
        ExitHandler call = std::move(handler);
        const pid_t exitedPid = pid;
        notifier->setEnabled(false);
        close();
        if (call) call(exitedPid);
    }
};

ProcessExitWatcher::ProcessExitWatcher() : impl_(std::make_unique<Impl>()) {}

ProcessExitWatcher::~ProcessExitWatcher() = default;

bool ProcessExitWatcher::watch(pid_t pid, ExitHandler handler, Error* error) {
    cancel();
    impl_->pid = pid;
    if (pid <= 0) {
        // pid 0 and negative numbers name process groups elsewhere; never one process.
        assignError(error, posixError(EINVAL, "Cannot watch process " + std::to_string(pid)));
        return false;
    }
    impl_->pidfd = openPidfd(pid);
    if (impl_->pidfd < 0) {
        assignError(error, posixError(errno, "Cannot watch process " + std::to_string(pid)));
        return false;
    }
    impl_->handler = std::move(handler);
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->pidfd, QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [impl = impl_.get()] { impl->exited(); });
    return true;
}

void ProcessExitWatcher::cancel() { impl_->close(); }

bool ProcessExitWatcher::isWatching() const { return impl_->pidfd >= 0; }

pid_t ProcessExitWatcher::pid() const { return impl_->pid; }

}  // namespace brv::watch
