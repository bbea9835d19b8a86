/*
 * Asks the bus daemon for a sender's uid, then its pid, and gives nothing when the uid cannot be
 * had.
 */
#include "ipc/BusCaller.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace brv::ipc {

std::optional<BusCaller> lookUpBusCaller(const QDBusConnection& connection, const QString& uniqueName) {
    QDBusConnectionInterface* bus = connection.interface();
    if (!bus || uniqueName.isEmpty()) return std::nullopt;
    QDBusReply<uint> uid = bus->serviceUid(uniqueName);
    if (!uid.isValid()) return std::nullopt;
    BusCaller caller;
    caller.uid = uid.value();
    // A failed pid query leaves pid unset; the uid alone still makes a result.
    QDBusReply<uint> pid = bus->servicePid(uniqueName);
    if (pid.isValid()) caller.pid = static_cast<pid_t>(pid.value());
    return caller;
}

}  // namespace brv::ipc
