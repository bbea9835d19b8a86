#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/Dispatch.h"

namespace recorder {

// Prepares a recordings folder for the upload daemons by running the
// permissions script "set_file_perms.sh" on it, as the user or as root, and
// checks (and can restore) the ownership of the user's home folder.
//
// Every program it runs gets an argument vector, never a shell command line,
// so no folder name can change what runs. A run as root goes through pkexec
// with the same vector; when pkexec is missing or refuses, the run fails like
// a refused administrator prompt.
//
// Script runs and the ownership restore happen one at a time on the helper's
// own queue; completions arrive on the main queue.
class BRVFilePermissionsHelper {
public:
    struct Configuration {
        // The script; by default "set_file_perms.sh" beside the program.
        std::string scriptPath;
        std::string userShell = "/bin/zsh";
        std::string pkexecPath = "/usr/bin/pkexec";
        std::string chownPath = "/bin/chown";
        std::string homePath;  // by default the user's home directory
    };

    BRVFilePermissionsHelper();
    explicit BRVFilePermissionsHelper(Configuration configuration);
    ~BRVFilePermissionsHelper();
    BRVFilePermissionsHelper(const BRVFilePermissionsHelper&) = delete;
    BRVFilePermissionsHelper& operator=(const BRVFilePermissionsHelper&) = delete;

    static std::string defaultScriptPath();

    using ExitStatusCompletion = std::function<void(int32_t exitStatus)>;
    void setFilePermissionsForFolder(const std::string& folder, bool runningAsRoot, bool ignoringEndCriteria,
                                     ExitStatusCompletion completion);
    void setFilePermissionsForFolder(const std::string& folder, bool runningAsRoot, ExitStatusCompletion completion);

    // Under the home folder: as the user, and again as root when that fails;
    // elsewhere as root. completion(succeeded, underHome) on the main queue.
    void validateRecordingFolder(const std::string& folder, std::function<void(bool, bool)> completion);

    // Synchronous, on the caller's thread.
    bool checkHomeOwnership() const;
    // Queues "chown <user> <home>" as root; its status is only logged.
    void restoreOwnershipOfHomePath();

    // Blocking runs (the helper's queue calls them); each returns the exit status.
    int32_t runPermsScriptAsRoot(const std::string& scriptPath, const std::string& folder, bool ignoringEndCriteria);
    int32_t runScriptAsRoot(const std::vector<std::string>& arguments, const std::string& label);
    int32_t runScriptAsCurrentUser(const std::string& scriptPath, const std::string& folder, bool ignoringEndCriteria);

    const std::string& homePath() const { return configuration_.homePath; }
    static uint32_t currentUser();
    static std::string currentUserName();
    static bool getOwnerUid(uint32_t* uid, const std::string& path);

    const std::string& scriptQueueLabel() const { return scriptQueue_->label(); }

private:
    Configuration configuration_;
    // Last, so that it finishes its queued runs before the rest goes.
    std::unique_ptr<brv::dispatch::SerialQueue> scriptQueue_;
};

// The result of running a program to its end.
struct ProgramRun {
    bool started = false;  // false: it could not be started (startError holds errno)
    int startError = 0;
    int32_t exitStatus = -1;  // the exit status; 128 + the signal number when a signal ended it
    bool outputCaptured = false;
    std::string output;
    std::string errorOutput;
};

// Runs arguments[0] with the argument vector (no shell), capturing its
// standard output and error, and waits for it.
ProgramRun runProgram(const std::vector<std::string>& arguments);

}  // namespace recorder
