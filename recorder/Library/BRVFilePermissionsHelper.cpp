/*
 * Runs external programs to their end and reduces each outcome to one status number, on which the
 * permission and ownership runs are built. The queued methods put blocks on one serial queue;
 * these call the blocking run methods, which all go through runProgram. It spawns the program with
 * two pipes, drains them and then collects the exit status. The run methods report a program that
 * cannot start as 127, so their callers need to test for zero alone.
 */
#include "recorder/Library/BRVFilePermissionsHelper.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVPipeOutputHandler.h"
#include "Groundwork/BRVStringAdditions.h"
#include "base/Bundle.h"
#include "base/PosixError.h"

extern char** environ;

namespace recorder {

using groundwork::BRVLog;

// Needs at least one argument. The first must be a path, since posix_spawn does not search PATH as
// a shell would.
ProgramRun runProgram(const std::vector<std::string>& arguments) {
    ProgramRun run;
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the spawn; the cast merely
    // satisfies the C signature.
    for (auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs started meanwhile. A write end
    // left open in one of them would hold back the end of file. The duplicates made for the
    // child's standard output and error do not carry the flag.
    bool pipes = ::pipe2(outPipe, O_CLOEXEC) == 0;
    if (pipes && ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        pipes = false;
    }
    // The run goes on without pipes: the program then shares this process's output and error, and
    // outputCaptured stays false.
    if (!pipes) BRVLog("Unable to allocate pipes for output/error of NSTask for set_file_perms.sh");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    int spawnResult = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before reading, or the pipes would never reach end of
    // file even after the child exits.
    if (pipes) {
        ::close(outPipe[1]);
        ::close(errorPipe[1]);
    }
    if (spawnResult != 0) {
        if (pipes) {
            ::close(outPipe[0]);
            ::close(errorPipe[0]);
        }
        // posix_spawn returns the error number itself, so errno is not consulted.
        run.startError = spawnResult;
        return run;
    }
    run.started = true;
    if (pipes) {
        // Reading comes before waiting: a child that fills a pipe blocks until someone reads, and
        // waitpid would then wait for it forever.
        groundwork::BRVPipeOutputHandler handler(outPipe[0], errorPipe[0]);
        handler.readUntilCompletion();
        run.outputCaptured = true;
        run.output = handler.outData().value_or("");
        run.errorOutput = handler.errorData().value_or("");
        ::close(outPipe[0]);
        ::close(errorPipe[0]);
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A program ended by signal 9 yields 137, while a plain exit with 3 yields 3.
        run.exitStatus = 128 + WTERMSIG(status);
    }
    return run;
}

namespace {
// The shell's status for a program that cannot be found or started.
constexpr int32_t kCannotRunStatus = 127;

// Follows the kernel's link to the running executable, so the result does not depend on how the
// program was launched; if the link cannot be read, the current directory is used.
std::string programDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}
}  // namespace

std::string BRVFilePermissionsHelper::defaultScriptPath() {
    return (std::filesystem::path(programDirectory()) / "set_file_perms.sh").string();
}

BRVFilePermissionsHelper::BRVFilePermissionsHelper() : BRVFilePermissionsHelper(Configuration{}) {}

BRVFilePermissionsHelper::BRVFilePermissionsHelper(Configuration configuration)
    : configuration_(std::move(configuration)),
      scriptQueue_(
          std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".FilePermsScriptQueue")) {
    // Empty paths are filled in before any block is queued. The configuration does not change
    // afterwards, so the queue and callers can both read it.
    if (configuration_.scriptPath.empty()) configuration_.scriptPath = defaultScriptPath();
    if (configuration_.homePath.empty()) configuration_.homePath = brv::homeDirectory();
}

// Queued blocks hold a plain `this`, so the queue has to go while the configuration still exists.
BRVFilePermissionsHelper::~BRVFilePermissionsHelper() { scriptQueue_.reset(); }

void BRVFilePermissionsHelper::setFilePermissionsForFolder(const std::string& folder, bool runningAsRoot,
                                                           bool ignoringEndCriteria, ExitStatusCompletion completion) {
    scriptQueue_->async([this, folder, runningAsRoot, ignoringEndCriteria, completion = std::move(completion)] {
        const std::string& script = configuration_.scriptPath;
        int32_t status = runningAsRoot ? runPermsScriptAsRoot(script, folder, ignoringEndCriteria)
                                       : runScriptAsCurrentUser(script, folder, ignoringEndCriteria);
        // This block captures the completion and the status but not the helper, so it can still
        // run after the helper is gone.
        brv::dispatch::mainQueue().async([completion, status] {
            if (completion) completion(status);
        });
    });
}

void BRVFilePermissionsHelper::setFilePermissionsForFolder(const std::string& folder, bool runningAsRoot,
                                                           ExitStatusCompletion completion) {
    setFilePermissionsForFolder(folder, runningAsRoot, false, std::move(completion));
}

void BRVFilePermissionsHelper::validateRecordingFolder(const std::string& folder,
                                                       std::function<void(bool, bool)> completion) {
    bool underHome = groundwork::isUnderHomeDirectory(folder, configuration_.homePath);
    scriptQueue_->async([this, folder, underHome, completion = std::move(completion)] {
        const std::string& script = configuration_.scriptPath;
        // The -1 stands for a user run that was not made and leads to the root run below. Under
        // home, a user run with status 1 followed by a root run with 0 gives completion(true,
        // true); elsewhere a root run with 0 gives completion(true, false).
        int32_t status = underHome ? runScriptAsCurrentUser(script, folder, false) : -1;
        if (status != 0) status = runPermsScriptAsRoot(script, folder, false);
        bool succeeded = status == 0;
        brv::dispatch::mainQueue().async([completion, succeeded, underHome] {
            if (completion) completion(succeeded, underHome);
        });
    });
}

int32_t BRVFilePermissionsHelper::runScriptAsCurrentUser(const std::string& scriptPath, const std::string& folder,
                                                         bool ignoringEndCriteria) {
    // The shell receives the script as an argument, so the script needs to be readable but not
    // executable.
    std::vector<std::string> arguments{configuration_.userShell, scriptPath, folder};
    if (ignoringEndCriteria) arguments.emplace_back("--ignore-end-criteria");
    ProgramRun run = runProgram(arguments);
    // A failed start leaves exitStatus at -1, hence the shell's own status instead.
    int32_t status = run.started ? run.exitStatus : kCannotRunStatus;
    if (!run.started) {
        BRVLog("Failed to start %s for set_file_perms.sh: %s", configuration_.userShell.c_str(),
               brv::systemText(run.startError).c_str());
    }
    if (status != 0) {
        BRVLog("Failed to execute set_file_perms.sh (exit status %i)", status);
        if (run.outputCaptured) {
            BRVLog("set_file_perms.sh output: %s\nerror:%s", run.output.c_str(), run.errorOutput.c_str());
        }
    }
    return status;
}

int32_t BRVFilePermissionsHelper::runPermsScriptAsRoot(const std::string& scriptPath, const std::string& folder,
                                                       bool ignoringEndCriteria) {
    // Always two arguments as root; the script takes an empty second one as none.
    return runScriptAsRoot({scriptPath, folder, ignoringEndCriteria ? "--ignore-end-criteria" : ""},
                           "set_file_perms.sh");
}

int32_t BRVFilePermissionsHelper::runScriptAsRoot(const std::vector<std::string>& arguments, const std::string& label) {
    // pkexec starts the first of the arguments as the program, so that must be an executable path;
    // a script run this way needs its execute permission.
    std::vector<std::string> command{configuration_.pkexecPath};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramRun run = runProgram(command);
    if (!run.started) {
        BRVLog("Failed to execute script %s as root (exit status %i)\nerror:%s", label.c_str(), kCannotRunStatus,
               (configuration_.pkexecPath + ": " + brv::systemText(run.startError)).c_str());
        return kCannotRunStatus;
    }
    // The status is normally the program's own, but 126 or 127 can also come from pkexec after a
    // dismissed or refused prompt.
    if (run.exitStatus != 0) {
        BRVLog("Failed to execute script %s as root (exit status %i)\nerror:%s", label.c_str(), run.exitStatus,
               run.errorOutput.c_str());
    }
    return run.exitStatus;
}

bool BRVFilePermissionsHelper::checkHomeOwnership() const {
    const std::string& home = configuration_.homePath;
    uint32_t owner = 0;
    if (!getOwnerUid(&owner, home)) {
        BRVLog("The home folder %s has no owner", home.c_str());
        return false;
    }
    uint32_t uid = currentUser();
    if (owner == uid) {
        BRVLog("Owner matches for home folder %s. Owner and current uid are %u", home.c_str(), uid);
        return true;
    }
    BRVLog("Owner mismatch for home folder %s. Owner is %u current uid is %u", home.c_str(), owner, uid);
    return false;
}

void BRVFilePermissionsHelper::restoreOwnershipOfHomePath() {
    scriptQueue_->async([this] {
        // Without a recursive option chown changes the home folder itself and not its contents,
        // and a bare user name leaves the group as it is.
        std::vector<std::string> arguments{configuration_.chownPath, currentUserName(), configuration_.homePath};
        std::string label = "chown " + currentUserName() + " " + configuration_.homePath;
        runScriptAsRoot(arguments, label);
    });
}

uint32_t BRVFilePermissionsHelper::currentUser() { return ::getuid(); }

std::string BRVFilePermissionsHelper::currentUserName() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the strings of the entry into this buffer, so the name must be copied out
    // before the buffer goes.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        return found->pw_name;
    }
    // The number serves when there is no account entry; chown accepts a numeric user as well.
    return std::to_string(::getuid());
}

bool BRVFilePermissionsHelper::getOwnerUid(uint32_t* uid, const std::string& path) {
    struct stat status {};
    // Follows symbolic links, so the owner is that of the target. On failure *uid is left
    // untouched.
    if (::stat(path.c_str(), &status) != 0) return false;
    if (uid) *uid = status.st_uid;
    return true;
}

}  // namespace recorder
