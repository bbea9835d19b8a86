#pragma once

// The daemon's view of the system's power changes: each announcement is
// logged in a category of its own and republished as a notification inside
// the process; an announced sleep is let go at once, since the daemon's state
// is already on disk after every turn of the event loop.

#include <memory>

#include <QObject>
#include <QString>

#include "log/SystemLog.h"
#include "power/PowerEvents.h"

namespace brivarod {

class PowerManagementNotifier : public QObject {
    Q_OBJECT
public:
    // The names of the republished notifications.
    static constexpr const char* deviceWillPowerOff = "PowerManagementNotifier.deviceWillPowerOff";
    static constexpr const char* deviceHasPoweredOn = "PowerManagementNotifier.deviceHasPoweredOn";
    static constexpr const char* systemWillSleep = "PowerManagementNotifier.systemWillSleep";
    static constexpr const char* systemHasPoweredOn = "PowerManagementNotifier.systemHasPoweredOn";
    static constexpr const char* systemWillPowerOn = "PowerManagementNotifier.systemWillPowerOn";

    // The daemon's notifier, over logind on the system bus.
    static PowerManagementNotifier& shared();
    // Registers the shared notifier, on the main thread before anything else
    // of the daemon starts; later calls do nothing. Without power
    // notifications the daemon still works, so a failure is logged and the
    // start goes on.
    static void start();

    // `events` is where announcements come from (tests pass a stand-in).
    explicit PowerManagementNotifier(std::unique_ptr<brv::power::PowerEvents> events, QObject* parent = nullptr);
    ~PowerManagementNotifier() override;

    // Registers once; false (with the fault logged) when that fails.
    bool registerForNotifications();

    const brv::log::SystemLog& log() const { return log_; }

signals:
    // Posted on the main thread, once per known announcement, with one of the names above.
    void notificationPosted(const QString& name);

private:
    void handle(brv::power::PowerMessage message, bool canAllow);

    std::unique_ptr<brv::power::PowerEvents> events_;
    brv::log::SystemLog log_;
    bool registered_ = false;
    bool attempted_ = false;
};

}  // namespace brivarod
