#include <QApplication>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/XvfbTestDisplay.h"

namespace {

std::string& unavailableReason() {
    static std::string reason;
    return reason;
}

// openbox on the display, started before the application connects so that
// Qt reads the window manager's abilities at its start, as on a desktop.
class Openbox {
public:
    std::string start() {
        if (std::system("command -v openbox >/dev/null && command -v xprop >/dev/null") != 0)
            return "openbox or xprop is not installed";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return "cannot start openbox";
        // Not a delay of the program under test: the window manager's start,
        // before any clock of the tests exists.
        for (int i = 0; i < 200; ++i) {
            if (std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "openbox did not take over the display";
    }
    ~Openbox() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

const std::string& brv::test::xvfbUnavailableReason() { return unavailableReason(); }

// Tests of real windows under a window manager: a QApplication on an X server
// of the program's own, with openbox managing it.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    static brv::test::PrivateXvfb xvfb;
    static Openbox openbox;
    unavailableReason() = listing ? "listing the tests" : xvfb.start(1024, 768);
    if (unavailableReason().empty()) {
        setenv("DISPLAY", xvfb.displayName().c_str(), 1);
        unavailableReason() = openbox.start();
    }
    qputenv("QT_QPA_PLATFORM", unavailableReason().empty() ? "xcb" : "offscreen");
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QApplication app(argc, argv);
    brv::dispatch::mainQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
