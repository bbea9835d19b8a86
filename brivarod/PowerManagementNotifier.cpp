/*
 * Turns power messages from the system into the Qt signal notificationPosted, with a log line for
 * each. start() registers the shared notifier with its event source, whose callback leads to
 * handle(); there a table gives the notification name and log text. A sleep that may be held up is
 * allowed only after the signal has been emitted.
 */
#include "brivarod/PowerManagementNotifier.h"

#include <QDBusConnection>

#include "base/Bundle.h"
#include "power/LogindPowerEvents.h"

namespace brivarod {

using brv::log::Level;
using brv::power::PowerMessage;

namespace {

struct KnownMessage {
    PowerMessage message;
    const char* notification;
    const char* text;
};

// A message needs a row here to be posted; one without a row is only logged by handle().
constexpr KnownMessage kKnownMessages[] = {
    {PowerMessage::deviceWillPowerOff, PowerManagementNotifier::deviceWillPowerOff, "Device will power off"},
    {PowerMessage::deviceHasPoweredOn, PowerManagementNotifier::deviceHasPoweredOn, "Device has powered on"},
    {PowerMessage::systemWillSleep, PowerManagementNotifier::systemWillSleep, "System will sleep"},
    {PowerMessage::systemHasPoweredOn, PowerManagementNotifier::systemHasPoweredOn, "System has powered on"},
    {PowerMessage::systemWillPowerOn, PowerManagementNotifier::systemWillPowerOn, "System will power on"},
};

std::unique_ptr<brv::power::PowerEvents> systemPowerEvents() {
    const auto info = brv::Bundle::main().info();
    return std::make_unique<brv::power::LogindPowerEvents>(
        QDBusConnection::systemBus(),
        brv::power::LogindPowerEvents::Options{.who = info.executableName, .why = "Save upload state"});
}

}  // namespace

PowerManagementNotifier& PowerManagementNotifier::shared() {
    // Never deleted, so it lives until the process ends and no destructor runs at exit while
    // events may still come in.
    static PowerManagementNotifier* notifier = new PowerManagementNotifier(systemPowerEvents());
    return *notifier;
}

void PowerManagementNotifier::start() { shared().registerForNotifications(); }

PowerManagementNotifier::PowerManagementNotifier(std::unique_ptr<brv::power::PowerEvents> events, QObject* parent)
    : QObject(parent), events_(std::move(events)), log_(brv::Bundle::main().info().identifier, "Power Management") {}

PowerManagementNotifier::~PowerManagementNotifier() = default;

// Only the first call registers. Later calls return its result, so a failure is not tried again.
bool PowerManagementNotifier::registerForNotifications() {
    if (attempted_) return registered_;
    attempted_ = true;
    brv::Error error;
    // Without an event source this is false and `error` stays unset, which is why its domain is
    // tested before its message is logged.
    registered_ = events_ && events_->start([this](PowerMessage m, bool canAllow) { handle(m, canAllow); }, &error);
    if (!registered_) {
        // The detail goes to a line of its own so that the fault's text stays as it is.
        log_.log(Level::Error, "Could not register for power management notifications");
        if (!error.domain().empty()) log_.log(Level::Default, error.message());
    }
    return registered_;
}

void PowerManagementNotifier::handle(PowerMessage message, bool canAllow) {
    for (const auto& known : kKnownMessages) {
        if (known.message != message) continue;
        log_.log(Level::Default, known.text);
        // Emitted before the sleep is allowed: directly connected slots have finished by then,
        // while queued ones may not even have started.
        emit notificationPosted(QString::fromLatin1(known.notification));
        // Only this message is answered, and only when the source says it can be. `events_` needs
        // no check, as its own callback led here.
        if (message == PowerMessage::systemWillSleep && canAllow) events_->allowPowerChange();
        return;
    }
    log_.log(Level::Default,
             "Unknown power management message type: " + std::to_string(static_cast<uint32_t>(message)));
}

}  // namespace brivarod
