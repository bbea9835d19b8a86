/*
 * Turns logind's sleep and shutdown signals into PowerMessage calls on one handler, and manages
 * the lock that delays sleep. LogindPowerEvents only forwards to LogindConnection, which holds all
 * the state. A successful start() subscribes to both signals, stores the handler and requests the
 * first lock; the reply arrives later through the event loop. Before sleep the handler is called,
 * and allowPowerChange() closes the lock; the wake signal requests another.
 */
#include "power/LogindPowerEvents.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace brv::power::detail {

namespace {
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
}

// The Qt side: D-Bus signals need a QObject with slots to land in.
class LogindConnection : public QObject {
    Q_OBJECT
public:
    LogindConnection(QDBusConnection bus, LogindPowerEvents::Options options)
        : bus_(std::move(bus)), options_(std::move(options)) {}

    // A start() that failed has already undone its own subscriptions, so only a successful one is
    // undone here. Closing the lock stops this object from delaying sleep any further.
    ~LogindConnection() override {
        if (subscribed_) {
            unsubscribe(QStringLiteral("PrepareForSleep"));
            unsubscribe(QStringLiteral("PrepareForShutdown"));
        }
        releaseInhibitor();
    }

    bool start(PowerEvents::Handler handler, Error* error) {
        if (subscribed_) {
            assignError(error, Error(kPowerErrorDomain, kPowerErrorAlreadyStarted,
                                     std::string("Power notifications are already started"), std::nullopt));
            return false;
        }
        if (!bus_.isConnected()) {
            assignError(error,
                        Error(kPowerErrorDomain, kPowerErrorNotConnected,
                              "Not connected to the bus: " + bus_.lastError().message().toStdString(), std::nullopt));
            return false;
        }
        // Both subscriptions are attempted before either result is tested, so that a half success
        // can be rolled back and start() can be tried again.
        const bool sleep = subscribe(QStringLiteral("PrepareForSleep"), SLOT(prepareForSleep(bool)));
        const bool shutdown = subscribe(QStringLiteral("PrepareForShutdown"), SLOT(prepareForShutdown(bool)));
        if (!sleep || !shutdown) {
            if (sleep) unsubscribe(QStringLiteral("PrepareForSleep"));
            if (shutdown) unsubscribe(QStringLiteral("PrepareForShutdown"));
            assignError(error,
                        Error(kPowerErrorDomain, kPowerErrorCannotSubscribe,
                              "Cannot subscribe to the power signals: " + bus_.lastError().message().toStdString(),
                              std::nullopt));
            return false;
        }
        subscribed_ = true;
        handler_ = std::move(handler);
        // The lock is optional: if logind refuses it, start() still returns true and the reason
        // appears in lastInhibitError().
        takeInhibitor();
        return true;
    }

    // Does nothing when no lock is held; resetting to -1 prevents a second close of a descriptor
    // number that may since have been reused.
    void releaseInhibitor() {
        if (inhibitor_ >= 0) {
            ::close(inhibitor_);
            inhibitor_ = -1;
        }
    }

    bool holdsInhibitor() const { return inhibitor_ >= 0; }
    const std::string& lastInhibitError() const { return lastInhibitError_; }

private slots:
    void prepareForSleep(bool start) {
        if (start) {
            // Set before the handler runs, so that a lock reply still on its way is dropped when
            // it arrives.
            sleeping_ = true;
            deliver(PowerMessage::systemWillSleep, holdsInhibitor());
        } else {
            sleeping_ = false;
            deliver(PowerMessage::systemWillPowerOn, false);
            deliver(PowerMessage::systemHasPoweredOn, false);
            // If the handler never allowed the sleep, the old lock is still held and this call
            // keeps it. Example: with descriptor 7 released before sleep, inhibitor_ is -1 here
            // and a new request goes out; otherwise it stays 7.
            takeInhibitor();
        }
    }

    // The lock covers sleep only, so shutdown messages always pass false for canAllow.
    void prepareForShutdown(bool start) {
        deliver(start ? PowerMessage::deviceWillPowerOff : PowerMessage::shutdownCancelled, false);
    }

private:
    bool subscribe(const QString& name, const char* slot) {
        return bus_.connect(options_.service, options_.path, kManagerInterface, name, this, slot);
    }

    void unsubscribe(const QString& name) {
        // Disconnecting must name the same slot that subscribe() connected.
        const char* slot =
            name == QLatin1String("PrepareForSleep") ? SLOT(prepareForSleep(bool)) : SLOT(prepareForShutdown(bool));
        bus_.disconnect(options_.service, options_.path, kManagerInterface, name, this, slot);
    }

    void deliver(PowerMessage message, bool canAllow) {
        if (handler_) handler_(message, canAllow);
    }

    // Asks for a lock without waiting: a blocking call would stall the
    // program's event loop while logind answers.
    void takeInhibitor() {
        // At most one lock or one request exists at a time; a second lock would overwrite the
        // first descriptor and leak it.
        if (inhibitor_ >= 0 || inhibitPending_) return;
        auto call = QDBusMessage::createMethodCall(options_.service, options_.path, kManagerInterface,
                                                   QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QString::fromStdString(options_.who) << QString::fromStdString(options_.why)
             << QStringLiteral("delay");
        inhibitPending_ = true;
        // As a child of this object, the watcher dies with it, so the lambda cannot run on a
        // destroyed connection.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            inhibitPending_ = false;
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
            if (reply.isError()) {
                lastInhibitError_ = reply.error().message().toStdString();
                return;
            }
            const QDBusUnixFileDescriptor lock = reply.value();
            // A lock that arrives after sleep was announced would only hold
            // the sleep back until logind gives up waiting: let it go.
            if (!lock.isValid() || sleeping_) return;
            // Our own descriptor, so that closing it does not depend on when
            // Qt drops its copies of the reply.
            inhibitor_ = ::fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
            lastInhibitError_.clear();
        });
    }

    QDBusConnection bus_;
    LogindPowerEvents::Options options_;
    PowerEvents::Handler handler_;
    bool subscribed_ = false;
    bool sleeping_ = false;
    bool inhibitPending_ = false;
    // Owned descriptor of the delay lock, or -1 for none.
    int inhibitor_ = -1;
    std::string lastInhibitError_;
};

}  // namespace brv::power::detail

namespace brv::power {

LogindPowerEvents::LogindPowerEvents(QDBusConnection bus, Options options)
    : connection_(std::make_unique<detail::LogindConnection>(std::move(bus), std::move(options))) {}

// Defined here because unique_ptr needs the complete LogindConnection to delete it.
LogindPowerEvents::~LogindPowerEvents() = default;

bool LogindPowerEvents::start(Handler handler, Error* error) { return connection_->start(std::move(handler), error); }

// Once released, the lock is requested again only after the next wake signal.
void LogindPowerEvents::allowPowerChange() { connection_->releaseInhibitor(); }

bool LogindPowerEvents::holdsInhibitor() const { return connection_->holdsInhibitor(); }

std::string LogindPowerEvents::lastInhibitError() const { return connection_->lastInhibitError(); }

}  // namespace brv::power

#include "LogindPowerEvents.moc"
