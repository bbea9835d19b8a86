/*
 * Finds out whether a program can be reached on the bus by sending it a Ping, and translates the
 * outcome into a consent state. Each query races the reply against a timer on the given clock;
 * whichever comes first marks the shared PendingQuery as answered, and the other then does
 * nothing. Callers pass the status they receive to consentForStatus(), which is a separate step
 * and keeps no state. Destroying the object does not cancel a running query, but its completion is
 * then no longer called.
 */
#include "recorder/App/AutomationConsentQuery.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QPointer>

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"

namespace brivaro::app {

namespace {

// The bus's own limit, far past ours: the clock decides when to stop waiting.
constexpr int kBusCallTimeoutMs = 60000;

// Any reply that is not an error counts as permitted, whatever it contains. Error names not listed
// here give -1, which matches none of the status constants, so consentForStatus() takes its
// default branch and answers denied.
int32_t statusForReply(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage) return AutomationConsentQuery::kStatusPermitted;
    const QString name = reply.errorName();
    // The bus's policy keeps us from the program.
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        return AutomationConsentQuery::kStatusNotPermitted;
    }
    // Nobody owns the name, or the owner went or stopped answering.
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
        return AutomationConsentQuery::kStatusNotRunning;
    }
    return -1;
}

// What the timer and the reply handler of one query share. The answered flag lets just one of them
// call the completion, and the QPointer turns null once Qt has deleted the watcher.
struct PendingQuery {
    bool answered = false;
    std::unique_ptr<brv::Timer> timeout;
    QPointer<QDBusPendingCallWatcher> watcher;
};

}  // namespace

AutomationConsentQuery::AutomationConsentQuery(brv::Clock& clock, QDBusConnection bus)
    : clock_(clock), bus_(std::move(bus)) {}

AutomationConsentQuery::~AutomationConsentQuery() = default;

void AutomationConsentQuery::determinePermissionToAutomateTarget(const std::string& bundleIdentifier,
                                                                 const std::string& busName,
                                                                 std::function<void(int32_t status)> completion) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    auto query = std::make_shared<PendingQuery>();
    // Holds a weak reference to alive_ instead of the object itself, so a late answer can tell
    // that the object is gone without touching it.
    auto finish = [alive = std::weak_ptr<int>(alive_), completion = std::move(completion)](int32_t status) {
        if (alive.lock()) completion(status);
    };
    QDBusMessage ping =
        QDBusMessage::createMethodCall(QString::fromStdString(busName), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // The watcher has no parent, so both the timer and the reply handler must schedule its
    // deletion. It emits finished from the event loop, so connecting after this line misses no
    // reply.
    query->watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ping, kBusCallTimeoutMs));
    // The query lives as long as the call's watcher; the timer only looks.
    query->timeout = brv::dispatch::scheduleOnce(
        clock_, brv::Clock::Seconds(kTimeoutSeconds), brv::dispatch::mainQueue(),
        [weak = std::weak_ptr<PendingQuery>(query), bundleIdentifier, finish] {
            auto pending = weak.lock();
            if (!pending || pending->answered) return;
            pending->answered = true;
            groundwork::BRVLogError("AEDeterminePermissionToAutomateTarget for %s timed out.",
                                    bundleIdentifier.c_str());
            // Deleting the watcher also destroys the connected handler and with it the last
            // lasting reference to the query. The timer's own callback holds a weak reference,
            // because a strong one would form a cycle through query->timeout.
            if (pending->watcher) pending->watcher->deleteLater();
            finish(kStatusNotRunning);
        });
    QObject::connect(query->watcher, &QDBusPendingCallWatcher::finished, query->watcher,
                     [query, bundleIdentifier, finish](QDBusPendingCallWatcher* watcher) {
                         watcher->deleteLater();
                         // A reply can still be delivered between the time-out and the deferred
                         // deletion of the watcher; it is dropped here.
                         if (query->answered) return;
                         query->answered = true;
                         query->timeout->stop();
                         const int32_t status = statusForReply(watcher->reply());
                         groundwork::BRVLog("AEDeterminePermissionToAutomateTarget(%s, %d): %d",
                                            bundleIdentifier.c_str(), 0, status);
                         finish(status);
                     });
}

// Only kStatusNotRunning leaves the question open, since nothing was learned about the program.
// Apart from kStatusPermitted, each other value means denied, so an unexpected -1 never grants
// anything.
BRVConsentState AutomationConsentQuery::consentForStatus(const std::string& bundleIdentifier, int32_t status) {
    const char* identifier = bundleIdentifier.c_str();
    switch (status) {
    case kStatusPermitted: groundwork::BRVLog("Automation permitted for %s.", identifier); return kBRVConsentGranted;
    case kStatusNotRunning:
        groundwork::BRVLog("%s not running, automation consent unknown.", identifier);
        return kBRVConsentNotDetermined;
    case kStatusWouldRequireConsent:
        groundwork::BRVLog("Automation consent not yet granted for %s, would require user consent.", identifier);
        return kBRVConsentDenied;
    case kStatusNotPermitted:
        groundwork::BRVLog("Automation of %s not permitted.", identifier);
        return kBRVConsentDenied;
    default:
        groundwork::BRVLog("%s switch statement fell through: %s %d", "automationConsentForBundleIdentifier",
                           identifier, status);
        return kBRVConsentDenied;
    }
}

}  // namespace brivaro::app
