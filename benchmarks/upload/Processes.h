// Child processes for the upload benchmark (curl, dbus-daemon, the keyring,
// brivarod) and what /proc tells about a running process.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace upload_bench {

// The current environment with `overrides` applied.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

struct SpawnOptions {
    std::vector<std::string> environment;  // empty: the current one
    std::string stdinPath = "/dev/null";
    int stdinPipe = -1;                    // when >= 0, the child reads this instead
    std::string stdoutPath = "/dev/null";  // appended to
    std::string stderrPath;                // "" : inherited
    int stdoutPipe = -1;                   // when >= 0, the child's stdout goes here instead
};

// Starts `argv` (found through PATH when it has no slash); -1 and a reason on failure.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error);

struct Exit {
    int status = -1;        // waitpid status
    double cpuSeconds = 0;  // user + system time of the child, from wait4
    bool succeeded() const;
    std::string describe() const;
};

// Waits for one child; nothing when waiting failed.
std::optional<Exit> waitFor(pid_t pid);
// Waits for any child; sets *pid.
std::optional<Exit> waitForAny(pid_t* pid);
// SIGTERM, then SIGKILL when the child is still there after `graceSeconds`.
std::optional<Exit> terminate(pid_t pid, double graceSeconds);

// /proc/<pid>/status VmHWM (peak resident set), in KiB; nothing when unreadable.
std::optional<long> peakRssKiB(pid_t pid);

struct CpuTimes {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};
std::optional<CpuTimes> processCpu(pid_t pid);

// CPU time per thread name (threads of the same name added up), largest first.
struct ThreadCpu {
    std::string name;
    int threads = 0;
    double seconds = 0;
};
std::vector<ThreadCpu> threadCpu(pid_t pid);

// The children of `parent` whose command name is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name);

}  // namespace upload_bench
