// Brivaro: the recorder application. A second start hands its launch link to
// the running one and ends; the first becomes the application.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include "Groundwork/BRVBundleLogAdditions.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/Clock.h"
#include "base/ProgramVersion.h"
#include "crash/CrashLogWriter.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/App/AppController.h"
#include "recorder/App/AppFolders.h"
#include "recorder/App/ApplicationBusService.h"
#include "recorder/App/CrashReporter.h"
#include "recorder/ShellAssembly.h"
#include "settings/UserDefaults.h"

namespace {

int stopPipe[2] = {-1, -1};

// Only write(2) here: the quit itself runs on the main queue.
void onStopSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = savedErrno;
}

// A logout or `kill` asks to quit like the menu does, so uploads being
// finalized and the recording window's operations are waited for.
void routeStopSignals(brivaro::app::AppController& controller) {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&controller] {
        unsigned char byte = 0;
        while (::read(stopPipe[0], &byte, 1) == 1) {}
        controller.terminate();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The desktop starts us with the link as the one argument (Exec=Brivaro %u).
std::optional<std::string> launchLinkOf(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (!argument.empty() && argument[0] != '-') return argument;
    return std::nullopt;
}

// First, so that a crash anywhere later leaves its log for the next launch's report.
void installCrashLogWriter() {
    const brivaro::app::AppFolders folders(brv::UserDefaults::standard(), "Brivaro");
    brv::Error error;
    if (!brv::crash::installCrashLogWriter(folders.crashLogFolder(), brivaro::app::CrashReporter::kCrashLogPrefix,
                                           groundwork::logFileURL().value_or(""), &error))
        groundwork::BRVLog("Crashes will leave no log: %s", error.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything needs a display or a bus.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0)
            return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING);
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    brv::Bundle::main().setInfo(
        {"Brivaro", std::string(BRV_VENDOR_PREFIX) + ".Brivaro", BRV_VERSION_STRING, BRV_BUILD_STRING});
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    installCrashLogWriter();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Brivaro Recorder");
    QApplication::setDesktopFileName("Brivaro");
    // Closing the main window is a quit request the controller answers.
    QApplication::setQuitOnLastWindowClosed(false);
    brv::dispatch::mainQueue();

    brivaro::app::AppController* controller = nullptr;
    brivaro::app::ApplicationBusService::Handlers handlers;
    handlers.activate = [&controller] {
        if (controller) controller->activate();
    };
    handlers.open = [&controller](const std::string& address) {
        if (controller) controller->getUrl(address);
    };
    brivaro::app::ApplicationBusService bus(std::move(handlers));
    std::string error;
    switch (bus.claim(QDBusConnection::sessionBus(), &error)) {
    case brivaro::app::ApplicationBusService::Claim::TakenByAnother:
        if (brivaro::app::ApplicationBusService::handOverToRunningInstance(QDBusConnection::sessionBus(), arguments,
                                                                           &error))
            return 0;
        groundwork::BRVLog("The running Brivaro did not take the request: %s", error.c_str());
        return 1;
    case brivaro::app::ApplicationBusService::Claim::Failed:
        // Without the bus there is no second start to hear from; the application still runs.
        groundwork::BRVLog("Could not own the application's bus name: %s", error.c_str());
        break;
    case brivaro::app::ApplicationBusService::Claim::Owned: break;
    }

    brivaro::ShellAssembly shell;
    controller = &shell.controller();
    routeStopSignals(*controller);
    shell.launch(launchLinkOf(arguments));
    return application.exec();
}
