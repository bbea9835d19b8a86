#pragma once

// What every service object on the bus does before its own code sees a
// call: calls are handled on the thread the object lives in, in arrival
// order; the caller must be a process of the service's own user (others get
// AccessDenied before anything about the call is looked at, introspection
// included, so they learn nothing); the object answers introspection; a
// method must be one of the object's, with its exact signature (else
// UnknownMethod or InvalidArgs). A caller's verdict is kept for the life of
// the object (unique names are never reused on a bus); a failed lookup is
// asked again at the next call.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include "ipc/BusCaller.h"

namespace brv::ipc {

inline constexpr const char* kAccessDeniedErrorName = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kInvalidArgsErrorName = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kUnknownMethodErrorName = "org.freedesktop.DBus.Error.UnknownMethod";

struct BusMethod {
    const char* name;
    const char* signature;
};

class BusServiceObject : public QDBusVirtualObject {
public:
    using CallerLookup = std::function<std::optional<BusCaller>(const QDBusConnection&, const QString& uniqueName)>;
    using Log = std::function<void(const std::string&)>;

    struct Description {
        QString objectPath;
        QString interfaceName;
        // The <interface> element(s) of the object's introspection.
        QString interfaceXml;
        std::vector<BusMethod> methods;
        // The text of the AccessDenied reply.
        QString accessDeniedMessage;
    };

    struct CallerCheck {
        uid_t ownUid;
        CallerLookup lookup;  // lookUpBusCaller when empty
        Log log;              // logs the refusals (and whatever the object logs)
        // Logged for a caller accepted for the first time; nothing when empty.
        std::string acceptedLine;
    };

    ~BusServiceObject() override;

    // Registers the object at its path (the bus name is the caller's to request).
    bool exportOn(QDBusConnection connection, std::string* error = nullptr);
    void unexport();
    const std::optional<QDBusConnection>& exportedOn() const { return exportedOn_; }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

protected:
    BusServiceObject(Description description, CallerCheck check);

    // A call of one of the object's methods with the right signature, from
    // an allowed caller, on the object's thread.
    virtual void dispatch(const BusMethod& method, const QDBusMessage& message, const QDBusConnection& connection) = 0;

    const Log& log() const { return check_.log; }

private:
    bool callerIsAllowed(const QDBusMessage& message, const QDBusConnection& connection);

    Description description_;
    CallerCheck check_;
    std::optional<QDBusConnection> exportedOn_;
    std::map<QString, bool> verdicts_;
};

}  // namespace brv::ipc
