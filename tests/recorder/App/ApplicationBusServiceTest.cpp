// The running application's bus name on the test's private session bus: a
// second start, on a connection of its own, hands its link over or asks for
// the window, and only our own user may.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include <QDBusConnection>

#include "recorder/App/ApplicationBusService.h"
#include "tests/support/EventLoop.h"

using brivaro::app::ApplicationBusService;

namespace {

struct Received {
    std::vector<std::string> opened;
    int activations = 0;
};

ApplicationBusService::Handlers handlersFor(Received& received) {
    return {[&received] { ++received.activations; },
            [&received](const std::string& address) { received.opened.push_back(address); }};
}

// Runs a second start's hand-over on a connection of its own, on another
// thread, while this thread's event loop lets the running instance answer.
struct HandOver {
    bool handedOver = false;
    std::string error;
};

HandOver handOver(const std::vector<std::string>& arguments) {
    HandOver result;
    std::atomic<bool> done = false;
    std::thread second([&] {
        auto connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-start");
        result.handedOver = ApplicationBusService::handOverToRunningInstance(connection, arguments, &result.error);
        QDBusConnection::disconnectFromBus("second-start");
        done = true;
    });
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return done.load(); }));
    second.join();
    brv::test::processEvents();
    return result;
}

TEST(ApplicationBusServiceTest, ASecondStartHandsItsLinkOrItsActivationOver) {
    Received received;
    ApplicationBusService running(handlersFor(received));
    std::string error;
    ASSERT_EQ(running.claim(QDBusConnection::sessionBus(), &error), ApplicationBusService::Claim::Owned) << error;

    auto other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other-instance");
    Received unused;
    ApplicationBusService second(handlersFor(unused));
    EXPECT_EQ(second.claim(other), ApplicationBusService::Claim::TakenByAnother);
    QDBusConnection::disconnectFromBus("other-instance");

    // The desktop starts us with the link as the argument; options are not links.
    const std::string link = "brivaro://launch?f=0f1e2d3c&a=c2lnbmVk";
    HandOver withLink = handOver({"--verbose", link});
    EXPECT_TRUE(withLink.handedOver) << withLink.error;
    EXPECT_EQ(received.opened, std::vector<std::string>{link});
    EXPECT_EQ(received.activations, 0);

    HandOver plain = handOver({});
    EXPECT_TRUE(plain.handedOver) << plain.error;
    EXPECT_EQ(received.activations, 1);
    EXPECT_EQ(received.opened.size(), 1u);
}

TEST(ApplicationBusServiceTest, TheNameIsFreeAgainOnceTheInstanceHasGone) {
    Received received;
    {
        ApplicationBusService first(handlersFor(received));
        ASSERT_EQ(first.claim(QDBusConnection::sessionBus()), ApplicationBusService::Claim::Owned);
    }
    ApplicationBusService next(handlersFor(received));
    EXPECT_EQ(next.claim(QDBusConnection::sessionBus()), ApplicationBusService::Claim::Owned);
    // With nobody owning the name a hand-over fails, and the start goes on alone.
}

TEST(ApplicationBusServiceTest, NobodyToHandOverToIsAFailure) {
    HandOver result = handOver({"brivaro://launch"});
    EXPECT_FALSE(result.handedOver);
    EXPECT_FALSE(result.error.empty());
}

TEST(ApplicationBusServiceTest, ProcessesOfAnotherUserAreRefused) {
    Received received;
    ApplicationBusService::Options options;
    options.callerLookup = [](const QDBusConnection&, const QString&) {
        return std::optional<brv::ipc::BusCaller>(brv::ipc::BusCaller{getuid() + 1, 4242});
    };
    options.log = [](const std::string&) {};
    ApplicationBusService running(handlersFor(received), options);
    ASSERT_EQ(running.claim(QDBusConnection::sessionBus()), ApplicationBusService::Claim::Owned);

    HandOver result = handOver({"brivaro://launch?a=c2lnbmVk"});
    EXPECT_FALSE(result.handedOver);
    EXPECT_TRUE(received.opened.empty());
    EXPECT_EQ(received.activations, 0);
}

}  // namespace
