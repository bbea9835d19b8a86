/*
 * Drives the power event listener against a fake logind on the session bus, from the request for a
 * sleep delay lock to the messages that reach the program. The fixture collects these deliveries,
 * and the tests compare them with what the fake sent. Signals, replies and the closing of a lock
 * cross the bus or a pipe, so the tests turn the event loop until the expected state appears
 * instead of checking at once. Both sides of a lock are observed: holdsInhibitor for the
 * listener's view, openLocks for the fake's.
 */
#include "power/LogindPowerEvents.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusMessage>

#include "tests/platform/power/FakeLogind.h"
#include "tests/support/EventLoop.h"

using brv::Error;
using brv::power::LogindPowerEvents;
using brv::power::PowerMessage;
using brv::test::FakeLogind;
using brv::test::runEventLoopUntil;

namespace {

// One call of the listener's handler, kept so that whole sequences can be compared.
struct Delivery {
    PowerMessage message;
    bool canAllow;
    bool operator==(const Delivery&) const = default;
};

// Lets a failed comparison print the message in hexadecimal instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << std::hex << static_cast<uint32_t>(d.message) << (d.canAllow ? " canAllow" : "");
}

class LogindPowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake has to own logind's name, which takes a session bus where that name is free.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a private session bus: run the test under dbus-run-session";
        if (!logind_.isRegistered()) GTEST_SKIP() << "cannot put the logind stand-in on the session bus";
    }

    // Started with the lock taken, as after a normal start.
    void startAndWaitForLock() {
        Error error;
        ASSERT_TRUE(events_.start(
            [this](PowerMessage m, bool canAllow) {
                deliveries_.push_back({m, canAllow});
            },
            &error))
            << error.message();
        // Both conditions are needed: the listener has the lock, and the fake sees exactly one
        // pipe still open.
        ASSERT_TRUE(runEventLoopUntil([&] { return events_.holdsInhibitor() && logind_.openLocks() == 1; }));
    }

    bool waitForDeliveries(size_t count) {
        // At least count, so surplus deliveries do not make the wait fail; comparing the whole
        // vector afterwards is what exposes them.
        return runEventLoopUntil([&] { return deliveries_.size() >= count; });
    }

    // Declared before the listener, so the fake is on the bus before the listener is built and
    // leaves after it is gone.
    FakeLogind logind_;
    LogindPowerEvents events_{QDBusConnection::sessionBus(), {.who = "brivarod", .why = "Save upload state"}};
    std::vector<Delivery> deliveries_;
};

}  // namespace

TEST_F(LogindPowerEventsTest, StartTakesASleepDelayLockNamingTheProgram) {
    startAndWaitForLock();
    ASSERT_EQ(logind_.inhibitCalls().size(), 1u);
    const auto& call = logind_.inhibitCalls()[0];
    EXPECT_EQ(call.what, "sleep");
    EXPECT_EQ(call.who, "brivarod");
    EXPECT_EQ(call.why, "Save upload state");
    EXPECT_EQ(call.mode, "delay");
}

TEST_F(LogindPowerEventsTest, SleepIsAnnouncedAllowableAndAllowingClosesTheLock) {
    startAndWaitForLock();
    logind_.sendPrepareForSleep(true);
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(deliveries_, (std::vector<Delivery>{{PowerMessage::systemWillSleep, true}}));
    // A delay lock holds up sleep while it is open, so announcing the sleep must not close it;
    // that waits for allowPowerChange.
    EXPECT_EQ(logind_.openLocks(), 1) << "the lock went before the program allowed the sleep";

    events_.allowPowerChange();
    // The listener lets go within the call itself.
    EXPECT_FALSE(events_.holdsInhibitor());
    EXPECT_TRUE(runEventLoopUntil([&] { return logind_.openLocks() == 0; }));
}

TEST_F(LogindPowerEventsTest, WakeAnnouncesPowerOnThenPoweredOnAndTakesANewLock) {
    startAndWaitForLock();
    logind_.sendPrepareForSleep(true);
    ASSERT_TRUE(waitForDeliveries(1));
    events_.allowPowerChange();
    logind_.sendPrepareForSleep(false);
    // Three in all: the sleep announcement and the two messages that a single wake signal
    // produces.
    ASSERT_TRUE(waitForDeliveries(3));
    EXPECT_EQ(deliveries_, (std::vector<Delivery>{{PowerMessage::systemWillSleep, true},
                                                  {PowerMessage::systemWillPowerOn, false},
                                                  {PowerMessage::systemHasPoweredOn, false}}));
    ASSERT_TRUE(runEventLoopUntil([&] { return events_.holdsInhibitor() && logind_.openLocks() == 1; }));
    // One request from the start and one from the wake: the lock closed for the last sleep cannot
    // delay the next.
    EXPECT_EQ(logind_.inhibitCalls().size(), 2u);
}

TEST_F(LogindPowerEventsTest, ShutdownAndItsCancellationAreAnnouncedWithoutTouchingTheSleepLock) {
    startAndWaitForLock();
    logind_.sendPrepareForShutdown(true);
    logind_.sendPrepareForShutdown(false);
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(deliveries_, (std::vector<Delivery>{{PowerMessage::deviceWillPowerOff, false},
                                                  {PowerMessage::shutdownCancelled, false}}));
    // Shutdown leaves the sleep lock in place, and the single request shows that it was not
    // dropped and taken anew.
    EXPECT_TRUE(events_.holdsInhibitor());
    EXPECT_EQ(logind_.inhibitCalls().size(), 1u);
}

TEST_F(LogindPowerEventsTest, WithoutALockSleepIsAnnouncedButNotAllowable) {
    logind_.setInhibitAnswer(FakeLogind::InhibitAnswer::refuse);
    // start() succeeds even though the lock will be refused, because the refusal arrives later as
    // a reply and shows up in lastInhibitError.
    ASSERT_TRUE(events_.start(
        [this](PowerMessage m, bool canAllow) {
            deliveries_.push_back({m, canAllow});
        },
        nullptr));
    ASSERT_TRUE(runEventLoopUntil([&] { return !events_.lastInhibitError().empty(); }));
    EXPECT_EQ(events_.lastInhibitError(), "Not allowed");
    logind_.sendPrepareForSleep(true);
    ASSERT_TRUE(waitForDeliveries(1));
    // canAllow is false because there is no lock to release, so the program has nothing to answer.
    EXPECT_EQ(deliveries_, (std::vector<Delivery>{{PowerMessage::systemWillSleep, false}}));
}

TEST_F(LogindPowerEventsTest, ALockGrantedAfterSleepWasAnnouncedIsLetGoAtOnce) {
    logind_.setInhibitAnswer(FakeLogind::InhibitAnswer::holdBack);
    ASSERT_TRUE(events_.start(
        [this](PowerMessage m, bool canAllow) {
            deliveries_.push_back({m, canAllow});
        },
        nullptr));
    // The request has to reach the fake before the signal is sent, so that sleep is announced
    // while the reply is still outstanding.
    ASSERT_TRUE(runEventLoopUntil([&] { return logind_.inhibitCalls().size() == 1; }));
    logind_.sendPrepareForSleep(true);
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(deliveries_[0], (Delivery{PowerMessage::systemWillSleep, false}));

    logind_.answerHeldBackCalls();
    // The lock reached the program and was closed again, so sleep is not held back.
    EXPECT_TRUE(runEventLoopUntil([&] { return logind_.openLocks() == 0 && !events_.holdsInhibitor(); }));
    // Another turn of the loop gives a late reply the chance to bring the lock back, which must
    // not happen.
    brv::test::processEvents();
    EXPECT_FALSE(events_.holdsInhibitor());
}

TEST_F(LogindPowerEventsTest, IgnoresTheSameSignalsFromAnotherSender) {
    startAndWaitForLock();
    // A separate connection has its own unique name on the bus. Path, interface and signal name
    // match the real ones, so the sender is the only thing left to tell them apart.
    auto impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    ASSERT_TRUE(impostor.isConnected());
    auto signal = QDBusMessage::createSignal(FakeLogind::kPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForSleep"));
    signal << true;
    impostor.send(signal);
    // The real one's signal, sent afterwards, is the only one delivered.
    logind_.sendPrepareForShutdown(true);
    ASSERT_TRUE(waitForDeliveries(1));
    brv::test::processEvents();
    // A delivery for the other sender's signal would show here as an extra systemWillSleep.
    EXPECT_EQ(deliveries_, (std::vector<Delivery>{{PowerMessage::deviceWillPowerOff, false}}));
    EXPECT_TRUE(events_.holdsInhibitor());
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST_F(LogindPowerEventsTest, TheLockIsClosedOnceEvenWhenAllowedAgain) {
    startAndWaitForLock();
    logind_.sendPrepareForSleep(true);
    ASSERT_TRUE(waitForDeliveries(1));
    events_.allowPowerChange();
    ASSERT_TRUE(runEventLoopUntil([&] { return logind_.openLocks() == 0; }));

    // The lock's descriptor number is free again and goes to one of the
    // next files opened; a second close would take that file from its owner.
    std::vector<int> others;
    // The kernel hands out the lowest free number, so opening this many files fills the gap that
    // the closed lock left.
    for (int i = 0; i < 256; ++i) others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    events_.allowPowerChange();
    for (int fd : others) {
        // F_GETFD fails on a closed descriptor, so -1 would mean that the second allowPowerChange
        // had closed a file it did not own.
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
        ::close(fd);
    }
}

TEST_F(LogindPowerEventsTest, EndingTheListenerLetsGoOfItsLock) {
    struct Case {
        const char* name;
        FakeLogind::InhibitAnswer answer;
    };
    const Case cases[] = {
        {"lock held", FakeLogind::InhibitAnswer::lock},
        {"lock still on its way", FakeLogind::InhibitAnswer::holdBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLogind& logind = logind_;
        logind.setInhibitAnswer(c.answer);
        size_t deliveries = 0;
        {
            // The inner scope destroys this listener before the checks below. The fixture's own
            // listener is not started in this test, so it takes no lock.
            LogindPowerEvents events(QDBusConnection::sessionBus(), {.who = "brivarod", .why = "Save upload state"});
            ASSERT_TRUE(events.start([&](PowerMessage, bool) { ++deliveries; }, nullptr));
            ASSERT_TRUE(runEventLoopUntil([&] {
                return c.answer == FakeLogind::InhibitAnswer::lock ? events.holdsInhibitor()
                                                                   : logind.inhibitCalls().size() == 1;
            }));
        }
        logind.answerHeldBackCalls();
        EXPECT_TRUE(runEventLoopUntil([&] { return logind.openLocks() == 0; })) << logind.openLocks();
        // Nor does it hear the system any more.
        logind.sendPrepareForSleep(true);
        // The signal needs a turn of the loop to arrive; without it the zero below would prove
        // nothing.
        brv::test::processEvents();
        EXPECT_EQ(deliveries, 0u);
    }
}

// Uses no fixture, so it runs even where there is no session bus.
TEST(LogindPowerEvents, StartFailsWithAnErrorWhenTheBusIsNotThere) {
    // connectToBus still returns an object when the socket does not exist, but an unconnected one,
    // and start() has to notice that.
    auto bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nobus"));
    LogindPowerEvents events(bus, {});
    Error error;
    EXPECT_FALSE(events.start([](PowerMessage, bool) { ADD_FAILURE() << "delivered without a bus"; }, &error));
    EXPECT_EQ(error.domain(), brv::power::kPowerErrorDomain);
    EXPECT_EQ(error.code(), brv::power::kPowerErrorNotConnected);
    EXPECT_FALSE(events.holdsInhibitor());
    // Qt keeps named connections in a process-wide table, so the name is given back even though it
    // never connected.
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}
