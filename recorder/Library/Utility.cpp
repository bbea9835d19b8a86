#include "recorder/Library/Utility.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "http/HttpClient.h"
#include "watch/PipeDrainer.h"

extern char** environ;

namespace recorder {

using groundwork::BRVLog;
namespace fs = std::filesystem;

bool isOwnFileOfFolder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    fs::path resolvedFolder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto [folderEnd, unused] =
        std::mismatch(resolvedFolder.begin(), resolvedFolder.end(), resolved.begin(), resolved.end());
    if (folderEnd != resolvedFolder.end() || resolved == resolvedFolder) return false;
    fs::file_status status = fs::status(resolved, ec);
    return !fs::exists(status) || fs::is_regular_file(status);
}

bool fileIsValidUploadFile(const std::string& path, std::string* invalidReason) {
    if (path.empty()) return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        BRVLog("%s - Failed to get attributes for file at %s.  File will not be added to upload job.  Error = %s",
               __func__, path.c_str(), brv::systemText(errno).c_str());
        if (invalidReason) *invalidReason = "Missing";
        return false;
    }
    if (status.st_size == 0) {
        BRVLog("%s - File size is zero for file at %s.  File will not be added to upload job.", __func__, path.c_str());
        if (invalidReason) *invalidReason = "Empty";
        return false;
    }
    return true;
}

namespace {

// The zip tool as a child of its own: standard output and error into pipes,
// standard input from /dev/null, the working folder its current folder.
// posix_spawn rather than QProcess: the zip runs on serial queues that have
// no Qt event loop, and the child execs at once without running any code of
// ours between fork and exec.
int spawnZipTool(const std::string& zipTool, const std::string& directory, const std::vector<std::string>& arguments,
                 int outWrite, int errWrite, pid_t* pid) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(zipTool.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    int failure = ::posix_spawn(pid, zipTool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failure;
}

}  // namespace

bool createZipArchive(const std::string& archivePath, const std::string& directory,
                      const std::vector<std::string>& fileNames, brv::Error* error, const std::string& zipTool) {
    std::vector<std::string> arguments{archivePath, "-r", "--"};
    arguments.insert(arguments.end(), fileNames.begin(), fileNames.end());
    std::string argumentText;
    for (const auto& argument : arguments) argumentText += (argumentText.empty() ? "" : " ") + argument;
    BRVLog("Creating zip in directory %s running %s With arguments %s", directory.c_str(), zipTool.c_str(),
           argumentText.c_str());
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    pid_t pid = 0;
    int failure = ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0
                      ? errno
                      : spawnZipTool(zipTool, directory, arguments, out[1], err[1], &pid);
    for (int fd : {out[1], err[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (failure != 0) {
        for (int fd : {out[0], err[0]}) {
            if (fd >= 0) ::close(fd);
        }
        BRVLog("Failed to start the zip command %s: %s", zipTool.c_str(), brv::systemText(failure).c_str());
        brv::assignError(error, brv::Error(kZipErrorDomain, kZipToolDidNotStart, "Unable to run " + zipTool,
                                           brv::systemText(failure)));
        return false;
    }
    // Both pipes are read to their end before the wait, so a chatty zip never
    // blocks on a full one.
    brv::watch::DrainedOutput output = brv::watch::drainPipes(out[0], err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    BRVLog("Failed to run zip command (exit status %i)", exitStatus);
    BRVLog("zip output: %s\nerror:%s", output.out.c_str(), output.err.c_str());
    brv::assignError(error, brv::Error(kZipErrorDomain, kZipToolFailed, "Unable to create the archive " + archivePath,
                                       "zip exited with status " + std::to_string(exitStatus)));
    return false;
}

namespace {

// The platform's code for "not connected to the internet".
constexpr long kNotConnectedToInternetCode = -1009;
// libcurl's codes for a server certificate that did not verify: the chain or
// its dates (CURLE_PEER_FAILED_VERIFICATION) and the stapled status
// (CURLE_SSL_INVALIDCERTSTATUS). A failed handshake (CURLE_SSL_CONNECT_ERROR)
// or a bad local CA file is no verdict on the server's certificate.
constexpr long kCurlSslInvalidCertStatus = 91;

}  // namespace

std::optional<std::string> messageFromError(const std::optional<brv::Error>& error) {
    if (!error) return std::nullopt;
    if (error->code() == kNotConnectedToInternetCode) return groundwork::BRVLocalizedOfflineMessage.str();
    return error->localizedDescription();
}

bool isServerCertificateError(const brv::Error& error) {
    if (error.domain() != brv::http::kErrorDomain) return false;
    return error.code() == brv::http::kErrorPeerFailedVerification || error.code() == kCurlSslInvalidCertStatus;
}

}  // namespace recorder
