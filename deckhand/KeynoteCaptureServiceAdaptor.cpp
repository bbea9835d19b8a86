/*
 * Turns bus method calls into calls on the calling client's capture object and sends the answers
 * back. A call that reaches dispatch() first makes its sender known to the listener through
 * connect(), then looks up that client's object, checks the arguments and forwards them. Clients
 * are told apart by their bus name, which is also the key the listener is asked with. The watcher
 * made in exportOn() reports a client that leaves the bus, so that the listener can drop its
 * connection; unexport() ends that watch.
 */
#include "deckhand/KeynoteCaptureServiceAdaptor.h"

#include <unistd.h>

#include <cmath>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaObject>
#include <QStringList>

#include "Groundwork/BRVLog.h"
#include "deckhand/DeckhandBus.h"
#include "deckhand/KeynoteCaptureInputChecks.h"
#include "deckhand/KeynoteCaptureServiceDelegateProxy.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"

namespace keynote {

namespace {

// The bound for one extraction request: 10000 names pass, 10001 refuse the whole request before a
// single name is looked at.
constexpr size_t kMaxSlideNames = 10000;

using Method = brv::ipc::BusMethod;

// The second field is the D-Bus signature of the arguments. dispatch() and dispatchStart() read
// arguments by position, so a change here has to be made there and in introspectionXml() too.
constexpr Method kStart{"startDetectionAndCaptureTo", "ss"};
constexpr Method kStop{"stopDetectionAndCapture", ""};
constexpr Method kStopPresenting{"stopPresenting", ""};
constexpr Method kPolling{"setKeynotePollingInterval", "d"};
// The signature reads as "as" followed by "s": an array of strings in args[0], then one string in
// args[1].
constexpr Method kExtract{"extractSlideFiles", "ass"};
constexpr Method kWaitForSaving{"waitForSavingToCompleteAsync", ""};
constexpr Method kScriptableWindows{"descriptionOfScriptableWindowsWithReply", ""};
constexpr Method kKeynoteWindows{"descriptionOfKeynoteWindowsWithReply", ""};

// Qt may hand over a string array still packed in a QDBusArgument or already as a list, so both
// forms are unpacked here. An empty array gives an empty vector.
std::vector<std::string> stringsOf(const QVariant& value) {
    QStringList list;
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        value.value<QDBusArgument>() >> list;
    else
        list = value.toStringList();
    std::vector<std::string> strings;
    strings.reserve(list.size());
    for (const QString& s : list) strings.push_back(s.toStdString());
    return strings;
}

// The line goes in as an argument of "%s", so a percent sign in text that came from a client is
// not read as a format.
void defaultLog(const std::string& line) { groundwork::BRVLog("%s", line.c_str()); }

// What clients see when they introspect the object. Names and types repeat the method constants
// above, and %1 becomes the interface name.
QString introspectionXml() {
    return QStringLiteral(
               "  <interface name=\"%1\">\n"
               "    <method name=\"startDetectionAndCaptureTo\">\n"
               "      <arg name=\"captureDirectory\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"recordingId\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"error\" type=\"a{sv}\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <method name=\"stopDetectionAndCapture\"/>\n"
               "    <method name=\"stopPresenting\"/>\n"
               "    <method name=\"setKeynotePollingInterval\">\n"
               "      <arg name=\"seconds\" type=\"d\" direction=\"in\"/>\n"
               "    </method>\n"
               "    <method name=\"extractSlideFiles\">\n"
               "      <arg name=\"slideFileNames\" type=\"as\" direction=\"in\"/>\n"
               "      <arg name=\"presentationPath\" type=\"s\" direction=\"in\"/>\n"
               "    </method>\n"
               "    <method name=\"waitForSavingToCompleteAsync\"/>\n"
               "    <method name=\"descriptionOfScriptableWindowsWithReply\">\n"
               "      <arg name=\"found\" type=\"b\" direction=\"out\"/>\n"
               "      <arg name=\"description\" type=\"s\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <method name=\"descriptionOfKeynoteWindowsWithReply\">\n"
               "      <arg name=\"found\" type=\"b\" direction=\"out\"/>\n"
               "      <arg name=\"description\" type=\"s\" direction=\"out\"/>\n"
               "    </method>\n"
               "  </interface>\n")
        .arg(QString::fromStdString(bus::serviceInterface()));
}

}  // namespace

KeynoteCaptureServiceAdaptor::Options::Options()
    : ownUid(getuid()), callerLookup(&brv::ipc::lookUpBusCaller), log(&defaultLog) {}

// An empty log function in the options falls back to defaultLog, since log() is called without a
// check.
KeynoteCaptureServiceAdaptor::KeynoteCaptureServiceAdaptor(ServiceDelegate& listener, Options options)
    : brv::ipc::BusServiceObject(Description{QString::fromLatin1(bus::serviceObjectPath()),
                                             QString::fromStdString(bus::serviceInterface()),
                                             introspectionXml(),
                                             {kStart, kStop, kStopPresenting, kPolling, kExtract, kWaitForSaving,
                                              kScriptableWindows, kKeynoteWindows},
                                             QStringLiteral("Only processes of the service's own user may call it.")},
                                 CallerCheck{options.ownUid,
                                             std::move(options.callerLookup),
                                             options.log ? Log(std::move(options.log)) : Log(&defaultLog),
                                             {}}),
      listener_(listener) {}

// Done here because the base destructor runs when this class's override can no longer be reached.
KeynoteCaptureServiceAdaptor::~KeynoteCaptureServiceAdaptor() { unexport(); }

// The watcher is made after the base export has succeeded, so a failed export leaves none behind.
// It starts with no names; connect() adds each client.
bool KeynoteCaptureServiceAdaptor::exportOn(QDBusConnection connection, std::string* error) {
    if (!BusServiceObject::exportOn(connection, error)) return false;
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(connection);
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    // A unique bus name is not given out again, so a client that has left can be taken off the
    // watch for good.
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& client) {
        watcher_->removeWatchedService(client);
        log()("Connection from " + client.toStdString() + " invalidated.");
        listener_.connectionInvalidated(client.toStdString());
    });
    return true;
}

// A repeated call, or the destructor after an explicit call, finds nothing exported and returns.
// From here on departures are no longer reported, and connect() relies on the null watcher to skip
// the watch.
void KeynoteCaptureServiceAdaptor::unexport() {
    if (!exportedOn()) return;
    BusServiceObject::unexport();
    delete watcher_;
    watcher_ = nullptr;
}

// Runs at the start of every dispatched call; all but a client's first return at the
// hasConnection() test.
void KeynoteCaptureServiceAdaptor::connect(const QString& client, const QDBusConnection& connection) {
    std::string id = client.toStdString();
    if (listener_.hasConnection(id)) return;
    log()("Accepting connection from " + id);
    listener_.acceptNewConnection(id, std::make_shared<KeynoteCaptureServiceDelegateProxy>(connection, client));
    // The watch begins before the bus is asked whether the client is still there. In the other
    // order, a client leaving between the two steps would be missed by both.
    if (watcher_) watcher_->addWatchedService(client);
    // A client that left before the watch began would never be seen leaving.
    QDBusConnectionInterface* busInterface = connection.interface();
    if (busInterface && !busInterface->isServiceRegistered(client).value()) {
        if (watcher_) watcher_->removeWatchedService(client);
        listener_.connectionInvalidated(id);
    }
}

// The reply says whether the start failed; the capture object answers only
// failures, so success is the reply sent when none came.
void KeynoteCaptureServiceAdaptor::dispatchStart(KeynoteCaptureServiceProtocol* object, const QDBusMessage& message,
                                                 const QDBusConnection& connection) {
    const QList<QVariant> args = message.arguments();
    auto folder = bus::textFromWire(args[0].toString());
    auto recordingId = bus::textFromWire(args[1].toString());
    message.setDelayedReply(true);
    // Shared because the reply is copied into the failure callback and the queued call below. The
    // first answer wins: a failure reported during the start sets the flag, and the queued success
    // then does nothing.
    auto answered = std::make_shared<bool>(false);
    auto reply = [message, connection, answered](const std::optional<brv::Error>& error) {
        if (*answered) return;
        *answered = true;
        connection.send(message.createReply(QVariant(bus::errorToWire(error))));
    };
    // Refusals here travel in the normal reply's error map, not as a bus error as in dispatch().
    // When either text is absent both checks are skipped and the values are passed on as they are.
    if (folder && recordingId) {
        // The id is checked first because the folder check takes it as an input.
        if (!isCanonicalUUID(*recordingId)) {
            log()("Refusing start of detection: the recording id is not a UUID.");
            return reply(missingRecordingIDError());
        }
        if (auto problem = checkCaptureFolder(*folder, *recordingId)) {
            log()("Refusing start of detection: " + *problem);
            return reply(captureDirectoryRefusedError(*folder, *problem));
        }
    }
    if (!object) return reply(std::nullopt);
    object->startDetectionAndCaptureTo(folder, recordingId, [reply](const brv::Error& e) { reply(e); });
    // A start that succeeds is answered after the capture object's turn.
    QMetaObject::invokeMethod(
        this, [reply] { reply(std::nullopt); }, Qt::QueuedConnection);
}

void KeynoteCaptureServiceAdaptor::dispatch(const Method&, const QDBusMessage& message,
                                            const QDBusConnection& connection) {
    const QString member = message.member();
    const QString client = message.service();
    connect(client, connection);
    // Looked up after connect(), which may just have added the client or dropped it again. The
    // object can therefore be null, and each branch below still answers the call.
    KeynoteCaptureServiceProtocol* object = listener_.exportedObject(client.toStdString());
    const QList<QVariant> args = message.arguments();
    auto is = [&](const Method& m) { return member == QLatin1String(m.name); };
    // Sends the error in place of a normal reply. Callers return with it, so the empty reply at
    // the end is not sent as well.
    auto refuse = [&](const std::string& problem) {
        log()("Refusing " + member.toStdString() + " request: " + problem);
        connection.send(
            message.createErrorReply(QString::fromLatin1(bus::invalidArgsErrorName), QString::fromStdString(problem)));
    };

    if (is(kStart)) return dispatchStart(object, message, connection);
    if (is(kPolling)) {
        // NaN compares false with both bounds and would slip through without the isfinite() test.
        // Exactly 0.01 and 86400 are accepted.
        double seconds = args[0].toDouble();
        // A poll faster than a hundredth of a second would only load the
        // program it asks; one slower than a day never comes.
        if (!std::isfinite(seconds) || seconds < 0.01 || seconds > 86400.0)
            return refuse("The polling interval must be between 0.01 s and one day.");
        if (object) object->setKeynotePollingInterval(seconds);
    } else if (is(kExtract)) {
        std::vector<std::string> names = stringsOf(args[0]);
        std::string path = args[1].toString().toStdString();
        if (names.size() > kMaxSlideNames) return refuse("Too many slide image names.");
        // One bad name refuses the whole request, so the object is not handed part of a list.
        for (const auto& name : names)
            if (!isSlideImageFileName(name)) return refuse("A slide image name is not of the form slide.NNN.jpg.");
        if (auto problem = checkPresentationDocument(path)) return refuse(*problem);
        if (object) object->extractSlideFiles(names, path);
    } else if (is(kScriptableWindows) || is(kKeynoteWindows)) {
        // The object may answer after this function has returned, so the reply closure keeps its
        // own copies of the message and the connection.
        message.setDelayedReply(true);
        // The flag tells no description from an empty one: none goes out as (false, ""), an empty
        // text as (true, "").
        auto reply = [message, connection](const std::optional<std::string>& text) {
            connection.send(message.createReply({text.has_value(), QString::fromStdString(text.value_or(""))}));
        };
        if (!object) return reply(std::nullopt);
        if (is(kScriptableWindows))
            object->descriptionOfScriptableWindowsWithReply(reply);
        else
            object->descriptionOfKeynoteWindowsWithReply(reply);
        return;
    } else if (object) {
        // The last case is reached by elimination, so a newly added method needs its own branch,
        // or it would start a wait for saving.
        if (is(kStop))
            object->stopDetectionAndCapture();
        else if (is(kStopPresenting))
            object->stopPresenting();
        else
            object->waitForSavingToCompleteAsync();
    }
    // The empty reply for the polling, extraction, stop and save-wait calls, sent once the
    // object's method has returned, or at once when there is no object.
    connection.send(message.createReply());
}

}  // namespace keynote
