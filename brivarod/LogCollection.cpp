#include "brivarod/LogCollection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QJsonObject>
#include <QJsonValue>

#include "base/PosixError.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/StateFiles.h"
#include "watch/PipeDrainer.h"

extern char** environ;

namespace brivarod {

namespace {

std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& scriptOverride() {
    static std::optional<std::string> script;
    return script;
}

// The scripts running now, each the leader of its own process group: the
// threads that run them and the thread that stops the daemon both reach it.
struct RunningScripts {
    std::mutex mutex;
    std::set<pid_t> groups;
    bool stopping = false;
};

RunningScripts& runningScripts() {
    static RunningScripts scripts;
    return scripts;
}

std::function<QJsonArray()>& stateSource() {
    static std::function<QJsonArray()> source;
    return source;
}

// The script's output ends up in the log; a runaway command must not fill the
// daemon's memory.
constexpr std::size_t kMaximumOutputBytes = 4 * 1024 * 1024;

// A pipe whose ends are both above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never meets one of them, and closed on exec.
bool makePipe(int fds[2], brv::Error* error) {
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0) {
        brv::assignError(error, brv::posixError(errno, "pipe"));
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (raw[i] > STDERR_FILENO) {
            fds[i] = raw[i];
            continue;
        }
        fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int saved = errno;
        close(raw[i]);
        if (fds[i] < 0) {
            if (i == 1)
                close(fds[0]);
            else
                close(raw[1]);
            brv::assignError(error, brv::posixError(saved, "fcntl"));
            return false;
        }
    }
    return true;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// What the child reports through its error pipe when it cannot start the script.
struct ChildFailure {
    int stage;  // 0: chdir, 1: execve
    int error;
};

[[noreturn]] void failInChild(int reportFd, int stage) {
    const ChildFailure failure{stage, errno};
    (void)!write(reportFd, &failure, sizeof failure);
    _exit(127);
}

void writeAll(int fd, std::string_view bytes) {
    // A child that ends without reading its input must not take the daemon
    // down with SIGPIPE: this thread blocks it, and a signal left pending on
    // the thread goes away with the thread.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

QJsonValue redacted(const QJsonValue& value) {
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& element : value.toArray()) array.append(redacted(element));
        return array;
    }
    if (!value.isObject()) return value;
    QJsonObject object;
    const QJsonObject original = value.toObject();
    for (auto it = original.begin(); it != original.end(); ++it) {
        if (it.key() == QLatin1String("authToken")) continue;
        if (it.key() == QLatin1String("signedUrl") && it.value().isString()) {
            object.insert(it.key(), QString::fromStdString(urlWithoutQuery(it.value().toString().toStdString())));
            continue;
        }
        object.insert(it.key(), redacted(it.value()));
    }
    return object;
}

}  // namespace

std::string collectLogsScript() {
    std::lock_guard lock(overrideLock());
    if (scriptOverride()) return *scriptOverride();
    return std::string(embeddedCollectLogsScript());
}

void setCollectLogsScriptForTesting(std::optional<std::string> script) {
    std::lock_guard lock(overrideLock());
    scriptOverride() = std::move(script);
}

std::string collectLogsDateString(Date date) {
    const std::time_t seconds = static_cast<std::time_t>(date.time_since_epoch().count());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // %Y is the calendar year; %z is the offset as "+hhmm".
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S%z", &local);
    return std::string(text, length);
}

std::vector<std::string> collectLogsArguments(const Recording& recording, const std::string& uuid,
                                              const std::string& archiveDirectory) {
    std::vector<std::string> arguments{kCollectLogsShell, "-s", "--", recording.guid, uuid, recording.path,
                                       archiveDirectory};
    if (recording.startDate && recording.endDate) {
        arguments.push_back(collectLogsDateString(*recording.startDate - std::chrono::hours(1)));
        arguments.push_back(collectLogsDateString(*recording.endDate + std::chrono::hours(1)));
    }
    return arguments;
}

namespace {

// The child's ends of its pipes.
struct ChildPipes {
    int input, output, errors, report;
};

// The child's side of the fork: system calls only, as the child of a
// threaded process may make. Ends in the script, or reports why it could not.
[[noreturn]] void becomeScript(ChildPipes pipes, const char* directory, char* const* argv) {
    sigset_t none;
    sigemptyset(&none);
    // The child has one thread, and only async-signal-safe calls may run in
    // it: sigprocmask is one, pthread_sigmask is not.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    // A group of its own, so that a stop ends what the script started too.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    (void)!nice(10);
    if (dup2(pipes.input, STDIN_FILENO) < 0 || dup2(pipes.output, STDOUT_FILENO) < 0 ||
        dup2(pipes.errors, STDERR_FILENO) < 0)
        failInChild(pipes.report, 1);
    if (chdir(directory) != 0) failInChild(pipes.report, 0);
    // Nothing else of the daemon (its bus and keychain connections, state
    // files) is handed to the script; the report pipe closes with exec.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
    execve(argv[0], argv, environ);
    failInChild(pipes.report, 1);
}

// The child's wait status; none when the wait failed.
std::optional<int> waitForChild(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return std::nullopt;
    return status;
}

// A failed wait and a stop that is neither an exit nor a signal are "other".
void setEnd(ScriptOutcome& outcome, std::optional<int> status) {
    outcome.kind = ScriptOutcome::Kind::other;
    if (status && WIFEXITED(*status)) {
        outcome.kind = ScriptOutcome::Kind::exited;
        outcome.status = WEXITSTATUS(*status);
    } else if (status && WIFSIGNALED(*status)) {
        outcome.kind = ScriptOutcome::Kind::signalled;
        outcome.status = WTERMSIG(*status);
    }
}

// Blocks until the child has either started its script (the report pipe
// closes on exec) or written where it failed. True when it started.
bool childStarted(int& reportFd, ChildFailure* failure) {
    ssize_t got;
    do {
        got = read(reportFd, failure, sizeof *failure);
    } while (got < 0 && errno == EINTR);
    closeIfOpen(reportFd);
    return got != static_cast<ssize_t>(sizeof *failure);
}

// The script goes in from another thread while this one drains the output: a
// script larger than the pipe could otherwise block us while the shell waits
// for us to read what it printed. Closes all three descriptors.
brv::watch::DrainedOutput feedAndDrain(int& input, int& output, int& errors, bool started, std::string_view script) {
    std::thread writer;
    if (started) {
        writer = std::thread([fd = input, script] {
            writeAll(fd, script);
            close(fd);
        });
        input = -1;
    } else {
        closeIfOpen(input);
    }

    brv::watch::DrainOptions options;
    options.maxBytesPerStream = kMaximumOutputBytes;
    brv::watch::DrainedOutput drained = brv::watch::drainPipes(output, errors, options);
    if (writer.joinable()) writer.join();
    closeIfOpen(output);
    closeIfOpen(errors);
    return drained;
}

}  // namespace

ScriptOutcome runScript(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                        std::string_view script) {
    ScriptOutcome outcome;
    auto launchFailed = [&outcome](brv::Error error) {
        outcome.kind = ScriptOutcome::Kind::launchFailed;
        outcome.launchError = std::move(error);
        return outcome;
    };
    if (arguments.empty()) return launchFailed(brv::posixError(EINVAL, "execve"));

    // Everything the child needs is made before fork: after it, the child of
    // a threaded process may only make system calls.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* directory = workingDirectory.c_str();

    brv::Error error;
    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1}, report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* pipe : {input, output, errors, report}) {
            closeIfOpen(pipe[0]);
            closeIfOpen(pipe[1]);
        }
    };
    if (!makePipe(input, &error) || !makePipe(output, &error) || !makePipe(errors, &error) ||
        !makePipe(report, &error)) {
        closeAll();
        return launchFailed(error);
    }

    RunningScripts& running = runningScripts();
    pid_t pid = -1;
    {
        // Held across the fork, so that a stop either finds the script or
        // keeps it from starting; the child never touches it.
        std::lock_guard lock(running.mutex);
        if (running.stopping) {
            closeAll();
            outcome.endedByStop = true;
            return outcome;
        }
        pid = fork();
        if (pid == 0) becomeScript({input[0], output[1], errors[1], report[1]}, directory, argv.data());
        if (pid > 0) {
            setpgid(pid, pid);  // also here: a stop may come before the child has run
            running.groups.insert(pid);
        }
    }
    if (pid < 0) {
        const int saved = errno;
        closeAll();
        return launchFailed(brv::posixError(saved, "fork"));
    }

    closeIfOpen(input[0]);
    closeIfOpen(output[1]);
    closeIfOpen(errors[1]);
    closeIfOpen(report[1]);

    ChildFailure failure{};
    const bool started = childStarted(report[0], &failure);
    brv::watch::DrainedOutput drained = feedAndDrain(input[1], output[0], errors[0], started, script);

    const std::optional<int> status = waitForChild(pid);
    {
        std::lock_guard lock(running.mutex);
        running.groups.erase(pid);
        outcome.endedByStop = running.stopping;
    }
    if (!started) {
        const std::string what = failure.stage == 0 ? "chdir " + workingDirectory : "execve " + arguments[0];
        return launchFailed(brv::posixError(failure.error, what));
    }
    outcome.standardOutput = std::move(drained.out);
    outcome.standardError = std::move(drained.err);
    setEnd(outcome, status);
    return outcome;
}

void endRunningScripts() {
    RunningScripts& running = runningScripts();
    std::lock_guard lock(running.mutex);
    running.stopping = true;
    // The script and what it runs take the default action: the pipes close
    // and the thread waiting for them goes on.
    for (const pid_t group : running.groups) kill(-group, SIGTERM);
}

std::optional<UploadError> errorForScriptOutcome(const ScriptOutcome& outcome) {
    switch (outcome.kind) {
    case ScriptOutcome::Kind::exited:
        if (outcome.status == 0) return std::nullopt;
        return LogUploaderError{"Unknown exit code " + std::to_string(outcome.status) +
                                " from run collect logs script."};
    case ScriptOutcome::Kind::signalled:
        return LogUploaderError{"Uncaught signal when trying to run collect logs script."};
    case ScriptOutcome::Kind::launchFailed:
        if (outcome.launchError) return *outcome.launchError;
        break;
    case ScriptOutcome::Kind::other: break;
    }
    return LogUploaderError{"Unknown error"};
}

void setRecordingStateSource(std::function<QJsonArray()> source) { stateSource() = std::move(source); }

QJsonArray currentRecordingState() { return stateSource() ? stateSource()() : QJsonArray(); }

QJsonArray redactedRecordingState(const QJsonArray& state) { return redacted(QJsonValue(state)).toArray(); }

bool writeStateForLogArchive(const std::string& archiveDirectory, const std::string& guid, const QJsonArray& state,
                             brv::Error* error) {
    if (!isGuid(guid)) {
        brv::assignError(error, brv::posixError(EINVAL, "log folder for recording " + guid));
        return false;
    }
    const std::string folder = archiveDirectory + "/" + guid;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        brv::assignError(error, brv::fileError(errno, folder));
        return false;
    }
    // The folder is ours only if it is a real folder, not a link to elsewhere.
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        brv::assignError(error, brv::fileError(errno, folder));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        brv::assignError(error, brv::fileError(ENOTDIR, folder));
        return false;
    }
    return writeAtomically(folder + "/brivarod-state.json", encodeStateArray(redactedRecordingState(state)), error);
}

}  // namespace brivarod
