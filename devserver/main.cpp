// devserver: the Brivaro server peer for tests and the demo. See README.md.
#include "devserver/Services.h"
#include "devserver/core/DevServer.h"

#include "base/ProcessEnvironment.h"
#include "base/ProgramVersion.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <pthread.h>

int main(int argc, char** argv) {
    // Once, before any thread: the options and services read this copy.
    brv::ProcessEnvironment::read();
    std::string error;
    auto commandLine = devserver::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!commandLine) {
        std::cerr << "devserver: " << error << "\nTry devserver --help\n";
        return 2;
    }
    if (commandLine->showHelp) {
        std::cout << devserver::helpText();
        return 0;
    }
    if (commandLine->showVersion) return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING);

    // Block the stop signals before any thread starts so that every thread
    // inherits the mask and only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    devserver::DevServerOptions options = commandLine->options;
    options.services = devserver::allServiceFactories();
    brv::Clock& clock = brv::Clock::system();  // the one clock of the program
    if (commandLine->listRoutes) {
        options.store = devserver::DevServerOptions::Store::None;
        devserver::DevServer server(options, clock);
        if (!server.start(&error)) {
            std::cerr << "devserver: " << error << "\n";
            return 1;
        }
        for (const auto& route : server.routes()) {
            std::printf("%-7s %-28s %s\n", route.method.c_str(), route.routeName.c_str(), route.pattern.c_str());
        }
        server.stop();
        return 0;
    }
    devserver::DevServer server(options, clock);
    if (!server.start(&error)) {
        std::cerr << "devserver: " << error << "\n";
        return 1;
    }
    // One "key: value" per line; scripts parse these, so keep the keys stable.
    std::cout << "address: " << server.baseUrl() << "\n"
              << "ca: " << server.caPath() << "\n"
              << "control-token: " << server.controlToken() << "\n"
              << "request-log: " << server.requestLogPath() << "\n"
              << "store: " << (server.storeEndpoint().empty() ? "none" : server.storeEndpoint()) << "\n"
              << "state-dir: " << server.stateDir() << "\n"
              << std::flush;

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
