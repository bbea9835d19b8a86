#include "devserver/core/S3rverProcess.h"
#include "devserver/core/Failure.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace devserver {

namespace {

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string defaultS3rverLauncherPath() { return std::string(DEVSERVER_SOURCE_DIR) + "/core/s3rver-launch.js"; }

bool S3rverProcess::start(const S3rverSettings& settings, std::string* error) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return fail(error, "pipe failed");
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return fail(error, "pipe failed");
    }
    const pid_t parent = ::getpid();
    const int logFd = ::open(settings.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    const pid_t pid = ::fork();
    if (pid < 0) return fail(error, "fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);  // the parent died before prctl took hold
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        if (logFd >= 0) ::dup2(logFd, 2);
        const char* argv[] = {settings.nodePath.c_str(), settings.launcherPath.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (logFd >= 0) ::close(logFd);
    pid_ = pid;

    const QJsonObject config{{"directory", QString::fromStdString(settings.dataDirectory)},
                             {"certPath", QString::fromStdString(settings.certificatePath)},
                             {"keyPath", QString::fromStdString(settings.keyPath)},
                             {"bucket", QString::fromStdString(settings.bucket)},
                             {"accessKey", QString::fromStdString(settings.accessKey)},
                             {"secretKey", QString::fromStdString(settings.secretKey)}};
    const bool sent = writeAll(input[1], QJsonDocument(config).toJson(QJsonDocument::Compact).toStdString());
    ::close(input[1]);

    // Read "port: N\n"; node needs a second or two to load s3rver on an idle
    // machine, but many times that when the tests run at twice the cores
    // beside other builds and each starts a node of its own. Only a start
    // that fails waits out the limit.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sent && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{output[0], POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) continue;
        char buffer[128];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
        if (line.size() > 1024) break;
    }
    ::close(output[0]);
    if (line.rfind("port: ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
    if (port_ <= 0) {
        stop();
        return fail(error, "s3rver did not start (see " + settings.logPath + ")");
    }
    return true;
}

void S3rverProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A short grace period for s3rver to close its files, then no mercy.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    port_ = 0;
}

}  // namespace devserver
