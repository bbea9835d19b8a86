// Installs the crash log writer and then crashes the way its arguments say:
//   crash_log_writer_helper <folder> <prefix> <live log> segv|abort|fpe|none
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash/CrashLogWriter.h"

namespace {

// Kept out of line, so that the crash has frames of its own below main.
[[gnu::noinline]] int crash(const char* how) {
    if (std::strcmp(how, "segv") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(how, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(how, "fpe") == 0) {
        // Both read at run time, or the compiler turns the division into a comparison.
        volatile int dividend = 7;
        volatile int zero = 0;
        return dividend / zero;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    // The default action may dump core; the test wants the signal, not the file.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    brv::Error error;
    if (!brv::crash::installCrashLogWriter(argv[1], argv[2], argv[3], &error)) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        return 3;
    }
    return crash(argv[4]);
}
