#include <QApplication>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"

// Tests of windows run inside a QApplication (offscreen unless the test gives
// them a display), with the main queue bound to its loop as in the program.
int main(int argc, char** argv) {
    // Listing the tests happens outside ctest's environment, without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QApplication app(argc, argv);
    brv::dispatch::mainQueue();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
