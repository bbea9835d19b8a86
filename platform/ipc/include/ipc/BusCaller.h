#pragma once

// Who sent a message on the bus, for the services' caller checks: each
// service serves only processes of its own user.

#include <sys/types.h>

#include <optional>

#include <QDBusConnection>
#include <QString>

namespace brv::ipc {

struct BusCaller {
    uid_t uid = 0;
    std::optional<pid_t> pid;
};

// The uid and pid the bus daemon knows for a unique name; nothing when the
// bus cannot tell (the caller has gone, or the connection is not to a bus).
std::optional<BusCaller> lookUpBusCaller(const QDBusConnection& connection, const QString& uniqueName);

}  // namespace brv::ipc
