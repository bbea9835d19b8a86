#pragma once

// Deckhand's listener on the bus. Each client bus connection (unique name)
// is one connection of the service: its first call creates its capture
// object, and its leaving the bus invalidates it. Every call is checked
// before a capture object sees it: the caller must be a process of the
// service's own user (others get AccessDenied and learn nothing), and the
// arguments must be well formed (ids are UUIDs, slide names slide.NNN.jpg,
// paths where recordings keep them); refusals are logged.
//
// Calls are handled on the thread the adaptor lives in (the main thread).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusServiceWatcher>

#include "deckhand/ServiceDelegate.h"
#include "ipc/BusServiceObject.h"

namespace keynote {

class KeynoteCaptureServiceAdaptor final : public brv::ipc::BusServiceObject {
    Q_OBJECT
public:
    using CallerLookup = brv::ipc::BusServiceObject::CallerLookup;

    struct Options {
        uid_t ownUid;                                 // getuid() by default
        CallerLookup callerLookup;                    // asks the bus daemon by default
        std::function<void(const std::string&)> log;  // the service's log by default
        Options();
    };

    KeynoteCaptureServiceAdaptor(ServiceDelegate& listener, Options options = Options());
    ~KeynoteCaptureServiceAdaptor() override;

    // Registers the service object and watches its clients leave; the bus
    // name is the caller's to request.
    bool exportOn(QDBusConnection connection, std::string* error = nullptr);
    void unexport();

private:
    void connect(const QString& client, const QDBusConnection& connection);
    void dispatch(const brv::ipc::BusMethod& method, const QDBusMessage& message,
                  const QDBusConnection& connection) override;
    void dispatchStart(KeynoteCaptureServiceProtocol* object, const QDBusMessage& message,
                       const QDBusConnection& connection);

    ServiceDelegate& listener_;
    QDBusServiceWatcher* watcher_ = nullptr;
};

}  // namespace keynote
