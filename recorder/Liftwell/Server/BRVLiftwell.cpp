/*
 * Brings the upload daemon up in a fixed order and takes it down again. Work starts as a task
 * inside the Qt event loop: it waits for a network, installs the signal handlers, takes the
 * instance lock, opens the job store, listens three seconds for another daemon, then starts the
 * HTTP server and publishes the locator files. A step that fails asks the loop to exit with status
 * 1. Each way out of the loop leads through finish, which undoes what was set up; a fault signal
 * bypasses it and removes only the locator files.
 */
#include "recorder/Liftwell/Server/BRVLiftwell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "Groundwork/BRVFileManagerAdditions.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"
#include "recorder/Liftwell/Server/BRVLiftwellConnection.h"
#include "recorder/Liftwell/Server/BRVLiftwellHTTPServer.h"
#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"
#include "recorder/Liftwell/Server/BRVUploadJobStore.h"
#include "recorder/Liftwell/Server/Reachability.h"

using namespace groundwork;

namespace liftwell {

namespace {

// The read end is watched by the main loop, the write end used by the SIGTERM handler. It is
// global because a signal handler gets no object to work on.
int signalPipe[2] = {-1, -1};

// The locator files, as plain C strings for the fault-signal handler, which
// may do nothing but async-signal-safe calls.
constexpr std::size_t kPathBytes = 4096;
// One row for each of the port, pid and token files. An empty row is skipped by the handler.
char locatorFilePaths[3][kPathBytes] = {};
std::atomic<bool> locatorFilesWritten{false};

// Does nothing until the flag is set, so a daemon that faults earlier, for instance while another
// one is running, leaves that one's files alone.
void removeLocatorFilesFromHandler() {
    if (!locatorFilesWritten.load()) return;
    for (const char* path : locatorFilePaths)
        if (path[0]) ::unlink(path);
}

// SIGTERM is handled on the main loop; only a byte goes through the pipe here.
void onTerminate(int signalNumber) {
    // The handler may interrupt code that is about to read errno, and write can change it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// SIGABRT, SIGILL and SIGBUS come from this thread's own fault: the process
// cannot go back to its loop, so the handler clears the locator files and
// ends with the signal's number.
void onFault(int signalNumber) {
    static const char message[] = "SIGNAL RECEIVED\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    removeLocatorFilesFromHandler();
    ::_exit(signalNumber);
}

// Ends in abort, whose SIGABRT reaches onFault once that handler is installed; the locator files
// are then removed and the process exits with status 6.
void onUncaughtException() {
    BRVLogError("EXCEPTION RAISED");
    // Null when terminate was called with no exception in flight, for example by destroying a
    // joinable thread.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& exception) {
            BRVLogError("name=%s reason=%s userInfo=%s", typeid(exception).name(), exception.what(), "(null)");
        } catch (...) {
            BRVLogError("name=%s reason=%s userInfo=%s", "unknown", "(null)", "(null)");
        }
    }
    BRVLogError("BACKTRACE:\n%s", "(not available)");
    std::abort();
}

bool hasArgument(const std::vector<std::string>& arguments, const char* flag) {
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == flag) return true;
    return false;
}

// The loop stops one short of the end, so a flag given last, with no value after it, yields
// nothing. For "-p" that means the default folder.
std::optional<std::string> argumentAfter(const std::vector<std::string>& arguments, const char* flag) {
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) return arguments[i + 1];
    return std::nullopt;
}

// Why the daemon does not start goes to standard error as well as to the log:
// the log file lives in the data folder, which may be what cannot be written.
void cannotStart(const std::string& why, bool asError = true) {
    if (asError)
        BRVLogError("%s", why.c_str());
    else
        BRVLog("%s", why.c_str());
    std::fprintf(stderr, "Liftwell cannot start: %s\n", why.c_str());
    std::fflush(stderr);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept;
// "/opt/bin/Liftwell" gives "Liftwell". The name also picks the store folder, so starting the
// program under another name gives it another store.
std::string processName(const std::vector<std::string>& arguments) {
    const std::string first = arguments.empty() ? "Liftwell" : arguments[0];
    return first.substr(first.rfind('/') + 1);
}

}  // namespace

// Accepts a null block. Entries without "=" are passed over.
BRVLiftwell::Environment BRVLiftwell::Environment::fromBlock(const char* const* block) {
    std::map<std::string, std::string> values;
    for (const char* const* entry = block; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        // Splits at the first "=", so "A=b=c" gives "b=c" for A. emplace keeps the first entry
        // when a name occurs twice.
        if (equals != std::string::npos) values.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    const auto value = [&values](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        // A variable set to nothing counts as unset, which lets an empty LANGUAGE fall through to
        // LANG.
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return found->second;
    };
    Environment environment;
    environment.caBundlePath = value("LIFTWELL_CA_BUNDLE");
    // Only the exact text "1" turns this on; "true" or "yes" leaves it off.
    environment.allowLoopbackHttp = value("LIFTWELL_ALLOW_LOOPBACK_HTTP") == "1";
    environment.locator.runtimeDirectory = value("XDG_RUNTIME_DIR");
    environment.locator.home = value("HOME");
    environment.locale = value("LANGUAGE").value_or(value("LANG").value_or(""));
    return environment;
}

BRVLiftwell::BRVLiftwell(std::vector<std::string> arguments, brv::Clock& clock, Environment environment)
    : arguments_(std::move(arguments)), clock_(clock), environment_(std::move(environment)) {
    BRVLog("%s", "-[BRVLiftwell initWithArguments:]");
}

// The locator may still hold this object as its delegate while the members are being destroyed, so
// the link is cut first.
BRVLiftwell::~BRVLiftwell() {
    if (locator_) locator_->setDelegate(nullptr);
}

void BRVLiftwell::showHelp(const std::string& name) {
    std::printf("usage: %s [options]\n", name.c_str());
    std::printf("  options:\n");
    std::printf("    -h Show usage help\n");
    std::printf("    -o Also send logging to STDOUT\n");
    std::printf("    -l Set minimum log info. One of [verbose|info|warn|error]\n");
    std::printf("    -p <folder> Keep the locator files in <folder> instead of the default one\n");
    std::fflush(stdout);
}

// Nothing starts until the network is up; the check is made again every
// three seconds meanwhile.
void BRVLiftwell::checkNetwork(bool waited) {
    if (Reachability::currentReachabilityStatus() != Reachability::kNotReachable) {
        if (waited) BRVLog("Network has become available.");
        startUp();
        return;
    }
    BRVLogError("Network is not available. Upload logic does not start until network is available.");
    // Returns to the event loop between checks instead of sleeping, so the process stays
    // responsive. The timer is kept in a member so that finish can drop it.
    wait_ = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(3.0), brv::dispatch::mainQueue(),
                                        [this] { checkNetwork(true); });
}

bool BRVLiftwell::configureSignalAndExceptionHandling() {
    std::set_terminate(onUncaughtException);
    // Made before the handlers are installed, as onTerminate writes to it. Non-blocking at both
    // ends: the handler cannot hang on a full pipe, and the draining loop below ends when the pipe
    // is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction terminate {};
    terminate.sa_handler = onTerminate;
    sigemptyset(&terminate.sa_mask);
    struct sigaction fault {};
    fault.sa_handler = onFault;
    sigemptyset(&fault.sa_mask);
    if (::sigaction(SIGTERM, &terminate, nullptr) != 0) return false;
    for (const int signalNumber : {SIGABRT, SIGILL, SIGBUS})
        if (::sigaction(signalNumber, &fault, nullptr) != 0) return false;
    // The application object is the parent and so owns the notifier.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        unsigned char byte = 0;
        // Several signals in a row are drained together and cause one exit. The byte left is the
        // last one read, so SIGTERM gives exit status 15.
        while (::read(signalPipe[0], &byte, 1) == 1) {}
        BRVLogError("SIGNAL RECEIVED: %i", static_cast<int>(byte));
        QCoreApplication::exit(byte);
    });
    return true;
}

std::optional<std::string> BRVLiftwell::URLForPersistentStore() {
    const std::string name = processName(arguments_);
    const std::string folder = brv::applicationSupportBase() + "/" + name;
    struct stat status {};
    // Tested ahead of the creation so that a plain file in the way gets a clear message. A folder
    // that does not exist yet passes and is made below.
    if (::stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        cannotStart(folder + " should be a directory!", false);
        return std::nullopt;
    }
    brv::Error error;
    const std::optional<std::string> made =
        findOrCreateDirectory(BRVSearchPathDirectory::ApplicationSupport, BRVSearchPathDomain::User, name, &error);
    if (!made) {
        cannotStart("Unable to create directory at " + folder + ": " + error.message(), false);
        return std::nullopt;
    }
    return *made;
}

bool BRVLiftwell::takeInstanceLock(const std::string& storeFolder) {
    // Taken before the store is opened, so that a second instance never
    // touches the jobs; the kernel drops it however this process ends.
    const std::string path = storeFolder + "/Liftwell.lock";
    // The file's presence means nothing by itself, and nothing here removes it; only the flock on
    // the open descriptor counts. O_CLOEXEC keeps a program run from here from inheriting the
    // lock.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        cannotStart("Unable to open the instance lock " + path + ": " + brv::systemText(errno));
        return false;
    }
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to end. Its
    // descriptor is closed in finish, which does not affect the holder's lock.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        cannotStart("Another Liftwell holds the instance lock " + path + "; this one ends");
        return false;
    }
    return true;
}

// The order is binding: folder, lock, database, then the service and connection environment, which
// are built on the database. An early return leaves the later members null, and finish tests for
// that.
bool BRVLiftwell::configurePersistentStorage() {
    BRVLog("Configuring CoreData persistent storage…");
    const std::optional<std::string> folder = URLForPersistentStore();
    if (!folder) return false;
    if (!takeInstanceLock(*folder)) return false;
    brv::Error error;
    database_ = BRVJobDatabase::open(*folder + "/Liftwell.sqlite", &error);
    if (!database_) {
        cannotStart("Unable to create SQLite persistent store: " + error.message(), false);
        return false;
    }
    if (environment_.allowLoopbackHttp) database_->setValidationPolicy({.allowLoopbackHttp = true});

    BRVLog("Configuring connection environment…");
    BRVRemoteUploadJobService::Options options;
    options.serviceOptions.caBundlePath = environment_.caBundlePath;
    options.serviceOptions.locale = environment_.locale;
    jobService_ = std::make_unique<BRVRemoteUploadJobService>(*database_, clock_, options);
    connectionEnvironment_ = std::make_unique<BRVLiftwellConnectionEnvironment>(*database_, *jobService_);
    return true;
}

// Another instance answers within three seconds, through the locator.
void BRVLiftwell::checkForRunningDaemons() {
    BRVLog("Checking for currently running upload daemons...");
    // The locator outlives this check: configureHTTPServer uses it to write this daemon's own
    // files, and finish to delete them.
    locator_ = std::make_unique<BRVLiftwellLocator>(argumentAfter(arguments_, "-p"), environment_.locator,
                                                    std::make_unique<BRVFileEventsHelper>(),
                                                    std::make_unique<BRVProcessTerminationTracker>(clock_));
    locator_->setDelegate(this);
    locator_->start();
    // The full three seconds pass even when an answer comes sooner, because locator() only notes
    // the port and does not cut the wait short.
    wait_ = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(3.0), brv::dispatch::mainQueue(),
                                        [this] { finishDaemonCheck(); });
}

// Decides on the port noted during the wait. Still at kNoPort means that nobody answered and this
// instance may serve.
void BRVLiftwell::finishDaemonCheck() {
    stopLocator();
    if (otherDaemonPort_ != BRVLiftwellLocator::kNoPort) {
        cannotStart("An existing daemon is running on port " + std::to_string(otherDaemonPort_));
        QCoreApplication::exit(1);
        return;
    }
    if (!configureHTTPServer()) QCoreApplication::exit(1);
}

// Only records the answer. With port 8080 found after half a second, the daemon still exits from
// finishDaemonCheck at three seconds, naming that port.
void BRVLiftwell::locator(BRVLiftwellLocator*, std::int64_t port) {
    otherDaemonPort_ = port;
    stopLocator();
}

void BRVLiftwell::locatorRemovedLocalService(BRVLiftwellLocator*) { stopLocator(); }

// Can be called repeatedly, from the delegate callbacks and again from finishDaemonCheck, because
// the object is stopped but kept.
void BRVLiftwell::stopLocator() {
    if (!locator_) return;
    locator_->stop();
    locator_->setDelegate(nullptr);
}

// Publishes the locator files last, when the server is already listening, so a client that reads
// them finds a port that answers.
bool BRVLiftwell::configureHTTPServer() {
    BRVLog("Configuring HTTP Server…");
    std::string why;
    if (!locator_->preparePrivateDirectory(&why)) {
        cannotStart("Unable to prepare the locator directory: " + why);
        return false;
    }
    BRVLiftwellHTTPServer::Options options;
    // A new token for each start. The same value goes to the server and into the token file, which
    // is how a client comes to know it.
    options.accessToken = BRVLiftwellHTTPServer::newAccessToken();
    if (options.accessToken.empty()) {
        cannotStart("Unable to make an access token");
        return false;
    }
    // Ends the process with status 0 and starts no new one itself.
    const auto restart = [this] {
        // The reply goes out first; the process ends a second later.
        brv::dispatch::asyncAfter(clock_, brv::Clock::Seconds(1.0), brv::dispatch::mainQueue(),
                                  [] { QCoreApplication::exit(0); });
    };
    server_ =
        std::make_unique<BRVLiftwellHTTPServer>(*connectionEnvironment_, brv::dispatch::mainQueue(), restart, options);
    if (!server_->start(&why)) {
        cannotStart("Unable to start HTTP server: " + why, false);
        return false;
    }
    const char* names[] = {BRVLiftwellLocator::kPortFileName, BRVLiftwellLocator::kPidFileName,
                           BRVLiftwellLocator::kTokenFileName};
    // The paths are complete before the flag goes up, so the fault handler cannot see a
    // half-written one.
    for (int i = 0; i < 3; ++i)
        std::snprintf(locatorFilePaths[i], kPathBytes, "%s/%s", locator_->path().c_str(), names[i]);
    // Raised before the files are written: if writing fails or faults midway, the cleanup still
    // covers whatever was already made.
    locatorFilesWritten = true;
    if (!locator_->writeLocatorFilesForPort(server_->port(), options.accessToken)) return false;
    BRVLog("Started HTTP server on port %d", server_->port());
    return true;
}

// Whatever ends the process, it ends now: uploads are stopped and not waited
// for (a call that does not return must not hold the exit up; the jobs are
// safe in the store), and the instance lock goes before the process does.
int BRVLiftwell::finish(int status) {
    // Drops a network or daemon check that is still pending, so that its task does not run during
    // the shutdown.
    wait_.reset();
    // exchange lowers the flag and tells whether it was up, so the files are deleted here once,
    // and only by a daemon that had begun to publish them.
    if (locatorFilesWritten.exchange(false) && locator_) locator_->deleteLocatorFiles();
    if (server_) server_->stop();
    if (jobService_) jobService_->cancelAll();
    // Comes after the server and the uploads have been told to stop, so a successor is kept off
    // the store until then.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
    return status;
}

// The && keeps the store from being touched when the handlers could not be installed.
void BRVLiftwell::startUp() {
    const bool ready = configureSignalAndExceptionHandling() && configurePersistentStorage();
    if (!ready) {
        QCoreApplication::exit(1);
        return;
    }
    checkForRunningDaemons();
}

// Help returns before the loop or any resource exists, so there is nothing for finish to undo.
int BRVLiftwell::start() {
    if (hasArgument(arguments_, "-h")) {
        showHelp(processName(arguments_));
        return 1;
    }
    // Queued rather than called directly: QCoreApplication::exit has no effect before exec runs,
    // so a failure in a direct call would be lost and the loop would run on.
    brv::dispatch::mainQueue().async([this] { checkNetwork(false); });
    return finish(QCoreApplication::exec());
}

}  // namespace liftwell
