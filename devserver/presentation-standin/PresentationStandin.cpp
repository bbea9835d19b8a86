/*
 * Answers D-Bus calls by driving a set of fake presentation programs held in this process, and
 * sends their notices out as signals. A call enters through handleMessage, moves to the object's
 * own thread, and is passed by handle to send, which plays the scripting interface, or to control,
 * which arranges what the programs do. send tries the desktop's commands first, then finds the
 * target program and narrows down to a document and a slide when the arguments name them. Its
 * answers hold a "value", or an "errorCode" with an "errorMessage"; an empty map means there is no
 * value.
 */
#include "devserver/presentation-standin/PresentationStandin.h"

#include <fstream>
#include <future>
#include <optional>

#include <QDBusMessage>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "devserver/presentation-standin/DeckFixture.h"
#include "devserver/presentation-standin/SlideImages.h"
#include "scripting/ScriptingWire.h"

namespace standin {

namespace {

namespace wire = brv::scripting::wire;
using brv::scripting::Application;
using brv::scripting::Document;
using brv::scripting::Slide;

constexpr const char* kKeynoteIdentifier = "com.apple.iWork.Keynote";
constexpr const char* kPowerPointIdentifier = "com.microsoft.Powerpoint";
// Code of the answers for an unknown command, a call without a target, and a slide or deck that is
// not there.
constexpr long kNoSuchObjectCode = -1728;

QVariantMap failureAnswer(const brv::Error& error) {
    return {{"errorCode", static_cast<qlonglong>(error.code())},
            {"errorMessage", QString::fromStdString(error.localizedDescription())}};
}
QVariantMap failureAnswer(long code, const char* message) {
    return {{"errorCode", static_cast<qlonglong>(code)}, {"errorMessage", QString::fromLatin1(message)}};
}
// An invalid QVariant stands for a missing value. The key is then left out, because D-Bus has no
// null to put into the map; an empty list is a valid value and is sent.
QVariantMap valueAnswer(const QVariant& value) {
    if (!value.isValid()) return {};
    return {{"value", value}};
}

// A missing key gives an empty text, since value() then returns an invalid QVariant. Callers that
// must tell the two apart ask contains() first.
std::string textArgument(const QVariantMap& arguments, const char* key) {
    return arguments.value(QLatin1String(key)).toString().toStdString();
}

// Replaces the whole file: truncation keeps a shorter text from leaving the tail of an older one
// behind.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The failures of one handled call, whichever scripting object reported them.
struct CallFailure {
    // Shared with the handler, which the program object may keep for longer than this call lives.
    // Each report overwrites the one before, so the last failure is the one answered.
    std::shared_ptr<std::optional<brv::Error>> error = std::make_shared<std::optional<brv::Error>>();
    Application::FailureHandler handler() const {
        return [error = error](const brv::Error& e) { *error = e; };
    }
};

// The desktop's calls; none for a call to a program.
std::optional<QVariantMap> desktopAnswer(brv::scripting::FakePresentationPrograms& programs,
                                         brv::dispatch::Queue& answers, const QString& command,
                                         const QVariantMap& arguments) {
    if (command == "runningApplications") {
        QVariantList list;
        for (const auto& application : programs.runningApplications()) list << wire::toWire(application);
        return valueAnswer(list);
    }
    if (command == "openFile")
        return valueAnswer(
            programs.openFile(textArgument(arguments, "path"), textArgument(arguments, "applicationName")));
    if (command == "windowList") {
        QVariantList list;
        for (const auto& window : programs.windowList()) list << wire::toWire(window);
        return valueAnswer(list);
    }
    if (command == "screenSizes") {
        QVariantList list;
        for (const auto& size : programs.screenSizes()) list << wire::toWire(size);
        return valueAnswer(list);
    }
    if (command == "findBundles") {
        // The programs answer on a queue of their own; this call waits for it.
        auto answer = std::make_shared<std::promise<QVariantMap>>();
        // Both callbacks share the promise, and just one of them may run, once: a second set_value
        // would throw, and with none get() would wait for ever. `answers` must therefore not
        // depend on the thread that is blocked here.
        std::future<QVariantMap> answered = answer->get_future();
        programs.findBundles(
            textArgument(arguments, "bundleIdentifier"), answers,
            [answer](std::vector<brv::scripting::ApplicationBundle> bundles) {
                QVariantList list;
                for (const auto& bundle : bundles) list << wire::toWire(bundle);
                answer->set_value(valueAnswer(list));
            },
            [answer](brv::Error error) { answer->set_value(failureAnswer(error)); });
        return answered.get();
    }
    // Not the same as an empty map, which is a finished desktop answer without a value: only
    // nullopt makes send go on to look for a program.
    return std::nullopt;
}

// One call to a program, by process id or by identifier, and what it answers.
struct ProgramCall {
    // send fills the two references by position, so they must stay first and in this order. Both
    // refer to objects of the caller, and a ProgramCall must not outlive them.
    brv::scripting::FakePresentationPrograms& programs;
    const QVariantMap& arguments;
    std::shared_ptr<Application> application;
    // Stays empty when the call names its target by "pid" or "bundle"; instanceOfApplication then
    // looks the copy up.
    std::string instance;
    CallFailure failure;

    // The failure answer when the call names no program that runs.
    std::optional<QVariantMap> findTarget() {
        // When several targets are given, "instance" wins over "pid", and "pid" over "bundle". An
        // instance is translated to its process id through the list of running programs, so one
        // that has quit is answered as not running.
        if (arguments.contains("instance")) {
            instance = textArgument(arguments, "instance");
            for (const auto& running : programs.runningApplications())
                if (running.instanceId == instance)
                    application = programs.applicationWithProcessIdentifier(running.processIdentifier);
            if (!application)
                return failureAnswer(brv::scripting::kProgramNotRunningCode, "The program is not running.");
        } else if (arguments.contains("pid")) {
            application = programs.applicationWithProcessIdentifier(arguments.value("pid").toLongLong());
        } else if (arguments.contains("bundle")) {
            application = programs.applicationWithBundleIdentifier(textArgument(arguments, "bundle"));
        } else {
            return failureAnswer(kNoSuchObjectCode, "No target named.");
        }
        // Installed before any command runs, so that what the program reports during the command
        // is already in `failure` when answer() looks.
        application->setFailureHandler(failure.handler());
        return std::nullopt;
    }

    // A reported failure wins over the value. The argument is evaluated before this body runs, so
    // in answer(optionalText(document.name())) the scripting call has been made by the time the
    // failure is tested.
    QVariantMap answer(const QVariant& value) const {
        return *failure.error ? failureAnswer(**failure.error) : valueAnswer(value);
    }

    // The copy the program object stands for now, for references to its documents.
    std::string instanceOfApplication() const {
        // A named instance is used directly. Otherwise the running programs are searched by the
        // same argument that chose the target; the last match is taken, and no match gives an
        // empty text.
        if (!instance.empty()) return instance;
        std::string found;
        for (const auto& running : programs.runningApplications()) {
            if (arguments.contains("pid") && running.processIdentifier == arguments.value("pid").toLongLong())
                found = running.instanceId;
            if (arguments.contains("bundle") && running.bundleIdentifier == textArgument(arguments, "bundle"))
                found = running.instanceId;
        }
        return found;
    }

    // A document crosses the bus as an instance and an id, not as an object. send accepts the id
    // in its "document" argument and finds the document again through documentWithId.
    QVariantMap reference(const std::shared_ptr<Document>& document) const {
        return QVariantMap{{"instance", QString::fromStdString(instanceOfApplication())},
                           {"document", QString::fromStdString(document->id())}};
    }
};

QVariantMap applicationAnswer(const ProgramCall& call, const QString& command) {
    Application& application = *call.application;
    // These two answers go through valueAnswer, so a failure recorded in the call does not replace
    // them.
    if (command == "isRunning") return valueAnswer(application.isRunning());
    if (command == "hasPlayingProperty") return valueAnswer(application.hasPlayingProperty());
    if (command == "version") return call.answer(wire::optionalText(application.version()));
    if (command == "playing") {
        // An absent state is sent as an empty answer, which keeps it apart from false.
        auto playing = application.playing();
        return call.answer(playing ? QVariant(*playing) : QVariant());
    }
    if (command == "documents") {
        QVariantList list;
        // A list that could not be had counts as empty here; if the program reported why,
        // call.answer sends that failure in place of the empty list.
        for (const auto& document : application.documents().value_or(std::vector<std::shared_ptr<Document>>{}))
            list << call.reference(document);
        return call.answer(list);
    }
    if (command == "documentWithId") {
        auto document = application.documentWithId(textArgument(call.arguments, "id"));
        return call.answer(document ? QVariant(call.reference(document)) : QVariant());
    }
    if (command == "open") {
        auto document = application.open(textArgument(call.arguments, "path"));
        // A program can return no document without reporting a failure. For "open" that is still
        // an error, while "documentWithId" above answers it as a plain missing value.
        if (!document && !*call.failure.error)
            return failureAnswer(kNoSuchObjectCode, "The document could not be opened.");
        return call.answer(document ? QVariant(call.reference(document)) : QVariant());
    }
    if (command == "activate") {
        application.activate();
        return call.answer(QVariant());
    }
    if (command == "windows") {
        QVariantList list;
        for (const auto& window : application.windows().value_or(std::vector<brv::scripting::ScriptableWindow>{}))
            list << wire::toWire(window);
        return call.answer(list);
    }
    return failureAnswer(kNoSuchObjectCode, "The program does not know that command.");
}

QVariantMap documentAnswer(const ProgramCall& call, Document& document, const QString& command) {
    const QVariantMap& arguments = call.arguments;
    if (command == "name") return call.answer(wire::optionalText(document.name()));
    if (command == "file") return call.answer(wire::optionalText(document.file()));
    if (command == "currentSlideNumber") {
        auto number = document.currentSlideNumber();
        return call.answer(number ? QVariant(static_cast<qlonglong>(*number)) : QVariant());
    }
    if (command == "slides") {
        // Only the number of slides is sent; a slide is then addressed by its position. An answer
        // of 3 means that send takes the indexes 0, 1 and 2.
        auto slides = document.slides();
        return call.answer(slides ? QVariant(static_cast<qlonglong>(slides->size())) : QVariant());
    }
    if (command == "stop") {
        document.stop();
        return call.answer(QVariant());
    }
    // The empty answer says that no failure was reported, not that the files are complete: the
    // file writer set in the constructor can put writing off until after the reply.
    if (command == "export") {
        document.exportSlideImages(textArgument(arguments, "directory"),
                                   wire::exportSettingsFromWire(arguments.value("settings").toMap()));
        return call.answer(QVariant());
    }
    if (command == "save") {
        document.saveTo(textArgument(arguments, "path"));
        return call.answer(QVariant());
    }
    if (command == "close") {
        // A name that gives no option counts as Ask, so closing does not silently choose to save
        // or to discard.
        auto option = wire::saveOptionFromName(arguments.value("saving").toString());
        document.close(option.value_or(brv::scripting::SaveOption::Ask));
        return call.answer(QVariant());
    }
    return failureAnswer(kNoSuchObjectCode, "A document does not know that command.");
}

QVariantMap slideAnswer(const ProgramCall& call, Slide& slide, const QString& command) {
    if (command == "slideNumber") {
        // Asked of the slide itself; the zero-based index that send used to find it plays no part
        // in the answer.
        auto number = slide.slideNumber();
        return call.answer(number ? QVariant(static_cast<qlonglong>(*number)) : QVariant());
    }
    if (command == "skipped") {
        auto skipped = slide.skipped();
        return call.answer(skipped ? QVariant(*skipped) : QVariant());
    }
    if (command == "titleText") return call.answer(wire::optionalText(slide.titleText()));
    if (command == "bodyText") return call.answer(wire::optionalText(slide.bodyText()));
    if (command == "presenterNotes") return call.answer(wire::optionalText(slide.presenterNotes()));
    // An absent list and a slide without tables both start as an empty list; the failure recorded
    // in the call is what tells them apart.
    if (command == "tables") {
        QVariantList list;
        for (const auto& table : slide.tables().value_or(std::vector<brv::scripting::TableContent>{}))
            list << wire::toWire(table);
        return call.answer(list);
    }
    if (command == "textItemTexts")
        return call.answer(wire::stringsToWire(slide.textItemTexts().value_or(std::vector<std::string>{})));
    return failureAnswer(kNoSuchObjectCode, "A slide does not know that command.");
}

// Written by hand, because a virtual object has no meta-object from which Qt could derive it, so
// it must be kept in step with handle, emitNotice and the signal that control sends. The "s" and
// "a{sv}" inputs together are the signature "sa{sv}" that handle insists on. The two-argument
// arg() replaces %1 and %2 in one pass.
QString introspectionXml() {
    return QStringLiteral(
               "  <interface name=\"%1\">\n"
               "    <method name=\"Send\">\n"
               "      <arg name=\"command\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"arguments\" type=\"a{sv}\" direction=\"in\"/>\n"
               "      <arg name=\"answer\" type=\"a{sv}\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <signal name=\"WorkspaceNotice\">\n"
               "      <arg name=\"kind\" type=\"s\"/>\n"
               "      <arg name=\"application\" type=\"a{sv}\"/>\n"
               "    </signal>\n"
               "    <signal name=\"LegacySlideChanged\">\n"
               "      <arg name=\"notice\" type=\"a{sv}\"/>\n"
               "    </signal>\n"
               "  </interface>\n"
               "  <interface name=\"%2\">\n"
               "    <method name=\"Control\">\n"
               "      <arg name=\"command\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"arguments\" type=\"a{sv}\" direction=\"in\"/>\n"
               "      <arg name=\"answer\" type=\"a{sv}\" direction=\"out\"/>\n"
               "    </method>\n"
               "  </interface>\n")
        .arg(QString::fromStdString(wire::interfaceName()), QString::fromStdString(wire::controlInterfaceName()));
}

}  // namespace

PresentationStandin::PresentationStandin(QDBusConnection connection) : connection_(std::move(connection)) {
    programs_.setDeckLoader([](const std::string& path) { return loadDeckFixture(path); });
    // The picture is made from the slide number alone; the slide's content is ignored.
    programs_.setSlideImageMaker(
        [](const brv::scripting::FakeSlideContent&, int64_t number) { return slideImageJpeg(number); });
    // The delay is read at every write, so changing it does not move writes already waiting. A
    // delay of 0.25 seconds starts a 250 ms timer. The timer holds copies of the path and bytes,
    // and having `this` as its context means that a write still waiting when the object is
    // destroyed is dropped.
    programs_.setFileWriter([this](const std::string& path, const std::string& bytes) {
        if (writeDelaySeconds_ <= 0) return writeFile(path, bytes);
        QTimer::singleShot(static_cast<int>(writeDelaySeconds_ * 1000), this,
                           [path, bytes] { writeFile(path, bytes); });
    });
    // Notices come from the programs on the main queue, in order.
    notices_ = programs_.observe(brv::dispatch::mainQueue(),
                                 [this](const brv::scripting::WorkspaceNotice& notice) { emitNotice(notice); });
}

PresentationStandin::~PresentationStandin() {
    // Dropped before the rest, because the observer's callback captures `this` and sends on
    // connection_.
    notices_.reset();
    connection_.unregisterObject(QString::fromLatin1(wire::objectPath()));
}

// SingleNode limits the object to its own path; calls to paths below it do not arrive here. The
// result is false when the connection refuses the registration, for example because the path is
// taken.
bool PresentationStandin::exportObject() {
    return connection_.registerVirtualObject(QString::fromLatin1(wire::objectPath()), this,
                                             QDBusConnection::SingleNode);
}

// Qt asks for this text when an introspection call comes in, which works because handleMessage
// declines those calls.
QString PresentationStandin::introspect(const QString&) const { return introspectionXml(); }

bool PresentationStandin::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    // Returning false leaves a message to Qt's own handling.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable")) return false;
    // Qt may deliver messages on a thread of its own, while the programs and the write delay
    // belong to this object's thread. The message is captured by value, since the reference ends
    // with this call. Returning true claims the message before any reply exists; handle sends the
    // reply later.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, message] { handle(message); }, Qt::QueuedConnection);
        return true;
    }
    handle(message);
    return true;
}

void PresentationStandin::handle(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    // Checked before the arguments are touched: at(0) and at(1) below rely on there being exactly
    // a string and a map.
    if (message.signature() != QLatin1String("sa{sv}")) {
        connection_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                  QStringLiteral("Arguments of signature sa{sv} expected.")));
        return;
    }
    QString command = args.at(0).toString();
    // Qt delivers a map argument as a QDBusArgument, which toMap does not unpack by itself, so it
    // is converted to plain values first.
    QVariantMap arguments = wire::plain(args.at(1)).toMap();
    QVariantMap answer;
    // D-Bus lets a caller leave the interface out, so an empty one is matched by the member name
    // alone. A wrong interface ends as UnknownMethod, even when the member exists.
    if (message.member() == QLatin1String("Send") &&
        (message.interface().isEmpty() || message.interface() == QString::fromStdString(wire::interfaceName())))
        answer = send(command, arguments);
    else if (message.member() == QLatin1String("Control") &&
             (message.interface().isEmpty() ||
              message.interface() == QString::fromStdString(wire::controlInterfaceName())))
        answer = control(command, arguments);
    else {
        connection_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                  QStringLiteral("No such method.")));
        return;
    }
    // A command that fails is still an ordinary reply with an errorCode in the map; D-Bus errors
    // are kept for calls of the wrong shape. Wrapping the map in a QVariant sends it as one
    // argument.
    connection_.send(message.createReply(QVariant(answer)));
}

void PresentationStandin::emitNotice(const brv::scripting::WorkspaceNotice& notice) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QString::fromLatin1(wire::objectPath()),
                                   QString::fromStdString(wire::interfaceName()), QStringLiteral("WorkspaceNotice"));
    // The order, kind before application, has to match the WorkspaceNotice signal in
    // introspectionXml.
    signal << QString::fromLatin1(wire::noticeKindName(notice.kind)) << QVariant(wire::toWire(notice.application));
    connection_.send(signal);
}

QVariantMap PresentationStandin::send(const QString& command, const QVariantMap& arguments) {
    // Desktop commands come first because they name no program, and findTarget would refuse them
    // for that.
    if (auto answer = desktopAnswer(programs_, answers_, command, arguments)) return *answer;
    ProgramCall call{programs_, arguments};
    if (auto refused = call.findTarget()) return *refused;
    if (!arguments.contains("document")) return applicationAnswer(call, command);

    std::shared_ptr<Document> document = call.application->documentWithId(textArgument(arguments, "document"));
    // An id that finds nothing gives the reported failure if there is one, and otherwise an empty
    // answer rather than an error.
    if (!document) return call.answer(QVariant());
    if (!arguments.contains("slide")) return documentAnswer(call, *document, command);

    auto slides = document->slides();
    qlonglong index = arguments.value("slide").toLongLong();
    // The index is zero-based: with three slides, 0 to 2 pass while -1 and 3 are refused. If
    // slides() itself reported a failure, that is answered before the general "No such slide."
    if (!slides || index < 0 || index >= static_cast<qlonglong>(slides->size()))
        return *call.failure.error ? failureAnswer(**call.failure.error)
                                   : failureAnswer(kNoSuchObjectCode, "No such slide.");
    return slideAnswer(call, *(*slides)[static_cast<size_t>(index)], command);
}

// Commands for the scripted situation rather than for a program. Answers use keys of their own,
// such as "instance" or "document", and commands with nothing to tell answer with an empty map.
QVariantMap PresentationStandin::control(const QString& command, const QVariantMap& arguments) {
    // Read once for all commands; it is empty for those that concern no single program, which do
    // not use it.
    const std::string instance = textArgument(arguments, "instance");
    auto optionalVersion = [&]() { return wire::optionalTextFrom(arguments, "version"); };
    if (command == "launch") {
        // Without arguments this launches Keynote. The name "PowerPoint" alone also selects
        // PowerPoint's identifier, any other name gets Keynote's, and an explicit "bundle"
        // overrides both.
        std::string name = arguments.contains("name") ? textArgument(arguments, "name") : std::string("Keynote");
        std::string identifier = arguments.contains("bundle") ? textArgument(arguments, "bundle")
                                 : name == "PowerPoint"       ? std::string(kPowerPointIdentifier)
                                                              : std::string(kKeynoteIdentifier);
        std::string launched = programs_.launch(identifier, optionalVersion(), name);
        return {{"instance", QString::fromStdString(launched)},
                {"pid", static_cast<qlonglong>(programs_.processIdentifier(launched))}};
    }
    if (command == "quit") {
        programs_.quit(instance);
        return {};
    }
    if (command == "openDeck") {
        std::string path = textArgument(arguments, "path");
        auto deck = loadDeckFixture(path);
        // Tested before the program is touched, so a path without a readable deck leaves the
        // instance as it was.
        if (!deck) return failureAnswer(kNoSuchObjectCode, "No deck at that path.");
        return {{"document", QString::fromStdString(programs_.openDeck(instance, std::move(*deck), path))}};
    }
    if (command == "startShow") {
        programs_.startShow(instance);
        return {};
    }
    if (command == "goToSlide") {
        programs_.goToSlide(instance, arguments.value("slide").toLongLong());
        return {};
    }
    if (command == "endShow") {
        programs_.endShow(instance);
        return {};
    }
    if (command == "setVersion") {
        programs_.setVersion(instance, optionalVersion());
        return {};
    }
    if (command == "setHasPlayingProperty") {
        programs_.setHasPlayingProperty(instance, arguments.value("has").toBool());
        return {};
    }
    if (command == "setSavesWritten") {
        programs_.setSavesWritten(instance, arguments.value("written").toBool());
        return {};
    }
    if (command == "setExportsWritten") {
        programs_.setExportsWritten(instance, arguments.value("written").toBool());
        return {};
    }
    if (command == "setWriteDelay") {
        // Zero or less writes at once, and so does a missing "seconds", which converts to 0.
        writeDelaySeconds_ = arguments.value("seconds").toDouble();
        return {};
    }
    if (command == "setCallFailure") {
        // Stays empty without a "code", and the program is then given no failure, so the same
        // command serves to set one and to take it back.
        std::optional<brv::Error> failure;
        if (arguments.contains("code"))
            failure = brv::Error(brv::scripting::kScriptingErrorDomain,
                                 static_cast<long>(arguments.value("code").toLongLong()),
                                 std::string("The program refused the call."), std::nullopt);
        programs_.setCallFailure(instance, failure);
        return {};
    }
    if (command == "changeProcessIdentifier") {
        programs_.changeProcessIdentifier(instance, arguments.value("pid").toLongLong());
        return {};
    }
    if (command == "setScreens") {
        // The list is built anew from the arguments; without "screens" an empty one is passed on.
        std::vector<brv::scripting::Size> screens;
        for (const QVariant& size : arguments.value("screens").toList())
            screens.push_back(wire::sizeFromWire(size.toMap()));
        programs_.setScreens(std::move(screens));
        return {};
    }
    if (command == "setInstalledBundles") {
        std::vector<brv::scripting::ApplicationBundle> bundles;
        for (const QVariant& bundle : arguments.value("bundles").toList())
            bundles.push_back(wire::bundleFromWire(bundle.toMap()));
        programs_.setInstalledBundles(std::move(bundles));
        return {};
    }
    if (command == "commands") return {{"commands", wire::stringsToWire(programs_.commands())}};
    if (command == "postLegacySlideChange") {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(wire::objectPath()),
                                                         QString::fromStdString(wire::interfaceName()),
                                                         QStringLiteral("LegacySlideChanged"));
        // Copied because the arguments are const. "instance" is removed as it is no part of the
        // notice; everything else goes to the listeners unchanged. The signal is sent directly,
        // without passing through the programs or emitNotice.
        QVariantMap notice = arguments;
        notice.remove("instance");
        signal << QVariant(notice);
        connection_.send(signal);
        return {};
    }
    return failureAnswer(kNoSuchObjectCode, "The stand-in does not know that command.");
}

}  // namespace standin
