// brivarod_status: asks the upload daemon for its status once and prints it
// as a tree. Exit status 0 after printing; 1 when the daemon cannot be asked.

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <QCoreApplication>

#include "base/Bundle.h"
#include "base/Clock.h"
#include "base/ProgramVersion.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "brivarod_status/StatusPrinter.h"
#include "log/LogDateFormatter.h"
#include "log/SystemLog.h"

namespace {

constexpr int kDaemonUnreachable = 1;

std::string bundleIdentifier() { return std::string(brv::vendorPrefix()) + ".brivarod-status"; }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0)
            return printProgramVersion(BRV_PROGRAM_NAME, BRV_VERSION_STRING, BRV_BUILD_STRING);

    brv::Bundle::main().setInfo({"brivarod_status", bundleIdentifier(), BRV_VERSION_STRING, BRV_BUILD_STRING});
    // The clock of the log lines' time; nothing here waits.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    // The D-Bus connection wants an application object; no event loop runs.
    QCoreApplication app(argc, argv);
    const brv::log::SystemLog log(bundleIdentifier(), "");

    brivarod::LiftwellXPCProtocolProxy proxy;
    brivarod::XPCResult<QVariantMap> status = proxy.checkStatus();
    if (!status.ok()) {
        const brivarod::LiftwellXPCError& error = status.error();
        if (error.name == brivarod::LiftwellXPCErrorName::invalidSignature)
            log.log(brv::log::Level::Error, "Object proxy has an unexpected type: " + error.message);
        else
            log.log(brv::log::Level::Error, "Error from object proxy: " + error.description());
        std::cerr << "brivarod_status: the upload daemon is not reachable: " << error.description() << std::endl;
        return kDaemonUnreachable;
    }

    std::ostringstream tree;
    brivarod_status::StatusPrinter::print(status.value(), tree);
    std::cout << tree.str() << std::flush;
    return std::cout ? 0 : kDaemonUnreachable;
}
