/*
 * Turns incoming D-Bus calls into calls on a LiftwellXPCProtocol implementation and its callbacks
 * into D-Bus replies. The constructor hands the base class the method table, the introspection
 * text and the caller check; dispatch then unpacks the arguments, refuses malformed ones and
 * passes the rest on. One PendingReply per call is shared by the callbacks made for it, which lets
 * the answer come long after dispatch has returned. The method table, the XML, the branches in
 * dispatch and the proxy's signatures describe the same interface and have to change together.
 */
#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QStringList>

#include "base/Bundle.h"
#include "brivarod/Protocol/ServerHost.h"
#include "brivarod/Protocol/StatusDictionary.h"
#include "ipc/BusCaller.h"
#include "log/SystemLog.h"

namespace brivarod {

namespace {

// The limits are inclusive and, for text, count UTF-8 bytes rather than characters: a path of 4096
// bytes passes and one of 4097 does not.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxHostnameBytes = 300;
constexpr std::size_t kMaxTokenBytes = 16384;
// Applies to the stream list and the event stream list separately, so one upload may name up to
// 2000 files.
constexpr std::size_t kMaxFilesPerList = 1000;

using Method = brv::ipc::BusMethod;

constexpr Method kVersion{"version", ""};
// Ten arguments: three strings, two 64-bit integers, three strings and two string arrays. dispatch
// reads them by position as args[0] to args[9], so reordering the signature means renumbering
// there.
constexpr Method kUpload{"uploadRecordingWithGuid", "sssxxsssasas"};
constexpr Method kCheckStatus{"checkStatus", ""};
constexpr Method kStatusOf{"statusOfRecordingWithGuid", "s"};
constexpr Method kPause{"pauseUploadOfRecordingWithGuid", "s"};
constexpr Method kDelete{"deleteRecordingWithGuid", "s"};

// One delayed reply. The first answer is sent and later ones are ignored;
// a reply dropped without an answer still reaches the caller as an error,
// instead of leaving it to wait for its time-out.
class PendingReply {
public:
    PendingReply(QDBusMessage call, QDBusConnection connection) : call_(call), connection_(connection) {}
    // Runs when the last callback holding this object is destroyed. After a normal answer
    // answered_ is already true, so sendError returns without sending a second message.
    ~PendingReply() {
        sendError(LiftwellXPCError::failed("The upload daemon dropped the request without answering it."));
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const QList<QVariant>& arguments) {
        // exchange sets the flag and reads its old value in one step, so if two threads answer at
        // once only one of them sends.
        if (answered_.exchange(true)) return;
        connection_.send(call_.createReply(arguments));
    }
    void sendError(const LiftwellXPCError& error) {
        if (answered_.exchange(true)) return;
        connection_.send(
            call_.createErrorReply(QString::fromStdString(error.name), QString::fromStdString(error.message)));
    }

private:
    // The call is kept because a reply is built from it: it carries the sender and serial number
    // that let the bus match the answer to the request.
    QDBusMessage call_;
    QDBusConnection connection_;
    std::atomic<bool> answered_{false};
};

// The returned callback owns a share of the pending reply, so the request stays open for as long
// as the implementation keeps any copy of it. No error sends a reply without arguments, which the
// proxy's nothingFrom takes as success.
LiftwellXPCProtocol::Completion completionFor(std::shared_ptr<PendingReply> pending) {
    return [pending](std::optional<LiftwellXPCError> error) {
        if (error)
            pending->sendError(*error);
        else
            pending->send({});
    };
}

std::vector<std::string> stringsOf(const QVariant& value) {
    QStringList list;
    // The list may arrive still wrapped in a QDBusArgument, which has to be streamed out;
    // toStringList on such a variant would give an empty list.
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        value.value<QDBusArgument>() >> list;
    else
        list = value.toStringList();
    std::vector<std::string> strings;
    strings.reserve(list.size());
    for (const QString& s : list) strings.push_back(s.toStdString());
    return strings;
}

// Looks at the text alone and never at the file system, so a path to a file that does not exist
// passes.
bool isAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.size() <= kMaxPathBytes;
}

// "host[:port]" as the upload calls will use it: a malformed one is refused
// here, where the caller learns why, not at the first upload.
bool isHostname(const std::string& host) { return host.size() <= kMaxHostnameBytes && parseServerHost(host); }

// The token becomes a cookie value: only cookie octets, so that it cannot
// end the cookie or start another header. The refusal names what is wrong, so
// that a caller with an oversized token is not sent hunting for a bad octet.
std::optional<std::string> checkToken(const std::string& token) {
    if (token.empty()) return "The auth token is empty.";
    if (token.size() > kMaxTokenBytes)
        return "The auth token is longer than " + std::to_string(kMaxTokenBytes) + " bytes.";
    for (unsigned char c : token) {
        // The range 0x21 to 0x7e leaves out spaces, control characters and every byte of a
        // non-ASCII character. "abc=" passes, while "a b" and "a;b" do not.
        bool allowed = c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
        if (!allowed) return "The auth token holds characters a cookie cannot carry.";
    }
    return std::nullopt;
}

// An empty list passes. The size is tested before the paths, and listName starts the message so
// that the caller can tell which of the two lists was refused.
std::optional<std::string> checkPaths(const std::vector<std::string>& paths, const char* listName) {
    if (paths.size() > kMaxFilesPerList)
        return std::string(listName) + " holds more than " + std::to_string(kMaxFilesPerList) + " paths.";
    for (const std::string& path : paths)
        if (!isAbsolutePath(path))
            return std::string(listName) + " must hold only absolute paths of at most " +
                   std::to_string(kMaxPathBytes) + " bytes.";
    return std::nullopt;
}

void defaultLog(const std::string& line) {
    // Built on the first line logged and then reused for the life of the process.
    static const brv::log::SystemLog log(liftwellServiceName(), "");
    log.log(brv::log::Level::Default, line);
}

// The "in" types of a method, read in order, must spell its signature in the table above, and the
// "out" types must match what dispatch sends. %1 takes the interface name, so the text follows the
// vendor prefix.
QString introspectionXml() {
    return QStringLiteral(
               "  <interface name=\"%1\">\n"
               "    <method name=\"version\">\n"
               "      <arg name=\"version\" type=\"s\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <method name=\"uploadRecordingWithGuid\">\n"
               "      <arg name=\"guid\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"sessionId\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"deliveryId\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"startDateMs\" type=\"x\" direction=\"in\"/>\n"
               "      <arg name=\"endDateMs\" type=\"x\" direction=\"in\"/>\n"
               "      <arg name=\"path\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"hostname\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"authToken\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"streamFilePaths\" type=\"as\" direction=\"in\"/>\n"
               "      <arg name=\"eventStreamFilePaths\" type=\"as\" direction=\"in\"/>\n"
               "    </method>\n"
               "    <method name=\"checkStatus\">\n"
               "      <arg name=\"status\" type=\"a{sv}\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <method name=\"statusOfRecordingWithGuid\">\n"
               "      <arg name=\"guid\" type=\"s\" direction=\"in\"/>\n"
               "      <arg name=\"found\" type=\"b\" direction=\"out\"/>\n"
               "      <arg name=\"entry\" type=\"a{sv}\" direction=\"out\"/>\n"
               "    </method>\n"
               "    <method name=\"pauseUploadOfRecordingWithGuid\">\n"
               "      <arg name=\"guid\" type=\"s\" direction=\"in\"/>\n"
               "    </method>\n"
               "    <method name=\"deleteRecordingWithGuid\">\n"
               "      <arg name=\"guid\" type=\"s\" direction=\"in\"/>\n"
               "    </method>\n"
               "  </interface>\n")
        .arg(QString::fromStdString(liftwellInterfaceName()));
}

}  // namespace

// Gives a default-built Options working values, so a caller need only replace the fields it wants
// to change.
LiftwellXPCProtocolAdaptor::Options::Options()
    : ownUid(getuid()), callerLookup(&LiftwellXPCProtocolAdaptor::busCallerLookup), log(&defaultLog) {}

namespace {

// The daemon's own caller type, as the shared check asks for it.
brv::ipc::BusServiceObject::CallerLookup busLookupOf(LiftwellXPCProtocolAdaptor::CallerLookup lookup) {
    // An empty function would throw when called, so a caller that cleared the field gets the bus
    // lookup instead.
    if (!lookup) lookup = &LiftwellXPCProtocolAdaptor::busCallerLookup;
    return
        [lookup](const QDBusConnection& connection, const QString& uniqueName) -> std::optional<brv::ipc::BusCaller> {
            // An unknown caller stays unknown: nothing is passed on instead of a default
            // XPCCaller, whose uid of 0 would read as root.
            std::optional<XPCCaller> caller = lookup(connection, uniqueName);
            if (!caller) return std::nullopt;
            return brv::ipc::BusCaller{caller->uid, caller->pid};
        };
}

}  // namespace

// Only a reference to the implementation is kept, so it must outlive the adaptor. An empty log or
// lookup in the options falls back to the default.
LiftwellXPCProtocolAdaptor::LiftwellXPCProtocolAdaptor(LiftwellXPCProtocol& implementation, Options options)
    : brv::ipc::BusServiceObject(Description{QString::fromStdString(liftwellObjectPath()),
                                             QString::fromStdString(liftwellInterfaceName()),
                                             introspectionXml(),
                                             {kVersion, kUpload, kCheckStatus, kStatusOf, kPause, kDelete},
                                             QStringLiteral("Only processes of the daemon's own user may call it.")},
                                 CallerCheck{options.ownUid, busLookupOf(std::move(options.callerLookup)),
                                             options.log ? Log(std::move(options.log)) : Log(&defaultLog),
                                             "Accepting connection for service: " + liftwellServiceName()}),
      implementation_(implementation) {}

LiftwellXPCProtocolAdaptor::~LiftwellXPCProtocolAdaptor() = default;

// The reverse of the conversion in busLookupOf. By default a caller therefore goes from BusCaller
// to XPCCaller and back, which lets replacements for the lookup work with XPCCaller alone.
std::optional<XPCCaller> LiftwellXPCProtocolAdaptor::busCallerLookup(const QDBusConnection& connection,
                                                                     const QString& uniqueName) {
    std::optional<brv::ipc::BusCaller> caller = brv::ipc::lookUpBusCaller(connection, uniqueName);
    if (!caller) return std::nullopt;
    return XPCCaller{caller->uid, caller->pid};
}

bool LiftwellXPCProtocolAdaptor::isGuid(const std::string& text) {
    // Compiled once, on first use. Hex digits of either case are accepted, but surrounding braces
    // are not.
    static const std::regex pattern("^[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$");
    // 8 + 3 × 5 + 1 + 12 makes 36 characters. Testing the length first keeps the regex from
    // running over long input.
    return text.size() == 36 && std::regex_match(text, pattern);
}

// Stops at the first problem, so a request with several faults is told of one only. The dates are
// not among the parameters because dispatch has already converted them by then.
std::optional<std::string> LiftwellXPCProtocolAdaptor::checkUploadArguments(
    const std::string& guid, const std::string& sessionId, const std::string& deliveryId, const std::string& path,
    const std::string& hostname, const std::string& authToken, const std::vector<std::string>& streamFilePaths,
    const std::vector<std::string>& eventStreamFilePaths) {
    if (!isGuid(guid)) return "The recording guid is not a GUID.";
    if (!isGuid(sessionId)) return "The session id is not a GUID.";
    if (!isGuid(deliveryId)) return "The delivery id is not a GUID.";
    if (!isAbsolutePath(path))
        return "The recording path must be an absolute path of at most " + std::to_string(kMaxPathBytes) + " bytes.";
    if (!isHostname(hostname)) return "The hostname is not a host name.";
    if (auto problem = checkToken(authToken)) return problem;
    if (auto problem = checkPaths(streamFilePaths, "The stream file list")) return problem;
    if (auto problem = checkPaths(eventStreamFilePaths, "The event stream file list")) return problem;
    return std::nullopt;
}

// Goes by the member name in the message and leaves the method parameter unused. The argument
// positions below hold only for a message that matches its signature in the table.
void LiftwellXPCProtocolAdaptor::dispatch(const Method&, const QDBusMessage& message,
                                          const QDBusConnection& connection) {
    const QString member = message.member();
    auto pending = std::make_shared<PendingReply>(message, connection);
    const QList<QVariant> args = message.arguments();
    // Captures local variables by reference, so it may be used only while dispatch runs and must
    // not be stored in a callback. The problem texts state the broken rule without quoting the
    // value, which keeps the auth token out of the log.
    auto refuse = [&](const std::string& problem) {
        log()("Refusing " + member.toStdString() + " request: " + problem);
        pending->sendError(LiftwellXPCError::invalidArgs(problem));
    };

    auto is = [&](const Method& m) { return member == QLatin1String(m.name); };
    if (is(kVersion)) {
        implementation_.version([pending](std::string version) { pending->send({QString::fromStdString(version)}); });
    } else if (is(kUpload)) {
        std::string guid = args[0].toString().toStdString();
        std::string sessionId = args[1].toString().toStdString();
        std::string deliveryId = args[2].toString().toStdString();
        std::string path = args[5].toString().toStdString();
        std::string hostname = args[6].toString().toStdString();
        std::string authToken = args[7].toString().toStdString();
        std::vector<std::string> streamFilePaths = stringsOf(args[8]);
        std::vector<std::string> eventStreamFilePaths = stringsOf(args[9]);
        XPCDate startDate, endDate;
        // The dates are checked before the other arguments, so a bad date is reported even when
        // the guid is bad too. kNoDate is accepted and leaves the date empty.
        if (!dateFromWire(args[3].toLongLong(), &startDate)) return refuse("The start date is out of range.");
        if (!dateFromWire(args[4].toLongLong(), &endDate)) return refuse("The end date is out of range.");
        if (auto problem = checkUploadArguments(guid, sessionId, deliveryId, path, hostname, authToken, streamFilePaths,
                                                eventStreamFilePaths))
            return refuse(*problem);
        // The strings and lists are locals of dispatch, passed by reference. An implementation
        // that finishes the work later must copy what it needs before it returns.
        implementation_.uploadRecordingWithGuid(guid, sessionId, deliveryId, startDate, endDate, path, hostname,
                                                authToken, streamFilePaths, eventStreamFilePaths,
                                                completionFor(pending));
    } else if (is(kCheckStatus)) {
        implementation_.checkStatus([pending](QVariantMap status) { pending->send({statusForDBus(status)}); });
    } else {
        // The remaining methods all take a single guid. A method added to the table needs a branch
        // of its own before this one, since whatever matches neither status nor pause below is
        // carried out as a delete.
        std::string guid = args[0].toString().toStdString();
        if (!isGuid(guid)) return refuse("The recording guid is not a GUID.");
        if (is(kStatusOf)) {
            // An absent entry still sends an empty map, so the reply has signature "ba{sv}" either
            // way, as the proxy's entryFrom requires.
            implementation_.statusOfRecordingWithGuid(guid, [pending](std::optional<QVariantMap> entry) {
                // D-Bus has no nil: "found" says whether the entry means anything.
                pending->send({entry.has_value(), entry ? statusForDBus(*entry) : QVariantMap()});
            });
        } else if (is(kPause)) {
            implementation_.pauseUploadOfRecordingWithGuid(guid, completionFor(pending));
        } else {
            implementation_.deleteRecordingWithGuid(guid, completionFor(pending));
        }
    }
}

}  // namespace brivarod
