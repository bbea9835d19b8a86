/*
 * Screens each method call before a derived class sees it. A call arriving on another thread is
 * first queued to the object's own thread, where the same function runs again from the top. There
 * the sender's uid is compared with the service's own, with the verdict cached by unique name;
 * then come introspection, interface, method name and signature, and only a call that passes them
 * all reaches dispatch(). Refusals are answered with D-Bus error replies.
 */
#include "ipc/BusServiceObject.h"

#include <QDBusMessage>
#include <QMetaObject>
#include <QThread>

#include "dispatch/QtHandOver.h"

namespace brv::ipc {

namespace {

// Bounds the verdict cache; a caller seen again after a clear is checked and
// logged once more, which costs nothing but a line.
constexpr std::size_t kMaxRememberedCallers = 4096;

}  // namespace

BusServiceObject::BusServiceObject(Description description, CallerCheck check)
    : description_(std::move(description)), check_(std::move(check)) {
    // Both functions are filled in here because callerIsAllowed() calls them without testing;
    // calling an empty std::function would throw.
    if (!check_.lookup) check_.lookup = &lookUpBusCaller;
    if (!check_.log) check_.log = [](const std::string&) {};
}

BusServiceObject::~BusServiceObject() { unexport(); }

bool BusServiceObject::exportOn(QDBusConnection connection, std::string* error) {
    // SingleNode claims this path alone, not the paths below it.
    if (!connection.registerVirtualObject(description_.objectPath, this, QDBusConnection::SingleNode)) {
        if (error) {
            QString text = connection.lastError().isValid() ? connection.lastError().message()
                                                            : QStringLiteral("the path is already in use");
            *error = "Could not export the service object at " + description_.objectPath.toStdString() + ": " +
                     text.toStdString();
        }
        return false;
    }
    // Set only after a successful registration, so unexport() does nothing for an object that
    // never got its path.
    exportedOn_ = connection;
    return true;
}

void BusServiceObject::unexport() {
    if (!exportedOn_) return;
    exportedOn_->unregisterObject(description_.objectPath);
    exportedOn_.reset();
}

QString BusServiceObject::introspect(const QString&) const { return description_.interfaceXml; }

bool BusServiceObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // The lambda copies message and connection, since it runs after this call has returned. True
    // tells Qt the message is taken; the reply follows from the queued run, so nothing below may
    // move above this hop: verdicts_ has no lock.
    if (QThread::currentThread() != thread()) {
        // The object is touched on its own thread only; a queued call keeps
        // the arrival order.
        brv::dispatch::invokeQueued(this, [this, message, connection] { handleMessage(message, connection); });
        return true;
    }
    if (!callerIsAllowed(message, connection)) {
        connection.send(
            message.createErrorReply(QString::fromLatin1(kAccessDeniedErrorName), description_.accessDeniedMessage));
        return true;
    }
    QString interface = message.interface();
    if (interface == QLatin1String("org.freedesktop.DBus.Introspectable") &&
        message.member() == QLatin1String("Introspect")) {
        QString xml = QStringLiteral(
                          "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n") +
                      description_.interfaceXml + QStringLiteral("</node>\n");
        connection.send(message.createReply(xml));
        return true;
    }
    // D-Bus lets a call omit its interface; such a call is matched by member name alone. False
    // leaves a foreign interface to Qt.
    if (!interface.isEmpty() && interface != description_.interfaceName) return false;

    const QString member = message.member();
    const BusMethod* method = nullptr;
    for (const BusMethod& candidate : description_.methods)
        if (member == QLatin1String(candidate.name)) method = &candidate;
    if (!method) {
        connection.send(
            message.createErrorReply(QString::fromLatin1(kUnknownMethodErrorName),
                                     QStringLiteral("No method %1 in %2").arg(member, description_.interfaceName)));
        return true;
    }
    // The comparison is exact: a method declared with "s" but called with "si" gets InvalidArgs.
    // dispatch() can thus rely on the number and types of arguments.
    if (message.signature() != QLatin1String(method->signature)) {
        connection.send(
            message.createErrorReply(QString::fromLatin1(kInvalidArgsErrorName),
                                     QStringLiteral("%1 takes arguments of signature \"%2\", not \"%3\".")
                                         .arg(member, QLatin1String(method->signature), message.signature())));
        return true;
    }
    dispatch(*method, message, connection);
    return true;
}

bool BusServiceObject::callerIsAllowed(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString sender = message.service();
    if (auto known = verdicts_.find(sender); known != verdicts_.end() && !sender.isEmpty()) return known->second;

    std::optional<BusCaller> caller = check_.lookup(connection, sender);
    // No caller found means refusal, so a failed lookup never lets a call through.
    bool allowed = caller && caller->uid == check_.ownUid;
    if (!allowed) {
        std::string process = caller && caller->pid ? std::to_string(*caller->pid) : std::string("<unknown>");
        check_.log("Refusing connection from process " + process);
    } else if (!check_.acceptedLine.empty()) {
        check_.log(check_.acceptedLine);
    }
    // A failed lookup is not remembered: the next call asks again.
    if (caller && !sender.isEmpty()) {
        // Clearing before the insert keeps the map at 4096 entries or fewer: the 4097th distinct
        // sender empties it and becomes its only entry.
        if (verdicts_.size() >= kMaxRememberedCallers) verdicts_.clear();
        verdicts_[sender] = allowed;
    }
    return allowed;
}

}  // namespace brv::ipc
