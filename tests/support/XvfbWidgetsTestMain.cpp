#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace

const std::string& brv::test::xvfbUnavailableReason() { return unavailableReason(); }

// Tests of real windows run inside a QApplication on an X server of their
// own, started before the application picks its platform. The server lives
// as long as the program, on the main thread that started it.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    static brv::test::PrivateXvfb xvfb;
    // Listing the tests happens outside ctest's environment and needs no display.
    unavailableReason() = listing ? "listing the tests" : xvfb.start(1024, 768);
    if (unavailableReason().empty()) {
        setenv("DISPLAY", xvfb.displayName().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QApplication app(argc, argv);
    brv::dispatch::mainQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
