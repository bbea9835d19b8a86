/*
 * Publishes a daemon's port, token and pid as files in one directory, and reads them back to
 * decide whether a daemon is running. start(), directory events and process terminations all end
 * in updatePortService(), which reads the port and pid through the ownership checks of
 * fileContentsAtPath(), probes the process and reports to the delegate. The token takes no part in
 * that check and is read on request. A publisher needs preparePrivateDirectory() before
 * writeLocatorFilesForPort(), which does not create the directory.
 */
#include "recorder/Liftwell/BRVLiftwellLocator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"

using namespace groundwork;

namespace liftwell {

namespace {

std::optional<std::int64_t> parseNumber(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // The whole text has to be one number: "8080" parses, but "8080\n" stops before the end and
    // gives nothing, as does a value too large for 64 bits. The writer therefore adds no newline.
    if (failure != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

// Owned by this user and closed to everyone else.
bool isPrivate(const struct stat& status) { return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0; }

std::string errnoText() { return brv::systemText(errno); }

}  // namespace

BRVLiftwellLocator::Environment BRVLiftwellLocator::Environment::ofProcess() {
    const auto read = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): for callers that do not pass it in yet
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return {read("XDG_RUNTIME_DIR"), read("HOME")};
}

std::string BRVLiftwellLocator::defaultDirectory(const Environment& environment) {
    const std::string& runtime = environment.runtimeDirectory.value_or("");
    // A relative value would name a different directory for each working directory, so it is
    // treated like a missing one.
    if (!runtime.empty() && runtime[0] == '/') return runtime + "/brivaro";
    return "/tmp/brivaro-" + std::to_string(::geteuid());
}

std::string BRVLiftwellLocator::standardizedPath(const std::string& path, const Environment& environment) {
    std::string expanded = path;
    // "~name/x" is left as it stands. Without a home directory "~/x" becomes "/x".
    if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/'))
        expanded = environment.home.value_or("") + expanded.substr(1);
    // This works on the text alone: "/a/b/../c" becomes "/a/c" even if b is a symbolic link.
    // Trailing slashes survive it, so the loop strips them but keeps "/" itself.
    std::string normal = std::filesystem::path(expanded).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == "." || normal.empty()) {
        std::error_code ignored;
        return std::filesystem::current_path(ignored).string();
    }
    return normal;
}

BRVLiftwellLocator::BRVLiftwellLocator(const std::optional<std::string>& path, const Environment& environment,
                                       std::unique_ptr<BRVFileEventsHelper> eventsHelper,
                                       std::unique_ptr<BRVProcessTerminationTracker> tracker)
    : path_(standardizedPath(path.value_or(defaultDirectory(environment)), environment)),
      eventsHelper_(std::move(eventsHelper)),
      tracker_(std::move(tracker)) {
    BRVLog("Upload daemon locator files at %s", path_.c_str());
    // The helpers keep a pointer to this object, which is one reason it cannot be copied.
    if (eventsHelper_) eventsHelper_->setDelegate(this);
    if (tracker_) tracker_->setDelegate(this);
}

BRVLiftwellLocator::~BRVLiftwellLocator() {
    if (eventsHelper_) {
        // The delegate is cleared first, so that nothing raised while stopping can call into an
        // object being destroyed.
        eventsHelper_->setDelegate(nullptr);
        eventsHelper_->stopWatching();
    }
    if (tracker_) {
        tracker_->setDelegate(nullptr);
        tracker_->deregister();
    }
}

void BRVLiftwellLocator::start() {
    // Watching begins before the first check; in the other order a file published between the two
    // steps could go unnoticed.
    if (eventsHelper_) eventsHelper_->startWatchingDirectory(path_);
    updatePortService();
}

void BRVLiftwellLocator::stop() {
    if (eventsHelper_) eventsHelper_->stopWatching();
}

bool BRVLiftwellLocator::preparePrivateDirectory(std::string* why) const {
    // An existing entry is accepted here because the checks below judge whatever is at the path.
    // Parent directories are not created.
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = "cannot create " + path_ + ": " + errnoText();
        return false;
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link placed at this path is refused even if it
    // leads to a directory.
    if (::lstat(path_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (why) *why = path_ + " is not a directory";
        return false;
    }
    // Mode 0700 passes, while 0750 leaves 050 under the mask 077 and fails.
    if (!isPrivate(status)) {
        if (why) *why = path_ + " is not a directory only this user can use";
        return false;
    }
    return true;
}

bool BRVLiftwellLocator::writeFileAtomically(const std::string& path, const std::string& contents,
                                             std::string* why) const {
    const std::string temporary = path + ".XXXXXX";
    // mkstemp fills in the X characters in place, so `name` then holds the real path. The
    // temporary file sits beside its target because rename is atomic only within one file system.
    std::string name = temporary;
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *why = errnoText();
        return false;
    }
    // The mode is set before any content is written, so the token is at no time in a file others
    // can open.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < contents.size()) {
        // A write may take only part of the data, so the loop resumes at `written`. An interrupted
        // call is retried; a result of 0 counts as failure, which keeps the loop from spinning.
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so a crash should not leave the final name on
    // incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // errno is saved before close, which may overwrite it.
    if (!ok) *why = errnoText();
    ::close(fd);
    if (ok && ::rename(name.c_str(), path.c_str()) != 0) {
        *why = errnoText();
        ok = false;
    }
    // After a failure the temporary file goes and the previous target stays as it was.
    if (!ok) ::unlink(name.c_str());
    return ok;
}

bool BRVLiftwellLocator::writeLocatorFilesForPort(std::int64_t port, const std::string& accessToken) {
    // One failed file does not stop the others from being written; it only turns the result false.
    bool ok = true;
    std::string why;
    // The pid file goes last: a reader that finds a live pid finds the rest.
    if (!writeFileAtomically(filePath(kPortFileName), std::to_string(port), &why)) {
        BRVLogError("Failed to write port file to path %s due to error %s", filePath(kPortFileName).c_str(),
                    why.c_str());
        ok = false;
    }
    if (!writeFileAtomically(filePath(kTokenFileName), accessToken, &why)) {
        BRVLogError("Failed to write token file to path %s due to error %s", filePath(kTokenFileName).c_str(),
                    why.c_str());
        ok = false;
    }
    if (!writeFileAtomically(filePath(kPidFileName), std::to_string(::getpid()), &why)) {
        BRVLogError("Failed to write pid file to path %s due to error %s", filePath(kPidFileName).c_str(), why.c_str());
        ok = false;
    }
    return ok;
}

void BRVLiftwellLocator::deleteLocatorFiles() {
    if (::unlink(filePath(kPortFileName).c_str()) != 0)
        BRVLogError("Failed to delete port file from path %s due to error %s", filePath(kPortFileName).c_str(),
                    errnoText().c_str());
    if (::unlink(filePath(kPidFileName).c_str()) != 0)
        BRVLogError("Failed to delete pid file from path %s due to error %s", filePath(kPidFileName).c_str(),
                    errnoText().c_str());
    // A token file that is already absent is not logged, unlike an absent port or pid file.
    if (::unlink(filePath(kTokenFileName).c_str()) != 0 && errno != ENOENT)
        BRVLogError("Failed to delete token file from path %s due to error %s", filePath(kTokenFileName).c_str(),
                    errnoText().c_str());
}

std::optional<std::string> BRVLiftwellLocator::accessToken() {
    std::optional<std::string> token = fileContentsAtPath(filePath(kTokenFileName));
    // An empty file is read successfully as "", so it has to be turned into nothing here.
    if (token && token->empty()) return std::nullopt;
    return token;
}

std::optional<std::string> BRVLiftwellLocator::fileContentsAtPath(const std::string& path) {
    std::string why;
    struct stat directory {};
    if (::stat(path_.c_str(), &directory) != 0) {
        why = errnoText();
    } else if (!S_ISDIR(directory.st_mode) || !isPrivate(directory)) {
        why = "the locator directory is not this user's private directory";
    } else {
        // O_NOFOLLOW makes the open fail on a symbolic link. The checks then use the open
        // descriptor, not the path, so the file examined is the file read even if the name is
        // replaced meanwhile.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        if (fd < 0) {
            why = errnoText();
        } else if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || !isPrivate(status)) {
            why = "the file is not this user's private file";
        } else if (status.st_size > 4096) {
            why = "the file is too large";
        } else {
            std::string contents(static_cast<std::size_t>(status.st_size), '\0');
            const ssize_t n = ::read(fd, contents.data(), contents.size());
            // A writer replaces the file by rename, so an open descriptor keeps the old, complete
            // contents. An error (-1) or a shorter count is refused.
            if (n == static_cast<ssize_t>(contents.size())) {
                ::close(fd);
                return contents;
            }
            why = "short read";
        }
        if (fd >= 0) ::close(fd);
    }
    BRVLog("Failed to load contents of file from path %s due to error %s", path.c_str(), why.c_str());
    return std::nullopt;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. Ids of 0 and below address process groups, so they are excluded first.
bool BRVLiftwellLocator::isProcessRunningForPID(std::int32_t pid) {
    // Any process with the id counts, as a reused id would on any system.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return true;
    BRVLog("Pid not running %d", pid);
    return false;
}

void BRVLiftwellLocator::updatePortService() {
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> pid;
    if (auto text = fileContentsAtPath(filePath(kPortFileName))) port = parseNumber(*text);
    if (auto text = fileContentsAtPath(filePath(kPidFileName))) pid = parseNumber(*text);
    // The range is checked before narrowing: 4294967297 would otherwise become 1, the id of a live
    // process.
    const bool running =
        pid && *pid > 0 && *pid <= INT32_MAX && isProcessRunningForPID(static_cast<std::int32_t>(*pid));
    if (port && running) {
        // The state is updated before the delegate is called, so the delegate can query it. Each
        // successful check reports again, even when the port is unchanged.
        currentPort_ = *port;
        hasLocatedService_ = true;
        if (tracker_) tracker_->registerForPid(static_cast<std::int32_t>(*pid));
        BRVLog("Found local upload daemon at port %lld with pid %lld", static_cast<long long>(*port),
               static_cast<long long>(*pid));
        if (delegate_) delegate_->locator(this, currentPort_);
        return;
    }
    // The port is 0 before the first check and kNoPort after a failed one, so hasLocatedService()
    // is the test to use.
    currentPort_ = kNoPort;
    hasLocatedService_ = false;
    BRVLog("Lost local upload daemon");
    if (tracker_) tracker_->deregister();
    if (delegate_) delegate_->locatorRemovedLocalService(this);
}

void BRVLiftwellLocator::fileEventsHelper(BRVFileEventsHelper*, const std::string&) { updatePortService(); }

void BRVLiftwellLocator::processTerminationTracker(BRVProcessTerminationTracker*, std::int32_t terminatedPid) {
    BRVLog("Terminated upload daemon with pid %d", terminatedPid);
    // The files are read again instead of assuming a loss, so a successor that has already
    // published itself is found at once.
    updatePortService();
}

}  // namespace liftwell
