#pragma once

// Power announcements from systemd-logind: PrepareForSleep and
// PrepareForShutdown on its manager object. While awake the program holds a
// "delay" inhibitor lock on sleep, so that logind waits (up to its own limit)
// until the program has seen the announcement and closes the lock; after wake
// it takes a new one.

#include <memory>
#include <string>

#include <QDBusConnection>

#include "power/PowerEvents.h"

namespace brv::power {

namespace detail {
class LogindConnection;
}

inline constexpr const char* kPowerErrorDomain = "BRVPowerErrorDomain";

enum PowerErrorCode : long {
    kPowerErrorNotConnected = 1,
    kPowerErrorCannotSubscribe = 2,
    kPowerErrorAlreadyStarted = 3,
};

class LogindPowerEvents final : public PowerEvents {
public:
    struct Options {
        // Where logind answers; tests put a stand-in on another bus.
        QString service = QStringLiteral("org.freedesktop.login1");
        QString path = QStringLiteral("/org/freedesktop/login1");
        // Shown by `systemd-inhibit --list`.
        std::string who;
        std::string why;
    };

    // The system bus is where logind lives; the bus is a parameter so that
    // tests can run against a stand-in on their private session bus.
    explicit LogindPowerEvents(QDBusConnection bus, Options options);
    ~LogindPowerEvents() override;

    bool start(Handler handler, Error* error) override;
    void allowPowerChange() override;

    // Whether the sleep delay lock is held right now.
    bool holdsInhibitor() const;
    // The last refusal of a lock, for diagnostics ("" when none).
    std::string lastInhibitError() const;

private:
    std::unique_ptr<detail::LogindConnection> connection_;
};

}  // namespace brv::power
