// Logs as a deliverable does. Arguments, in order of use:
//   --executable NAME     the main bundle's executable name (CFBundleExecutable)
//   --identifier ID       the main bundle's identifier (default: none)
//   --fixed-time-ms MS    the wall time of every line (milliseconds since 1970)
//   --capture-system-log  print each system-log entry as "SYSLOG prio|subsystem|message"
//   --show FILE           print "BEFORE:" and FILE's bytes before the first log call
//   --log TEXT            log TEXT (repeatable; none: the process never logs)
//   --threads N --lines M log M numbered lines from each of N threads
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVLogDateFormatter.h"
#include "base/Bundle.h"
#include "base/Clock.h"
#include "log/SystemLog.h"

using namespace groundwork;

namespace {

struct PrintingBackend : brv::log::SystemLogBackend {
    std::mutex m;
    void write(brv::log::Level level, const std::string&, const std::string& subsystem, const std::string&,
               const std::string& message) override {
        std::lock_guard g(m);
        std::cout << "SYSLOG " << brv::log::priorityFor(level) << "|" << subsystem << "|" << message << std::endl;
    }
};

}  // namespace

int main(int argc, char** argv) {
    brv::BundleInfo info;
    info.executableName = "brv_log_probe";
    // Like a program's: the real time unless the run fixes it.
    BRVLogDateFormatter::shared().setClock(brv::Clock::system());
    brv::ManualClock clock;
    std::vector<std::string> messages;
    std::string show;
    int threads = 0, lines = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--executable")
            info.executableName = next, ++i;
        else if (arg == "--identifier")
            info.identifier = next, ++i;
        else if (arg == "--fixed-time-ms") {
            clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(next))));
            BRVLogDateFormatter::shared().setClock(clock);
            ++i;
        } else if (arg == "--capture-system-log")
            brv::log::setSystemLogBackend(std::make_shared<PrintingBackend>());
        else if (arg == "--show")
            show = next, ++i;
        else if (arg == "--log")
            messages.push_back(next), ++i;
        else if (arg == "--threads")
            threads = std::atoi(next), ++i;
        else if (arg == "--lines")
            lines = std::atoi(next), ++i;
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    brv::Bundle::main().setInfo(info);

    if (!show.empty()) {
        std::ifstream in(show, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::cout << "BEFORE:" << ss.str() << std::flush;
    }
    for (const auto& m : messages) BRVLog("%s", m.c_str());

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, lines] {
            for (int l = 0; l < lines; ++l)
                BRVLog("thread %d line %d %s", t, l, std::string(static_cast<size_t>(l * 13 % 3000), 'x').c_str());
        });
    }
    for (auto& th : pool) th.join();
    return 0;
}
