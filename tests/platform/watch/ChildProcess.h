#pragma once

// Starting small shell children for the tests of the watchers: their pipes,
// their exit, their reaping. Header-only so that both watcher test folders
// can use it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace brv::test {

struct Child {
    pid_t pid = -1;
    int outFd = -1;  // read end of the child's standard output, or -1
    int errFd = -1;  // read end of the child's standard error, or -1

    void closePipes() {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        outFd = errFd = -1;
    }
    void kill(int sig = SIGKILL) const {
        if (pid > 0) ::kill(pid, sig);
    }
    // Waits for the exit and returns the wait status (or -1).
    int reap() {
        if (pid <= 0) return -1;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid = -1;
        return r < 0 ? -1 : status;
    }
};

// Runs `/bin/sh -c script`. With `pipes`, the child's standard output and
// standard error go to two fresh pipes whose read ends the caller gets.
inline Child spawnShell(const std::string& script, bool pipes = false) {
    Child child;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return child;
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        // Only the child may hold the write ends, or the pipes never reach end of file.
        ::close(out[1]);
        ::close(err[1]);
    }
    if (rc != 0) {
        if (pipes) {
            ::close(out[0]);
            ::close(err[0]);
        }
        return child;
    }
    child.pid = pid;
    child.outFd = pipes ? out[0] : -1;
    child.errFd = pipes ? err[0] : -1;
    return child;
}

}  // namespace brv::test
