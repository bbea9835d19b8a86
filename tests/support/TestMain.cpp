#include <gtest/gtest.h>

#include "base/Clock.h"
#include "log/LogDateFormatter.h"

// Tests that need no event loop still log like the programs: their log lines
// carry the time of the process's clock.
int main(int argc, char** argv) {
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
