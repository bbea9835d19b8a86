// brivarod: the upload daemon. Loads its state, resumes what was under way
// and serves LiftwellXPCProtocol on the session bus until it is stopped.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "base/ProcessEnvironment.h"
#include "brivarod/Config.h"
#include "brivarod/Liftwell.h"
#include "brivarod/LogCollection.h"
#include "brivarod/Logger.h"
#include "brivarod/PowerManagementNotifier.h"
#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"
#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"
#include "log/LogDateFormatter.h"

namespace {

int signalPipe[2] = {-1, -1};

// Well inside systemd's default stop time-out.
constexpr std::chrono::seconds kTokenWriteBound{5};

// Only write(2) here: the rest of the stop runs on the main thread.
void onStopSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool installStopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

std::string serviceIdentifier() { return std::string(brv::vendorPrefix()) + ".brivarod"; }

void logNameTaken(const brivarod::Logger& log, const QString& serviceName) {
    log.log(brivarod::LogType::Fault, "Could not register service: %s, error: another process owns the name",
            serviceName.toStdString().c_str());
}

bool asksForVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

// Connected, and no other daemon owns the name: a second daemon must not
// resume the first one's uploads, nor overwrite its state files, so it stops
// before loading anything.
bool busIsFree(const QDBusConnection& bus, const QString& serviceName, const brivarod::Logger& log) {
    if (!bus.isConnected()) {
        log.log(brivarod::LogType::Fault, "Could not connect to the session bus: %s",
                bus.lastError().message().toStdString().c_str());
        return false;
    }
    if (bus.interface()->isServiceRegistered(serviceName).value()) {
        logNameTaken(log, serviceName);
        return false;
    }
    return true;
}

bool offerService(QDBusConnection& bus, brivarod::LiftwellXPCProtocolAdaptor& adaptor, const QString& serviceName,
                  const brivarod::Logger& log) {
    std::string exportError;
    if (!adaptor.exportOn(bus, &exportError)) {
        log.log(brivarod::LogType::Fault, "Could not export the service object: %s", exportError.c_str());
        return false;
    }
    // Not queued: a daemon that lost the race for the name ends instead of
    // waiting in line. It writes no state: the files belong to the owner.
    const auto reply = bus.interface()->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        if (reply.isValid())
            logNameTaken(log, serviceName);
        else
            log.log(brivarod::LogType::Fault, "Could not register service: %s, error: %s",
                    serviceName.toStdString().c_str(), reply.error().message().toStdString().c_str());
        return false;
    }
    log.log(brivarod::LogType::Default, "Started listener for service: %s", serviceName.toStdString().c_str());
    return true;
}

// The service leaves the bus; the application's loop ends once the keychain
// has stored the tokens handed to it.
class Stop {
public:
    Stop(QDBusConnection& bus, brivarod::LiftwellXPCProtocolAdaptor& adaptor, QString serviceName)
        : bus_(bus), adaptor_(adaptor), serviceName_(std::move(serviceName)) {}

    void onSignal(brivarod::Liftwell& daemon, const brivarod::Logger& log) {
        if (std::exchange(stopping_, true)) return;
        // No new request may arrive while the stop waits for the keychain.
        leaveBus();
        // A log collection still running would hold up the process's exit
        // until it ends; it runs again at the next start.
        brivarod::endRunningScripts();
        // The keychain stores tokens asynchronously: one handed to it just
        // before the signal would otherwise be lost with the process, leaving
        // a saved recording without its sign-in. A keychain that does not
        // answer holds up the stop only this long.
        daemon.finishTokenWrites(kTokenWriteBound, [log](bool allStored) {
            if (!allStored)
                log.log(brivarod::LogType::Fault, "Stopping before the keychain has stored every upload token");
            QCoreApplication::exit(0);
        });
    }

    // After the loop, however it ended.
    void finish() {
        if (!std::exchange(stopping_, true)) leaveBus();
    }

private:
    void leaveBus() {
        adaptor_.unexport();
        bus_.unregisterService(serviceName_);
    }

    QDBusConnection& bus_;
    brivarod::LiftwellXPCProtocolAdaptor& adaptor_;
    QString serviceName_;
    bool stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    brv::Bundle::main().setInfo({"brivarod", serviceIdentifier(), BRV_VERSION_STRING, BRV_BUILD_STRING});
    if (asksForVersion(argc, argv)) {
        std::printf("%s\n", brv::Bundle::main().info().buildVersion.c_str());
        return 0;
    }

    // The one clock of the program: every delay, and the log lines' time.
    brv::Clock& clock = brv::Clock::system();
    brv::log::LogDateFormatter::shared().setClock(clock);

    QCoreApplication app(argc, argv);
    brv::dispatch::mainQueue();  // bound to the application's loop before any thread posts to it
    const brivarod::Logger log = brivarod::daemonLogger();

    // Here, on the main thread, before any other thread runs.
    brv::ProcessEnvironment::read();
    // Made before anything else reads a state file; a folder that cannot be
    // made ends the process: without it the daemon can keep neither state
    // nor logs.
    if (!brivarod::Config::prepareArchiveDirectory()) return EXIT_FAILURE;
    if (const std::string caBundle = brivarod::Config::caBundlePath(); !caBundle.empty())
        brv::http::setDefaultCaBundlePath(caBundle);

    brivarod::PowerManagementNotifier::start();

    if (!installStopSignals()) {
        log.log(brivarod::LogType::Fault, "Could not install the stop signal handlers: %s",
                brv::systemText(errno).c_str());
        return 1;
    }

    const QString serviceName = QString::fromStdString(brivarod::liftwellServiceName());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!busIsFree(bus, serviceName, log)) return 1;

    brivarod::Liftwell::Options options;
    options.clock = &clock;
    auto daemon = brivarod::Liftwell::make(options);

    const brv::BundleInfo info = brv::Bundle::main().info();
    log.log(brivarod::LogType::Default, "Launching %s version %s", info.executableName.c_str(),
            info.buildVersion.c_str());

    // The service is offered only now that the state is loaded, so no call
    // can meet a half-restored daemon.
    brivarod::LiftwellXPCProtocolAdaptor::Options adaptorOptions;
    adaptorOptions.log = [](const std::string& line) {
        brivarod::daemonLogger().logText(brivarod::LogType::Default, line);
    };
    brivarod::LiftwellXPCProtocolAdaptor adaptor(*daemon, adaptorOptions);
    if (!offerService(bus, adaptor, serviceName, log)) return 1;

    Stop stop(bus, adaptor, serviceName);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [&] {
        unsigned char byte = 0;
        while (::read(signalPipe[0], &byte, 1) == 1) {}
        log.log(brivarod::LogType::Default, "Stopping on signal %d", int(byte));
        stop.onSignal(*daemon, log);
    });

    const int status = app.exec();
    stop.finish();
    // Whatever changed in the last turn is on disk before the process ends.
    daemon->flushState();
    return status;
}
