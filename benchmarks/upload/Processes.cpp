/*
 * Starts child processes, waits for them or stops them, and reads CPU and memory figures for
 * processes and threads. Figures for a finished child come from wait4 as it is reaped, while those
 * for a running process are parsed from /proc. A pid from spawn has to be reaped by one of the
 * wait functions or by terminate, and the /proc readings have to be taken before that. A process
 * that has gone generally shows up as an empty result.
 */
#include "benchmarks/upload/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace upload_bench {

namespace {

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// The fields after the command name in /proc/.../stat; the name itself is
// put in *comm. The name may hold spaces and parentheses, so it is cut at
// the last ")".
std::vector<std::string> statFields(const std::string& path, std::string* comm) {
    std::ifstream in(path);
    std::string line;
    // A process or thread can end between being listed and being read; the empty list tells the
    // caller to skip it.
    if (!std::getline(in, line)) return {};
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    if (comm) *comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// utime and stime are fields 14 and 15 of stat(5); the list above starts at field 3.
constexpr size_t kUtime = 14 - 3;
// The higher of the two CPU indexes, so a list longer than this holds both times.
constexpr size_t kStime = 15 - 3;
constexpr size_t kPpid = 4 - 3;

std::optional<CpuTimes> cpuOf(const std::string& statPath) {
    const auto fields = statFields(statPath, nullptr);
    if (fields.size() <= kStime) return std::nullopt;
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return CpuTimes{std::stod(fields[kUtime]) / tick, std::stod(fields[kStime]) / tick};
}

}  // namespace

// Copies the current environment without the overridden names and then appends the overrides, so
// no overridden name appears twice.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!overrides.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// Starts argv[0], looked up in PATH when it has no slash, and returns its pid, or -1 with the
// reason. The child's standard streams are set up by the file actions, which run in the child
// before the program starts.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A pipe descriptor takes precedence over a path. dup2 puts it at the standard number, and the
    // parent's own copy stays open for the caller to close.
    if (options.stdinPipe >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdinPipe, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    }
    if (options.stdoutPipe >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdoutPipe, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // Without a path the child shares the parent's standard error.
    if (!options.stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }

    std::vector<char*> args;
    // The array points into the caller's strings, which stay alive through the call. The cast is
    // there because the interface takes non-const pointers.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    pid_t pid = -1;
    // An empty options.environment means the child inherits this process's environment, not that
    // it starts with none.
    const int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(),
                                options.environment.empty() ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

bool Exit::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string Exit::describe() const {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Blocks until this child ends and reaps it. The usage covers the child and those of its
// descendants that were waited for.
std::optional<Exit> waitFor(pid_t pid) {
    Exit exit;
    rusage usage{};
    pid_t got;
    do {
        got = wait4(pid, &exit.status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return std::nullopt;
    exit.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return exit;
}

// Reaps whichever child ends first and stores its pid. That child cannot be waited for again, so a
// caller tracking several must match the pid here. The result is empty when no child is left.
std::optional<Exit> waitForAny(pid_t* pid) {
    Exit exit;
    rusage usage{};
    pid_t got;
    do {
        got = wait4(-1, &exit.status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    *pid = got;
    exit.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return exit;
}

// Asks with SIGTERM, polls until the grace period is over, and then kills. The child is reaped on
// either path, so the exit status tells which signal, if any, ended it.
std::optional<Exit> terminate(pid_t pid, double graceSeconds) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        Exit exit;
        rusage usage{};
        const pid_t got = wait4(pid, &exit.status, WNOHANG, &usage);
        if (got == pid) {
            exit.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            return exit;
        }
        // The usual cause is that the pid is not a child of ours or was already reaped, so further
        // polling would be pointless.
        if (got < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so a blocking wait is enough here.
    return waitFor(pid);
}

// The kernel keeps the peak resident size only while the process has its memory, so ask before it
// exits. A zombie has no VmHWM line and gives an empty result.
std::optional<long> peakRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

std::optional<CpuTimes> processCpu(pid_t pid) { return cpuOf("/proc/" + std::to_string(pid) + "/stat"); }

// Adds up CPU by thread name, busiest first, so a pool of equally named threads becomes one entry
// with a count. Threads that have already ended are not in the task directory and are missing from
// the sums.
std::vector<ThreadCpu> threadCpu(pid_t pid) {
    std::map<std::string, ThreadCpu> byName;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm;
        const auto fields = statFields((entry.path() / "stat").string(), &comm);
        if (fields.size() <= kStime) continue;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        auto& t = byName[comm];
        t.name = comm;
        t.threads += 1;
        t.seconds += (std::stod(fields[kUtime]) + std::stod(fields[kStime])) / tick;
    }
    std::vector<ThreadCpu> list;
    for (auto& [name, t] : byName) list.push_back(t);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
    return list;
}

// Finds direct children only, by comparing the parent field of each process. The kernel cuts
// command names to 15 characters, so a longer name would not match.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string base = entry.path().filename().string();
        // Process directories have purely numeric names; this passes over entries such as "self"
        // and "meminfo".
        if (base.empty() || !std::all_of(base.begin(), base.end(), ::isdigit)) continue;
        std::string comm;
        const auto fields = statFields((entry.path() / "stat").string(), &comm);
        if (fields.size() <= kPpid || comm != name) continue;
        if (std::stol(fields[kPpid]) == parent) pids.push_back(static_cast<pid_t>(std::stol(base)));
    }
    return pids;
}

}  // namespace upload_bench
