/*
 * Runs a state machine that owns the D-Bus proxy for the upload daemon. Version replies, owner
 * changes, the retry timer and invalidate() all become events on the main queue; handle() decides
 * from the state and the connection number whether an event counts, and transition() does the
 * entry work of the new state through connect() or drop(). connectionNumber_ ties the asynchronous
 * parts together, because a reply stamped with an older number is ignored.
 */
#include "recorder/Liftwell/Client/BRVBrivarodLink.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

#include <unistd.h>

#include <filesystem>

#include "Groundwork/BRVLog.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/Library/BRVMachineLogger.h"

namespace recorder {

namespace machine = ::brv::dispatch::machine;
namespace fs = std::filesystem;

using groundwork::BRVLog;
using groundwork::BRVLogError;
using Kind = BRVBrivarodLink::Kind;
using EventKind = BRVBrivarodLink::Event::Kind;

namespace {

// Both values are in seconds. There is no backoff: a failed attempt is followed by the same 5
// second wait however many came before it.
constexpr double kPollInterval = 1.0;
constexpr double kReconnectDelay = 5.0;

// The link's names, in one place.
constexpr auto kNames = machine::names<Kind, 4, EventKind, 5>("BRVBrivarodLink.State",
                                                              {{Kind::connecting, "connecting"},
                                                               {Kind::connected, "connected"},
                                                               {Kind::disconnected, "disconnected"},
                                                               {Kind::invalidated, "invalidated"}},
                                                              {{EventKind::connect, "connect"},
                                                               {EventKind::versionAnswered, "versionAnswered"},
                                                               {EventKind::versionFailed, "versionFailed"},
                                                               {EventKind::lost, "lost"},
                                                               {EventKind::invalidate, "invalidate"}});

}  // namespace

BRVBrivarodLink::BRVBrivarodLink(QDBusConnection bus, std::string serviceName, std::string daemonPath,
                                 brv::Clock& clock, std::function<void()> poll)
    : bus_(std::move(bus)),
      serviceName_(std::move(serviceName)),
      daemonPath_(std::move(daemonPath)),
      clock_(clock),
      poll_(std::move(poll)) {
    // The bus tells when the daemon's name changes owner: it went away, or
    // another process took it. Either way this connection is over.
    watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromStdString(serviceName_), bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher_.get(),
                     [this, alive](const QString&, const QString&, const QString&) {
                         // Without a proxy there is no connection to lose, so a daemon that
                         // appears during the retry wait does not cut that wait short.
                         if (!alive.expired() && proxy_) post(EventKind::lost, "interrupted");
                     });
}

// Expires the weak pointers held by queued events, replies and timers before the other members are
// destroyed, so late ones return without touching the link.
BRVBrivarodLink::~BRVBrivarodLink() { alive_.reset(); }

// Enters connecting directly instead of posting, so the proxy exists when this returns. The
// initial state is disconnected with no retry timer running, so nothing happens before this call.
void BRVBrivarodLink::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    transition(Kind::connecting);
}

// Only queued: proxy() can still return the old proxy until the event is handled.
void BRVBrivarodLink::invalidate() { post(EventKind::invalidate); }

// Stamps the event with the connection that is current when it is posted, not when it is handled.
void BRVBrivarodLink::post(EventKind kind, std::string detail) {
    post(Event{kind, std::move(detail), connectionNumber_});
}

// Queuing also keeps a transition that destroys proxy_ from running inside that proxy's own reply
// callback.
void BRVBrivarodLink::post(Event event) {
    brv::dispatch::mainQueue().async([this, alive = std::weak_ptr<bool>(alive_), event = std::move(event)] {
        if (!alive.expired()) handle(event);
    });
}

void BRVBrivarodLink::handle(const Event& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const std::string subject = "[brivarod link, service: " + serviceName_ + "]";
    machine::logHandling(BRVMachineLogger{}, subject, kNames.name(event.kind));
    // The first connect() makes number 1, its loss makes drop() raise it to 2, and the next
    // connect() makes it 3. A late version reply stamped 1 then no longer matches.
    const bool current = event.connection == connectionNumber_;
    const bool live = state_ == Kind::connecting || state_ == Kind::connected;
    switch (event.kind) {
    // A retry that was queued just before an invalidation finds the state invalidated here and is
    // ignored, so it cannot revive the link.
    case EventKind::connect:
        if (state_ == Kind::disconnected) return transition(Kind::connecting);
        break;
    case EventKind::versionAnswered:
        if (!current || state_ != Kind::connecting) break;
        BRVLog("Info: Connected to brivarod upload daemon version %s", event.detail.c_str());
        return transition(Kind::connected);
    case EventKind::versionFailed:
        if (!current || !live) break;
        BRVLogError("Error for remote object proxy: %s", event.detail.c_str());
        BRVLog("XPC connection to brivarod was invalidated %s", serviceName_.c_str());
        return transition(Kind::disconnected);
    // One loss can be reported twice, by the owner change and by a failed peer check. The first
    // report leaves the live states, so the second falls through to the log below.
    case EventKind::lost:
        if (!current || !live) break;
        BRVLog("XPC connection to brivarod was %s %s", event.detail.c_str(), serviceName_.c_str());
        return transition(Kind::disconnected);
    // Accepted in every state. During the retry wait no proxy is held, and the log shows "(null)".
    case EventKind::invalidate:
        BRVLog("XPC connection to brivarod was invalidated %s", proxy_ ? serviceName_.c_str() : "(null)");
        return transition(Kind::invalidated);
    }
    BRVLog("Ignoring event '%s' when in state '%s'", kNames.name(event.kind), kNames.name(state_));
}

void BRVBrivarodLink::transition(Kind to) {
    const std::string subject = "[brivarod link, service: " + serviceName_ + "]";
    machine::changingState(reconnectTimer_, BRVMachineLogger{}, subject, kNames.name(state_), kNames.name(to));
    // Set before the entry work, so whatever connect() or drop() runs already sees the new state.
    state_ = to;
    switch (state_) {
    case Kind::connecting: connect(); return;
    case Kind::connected: return;
    case Kind::disconnected:
        drop();
        reconnectTimer_.start(clock_, brv::dispatch::mainQueue(), kReconnectDelay,
                              [this] { post(EventKind::connect); });
        return;
    case Kind::invalidated: drop(); return;
    }
}

void BRVBrivarodLink::connect() {
    proxy_ = std::make_unique<brivarod::LiftwellXPCProtocolProxy>(bus_, serviceName_);
    // The reply below carries this copy. Reading connectionNumber_ when the reply arrives would
    // make an old answer look current.
    const uint64_t number = ++connectionNumber_;
    // A new connection may reach a different process, so the owner must be checked again.
    peerChecked_ = false;
    BRVLog("Info: Remote object proxy connected");
    std::weak_ptr<bool> alive = alive_;
    proxy_->versionAsync([this, alive, number](brivarod::XPCResult<std::string> result) {
        if (alive.expired()) return;
        if (result.ok()) {
            post(Event{EventKind::versionAnswered, result.value(), number});
        } else {
            post(Event{EventKind::versionFailed, result.error().description(), number});
        }
    });
    // Polling starts while the state is still connecting; it does not wait for the version answer.
    pollTimer_ = brv::dispatch::scheduleRepeating(clock_, brv::Clock::Seconds(kPollInterval),
                                                  brv::dispatch::mainQueue(), [this, alive] {
                                                      if (!alive.expired()) poll_();
                                                  });
}

void BRVBrivarodLink::drop() {
    proxy_.reset();
    // Raised here as well as in connect(), so replies still under way are already stale during the
    // retry wait.
    ++connectionNumber_;
    pollTimer_.reset();
}

bool BRVBrivarodLink::checkPeer() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Without a proxy the answer is true, so a caller must still test proxy() itself. A passed
    // check is remembered, and the bus queries below run once per connection.
    if (!proxy_ || peerChecked_) return true;
    if (!daemonIsTrusted()) {
        // The loss is handled in a later turn and proxy() is still set until then, so the caller
        // has to stop on false.
        post(EventKind::lost, "invalidated");
        return false;
    }
    peerChecked_ = true;
    return true;
}

bool BRVBrivarodLink::daemonIsTrusted() {
    QDBusConnectionInterface* bus = bus_.interface();
    if (!bus) return false;
    QString name = QString::fromStdString(serviceName_);
    // Both queries block the main thread until the bus replies.
    QDBusReply<uint> pid = bus->servicePid(name);
    QDBusReply<uint> uid = bus->serviceUid(name);
    if (!pid.isValid() || !uid.isValid()) {
        BRVLogError("Cannot tell which process owns %s", serviceName_.c_str());
        return false;
    }
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid.value()) + "/exe", ec);
    // The /proc link names the resolved file, so symlinks in the expected path are resolved too.
    // If /usr/local/bin/brivarod links to /opt/b/brivarod, both sides become /opt/b/brivarod.
    fs::path expected = fs::weakly_canonical(daemonPath_, ec);
    if (uid.value() != ::getuid() || program != expected) {
        BRVLogError("The owner of %s (process %u of user %u, %s) is not this user's %s", serviceName_.c_str(),
                    pid.value(), uid.value(), program.c_str(), expected.c_str());
        return false;
    }
    return true;
}

}  // namespace recorder
