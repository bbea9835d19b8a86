#include "dispatch/Dispatch.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/EventLoop.h"

// Programs post to the main queue from static set-up and from threads that
// start before main() builds the application; those tasks must not be lost.
TEST(MainQueueStartup, TasksPostedBeforeTheApplicationExistsRunOnItsLoopInOrder) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    std::vector<int> seen;
    brv::dispatch::mainQueue().async([&] { seen.push_back(1); });
    brv::dispatch::mainQueue().async([&] { seen.push_back(2); });
    EXPECT_FALSE(brv::dispatch::mainQueue().isCurrent());

    int argc = 1;
    char name[] = "startup";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    brv::dispatch::mainQueue().async([&] { seen.push_back(3); });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return seen.size() == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}
