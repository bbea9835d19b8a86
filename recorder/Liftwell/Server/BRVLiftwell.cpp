#include "BRVLiftwell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "BRVFileManagerAdditions.h"
#include "BRVLiftwellConnection.h"
#include "BRVLiftwellHTTPServer.h"
#include "BRVLog.h"
#include "BRVRemoteUploadJobService.h"
#include "BRVUploadJobStore.h"
#include "Reachability.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"

using namespace groundwork;

namespace liftwell {

namespace {

int signalPipe[2] = {-1, -1};

// The locator files, as plain C strings for the fault-signal handler, which
// may do nothing but async-signal-safe calls.
constexpr std::size_t kPathBytes = 4096;
char locatorFilePaths[3][kPathBytes] = {};
std::atomic<bool> locatorFilesWritten{false};

void removeLocatorFilesFromHandler() {
    if (!locatorFilesWritten.load()) return;
    for (const char* path : locatorFilePaths)
        if (path[0]) ::unlink(path);
}

// SIGTERM is handled on the main loop; only a byte goes through the pipe here.
void onTerminate(int signalNumber) {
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

void onUncaughtException() {
    BRVLogError("EXCEPTION RAISED");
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

std::optional<std::string> argumentAfter(const std::vector<std::string>& arguments, const char* flag) {
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) return arguments[i + 1];
    return std::nullopt;
}

std::string processName(const std::vector<std::string>& arguments) {
    const std::string first = arguments.empty() ? "Liftwell" : arguments[0];
    return first.substr(first.rfind('/') + 1);
}

}  // namespace

BRVLiftwell::BRVLiftwell(std::vector<std::string> arguments, brv::Clock& clock)
    : arguments_(std::move(arguments)), clock_(clock) {
    BRVLog("%s", "-[BRVLiftwell initWithArguments:]");
}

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

void BRVLiftwell::runMainLoopFor(double seconds) {
    QEventLoop loop;
    auto timer = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(seconds), brv::dispatch::mainQueue(),
                                             [&loop] { loop.quit(); });
    loop.exec();
}

bool BRVLiftwell::waitForNetwork() {
    while (Reachability::currentReachabilityStatus() == Reachability::kNotReachable) {
        BRVLogError("Network is not available. Upload logic does not start until network is available.");
        runMainLoopFor(3.0);
        if (Reachability::currentReachabilityStatus() == Reachability::kReachable)
            BRVLog("Network has become available.");
    }
    return true;
}

bool BRVLiftwell::configureSignalAndExceptionHandling() {
    std::set_terminate(onUncaughtException);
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
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        unsigned char byte = 0;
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
    if (::stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        BRVLog("%s should be a directory!", folder.c_str());
        return std::nullopt;
    }
    brv::Error error;
    const std::optional<std::string> made =
        findOrCreateDirectory(BRVSearchPathDirectory::ApplicationSupport, BRVSearchPathDomain::User, name, &error);
    if (!made) {
        BRVLog("Unable to create directory at %s: %s", folder.c_str(), error.message().c_str());
        return std::nullopt;
    }
    return *made;
}

bool BRVLiftwell::takeInstanceLock(const std::string& storeFolder) {
    // Taken before the store is opened, so that a second instance never
    // touches the jobs; the kernel drops it however this process ends.
    const std::string path = storeFolder + "/Liftwell.lock";
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        BRVLogError("Unable to open the instance lock %s: %s", path.c_str(), brv::systemText(errno).c_str());
        return false;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        BRVLogError("Another Liftwell holds the instance lock %s; this one ends", path.c_str());
        return false;
    }
    return true;
}

bool BRVLiftwell::configurePersistentStorage() {
    BRVLog("Configuring CoreData persistent storage…");
    const std::optional<std::string> folder = URLForPersistentStore();
    if (!folder) return false;
    if (!takeInstanceLock(*folder)) return false;
    brv::Error error;
    database_ = BRVJobDatabase::open(*folder + "/Liftwell.sqlite", &error);
    if (!database_) {
        BRVLog("Unable to create SQLite persistent store: %s", error.message().c_str());
        return false;
    }
    if (const char* allow = std::getenv("LIFTWELL_ALLOW_LOOPBACK_HTTP"); allow && std::string(allow) == "1")
        database_->setValidationPolicy({.allowLoopbackHttp = true});

    BRVLog("Configuring connection environment…");
    BRVRemoteUploadJobService::Options options;
    if (const char* ca = std::getenv("LIFTWELL_CA_BUNDLE"); ca && *ca) options.serviceOptions.caBundlePath = ca;
    options.clock = &clock_;
    jobService_ = std::make_unique<BRVRemoteUploadJobService>(*database_, options);
    environment_ = std::make_unique<BRVLiftwellConnectionEnvironment>(*database_, *jobService_);
    return true;
}

bool BRVLiftwell::checkForRunningDaemons() {
    BRVLog("Checking for currently running upload daemons...");
    locator_ =
        std::make_unique<BRVLiftwellLocator>(argumentAfter(arguments_, "-p"), std::make_unique<BRVFileEventsHelper>(),
                                             std::make_unique<BRVProcessTerminationTracker>(clock_));
    locator_->setDelegate(this);
    locator_->start();
    runMainLoopFor(3.0);
    stopLocator();
    if (otherDaemonPort_ != BRVLiftwellLocator::kNoPort) {
        BRVLogError("An existing daemon is running on port %li", static_cast<long>(otherDaemonPort_));
        return false;
    }
    return true;
}

void BRVLiftwell::locator(BRVLiftwellLocator*, std::int64_t port) {
    otherDaemonPort_ = port;
    stopLocator();
}

void BRVLiftwell::locatorRemovedLocalService(BRVLiftwellLocator*) { stopLocator(); }

void BRVLiftwell::stopLocator() {
    if (!locator_) return;
    locator_->stop();
    locator_->setDelegate(nullptr);
}

bool BRVLiftwell::configureHTTPServer() {
    BRVLog("Configuring HTTP Server…");
    std::string why;
    if (!locator_->preparePrivateDirectory(&why)) {
        BRVLogError("Unable to prepare the locator directory: %s", why.c_str());
        return false;
    }
    BRVLiftwellHTTPServer::Options options;
    options.accessToken = BRVLiftwellHTTPServer::newAccessToken();
    if (options.accessToken.empty()) {
        BRVLogError("Unable to make an access token");
        return false;
    }
    const auto restart = [this] {
        // The reply goes out first; the process ends a second later.
        brv::dispatch::asyncAfter(clock_, brv::Clock::Seconds(1.0), brv::dispatch::mainQueue(),
                                  [] { QCoreApplication::exit(0); });
    };
    server_ = std::make_unique<BRVLiftwellHTTPServer>(*environment_, restart, options);
    if (!server_->start(&why)) {
        BRVLog("Unable to start HTTP server: %s", why.c_str());
        return false;
    }
    const char* names[] = {BRVLiftwellLocator::kPortFileName, BRVLiftwellLocator::kPidFileName,
                           BRVLiftwellLocator::kTokenFileName};
    for (int i = 0; i < 3; ++i)
        std::snprintf(locatorFilePaths[i], kPathBytes, "%s/%s", locator_->path().c_str(), names[i]);
    locatorFilesWritten = true;
    if (!locator_->writeLocatorFilesForPort(server_->port(), options.accessToken)) return false;
    BRVLog("Started HTTP server on port %d", server_->port());
    return true;
}

int BRVLiftwell::finish(int status) {
    if (locatorFilesWritten.exchange(false) && locator_) locator_->deleteLocatorFiles();
    if (server_) server_->stop();
    return status;
}

int BRVLiftwell::start() {
    if (hasArgument(arguments_, "-h")) {
        showHelp(processName(arguments_));
        return 1;
    }
    waitForNetwork();
    if (!configureSignalAndExceptionHandling()) return 1;
    if (!configurePersistentStorage()) return 1;
    if (!checkForRunningDaemons()) return 1;
    if (!configureHTTPServer()) return finish(1);
    const int status = QCoreApplication::exec();
    return finish(status);
}

}  // namespace liftwell
