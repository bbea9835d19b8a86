/*
 * Starts Xvfb with fork and exec and learns its display number through a pipe. start() prepares
 * everything that allocates memory before the fork, then reads from the pipe until the number is
 * complete, Xvfb closes its end or the time is up. pid_ is the state the methods share: above zero
 * it means a child that stop() still has to end and reap, which the destructor does at the latest.
 */
#include "tests/support/PrivateXvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace brv::test {

namespace {

constexpr int kStartTimeoutMs = 10000;

// Waits up to `timeout` for the child to end; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which is as good as reaped.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The program's full path, found before fork() (the child may not allocate).
std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        // A missing colon (npos) is cut down to the size: for "/bin" end is 4 and begin becomes 5,
        // which ends the loop.
        const size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::string dir = dirs.substr(begin, end - begin);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return {};
}

}  // namespace

std::string PrivateXvfb::start(int width, int height, const std::vector<std::string>& extraArguments) {
    // A second call keeps the running server; the new size and arguments are ignored.
    if (running()) return {};
    int fds[2];
    // The read end stays ours; the write end is the one Xvfb inherits.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
    const int childFd = 3;

    const std::string path = findInPath("Xvfb");
    if (path.empty()) {
        close(fds[0]);
        close(fds[1]);
        return "Xvfb is not installed";
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(childFd);
    // -displayfd makes Xvfb choose a free display and write its number to that descriptor.
    // -noreset keeps the server from resetting when its last client disconnects.
    std::vector<std::string> args = {"Xvfb",       "-displayfd", fd,          "-screen", "0",       screen,
                                     "+extension", "RANDR",      "-nolisten", "tcp",     "-noreset"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    // These pointers lead into args, which must not change until exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::string("cannot start Xvfb: ") + std::strerror(errno);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. The server goes
        // with the test, also when the test is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come; the changed
        // parent id reveals that.
        if (getppid() != parent) _exit(127);
        // dup2 onto another number clears close-on-exec for the copy.
        if (dup2(fds[1], childFd) < 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(path.c_str(), argv.data());
        // _exit, not exit: the child must not run the test's exit handlers or flush its copied
        // buffers. The parent notices the failure by the pipe closing without a number.
        _exit(127);
    }
    // With our copy of the write end open, read() would never report the end of the pipe when Xvfb
    // dies, and the wait would run its full time.
    close(fds[1]);
    pid_ = pid;

    // Xvfb writes the display number and a line feed once it listens.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // The number may arrive in pieces, so the line feed marks it complete: "99\n" becomes ":99".
    while (number.empty() || number.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupting signal goes back to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[16];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
        // The child may still be alive here, so it is ended and reaped before the failure is
        // reported.
        stop();
        return "Xvfb did not report a display number";
    }
    displayName_ = ":" + number;
    return {};
}

// displayName_ keeps its old value; running() tells whether it still counts.
void PrivateXvfb::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!reap(pid_, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
}

PrivateXvfb::~PrivateXvfb() { stop(); }

}  // namespace brv::test
