// Liftwell: the legacy upload daemon. Takes upload jobs over a local
// HTTP/JSON API and uploads them in checked chunks over SOAP.

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Bundle.h"
#include "base/ProgramVersion.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/Liftwell/Server/BRVLiftwell.h"

int main(int argc, char** argv, char** envp) {
    std::vector<std::string> arguments(argv, argv + argc);
    // Like every program of the tree, and before anything starts the daemon.
    for (const std::string& argument : arguments)
        if (argument == "--version") return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING);
    // Help is printed before anything can make a folder, a log or a lock.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == "-h") {
            liftwell::BRVLiftwell::showHelp(arguments[0].substr(arguments[0].rfind('/') + 1));
            return 1;
        }
    brv::Bundle::main().setInfo(
        {"Liftwell", std::string(BRV_VENDOR_PREFIX) + ".Liftwell", BRV_VERSION_STRING, BRV_BUILD_STRING});
    // The one clock of the program: every delay, and the log lines' time.
    brv::Clock& clock = brv::Clock::system();
    brv::log::LogDateFormatter::shared().setClock(clock);
    QCoreApplication app(argc, argv);
    brv::dispatch::mainQueue();
    liftwell::BRVLiftwell daemon(arguments, clock, liftwell::BRVLiftwell::Environment::fromBlock(envp));
    const int status = daemon.start();
    // A call to a server that does not answer may still hold a thread; the
    // jobs are safe in the store, so the process ends without waiting for it
    // (and without destroying the daemon, which would).
    std::fflush(nullptr);
    ::_exit(status);
}
