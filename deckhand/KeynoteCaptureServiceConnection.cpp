/*
 * Carries the capture protocol both ways between the application and the service over a D-Bus
 * connection of its own. Outgoing calls go through Proxy, which sends them without blocking and
 * hands any answer to a callback on the link's thread. Incoming calls reach handleMessage, which
 * checks interface, sender and, where arguments are read, their signature before it calls
 * exported_. Both directions depend on state that invalidate() and ended() change: invalidated_
 * stops outgoing calls, and a null exported_ silences incoming ones.
 */
#include "deckhand/KeynoteCaptureServiceConnection.h"

#include <atomic>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaObject>

#include "deckhand/DeckhandBus.h"

namespace keynote {

namespace {

// Numbers the links so that each has its own connection name: deckhand-link-1, deckhand-link-2 and
// so on. Qt returns the existing connection when a name is reused, so two links with one name
// would look like a single client to the service.
std::atomic<int> connectionCounter{0};

}  // namespace

// Sends each call of the protocol as a bus call; replies come back on the
// connection's thread.
class KeynoteCaptureServiceConnection::Proxy final : public KeynoteCaptureServiceProtocol {
public:
    explicit Proxy(KeynoteCaptureServiceConnection& owner) : owner_(owner) {}

    void startDetectionAndCaptureTo(const std::optional<std::string>& captureDirectory,
                                    const std::optional<std::string>& recordingId, ErrorReply reply) override {
        // D-Bus has no null value, so textToWire has to encode an absent string as well as a
        // present one.
        call("startDetectionAndCaptureTo", {bus::textToWire(captureDirectory), bus::textToWire(recordingId)},
             [reply](const QDBusMessage& answer) {
                 if (!reply) return;
                 // A failure on the bus itself, such as a refused call, becomes an Error with the
                 // D-Bus error name as its domain and -1 as its code.
                 if (answer.type() == QDBusMessage::ErrorMessage) {
                     reply(brv::Error(answer.errorName().toStdString(), -1, answer.errorMessage().toStdString(),
                                      std::nullopt));
                     return;
                 }
                 // An answer with no arguments, or one that decodes to no error, counts as success
                 // and stays silent. The check also keeps at(0) off an empty list.
                 if (answer.arguments().isEmpty()) return;
                 if (auto error = bus::errorFromWire(answer.arguments().at(0))) reply(*error);
             });
    }
    void stopDetectionAndCapture() override { call("stopDetectionAndCapture", {}); }
    void stopPresenting() override { call("stopPresenting", {}); }
    void setKeynotePollingInterval(double seconds) override { call("setKeynotePollingInterval", {seconds}); }
    void extractSlideFiles(const std::vector<std::string>& names, const std::string& path) override {
        QStringList list;
        for (const auto& name : names) list << QString::fromStdString(name);
        call("extractSlideFiles", {list, QString::fromStdString(path)});
    }
    void waitForSavingToCompleteAsync() override { call("waitForSavingToCompleteAsync", {}); }
    void descriptionOfScriptableWindowsWithReply(StringReply reply) override {
        describe("descriptionOfScriptableWindowsWithReply", std::move(reply));
    }
    void descriptionOfKeynoteWindowsWithReply(StringReply reply) override {
        describe("descriptionOfKeynoteWindowsWithReply", std::move(reply));
    }

private:
    // Both description calls expect two values back, a flag and a text. The flag keeps an empty
    // text apart from none: (true, "") gives an empty string, (false, "") gives nullopt. A bus
    // error or an answer of another size also gives nullopt.
    void describe(const char* method, StringReply reply) {
        call(method, {}, [reply](const QDBusMessage& answer) {
            if (!reply) return;
            if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 2)
                return reply(std::nullopt);
            if (!answer.arguments().at(0).toBool()) return reply(std::nullopt);
            reply(answer.arguments().at(1).toString().toStdString());
        });
    }

    void call(const char* method, const QList<QVariant>& arguments,
              std::function<void(const QDBusMessage&)> onAnswer = nullptr) {
        // connection_ is null once the bus connection is closed. A call dropped here never runs
        // onAnswer, so its reply is not called either.
        if (owner_.invalidated_ || !owner_.connection_) return;
        QDBusMessage message = QDBusMessage::createMethodCall(
            owner_.serviceName_, QString::fromLatin1(bus::serviceObjectPath()),
            QString::fromStdString(bus::serviceInterface()), QString::fromLatin1(method));
        message.setArguments(arguments);
        QDBusPendingCall pending = owner_.connection_->asyncCall(message);
        // The link is both parent and context of the watcher, so destroying the link also drops
        // the answers still awaited, and no callback runs after that.
        auto* watcher = new QDBusPendingCallWatcher(pending, &owner_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &owner_,
                         [watcher, onAnswer](QDBusPendingCallWatcher*) {
                             if (onAnswer) onAnswer(watcher->reply());
                             // The watcher is still emitting its own signal here, so it must not
                             // be deleted directly.
                             watcher->deleteLater();
                         });
    }

    KeynoteCaptureServiceConnection& owner_;
};

KeynoteCaptureServiceConnection::KeynoteCaptureServiceConnection(KeynoteCaptureServiceDelegate* exported,
                                                                 const std::string& busAddress,
                                                                 const std::string& serviceName)
    : exported_(exported),
      connectionName_(QStringLiteral("deckhand-link-%1").arg(++connectionCounter)),
      serviceName_(QString::fromStdString(serviceName.empty() ? bus::serviceName() : serviceName)),
      proxy_(std::make_unique<Proxy>(*this)) {
    connection_ = std::make_unique<QDBusConnection>(
        busAddress.empty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
                           : QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_));
    if (!connection_->isConnected()) {
        // Queued because the creator can set an invalidation handler only after the constructor
        // returns; a direct call would find none and the failure would go unnoticed.
        QMetaObject::invokeMethod(
            this, [this] { ended(); }, Qt::QueuedConnection);
        return;
    }
    // SingleNode limits handleMessage to this exact path, without any paths below it.
    connection_->registerVirtualObject(QString::fromLatin1(bus::delegateObjectPath()), this,
                                       QDBusConnection::SingleNode);
    serviceWatcher_ =
        new QDBusServiceWatcher(serviceName_, *connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(serviceWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                         serviceOwnerChanged(oldOwner, newOwner);
                     });
}

KeynoteCaptureServiceConnection::~KeynoteCaptureServiceConnection() {
    // Destroying the link is silent: the handler is dropped, and Qt discards an ended() still
    // queued for this object.
    invalidationHandler_ = nullptr;
    closeBusConnection();
}

// Every handle on the bus connection must go for the disconnect to close it,
// which is what tells the service that this client has left.
void KeynoteCaptureServiceConnection::closeBusConnection() {
    // Lets the destructor run after invalidate(), which has already closed everything.
    if (!connection_) return;
    // The watcher holds its own copy of the connection, so it is deleted at once; deleteLater
    // would keep that copy alive past the disconnect below.
    delete serviceWatcher_;
    serviceWatcher_ = nullptr;
    connection_->unregisterObject(QString::fromLatin1(bus::delegateObjectPath()));
    connection_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
}

// Tells whether the bus is reachable, not whether the service is running.
bool KeynoteCaptureServiceConnection::isConnected() const {
    return !invalidated_ && connection_ && connection_->isConnected();
}

// The reference stays valid for the link's whole life, even after invalidate(), because proxy_ is
// never reset.
KeynoteCaptureServiceProtocol& KeynoteCaptureServiceConnection::remoteObjectProxy() { return *proxy_; }

void KeynoteCaptureServiceConnection::invalidate() {
    if (invalidated_) return;
    closeBusConnection();
    exported_ = nullptr;
    // Queued so that the handler never runs inside the caller's own invalidate() call.
    QMetaObject::invokeMethod(
        this, [this] { ended(); }, Qt::QueuedConnection);
    invalidated_ = true;
}

// Can be queued twice, when connecting fails and invalidate() is called before the event loop
// runs. The first run takes the handler, so the second finds none.
void KeynoteCaptureServiceConnection::ended() {
    invalidated_ = true;
    exported_ = nullptr;
    // The handler is moved to a local so that it may delete the link while running; no member is
    // touched after the call.
    if (auto handler = std::move(invalidationHandler_)) {
        invalidationHandler_ = nullptr;
        handler();
    }
}

// Owners are unique bus names, empty for none. A change from "" to ":1.7" is a start and is
// ignored; ":1.7" to "" or to ":1.9" means the old process lost the name, and the handler runs.
// The link itself stays open.
void KeynoteCaptureServiceConnection::serviceOwnerChanged(const QString& oldOwner, const QString& newOwner) {
    // Our capture object lived in the process that owned the name; when that
    // process goes, everything the service did for this link is gone.
    if (!oldOwner.isEmpty() && newOwner != oldOwner && !invalidated_ && interruptionHandler_) interruptionHandler_();
}

QString KeynoteCaptureServiceConnection::introspect(const QString&) const { return {}; }

bool KeynoteCaptureServiceConnection::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    // Returning false leaves the message to Qt's default handling; true claims it, even where it
    // is then ignored.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.interface() != QString::fromStdString(bus::delegateInterface())) return false;
    KeynoteCaptureServiceDelegate* delegate = exported_;
    if (!delegate) return true;
    // Only the service may call back: other senders are ignored.
    QDBusConnectionInterface* busInterface = connection_ ? connection_->interface() : nullptr;
    if (!busInterface) return true;
    // Asks the bus daemon and waits for the answer. The owner is a unique name such as ":1.42",
    // the same form in which the daemon stamps the sender on each message, so the two compare
    // directly.
    QString owner = busInterface->serviceOwner(serviceName_).value();
    if (owner.isEmpty() || message.service() != owner) return true;

    const QList<QVariant> a = message.arguments();
    const QString member = message.member();
    auto text = [&](int i) { return a.at(i).toString().toStdString(); };
    // The signature fixes the number and types of the arguments: "sssa{sv}" is three strings and a
    // dictionary, so indexes 0 to 3 exist. Each branch that reads arguments relies on this.
    if (member == QLatin1String("startedPresenting") && message.signature() == QLatin1String("sssa{sv}")) {
        delegate->startedPresenting(text(0), bus::textFromWire(a.at(1).toString()),
                                    bus::textFromWire(a.at(2).toString()), bus::errorFromWire(a.at(3)));
    } else if (member == QLatin1String("stoppedPresenting") && message.signature() == QLatin1String("sa{sv}")) {
        delegate->stoppedPresenting(text(0), bus::errorFromWire(a.at(1)));
    } else if (member == QLatin1String("slideDeck") && message.signature() == QLatin1String("sxxs")) {
        // The time travels as milliseconds since the clock's epoch: 1500 becomes 1.5 seconds after
        // it.
        auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(a.at(2).toLongLong()));
        delegate->slideDeck(text(0), a.at(1).toLongLong(), at, text(3));
    } else if (member == QLatin1String("extractedSlideFilesForPresentation") &&
               message.signature() == QLatin1String("sa{sv}")) {
        delegate->extractedSlideFilesForPresentation(text(0), bus::errorFromWire(a.at(1)));
    } else if (member == QLatin1String("savedArchiveDocuments")) {
        delegate->savedArchiveDocuments();
    } else if (member == QLatin1String("failedToSaveArchiveDocumentError") &&
               message.signature() == QLatin1String("a{sv}")) {
        auto error = bus::errorFromWire(a.at(0));
        // The delegate needs an actual error, so one that decodes to nothing is replaced by a bare
        // error with code -1.
        delegate->failedToSaveArchiveDocumentError(error.value_or(brv::Error(bus::serviceName(), -1)));
    } else if (member == QLatin1String("detectedKeynoteLaunched")) {
        delegate->detectedKeynoteLaunched();
    } else if (member == QLatin1String("detectedKeynoteTerminated")) {
        delegate->detectedKeynoteTerminated();
    }
    // Unknown members and mismatched signatures also end here, dropped without an answer.
    return true;
}

}  // namespace keynote
