/*
 * Runs a PulseAudio daemon as a child process and works with it through the command-line tools
 * pactl and pacat. start() picks the socket path, spawns the daemon and polls until "pactl info"
 * succeeds. The address it stores in server_ is what pactl() and playTone() hand to the tools, so
 * it has to run before them. The daemon and the tools are all spawned with the variables from
 * environment(), which keeps their files below dir_. Processes are ended and reaped through
 * endProcess(), for the daemon from stop() and for a tone from the Playback destructor.
 */
#include "tests/support/PrivatePulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace brv::test {

namespace {

// Walks PATH from left to right and returns the first executable match, or an empty string. With
// "/usr/bin:/bin" the first colon is at 8, so the next entry starts at 9; the last entry has no
// colon and ends the loop. An empty entry means the current folder, as in a shell.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

// Starts `argv` with `env`; stdout and stderr go to `outputPath` (or
// nowhere). The process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outputPath = "/dev/null") {
    // The arrays only borrow the strings' memory, so argv and env must stay unchanged until the
    // spawn call returns. argv needs at least the program name, since args[0] is what gets
    // started.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order: stdout has to be open on the file before stderr
    // is made a copy of it. As copies they share one file offset, so neither overwrites the
    // other's lines.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `limit` for the process to end; its exit status, or -1 when it
// has not ended.
int waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A death by signal is reported as shells do it, 128 plus the signal: SIGTERM (15) gives
        // 143. That keeps -1 free for "no status".
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        // Checked after waitpid, so even a limit of zero looks at the process once.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asks with SIGTERM, allows 5 s, then forces with SIGKILL; the wait also reaps the child so no
// zombie stays. The guard matters because kill() takes 0 and -1 as a whole group of processes, not
// as one.
void endProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitForExit(pid, std::chrono::seconds(5)) < 0) {
        ::kill(pid, SIGKILL);
        waitForExit(pid, std::chrono::seconds(5));
    }
}

std::string tail(const std::string& text, size_t n = 2000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

std::string PrivatePulseServer::unavailableReason() {
    // The server itself, the tool start() checks readiness with, and the player behind playTone().
    for (const char* program : {"pulseaudio", "pactl", "pacat"}) {
        if (findProgram(program).empty()) return std::string(program) + " is not installed";
    }
    return {};
}

std::vector<std::string> PrivatePulseServer::environment() const {
    // The server and the tools keep their files (runtime folder, cookie,
    // configuration) here, and reach no session bus: several tests run a
    // server each at once, and none may meet the user's.
    const auto root = dir_.path();
    // This one list decides both which inherited variables are dropped and which are added, so a
    // name never ends up in the result twice.
    const std::vector<std::pair<std::string, std::filesystem::path>> dirs = {
        {"HOME", root / "home"},
        {"XDG_RUNTIME_DIR", root / "runtime"},
        {"PULSE_RUNTIME_PATH", root / "runtime"},
        {"XDG_CONFIG_HOME", root / "config"},
        {"XDG_CACHE_HOME", root / "cache"},
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // The first three are dropped without a replacement; the bus address gets a new value
        // below.
        bool replaced =
            name == "DISPLAY" || name == "PULSE_SERVER" || name == "PULSE_COOKIE" || name == "DBUS_SESSION_BUS_ADDRESS";
        for (const auto& [n, d] : dirs) replaced = replaced || name == n;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, dir] : dirs) {
        std::filesystem::create_directories(dir);
        // Mode 0700 whatever the umask made of the new folder; a runtime folder must belong to its
        // user alone.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        env.push_back(name + "=" + dir.string());
    }
    // An explicit address with no bus behind it, because a D-Bus client that finds the variable
    // unset goes looking for a bus by other ways.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    return env;
}

std::string PrivatePulseServer::start() {
    if (!dir_.isValid()) return "cannot make a private folder";
    if (auto reason = unavailableReason(); !reason.empty()) return reason;
    const auto socket = dir_.path() / "native";
    // Set before the wait below, since pactl() builds its --server argument from it.
    server_ = "unix:" + socket.string();
    const auto log = dir_.path() / "server.log";
    // As root the server warns that it is meant for a user session, and runs.
    // Anonymous clients are let in: the socket lies in a folder only this
    // user can enter.
    pid_ = spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
         "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
         "-L", std::string("module-null-sink sink_name=") + kSinkName, "-L",
         std::string("module-sine-source source_name=") + kSineSourceName + " frequency=440"},
        environment(), log.string());
    if (pid_ < 0) return "cannot start pulseaudio";
    // A bound on a server that does not come up, not a delay the program waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its number may be given to another process; stop() must not
            // signal it any more.
            pid_ = -1;
            return "pulseaudio ended at start:\n" + tail(readFile(log));
        }
        // The file test is cheap and spares a pactl run while there is no socket. The socket alone
        // does not prove that the server answers, hence the second test. One pactl run may itself
        // take up to 20 s, so the loop can end after its deadline.
        if (std::filesystem::exists(socket) && pactl({"info"})) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped before the log is read, so that what the server writes while ending is in the
    // message too.
    stop();
    return "pulseaudio did not answer:\n" + tail(readFile(log));
}

// Can be called again, or before start(): endProcess() ignores the -1 left here.
void PrivatePulseServer::stop() {
    endProcess(pid_);
    pid_ = -1;
}

PrivatePulseServer::~PrivatePulseServer() { stop(); }

bool PrivatePulseServer::pactl(const std::vector<std::string>& arguments, std::string* output) const {
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Each call truncates and reuses this one file, and stderr lands in it as well, so `output`
    // also carries pactl's error messages.
    const auto outputPath = dir_.path() / "pactl.out";
    const pid_t pid = spawn(argv, environment(), outputPath.string());
    if (pid < 0) return false;
    const int status = waitForExit(pid, std::chrono::seconds(20));
    if (status < 0) endProcess(pid);
    if (output) *output = readFile(outputPath);
    // A timeout (-1) and a death by signal (128 and up) count as failure just like a nonzero exit.
    return status == 0;
}

bool PrivatePulseServer::unloadSineSource() const { return pactl({"unload-module", "module-sine-source"}); }

// Name and frequency repeat what start() passes, so that clients find the same source again.
bool PrivatePulseServer::loadSineSource() const {
    return pactl({"load-module", "module-sine-source", std::string("source_name=") + kSineSourceName, "frequency=440"});
}

std::unique_ptr<PrivatePulseServer::Playback> PrivatePulseServer::playTone(double frequency, double seconds) const {
    constexpr int kRate = 44100;
    const auto file = dir_.path() / ("tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
    {
        // The inner scope closes the stream, which flushes the samples to disk before pacat opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        // Half a second gives 22050 frames of two 16-bit samples, 88200 bytes.
        const auto frames = static_cast<int64_t>(seconds * kRate);
        for (int64_t i = 0; i < frames; ++i) {
            // The peak of 8192 is a quarter of 32768. Samples are written in the machine's byte
            // order, which has to be little-endian to match s16le below.
            const auto s = static_cast<int16_t>(std::lround(8192.0 * std::sin(2.0 * M_PI * frequency * i / kRate)));
            const int16_t frame[2] = {s, s};
            out.write(reinterpret_cast<const char*>(frame), sizeof frame);
        }
    }
    const pid_t pid = spawn({"pacat", "--playback", "--server=" + server_, std::string("--device=") + kSinkName,
                             "--raw", "--format=s16le", "--rate=44100", "--channels=2", file.string()},
                            environment());
    if (pid < 0) return nullptr;
    return std::make_unique<Playback>(pid);
}

// Cuts off a tone that is still playing; when pacat has already finished, this just collects its
// exit status.
PrivatePulseServer::Playback::~Playback() { endProcess(pid_); }

}  // namespace brv::test
