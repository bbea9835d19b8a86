/*
 * Calls the upload daemon over D-Bus and turns its replies into typed results, each operation in a
 * blocking and an asynchronous form. Both forms build the message with methodCall and read the
 * reply with the same parser, so they report identical results and errors. A parser looks first
 * for an error, then compares the reply's signature, and only then touches the arguments. Nothing
 * is validated before sending: a malformed argument comes back as the service's InvalidArgs error.
 */
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>

#include "brivarod/Protocol/StatusDictionary.h"

namespace brivarod {

namespace {

// Gives the error a reply stands for, or nothing when it is a real reply. The bus's own errors,
// such as a time-out, pass through with their names unchanged; a message that is neither error nor
// reply becomes "Failed".
std::optional<LiftwellXPCError> errorOf(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return LiftwellXPCError{reply.errorName().toStdString(), reply.errorMessage().toStdString()};
    if (reply.type() != QDBusMessage::ReplyMessage)
        return LiftwellXPCError::failed("The call to the upload daemon got no reply.");
    return std::nullopt;
}

// Names both signatures, so that a daemon and a client that disagree about the interface can be
// told apart from a failed call. A string sent where a map was due reads: signature "s" instead of
// "a{sv}".
LiftwellXPCError unexpectedReply(const QDBusMessage& reply, const char* expected) {
    return {LiftwellXPCErrorName::invalidSignature, "The upload daemon replied with signature \"" +
                                                        reply.signature().toStdString() + "\" instead of \"" +
                                                        expected + "\"."};
}

XPCResult<XPCNothing> nothingFrom(const QDBusMessage& reply) {
    if (auto error = errorOf(reply)) return *error;
    // Success is a reply without arguments, whose signature is empty; any argument at all counts
    // as a mismatch.
    if (!reply.signature().isEmpty()) return unexpectedReply(reply, "");
    return XPCNothing{};
}

XPCResult<std::string> versionFrom(const QDBusMessage& reply) {
    if (auto error = errorOf(reply)) return *error;
    // Matching the signature first guarantees that argument 0 exists and is a string, so at(0)
    // cannot go out of range.
    if (reply.signature() != QLatin1String("s")) return unexpectedReply(reply, "s");
    return reply.arguments().at(0).toString().toStdString();
}

XPCResult<QVariantMap> statusFrom(const QDBusMessage& reply) {
    if (auto error = errorOf(reply)) return *error;
    if (reply.signature() != QLatin1String("a{sv}")) return unexpectedReply(reply, "a{sv}");
    return statusFromDBus(reply.arguments().at(0));
}

XPCResult<std::optional<QVariantMap>> entryFrom(const QDBusMessage& reply) {
    if (auto error = errorOf(reply)) return *error;
    if (reply.signature() != QLatin1String("ba{sv}")) return unexpectedReply(reply, "ba{sv}");
    // A recording nobody knows is a successful answer holding an empty optional, not an error. The
    // map that comes with it is ignored.
    if (!reply.arguments().at(0).toBool()) return std::optional<QVariantMap>();
    return std::optional<QVariantMap>(statusFromDBus(reply.arguments().at(1)));
}

// Keeps the order. An empty vector gives an empty QStringList, which still travels as an "as"
// argument and so keeps the signature whole.
QStringList qStrings(const std::vector<std::string>& strings) {
    QStringList list;
    for (const std::string& s : strings) list.append(QString::fromStdString(s));
    return list;
}

// The order and types must spell "sssxxsssasas", the signature in the adaptor's table. Both the
// blocking and the asynchronous upload use this list, so it is the one place to change on this
// side.
QList<QVariant> uploadArguments(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                                XPCDate startDate, XPCDate endDate, const std::string& path,
                                const std::string& hostname, const std::string& authToken,
                                const std::vector<std::string>& streamFilePaths,
                                const std::vector<std::string>& eventStreamFilePaths) {
    return {QString::fromStdString(guid),
            QString::fromStdString(sessionId),
            QString::fromStdString(deliveryId),
            QVariant::fromValue<qlonglong>(dateToWire(startDate)),
            QVariant::fromValue<qlonglong>(dateToWire(endDate)),
            QString::fromStdString(path),
            QString::fromStdString(hostname),
            QString::fromStdString(authToken),
            qStrings(streamFilePaths),
            qStrings(eventStreamFilePaths)};
}

// Joins a parser and a handler into one callback for callAsync. Callers spell out T because it
// cannot be deduced from a plain function such as versionFrom.
template <class T>
std::function<void(const QDBusMessage&)> deliver(std::function<XPCResult<T>(const QDBusMessage&)> parse,
                                                 std::function<void(XPCResult<T>)> handler) {
    return [parse = std::move(parse), handler = std::move(handler)](const QDBusMessage& reply) {
        // An empty handler is allowed: the call is still sent, and its reply is dropped unparsed.
        if (handler) handler(parse(reply));
    };
}

}  // namespace

// Only the bus name can be chosen; the object path and interface stay those of liftwellObjectPath
// and liftwellInterfaceName.
LiftwellXPCProtocolProxy::LiftwellXPCProtocolProxy(QDBusConnection connection, std::string service)
    : connection_(std::move(connection)), service_(std::move(service)) {}

QDBusMessage LiftwellXPCProtocolProxy::methodCall(const char* method, const QList<QVariant>& arguments) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(service_), QString::fromStdString(liftwellObjectPath()),
                                       QString::fromStdString(liftwellInterfaceName()), QString::fromLatin1(method));
    call.setArguments(arguments);
    // Calling is what starts the daemon when it is not running.
    call.setAutoStartService(true);
    return call;
}

// Holds up the calling thread, without running its event loop, until a reply or the time-out.
// Failure shows as an error message, which the parsers turn into a result. Qt reads the number as
// milliseconds.
QDBusMessage LiftwellXPCProtocolProxy::callBlocking(const QDBusMessage& call) const {
    return connection_.call(call, QDBus::Block, static_cast<int>(timeout_.count()));
}

void LiftwellXPCProtocolProxy::callAsync(const QDBusMessage& call,
                                         std::function<void(const QDBusMessage&)> done) const {
    QDBusPendingCall pending = connection_.asyncCall(call, static_cast<int>(timeout_.count()));
    // Has no parent and deletes itself after the reply. The callback does not refer to the proxy,
    // so the proxy may be gone by the time it runs. The calling thread needs a running event loop
    // for the reply to be delivered.
    auto* watcher = new QDBusPendingCallWatcher(pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // The reply is copied out and the watcher's deletion scheduled before
                         // done runs, so clean-up does not depend on what the callback does.
                         QDBusMessage reply = finished->reply();
                         finished->deleteLater();
                         done(reply);
                     });
}

XPCResult<std::string> LiftwellXPCProtocolProxy::version() { return versionFrom(callBlocking(methodCall("version"))); }

// Blocks until the service has answered the request. An empty result means it replied without an
// error; the progress of a recording is read through the status calls.
XPCResult<XPCNothing> LiftwellXPCProtocolProxy::uploadRecordingWithGuid(
    const std::string& guid, const std::string& sessionId, const std::string& deliveryId, XPCDate startDate,
    XPCDate endDate, const std::string& path, const std::string& hostname, const std::string& authToken,
    const std::vector<std::string>& streamFilePaths, const std::vector<std::string>& eventStreamFilePaths) {
    return nothingFrom(callBlocking(methodCall(
        "uploadRecordingWithGuid", uploadArguments(guid, sessionId, deliveryId, startDate, endDate, path, hostname,
                                                   authToken, streamFilePaths, eventStreamFilePaths))));
}

XPCResult<QVariantMap> LiftwellXPCProtocolProxy::checkStatus() {
    return statusFrom(callBlocking(methodCall("checkStatus")));
}

// Has three outcomes: an error, an empty optional when the service does not find the guid, or the
// recording's entry.
XPCResult<std::optional<QVariantMap>> LiftwellXPCProtocolProxy::statusOfRecordingWithGuid(const std::string& guid) {
    return entryFrom(callBlocking(methodCall("statusOfRecordingWithGuid", {QString::fromStdString(guid)})));
}

XPCResult<XPCNothing> LiftwellXPCProtocolProxy::pauseUploadOfRecordingWithGuid(const std::string& guid) {
    return nothingFrom(callBlocking(methodCall("pauseUploadOfRecordingWithGuid", {QString::fromStdString(guid)})));
}

XPCResult<XPCNothing> LiftwellXPCProtocolProxy::deleteRecordingWithGuid(const std::string& guid) {
    return nothingFrom(callBlocking(methodCall("deleteRecordingWithGuid", {QString::fromStdString(guid)})));
}

void LiftwellXPCProtocolProxy::versionAsync(Handler<std::string> handler) {
    callAsync(methodCall("version"), deliver<std::string>(versionFrom, std::move(handler)));
}

// The arguments are copied into the message before this returns, so the caller's strings and lists
// need not live until the handler runs.
void LiftwellXPCProtocolProxy::uploadRecordingWithGuidAsync(const std::string& guid, const std::string& sessionId,
                                                            const std::string& deliveryId, XPCDate startDate,
                                                            XPCDate endDate, const std::string& path,
                                                            const std::string& hostname, const std::string& authToken,
                                                            const std::vector<std::string>& streamFilePaths,
                                                            const std::vector<std::string>& eventStreamFilePaths,
                                                            Handler<XPCNothing> handler) {
    callAsync(methodCall("uploadRecordingWithGuid",
                         uploadArguments(guid, sessionId, deliveryId, startDate, endDate, path, hostname, authToken,
                                         streamFilePaths, eventStreamFilePaths)),
              deliver<XPCNothing>(nothingFrom, std::move(handler)));
}

void LiftwellXPCProtocolProxy::checkStatusAsync(Handler<QVariantMap> handler) {
    callAsync(methodCall("checkStatus"), deliver<QVariantMap>(statusFrom, std::move(handler)));
}

// The handler sees the same three outcomes as the blocking form, so it must look for an error
// before it reads an empty optional as "not found".
void LiftwellXPCProtocolProxy::statusOfRecordingWithGuidAsync(const std::string& guid,
                                                              Handler<std::optional<QVariantMap>> handler) {
    callAsync(methodCall("statusOfRecordingWithGuid", {QString::fromStdString(guid)}),
              deliver<std::optional<QVariantMap>>(entryFrom, std::move(handler)));
}

void LiftwellXPCProtocolProxy::pauseUploadOfRecordingWithGuidAsync(const std::string& guid,
                                                                   Handler<XPCNothing> handler) {
    callAsync(methodCall("pauseUploadOfRecordingWithGuid", {QString::fromStdString(guid)}),
              deliver<XPCNothing>(nothingFrom, std::move(handler)));
}

// Returning says only that the call was handed to the bus; whether the service accepted the delete
// is known when the handler runs.
void LiftwellXPCProtocolProxy::deleteRecordingWithGuidAsync(const std::string& guid, Handler<XPCNothing> handler) {
    callAsync(methodCall("deleteRecordingWithGuid", {QString::fromStdString(guid)}),
              deliver<XPCNothing>(nothingFrom, std::move(handler)));
}

}  // namespace brivarod
