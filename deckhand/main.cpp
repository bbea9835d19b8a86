// Deckhand: the presentation capture service. Started by the bus on the
// application's first call to its name; serves one capture object per client
// connection and ends itself once it has had neither clients nor work for
// the idle time.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/ProcessEnvironment.h"
#include "base/ProgramVersion.h"
#include "deckhand/DeckhandBus.h"
#include "deckhand/DeckhandSettings.h"
#include "deckhand/KeynoteCaptureService.h"
#include "deckhand/KeynoteCaptureServiceAdaptor.h"
#include "deckhand/KeynoteSlideExtraction.h"
#include "dispatch/Dispatch.h"
#include "dispatch/WorkerPool.h"
#include "log/LogDateFormatter.h"
#include "scripting/DBusPresentationPrograms.h"
#include "settings/UserDefaults.h"

namespace {

namespace fs = std::filesystem;

constexpr brv::Clock::Seconds kBusCheckInterval{2};

// The small document of the save probe ships beside the program in the build
// tree, and in the data folder once installed.
fs::path emptyDocumentPath() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    fs::path folder = program.parent_path();
    for (const fs::path& candidate : {folder / "empty.key", folder / "../../share/brivaro/Deckhand/empty.key"})
        if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec);
    return folder / "empty.key";
}

}  // namespace

int main(int argc, char** argv) {
    // Once, before any thread: the settings' defaults read this copy.
    brv::ProcessEnvironment::read();
    brv::Bundle::main().setInfo({"Deckhand", keynote::bus::serviceName(), BRV_VERSION_STRING, BRV_BUILD_STRING});
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0)
            return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING);

    // The one clock of the program: every wait, and the log lines' time.
    brv::Clock& clock = brv::Clock::system();
    brv::log::LogDateFormatter::shared().setClock(clock);

    QCoreApplication app(argc, argv);
    brv::dispatch::Queue& mainQueue = brv::dispatch::mainQueue();

    brv::UserDefaults& defaults = brv::UserDefaults::standard();
    keynote::registerDeckhandDefaults(defaults);
    const fs::path workingFolder = keynote::keynoteWorkingFolder(defaults);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        groundwork::BRVLog("Deckhand: no session bus.");
        return 1;
    }
    // The programs are scripted over a connection of their own, so that a
    // blocking call never holds up the service's own traffic.
    QDBusConnection scriptingBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "deckhand-scripting");
    brv::scripting::DBusPresentationPrograms programs(scriptingBus, keynote::presentationProgramsBusName(defaults));

    keynote::AutomaticTermination termination(clock, mainQueue, brv::Clock::Seconds(keynote::idleExitSeconds(defaults)),
                                              [] { QCoreApplication::quit(); });
    const fs::path emptyDocument = emptyDocumentPath();
    // Calls to the program wait for its answer; they wait here, one at a
    // time and in order, never on the main queue that serves the clients.
    brv::dispatch::WorkerPool scriptingPool(keynote::bus::serviceName() + ".scripting", 1);
    keynote::ServiceDelegate listener(
        [&](std::shared_ptr<keynote::KeynoteCaptureServiceDelegate> remote) {
            keynote::KeynoteCaptureEnvironment environment{programs,  programs,      programs,     clock,
                                                           mainQueue, workingFolder, emptyDocument};
            environment.termination = &termination;
            environment.scriptingPool = &scriptingPool;
            return keynote::KeynoteCaptureService::create(environment, std::move(remote));
        },
        &termination);

    keynote::KeynoteCaptureServiceAdaptor adaptor(listener);
    std::string error;
    if (!adaptor.exportOn(bus, &error)) {
        groundwork::BRVLog("%s", error.c_str());
        return 1;
    }
    const QString name = QString::fromStdString(keynote::bus::serviceName());
    if (!bus.registerService(name)) {
        groundwork::BRVLog("Could not register service: %s, error: another process owns the name",
                           name.toStdString().c_str());
        return 1;
    }
    // Only now is no other instance at work in the cache: what is left
    // there was left by a run that ended before it could clear up.
    keynote::KeynoteSlideExtraction::removeLeftoverWorkingFolders(workingFolder);
    // The service belongs to its bus session: once the bus has gone no client
    // can reach it again, whatever work it still holds.
    const std::unique_ptr<brv::Timer> busWatch =
        brv::dispatch::scheduleRepeating(clock, kBusCheckInterval, mainQueue, [&bus] {
            if (bus.isConnected()) return;
            groundwork::BRVLog("The session bus has gone; exiting.");
            QCoreApplication::quit();
        });
    groundwork::BRVLog("Deckhand %s serving %s", BRV_VERSION_STRING, name.toStdString().c_str());
    int status = app.exec();
    adaptor.unexport();
    bus.unregisterService(name);
    return status;
}
