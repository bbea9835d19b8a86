#pragma once

// The application's link to Deckhand: one connection of the service. Each
// object opens a bus connection of its own, so the service sees it as a
// client of its own and gives it a capture object of its own; invalidating
// it closes that bus connection, which the service takes as the client
// leaving. Calls go to the service's well-known name, so the bus starts the
// service on the first one. Callbacks arrive on the thread that made the
// object (the main thread), in the order they were sent.
//
// Handlers: invalidation when the link ends (invalidate(), or the bus went);
// interruption when the service process went away while the link stays
// (the next call starts a new one).

#include <functional>
#include <memory>
#include <string>

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include "deckhand/KeynoteCaptureServiceProtocol.h"

class QDBusServiceWatcher;

namespace keynote {

class KeynoteCaptureServiceConnection final : public QDBusVirtualObject {
    Q_OBJECT
public:
    // `busAddress` empty: the session bus. `exported` receives the callbacks
    // and must outlive the connection (or be cleared by invalidate()).
    KeynoteCaptureServiceConnection(KeynoteCaptureServiceDelegate* exported, const std::string& busAddress = {},
                                    const std::string& serviceName = {});
    ~KeynoteCaptureServiceConnection() override;

    void setInvalidationHandler(std::function<void()> handler) { invalidationHandler_ = std::move(handler); }
    void setInterruptionHandler(std::function<void()> handler) { interruptionHandler_ = std::move(handler); }
    bool isConnected() const;

    // Calls on the service. Calls after invalidation do nothing.
    KeynoteCaptureServiceProtocol& remoteObjectProxy();

    // Ends the link; the invalidation handler runs later, once.
    void invalidate();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    class Proxy;
    void serviceOwnerChanged(const QString& oldOwner, const QString& newOwner);
    void ended();
    void closeBusConnection();

    KeynoteCaptureServiceDelegate* exported_;
    QString connectionName_;
    QString serviceName_;
    std::unique_ptr<QDBusConnection> connection_;
    QDBusServiceWatcher* serviceWatcher_ = nullptr;
    std::unique_ptr<Proxy> proxy_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    bool invalidated_ = false;
    QString serviceOwner_;
};

}  // namespace keynote
