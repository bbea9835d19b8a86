#include "tests/support/PrivateKeyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "keychain/SecretServiceKeychain.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeychainCalls.h"

extern char** environ;

namespace brv::test {
namespace {

// The process that owns the Secret Service's name on the session bus; 0 when
// nobody offers it.
uint secretServiceOwner() {
    auto* bus = QDBusConnection::sessionBus().interface();
    if (!bus) return 0;
    const auto name = QStringLiteral("org.freedesktop.secrets");
    if (!bus->isServiceRegistered(name).value()) return 0;
    return bus->servicePid(name).value();
}

// This process's environment with `overrides` in place, as posix_spawn takes it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

// Starts the daemon with `input` on its standard input; -1 when it cannot be.
// posix_spawn, not QProcess: by now the process has threads (the test's
// queues, devserver's, Qt's), and after QProcess's fork in such a process
// ThreadSanitizer no longer followed the parent's locks and flooded every
// later test step with reports. The C library's spawn runs nothing in the
// child that the sanitizer intercepts.
pid_t spawnDaemon(const std::vector<std::string>& environment, const std::string& input) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[0], STDIN_FILENO);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Written while this end still holds the pipe's reading side, so that the
    // line goes into the pipe even when the daemon has gone already (the bus
    // check tells why the test cannot run then) instead of raising SIGPIPE.
    const bool written = !failed && write(pipe[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(pipe[1]);
    close(pipe[0]);
    if (failed) return -1;
    if (!written) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Waits up to `seconds` for the child to end and reaps it; true when it has ended.
bool reapWithin(pid_t pid, int seconds) {
    auto ended = std::async(std::launch::async, [pid] { return waitpid(pid, nullptr, 0) == pid; });
    if (ended.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return ended.get();
    kill(pid, SIGKILL);
    return ended.get();
}

}  // namespace

std::string PrivateKeyring::start() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return "needs a private session bus: run the test under dbus-run-session";

    std::map<std::string, std::string> overrides;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
        auto dir = home_.path() / name;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        overrides[name] = dir.string();
    }
    // An empty password line: the daemon creates the login keyring with it
    // and unlocks it (without the line it makes none, and writes fail).
    daemon_ = spawnDaemon(environmentWith(overrides), "\n");
    if (daemon_ < 0) return "gnome-keyring-daemon cannot be started";

    if (!QDBusConnection::sessionBus().isConnected()) return "cannot connect to the session bus";
    if (!runEventLoopUntil([] { return secretServiceOwner() != 0; }))
        return "gnome-keyring-daemon did not offer the Secret Service on the bus";
    // Another one that was there first keeps the name: this test uses only one it started itself.
    if (secretServiceOwner() != static_cast<uint>(daemon_))
        return "a Secret Service already runs on this bus; the test only uses one it started itself";
    // A keyring that is there but locked would fail every test for a reason
    // that is not theirs.
    brv::keychain::SecretServiceKeychain probe;
    if (auto error = writeNow(probe, "com.brivaro.test", "probe", "probe"))
        return "the keyring cannot be unlocked here: " + error->message();
    deleteNow(probe, "com.brivaro.test", "probe");
    return {};
}

PrivateKeyring::~PrivateKeyring() {
    if (daemon_ < 0) return;
    kill(daemon_, SIGTERM);
    // A daemon that does not end within the bound is killed.
    reapWithin(daemon_, 5);
}

}  // namespace brv::test
