#include <QCoreApplication>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"

// Tests run on the main thread of a QCoreApplication, so code that posts to
// the main queue or starts timers behaves as it does in the programs.
int main(int argc, char** argv) {
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QCoreApplication app(argc, argv);
    brv::dispatch::mainQueue();  // bound to the application's loop from the start, as in the programs
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
