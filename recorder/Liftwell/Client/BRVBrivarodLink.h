#pragma once

#include <QDBusConnection>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "dispatch/StateMachine.h"

class QDBusServiceWatcher;

namespace brivarod {
class LiftwellXPCProtocolProxy;
}

namespace recorder {

// The brivarod client's link to the daemon on the session bus, a machine on
// the main queue. Connecting makes a proxy for the daemon's bus name, asks
// the daemon's version and polls it every second. A connection that goes away
// (the version refused, the bus name's owner changed, the owner not this
// user's installed brivarod) is made again five seconds later on the clock,
// until the link is invalidated. Every event is posted and handled in a turn
// of its own.
//
// Main thread only.
class BRVBrivarodLink {
public:
    enum class Kind { connecting, connected, disconnected, invalidated };
    struct Event {
        enum class Kind { connect, versionAnswered, versionFailed, lost, invalidate };
        Kind kind;
        // versionAnswered: the daemon's version; versionFailed: the error;
        // lost: how the connection went.
        std::string detail;
        // The connection the event is about; one that has gone drops it.
        uint64_t connection = 0;
    };

    // `poll` runs every second while a connection stands.
    BRVBrivarodLink(QDBusConnection bus, std::string serviceName, std::string daemonPath, brv::Clock& clock,
                    std::function<void()> poll);
    ~BRVBrivarodLink();
    BRVBrivarodLink(const BRVBrivarodLink&) = delete;
    BRVBrivarodLink& operator=(const BRVBrivarodLink&) = delete;

    // Makes the first connection, at once.
    void start();
    // No connection any more, and none made again.
    void invalidate();

    // The connection's proxy; null while there is none.
    brivarod::LiftwellXPCProtocolProxy* proxy() const { return proxy_.get(); }
    // The number of the current connection: replies to an earlier one are stale.
    uint64_t connection() const { return connectionNumber_; }
    Kind state() const { return state_; }

    // Before the first upload request of a connection: whether the bus name's
    // owner is a process of this user running the installed brivarod. One
    // that is not loses the connection.
    bool checkPeer();

private:
    void post(Event::Kind kind, std::string detail = {});
    void post(Event event);
    void handle(const Event& event);
    void transition(Kind to);
    void connect();
    void drop();
    bool daemonIsTrusted();

    QDBusConnection bus_;
    std::string serviceName_;
    std::string daemonPath_;
    brv::Clock& clock_;
    std::function<void()> poll_;

    Kind state_ = Kind::disconnected;
    std::unique_ptr<brivarod::LiftwellXPCProtocolProxy> proxy_;
    uint64_t connectionNumber_ = 0;
    bool peerChecked_ = false;
    std::unique_ptr<brv::Timer> pollTimer_;
    brv::dispatch::machine::RetryTimer reconnectTimer_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace recorder
