/*
 * Follows power announcements through the notifier to what comes out of it: log lines, posted
 * notification names and the permission to sleep. Announcements come from two sources, a scripted
 * one that the test calls directly and the logind one, which listens to a fake logind on the
 * session bus. In both cases the notifier has to be registered before anything is announced. The
 * log backend and the bundle information belong to the whole process, so the fixture swaps them
 * for each test and puts them back afterwards.
 */
#include "brivarod/PowerManagementNotifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/Bundle.h"
#include "power/LogindPowerEvents.h"
#include "tests/platform/power/FakeLogind.h"
#include "tests/support/EventLoop.h"

using brivarod::PowerManagementNotifier;
using brv::power::PowerMessage;

namespace {

// Turns a log call into one line that can be compared as a whole, such as "default
// [subsystem/category] text". Error level is shown as "fault", and the other levels as "default".
struct LogLines : brv::log::SystemLogBackend {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(brv::log::Level level, const std::string&, const std::string& subsystem, const std::string& category,
               const std::string& message) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(level == brv::log::Level::Error ? "fault" : "default") + " [" + subsystem + "/" +
                        category + "] " + message);
    }
};

// Announcements delivered by the test itself.
class ScriptedPowerEvents final : public brv::power::PowerEvents {
public:
    explicit ScriptedPowerEvents(std::optional<brv::Error> startFailure = std::nullopt)
        : startFailure_(std::move(startFailure)) {}
    // Counts the attempt even when it fails, which is how the tests see a second registration. The
    // handler is kept only on success, so announce() needs a start() that worked.
    bool start(Handler handler, brv::Error* error) override {
        ++starts;
        if (startFailure_) {
            brv::assignError(error, *startFailure_);
            return false;
        }
        handler_ = std::move(handler);
        return true;
    }
    // Counts the answers given to the system; a refused or ignored announcement leaves the number
    // unchanged.
    void allowPowerChange() override { ++allowed; }
    void announce(PowerMessage message, bool canAllow) { handler_(message, canAllow); }

    int starts = 0;
    int allowed = 0;

private:
    std::optional<brv::Error> startFailure_;
    Handler handler_;
};

class PowerManagementNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied before the change, so that TearDown can restore it. The identifier set below is
        // the subsystem that the expected log lines carry.
        saved_ = brv::Bundle::main().info();
        auto info = saved_;
        info.identifier = "com.brivaro.brivarod";
        brv::Bundle::main().setInfo(info);
        brv::log::setSystemLogBackend(log_);
    }
    void TearDown() override {
        // The backend is process-wide and would otherwise go on collecting the lines of later
        // tests.
        brv::log::setSystemLogBackend(nullptr);
        brv::Bundle::main().setInfo(saved_);
    }

    // Notifications posted by `notifier` from now on.
    std::vector<std::string>& recordNotifications(PowerManagementNotifier& notifier) {
        // Connected without a receiver object, so the lambda runs inside the emitting call and the
        // name is there as soon as announce() returns. Earlier notifications are not replayed,
        // hence the call before registering.
        QObject::connect(&notifier, &PowerManagementNotifier::notificationPosted,
                         [this](const QString& name) { notifications_.push_back(name.toStdString()); });
        return notifications_;
    }

    brv::BundleInfo saved_;
    std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
    std::vector<std::string> notifications_;
};

}  // namespace

TEST_F(PowerManagementNotifierTest, EachAnnouncementIsLoggedAndPostedAndOnlyAnAllowableSleepIsAllowed) {
    struct Case {
        PowerMessage message;
        // Makes a difference for systemWillSleep only: the same message is answered once with true
        // and not at all with false. The unknown message also comes with true and must still get
        // no answer.
        bool canAllow;
        std::string logged;
        std::vector<std::string> posted;
        int allowed;
    };
    const std::string log = "default [com.brivaro.brivarod/Power Management] ";
    const Case cases[] = {
        {PowerMessage::systemWillSleep,
         true,
         log + "System will sleep",
         {"PowerManagementNotifier.systemWillSleep"},
         1},
        {PowerMessage::systemWillSleep,
         false,
         log + "System will sleep",
         {"PowerManagementNotifier.systemWillSleep"},
         0},
        {PowerMessage::systemWillPowerOn,
         false,
         log + "System will power on",
         {"PowerManagementNotifier.systemWillPowerOn"},
         0},
        {PowerMessage::systemHasPoweredOn,
         false,
         log + "System has powered on",
         {"PowerManagementNotifier.systemHasPoweredOn"},
         0},
        {PowerMessage::deviceWillPowerOff,
         false,
         log + "Device will power off",
         {"PowerManagementNotifier.deviceWillPowerOff"},
         0},
        {PowerMessage::deviceHasPoweredOn,
         false,
         log + "Device has powered on",
         {"PowerManagementNotifier.deviceHasPoweredOn"},
         0},
        // Not one of the five: logged with its number only, never answered.
        {static_cast<PowerMessage>(0xE0000270), true, log + "Unknown power management message type: 3758097008", {}, 0},
        {static_cast<PowerMessage>(0), false, log + "Unknown power management message type: 0", {}, 0},
    };
    for (const auto& c : cases) {
        // The first two cases log the same text, so the suffix tells them apart in a failure.
        SCOPED_TRACE(c.logged + (c.canAllow ? " (can allow)" : ""));
        // The fixture lives through the whole loop, so what the previous case left has to be
        // cleared.
        log_->lines.clear();
        notifications_.clear();
        auto events = std::make_unique<ScriptedPowerEvents>();
        // Ownership goes to the notifier two statements below; the plain pointer is good for as
        // long as that notifier lives, which is to the end of this round.
        auto* scripted = events.get();
        PowerManagementNotifier notifier(std::move(events));
        recordNotifications(notifier);
        ASSERT_TRUE(notifier.registerForNotifications());
        scripted->announce(c.message, c.canAllow);
        // Compares the full list, so a second line for the same announcement fails too.
        EXPECT_EQ(log_->lines, std::vector<std::string>{c.logged});
        EXPECT_EQ(notifications_, c.posted);
        EXPECT_EQ(scripted->allowed, c.allowed);
    }
}

TEST_F(PowerManagementNotifierTest, AFailedRegistrationIsAFaultAndTheDaemonGoesOn) {
    auto events = std::make_unique<ScriptedPowerEvents>(
        brv::Error("BRVPowerErrorDomain", 1, std::string("Not connected to the bus: no system bus"), std::nullopt));
    auto* scripted = events.get();
    PowerManagementNotifier notifier(std::move(events));
    EXPECT_FALSE(notifier.registerForNotifications());
    // The refusal is remembered: the second call returns false without starting the events again
    // or logging anything more, so the two lines below come from the first call.
    EXPECT_FALSE(notifier.registerForNotifications()) << "a second start must not register again";
    EXPECT_EQ(scripted->starts, 1);
    // The failure gives two lines, a fixed text as a fault and then the reason from the error at
    // the default level.
    EXPECT_EQ(log_->lines,
              (std::vector<std::string>{
                  "fault [com.brivaro.brivarod/Power Management] Could not register for power management notifications",
                  "default [com.brivaro.brivarod/Power Management] Not connected to the bus: no system bus"}));
}

TEST_F(PowerManagementNotifierTest, WithoutABusTheLogindRegistrationFailsTheSameWay) {
    // No socket exists at this path, so the connection is made but never connected, whatever buses
    // the machine has.
    auto bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/system_bus_socket"),
                                             QStringLiteral("no-system-bus"));
    {
        // The inner block ends the notifier, and with it the events that use the bus, before the
        // named connection is dropped.
        PowerManagementNotifier notifier(
            std::make_unique<brv::power::LogindPowerEvents>(bus, brv::power::LogindPowerEvents::Options{}));
        EXPECT_FALSE(notifier.registerForNotifications());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("no-system-bus"));
    ASSERT_FALSE(log_->lines.empty());
    // Just the fixed line is compared; the reason that may follow it is left open.
    EXPECT_EQ(log_->lines[0],
              "fault [com.brivaro.brivarod/Power Management] Could not register for power management notifications");
}

// From logind's signals on the bus to the log, the notifications and the sleep lock.
TEST_F(PowerManagementNotifierTest, LogindSignalsMapToTheLoggedMessagesInOrderAndTheSleepLock) {
    // The fake logind and the code under test meet on the session bus, so without one there is
    // nothing to test and the case is skipped.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run the test under dbus-run-session";
    enum Signal { sleep, wake, powerOff, powerOffCancelled };
    struct Case {
        const char* name;
        std::vector<Signal> sent;
        std::vector<std::string> logged;
        std::vector<std::string> posted;
        // The sleep lock is given up on sleep, which leaves 0 open, and taken anew on wake, which
        // makes 1 open after 2 Inhibit calls. Power off does not touch it: the lock from the
        // registration stays, with 1 call.
        int openLocksAfter;
        size_t inhibitCallsAfter;
    };
    const Case cases[] = {
        {"sleep", {sleep}, {"System will sleep"}, {"PowerManagementNotifier.systemWillSleep"}, 0, 1},
        {"sleep and wake",
         {sleep, wake},
         {"System will sleep", "System will power on", "System has powered on"},
         {"PowerManagementNotifier.systemWillSleep", "PowerManagementNotifier.systemWillPowerOn",
          "PowerManagementNotifier.systemHasPoweredOn"},
         1,
         2},
        {"power off", {powerOff}, {"Device will power off"}, {"PowerManagementNotifier.deviceWillPowerOff"}, 1, 1},
        {"power off called off",
         {powerOffCancelled},
         {"Unknown power management message type: " +
          std::to_string(static_cast<uint32_t>(PowerMessage::shutdownCancelled))},
         {},
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so that its locks and Inhibit calls count from zero. Declared
        // before the notifier, it is still there while the notifier is taken down.
        brv::test::FakeLogind logind;
        ASSERT_TRUE(logind.isRegistered());
        log_->lines.clear();
        notifications_.clear();
        auto events = std::make_unique<brv::power::LogindPowerEvents>(
            QDBusConnection::sessionBus(), brv::power::LogindPowerEvents::Options{.who = "brivarod", .why = "test"});
        auto* logindEvents = events.get();
        PowerManagementNotifier notifier(std::move(events));
        recordNotifications(notifier);
        ASSERT_TRUE(notifier.registerForNotifications());
        // The lock arrives through the event loop after registering. Sending a signal before it is
        // held would leave sleep with no lock to give up and make the counts uncertain.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return logindEvents->holdsInhibitor(); }));

        // The signals go out back to back without turning the loop in between, so the order of the
        // lines also shows that nothing is overtaken.
        for (Signal s : c.sent) {
            switch (s) {
            case sleep: logind.sendPrepareForSleep(true); break;
            // One signal leads to two messages, "System will power on" and then "System has
            // powered on".
            case wake: logind.sendPrepareForSleep(false); break;
            case powerOff: logind.sendPrepareForShutdown(true); break;
            case powerOffCancelled: logind.sendPrepareForShutdown(false); break;
            }
        }
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
            // Lines and locks change at different moments, so all three conditions are awaited
            // together. More lines than expected end the wait as well, and the exact comparison
            // below then fails on them.
            return log_->lines.size() >= c.logged.size() && logind.openLocks() == c.openLocksAfter &&
                   logind.inhibitCalls().size() == c.inhibitCallsAfter;
        })) << log_->lines.size()
            << " lines, " << logind.openLocks() << " open locks";
        std::vector<std::string> expected;
        for (const auto& text : c.logged) expected.push_back("default [com.brivaro.brivarod/Power Management] " + text);
        EXPECT_EQ(log_->lines, expected);
        EXPECT_EQ(notifications_, c.posted);
    }
}
