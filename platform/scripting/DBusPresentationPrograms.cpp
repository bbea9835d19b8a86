/*
 * Turns calls on the workspace, scripting, window server and installed-copies interfaces into one
 * blocking D-Bus method, "Send", which takes a command name and a map of arguments and answers
 * with a map. Link makes that call and sorts the reply into an Outcome. Each application object
 * owns a Channel over the Link, which its documents and slides share, so that time-out, failure
 * handler and last error are common to them. An object is little more than a target map naming
 * what it stands for, and reading a property asks again. Workspace notices travel the other way,
 * as a signal handed on to a dispatch queue.
 */
#include "scripting/DBusPresentationPrograms.h"

#include <atomic>
#include <mutex>

#include <QDBusError>
#include <QDBusMessage>
#include <QObject>

#include "scripting/ScriptingWire.h"

namespace brv::scripting {

namespace {

// Starting value for both the Link's time-out and each Channel's; the two are set separately
// afterwards.
constexpr std::chrono::duration<double> kDefaultTimeout{30};

// Converts to the whole milliseconds Qt expects, kept between 1 and 86,400,000 (24 hours): 2.5 s
// gives 2500 and 0.0004 s gives 1. The lower bound matters because Qt takes -1 as "use the default
// time-out"; the upper one keeps the cast within int.
int milliseconds(std::chrono::duration<double> timeout) {
    double ms = timeout.count() * 1000;
    if (ms < 1) return 1;
    if (ms > 24.0 * 3600 * 1000) return 24 * 3600 * 1000;
    return static_cast<int>(ms);
}

Error scriptingError(long code, const std::string& message) {
    return Error(kScriptingErrorDomain, code, message, std::nullopt);
}

// The outcome of one call: the answer's value (invalid when the call gave
// none), or the failure.
struct Outcome {
    // When this is set, hasValue stays false and value stays invalid.
    std::optional<Error> failure;
    QVariant value;
    // Tells an answer without a "value" entry from one that has it; neither is a failure.
    bool hasValue = false;
};

}  // namespace

// What every object made here shares: the bus connection and the name of
// the process that answers.
struct DBusPresentationPrograms::Link {
    Link(QDBusConnection c, QString name) : connection(std::move(c)), serviceName(std::move(name)) {}

    QDBusConnection connection;
    QString serviceName;
    // Atomic because setTimeout() may run on one thread while another is starting a call. Kept as
    // plain seconds and turned back into a duration at each use.
    std::atomic<double> timeoutSeconds{kDefaultTimeout.count()};

    // Makes one round trip. The result is one of three: no proper reply (time-out or not running),
    // a reply that carries "errorCode", or a success with or without a value. Nothing is recorded
    // or reported here; Channel::call() adds that.
    Outcome send(const QString& command, const QVariantMap& arguments, std::chrono::duration<double> timeout) const {
        QDBusMessage message =
            QDBusMessage::createMethodCall(serviceName, QString::fromLatin1(wire::objectPath()),
                                           QString::fromStdString(wire::interfaceName()), QStringLiteral("Send"));
        message << command << arguments;
        // QDBus::Block waits without running the event loop, so no slot of this thread runs in the
        // middle of a call.
        QDBusMessage reply = connection.call(message, QDBus::Block, milliseconds(timeout));
        Outcome outcome;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // Only the three "no answer" errors count as a time-out. Every other one, such as a
            // service name nobody owns, is reported as a program that does not run.
            QDBusError::ErrorType type = QDBusError(reply).type();
            if (type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut)
                outcome.failure = scriptingError(kReplyTimedOutCode, "The program did not answer in time.");
            else
                outcome.failure = scriptingError(kProgramNotRunningCode, "The program is not running.");
            return outcome;
        }
        // A reply without arguments becomes an empty map, hence a success without a value. plain()
        // unwraps nested containers too, which lets callers use toList() and toMap() on the value
        // directly.
        QVariantMap answer = reply.arguments().isEmpty() ? QVariantMap() : wire::plain(reply.arguments().at(0)).toMap();
        if (answer.contains("errorCode")) {
            // The answering process reports its own failures inside a normal reply; their code is
            // passed on unchanged.
            outcome.failure = scriptingError(static_cast<long>(answer.value("errorCode").toLongLong()),
                                             answer.value("errorMessage").toString().toStdString());
            return outcome;
        }
        outcome.hasValue = answer.contains("value");
        outcome.value = answer.value("value");
        return outcome;
    }
};

namespace {

using Link = DBusPresentationPrograms::Link;

// A scripting target (a program, a document, a slide) with its failure
// reporting: every object of one program shares it, as they share the
// program's time-out and handler.
struct Channel {
    // Set once by the DBusApplication constructor, before any call, and therefore read without the
    // mutex.
    std::shared_ptr<Link> link;
    // Guards timeout, failureHandler and lastError.
    std::mutex mutex;
    std::chrono::duration<double> timeout = kDefaultTimeout;
    Application::FailureHandler failureHandler;
    std::optional<Error> lastError;

    // Sends a call and records how it ended. The mutex is taken twice, briefly, and is held
    // neither during the blocking send nor while the handler runs: other threads can change
    // settings meanwhile, and the handler may itself call setTimeout() or lastError() without
    // deadlocking.
    Outcome call(const QString& command, QVariantMap arguments) {
        std::chrono::duration<double> callTimeout;
        {
            std::lock_guard lock(mutex);
            callTimeout = timeout;
        }
        Outcome outcome = link->send(command, arguments, callTimeout);
        Application::FailureHandler handler;
        {
            std::lock_guard lock(mutex);
            // A success stores none here and so clears the error of an earlier call.
            lastError = outcome.failure;
            handler = failureHandler;
        }
        // Runs a copy, so a handler that replaces itself through setFailureHandler() does not
        // destroy the function being executed.
        if (outcome.failure && handler) handler(*outcome.failure);
        return outcome;
    }
};

// None for a failure or a missing value; a value that is an empty text comes back as an empty
// string, not as none.
std::optional<std::string> textOf(const Outcome& outcome) {
    if (outcome.failure || !outcome.hasValue) return std::nullopt;
    return outcome.value.toString().toStdString();
}

// A slide known by its document's target plus a zero-based "slide" position. Nothing is cached, so
// each getter blocks for a round trip.
class DBusSlide final : public Slide {
public:
    DBusSlide(std::shared_ptr<Channel> channel, QVariantMap target) : channel_(std::move(channel)), target_(target) {}

    std::optional<int64_t> slideNumber() override {
        Outcome o = channel_->call("slideNumber", target_);
        if (o.failure || !o.hasValue) return std::nullopt;
        return o.value.toLongLong();
    }
    std::optional<bool> skipped() override {
        Outcome o = channel_->call("skipped", target_);
        if (o.failure || !o.hasValue) return std::nullopt;
        return o.value.toBool();
    }
    std::optional<std::string> titleText() override { return textOf(channel_->call("titleText", target_)); }
    std::optional<std::string> bodyText() override { return textOf(channel_->call("bodyText", target_)); }
    std::optional<std::string> presenterNotes() override { return textOf(channel_->call("presenterNotes", target_)); }
    // An answer without a value gives an empty list here; only a failed call gives none.
    std::optional<std::vector<TableContent>> tables() override {
        Outcome o = channel_->call("tables", target_);
        if (o.failure) return std::nullopt;
        std::vector<TableContent> list;
        for (const QVariant& table : o.value.toList()) list.push_back(wire::tableFromWire(table.toMap()));
        return list;
    }
    std::optional<std::vector<std::string>> textItemTexts() override {
        Outcome o = channel_->call("textItemTexts", target_);
        if (o.failure) return std::nullopt;
        return wire::stringsFromWire(o.value);
    }

private:
    std::shared_ptr<Channel> channel_;
    QVariantMap target_;
};

// A document known by the "instance" and "document" entries of the reference the program answered
// with. Its calls go straight to the Channel and so carry no "launch" entry, unlike those of
// DBusApplication::call().
class DBusDocument final : public Document {
public:
    DBusDocument(std::shared_ptr<Channel> channel, const QVariantMap& reference)
        : channel_(std::move(channel)),
          id_(reference.value("document").toString().toStdString()),
          target_{{"instance", reference.value("instance")}, {"document", reference.value("document")}} {}

    const std::string& id() const override { return id_; }
    std::optional<std::string> name() override { return textOf(channel_->call("name", target_)); }
    std::optional<std::string> file() override { return textOf(channel_->call("file", target_)); }
    std::optional<int64_t> currentSlideNumber() override {
        Outcome o = channel_->call("currentSlideNumber", target_);
        if (o.failure || !o.hasValue) return std::nullopt;
        return o.value.toLongLong();
    }
    // The answer is a number of slides, not a list: 3 makes objects with "slide" 0, 1 and 2,
    // without a further call. Zero gives an empty list, while a missing value gives none.
    std::optional<std::vector<std::shared_ptr<Slide>>> slides() override {
        Outcome o = channel_->call("slides", target_);
        if (o.failure || !o.hasValue) return std::nullopt;
        std::vector<std::shared_ptr<Slide>> list;
        for (qlonglong index = 0; index < o.value.toLongLong(); ++index) {
            // Each slide gets its own copy of the target, leaving the document's own without a
            // "slide" entry.
            QVariantMap slideTarget = target_;
            slideTarget.insert("slide", index);
            list.push_back(std::make_shared<DBusSlide>(channel_, slideTarget));
        }
        return list;
    }
    // True means that the answer carried no error; a value in it is not looked at. The same holds
    // for the export, save and close calls below.
    bool stop() override { return !channel_->call("stop", target_).failure; }
    bool exportSlideImages(const std::string& directory, const SlideImageExport& settings) override {
        // Works on a copy so that the extra arguments do not stay in target_ and travel with later
        // calls.
        QVariantMap arguments = target_;
        arguments.insert("directory", QString::fromStdString(directory));
        arguments.insert("settings", wire::toWire(settings));
        return !channel_->call("export", arguments).failure;
    }
    bool saveTo(const std::string& path) override {
        QVariantMap arguments = target_;
        arguments.insert("path", QString::fromStdString(path));
        return !channel_->call("save", arguments).failure;
    }
    bool close(SaveOption saving) override {
        QVariantMap arguments = target_;
        arguments.insert("saving", QString::fromLatin1(wire::saveOptionName(saving)));
        return !channel_->call("close", arguments).failure;
    }

private:
    std::shared_ptr<Channel> channel_;
    std::string id_;
    QVariantMap target_;
};

// Has two ways to call. call() goes through the Channel, recording and reporting failures and
// adding "launch". isRunning() and hasPlayingProperty() use the Link directly, so they leave
// lastError() alone, never reach the failure handler and send no "launch".
class DBusApplication final : public Application {
public:
    // Makes a new Channel for each application object: two objects for the same process have
    // separate time-outs, handlers and last errors.
    DBusApplication(std::shared_ptr<Link> link, QVariantMap target) : channel_(std::make_shared<Channel>()) {
        channel_->link = std::move(link);
        target_ = std::move(target);
    }

    // Also applies to documents and slides already handed out, since they share the Channel. A
    // call under way keeps the time-out it started with.
    void setTimeout(std::chrono::duration<double> timeout) override {
        std::lock_guard lock(channel_->mutex);
        channel_->timeout = timeout;
    }
    void setFailureHandler(FailureHandler handler) override {
        std::lock_guard lock(channel_->mutex);
        channel_->failureHandler = std::move(handler);
    }
    // Asking whether the program runs neither launches it nor counts as a
    // failed call.
    bool isRunning() override {
        Outcome o = channel_->link->send("isRunning", target_, currentTimeout());
        // A failed question, time-outs included, counts as not running.
        return !o.failure && o.value.toBool();
    }
    std::optional<std::string> version() override { return textOf(call("version")); }
    // False also when the question itself fails, which cannot be told apart from a program without
    // the property.
    bool hasPlayingProperty() override {
        Outcome o = channel_->link->send("hasPlayingProperty", target_, currentTimeout());
        return !o.failure && o.value.toBool();
    }
    std::optional<bool> playing() override {
        Outcome o = call("playing");
        if (o.failure || !o.hasValue) return std::nullopt;
        return o.value.toBool();
    }
    // Covers the calls of this object's documents and slides as well, whichever of them came last.
    std::optional<Error> lastError() override {
        std::lock_guard lock(channel_->mutex);
        return channel_->lastError;
    }
    std::optional<std::vector<std::shared_ptr<Document>>> documents() override {
        Outcome o = call("documents");
        if (o.failure) return std::nullopt;
        std::vector<std::shared_ptr<Document>> list;
        // Each element is a map with "instance" and "document", the two entries DBusDocument
        // keeps.
        for (const QVariant& reference : o.value.toList())
            list.push_back(std::make_shared<DBusDocument>(channel_, reference.toMap()));
        return list;
    }
    // Null both when the call failed and when it was answered without a value. lastError() tells
    // them apart, being none in the second case.
    std::shared_ptr<Document> documentWithId(const std::string& id) override {
        Outcome o = call("documentWithId", {{"id", QString::fromStdString(id)}});
        if (o.failure || !o.hasValue) return nullptr;
        return std::make_shared<DBusDocument>(channel_, o.value.toMap());
    }
    std::shared_ptr<Document> open(const std::string& path) override {
        Outcome o = call("open", {{"path", QString::fromStdString(path)}});
        if (o.failure || !o.hasValue) return nullptr;
        return std::make_shared<DBusDocument>(channel_, o.value.toMap());
    }
    bool activate() override { return !call("activate").failure; }
    std::optional<std::vector<ScriptableWindow>> windows() override {
        Outcome o = call("windows");
        if (o.failure) return std::nullopt;
        std::vector<ScriptableWindow> list;
        for (const QVariant& window : o.value.toList()) list.push_back(wire::scriptableWindowFromWire(window.toMap()));
        return list;
    }

private:
    std::chrono::duration<double> currentTimeout() {
        std::lock_guard lock(channel_->mutex);
        return channel_->timeout;
    }
    // Merges the target into the arguments. It is inserted last, so on equal keys the target wins
    // over the caller's entry. For pid 42, open("/a") sends path "/a", pid 42 and launch true.
    Outcome call(const char* command, QVariantMap arguments = {}) {
        for (auto it = target_.begin(); it != target_.end(); ++it) arguments.insert(it.key(), it.value());
        arguments.insert("launch", true);
        return channel_->call(QString::fromLatin1(command), arguments);
    }

    std::shared_ptr<Channel> channel_;
    QVariantMap target_;
};

}  // namespace

// Receives the workspace signal on the observing thread and posts each
// notice to the observer's queue, in order.
class WorkspaceNoticeReceiver final : public QObject {
    Q_OBJECT
public:
    // Must be created on the thread that is to receive the signal, because a QObject belongs to
    // the thread that made it.
    WorkspaceNoticeReceiver(dispatch::Queue& queue, Workspace::NoticeHandler handler)
        : queue_(queue), handler_(std::move(handler)), alive_(std::make_shared<std::atomic<bool>>(true)) {}
    // Blocks still waiting in the queue hold their own reference to the flag, find it false and
    // skip the handler.
    ~WorkspaceNoticeReceiver() override { *alive_ = false; }

public Q_SLOTS:
    // The name and parameter types must stay in step with the SLOT() texts in DBusSubscription: Qt
    // matches them as strings at run time, so a mismatch still compiles.
    void notice(const QString& kind, const QVariantMap& application) {
        auto noticeKind = wire::noticeKindFromName(kind);
        // A kind this code does not know is dropped without notice.
        if (!noticeKind) return;
        WorkspaceNotice notice{*noticeKind, wire::runningApplicationFromWire(wire::plain(application).toMap())};
        // Captures copies and the shared flag but not `this`, since the receiver may be gone by
        // the time the block runs.
        queue_.async([alive = alive_, handler = handler_, notice] {
            if (*alive) handler(notice);
        });
    }

private:
    // Held by reference: the queue has to outlive the receiver.
    dispatch::Queue& queue_;
    Workspace::NoticeHandler handler_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

namespace {

// Ties the signal connection to its own lifetime. Sharing the Link keeps the bus connection usable
// for the disconnect even when the DBusPresentationPrograms that made it has already gone.
class DBusSubscription final : public Subscription {
public:
    DBusSubscription(std::shared_ptr<Link> link, std::unique_ptr<WorkspaceNoticeReceiver> receiver)
        : link_(std::move(link)), receiver_(std::move(receiver)) {
        link_->connection.connect(link_->serviceName, QString::fromLatin1(wire::objectPath()),
                                  QString::fromStdString(wire::interfaceName()), QStringLiteral("WorkspaceNotice"),
                                  receiver_.get(), SLOT(notice(QString, QVariantMap)));
    }
    ~DBusSubscription() override {
        // Runs before the members are destroyed, so the receiver still exists. The arguments have
        // to match those of connect(), or the connection is not found.
        link_->connection.disconnect(link_->serviceName, QString::fromLatin1(wire::objectPath()),
                                     QString::fromStdString(wire::interfaceName()), QStringLiteral("WorkspaceNotice"),
                                     receiver_.get(), SLOT(notice(QString, QVariantMap)));
    }

private:
    std::shared_ptr<Link> link_;
    std::unique_ptr<WorkspaceNoticeReceiver> receiver_;
};

}  // namespace

DBusPresentationPrograms::DBusPresentationPrograms(QDBusConnection connection, std::string serviceName)
    : link_(std::make_shared<Link>(std::move(connection), QString::fromStdString(serviceName))) {}

DBusPresentationPrograms::~DBusPresentationPrograms() = default;

// Takes effect from the next call made through this object. Scripting objects are not touched, as
// their Channel has its own time-out.
void DBusPresentationPrograms::setTimeout(std::chrono::duration<double> timeout) {
    link_->timeoutSeconds = timeout.count();
}

std::vector<RunningApplication> DBusPresentationPrograms::runningApplications() {
    Outcome o = link_->send("runningApplications", {}, std::chrono::duration<double>(link_->timeoutSeconds.load()));
    std::vector<RunningApplication> list;
    // A failed call looks the same as an empty list to the caller; no handler hears of it.
    // windowList() and screenSizes() do the same.
    if (o.failure) return list;
    for (const QVariant& application : o.value.toList())
        list.push_back(wire::runningApplicationFromWire(application.toMap()));
    return list;
}

// The subscription returned owns the receiver, so dropping it ends the notices.
std::unique_ptr<Subscription> DBusPresentationPrograms::observe(dispatch::Queue& queue, NoticeHandler handler) {
    return std::make_unique<DBusSubscription>(link_,
                                              std::make_unique<WorkspaceNoticeReceiver>(queue, std::move(handler)));
}

bool DBusPresentationPrograms::openFile(const std::string& path, const std::string& applicationName) {
    Outcome o = link_->send(
        "openFile",
        {{"path", QString::fromStdString(path)}, {"applicationName", QString::fromStdString(applicationName)}},
        std::chrono::duration<double>(link_->timeoutSeconds.load()));
    // A success without a value also gives false, as an invalid QVariant converts to false.
    return !o.failure && o.value.toBool();
}

// Makes no call, so a process that is gone shows only when the object is used. The cast picks one
// of QVariant's integer constructors, which has none for long, the type int64_t may be.
std::shared_ptr<Application> DBusPresentationPrograms::applicationWithProcessIdentifier(int64_t pid) {
    return std::make_shared<DBusApplication>(link_, QVariantMap{{"pid", static_cast<qlonglong>(pid)}});
}

// The target keeps the identifier and not a process id, leaving the choice of the copy to the
// answering process.
std::shared_ptr<Application> DBusPresentationPrograms::applicationWithBundleIdentifier(
    const std::string& bundleIdentifier) {
    return std::make_shared<DBusApplication>(link_, QVariantMap{{"bundle", QString::fromStdString(bundleIdentifier)}});
}

std::vector<WindowInfo> DBusPresentationPrograms::windowList() {
    Outcome o = link_->send("windowList", {}, std::chrono::duration<double>(link_->timeoutSeconds.load()));
    std::vector<WindowInfo> list;
    if (o.failure) return list;
    for (const QVariant& window : o.value.toList()) list.push_back(wire::windowInfoFromWire(window.toMap()));
    return list;
}

std::vector<Size> DBusPresentationPrograms::screenSizes() {
    Outcome o = link_->send("screenSizes", {}, std::chrono::duration<double>(link_->timeoutSeconds.load()));
    std::vector<Size> list;
    if (o.failure) return list;
    for (const QVariant& size : o.value.toList()) list.push_back(wire::sizeFromWire(size.toMap()));
    return list;
}

// Blocks the calling thread for the lookup itself; only the result is posted. Exactly one of the
// two callbacks is queued, and no match at all is a success with an empty list.
void DBusPresentationPrograms::findBundles(const std::string& bundleIdentifier, dispatch::Queue& queue, Success success,
                                           Failure failure) {
    Outcome o = link_->send("findBundles", {{"bundleIdentifier", QString::fromStdString(bundleIdentifier)}},
                            std::chrono::duration<double>(link_->timeoutSeconds.load()));
    if (o.failure) {
        // Copies the error into the block, because the outcome ends with this function.
        queue.async([failure, error = *o.failure] { failure(error); });
        return;
    }
    std::vector<ApplicationBundle> bundles;
    for (const QVariant& bundle : o.value.toList()) bundles.push_back(wire::bundleFromWire(bundle.toMap()));
    queue.async([success, bundles] { success(bundles); });
}

}  // namespace brv::scripting

#include "DBusPresentationPrograms.moc"
