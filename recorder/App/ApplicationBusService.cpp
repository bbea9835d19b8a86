/*
 * Holds the application's name on the session bus and passes activation calls made there to two
 * callbacks. claim() takes the name and exports the object; when it reports that another process
 * has the name, handOverToRunningInstance() sends this start's link there instead and waits for
 * the answer. Calls to the exported object come in through dispatch(), which answers the caller
 * before it runs a handler. The method constants and the introspection XML describe the same three
 * methods separately, so a change to a signature has to be made in both.
 */
#include "recorder/App/ApplicationBusService.h"

#include <unistd.h>

#include <string_view>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"

namespace brivaro::app {

namespace {

using Method = brv::ipc::BusMethod;

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr Method kActivate{"Activate", "a{sv}"};
constexpr Method kOpen{"Open", "asa{sv}"};
constexpr Method kActivateAction{"ActivateAction", "sava{sv}"};

// A launch link is a few hundred characters; more of them, or longer ones,
// are not ours.
constexpr qsizetype kMaxAddresses = 16;
constexpr qsizetype kMaxAddressLength = 16 * 1024;
// A running instance answers at once; one that does not within this long is stuck.
constexpr int kHandOverTimeoutMs = 10000;

// The fixed "%s" keeps a percent sign in the line from being read as a format directive.
void defaultLog(const std::string& line) { groundwork::BRVLog("%s", line.c_str()); }

// A string list can arrive already unpacked or still wrapped in a QDBusArgument, so both forms are
// read. A value that cannot be converted gives an empty list.
QStringList stringsOf(const QVariant& value) {
    QStringList list;
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        value.value<QDBusArgument>() >> list;
    else
        list = value.toStringList();
    return list;
}

QString introspectionXml() {
    return QStringLiteral(
        "  <interface name=\"org.freedesktop.Application\">\n"
        "    <method name=\"Activate\">\n"
        "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"Open\">\n"
        "      <arg name=\"uris\" type=\"as\" direction=\"in\"/>\n"
        "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
        "    </method>\n"
        "    <method name=\"ActivateAction\">\n"
        "      <arg name=\"action_name\" type=\"s\" direction=\"in\"/>\n"
        "      <arg name=\"parameter\" type=\"av\" direction=\"in\"/>\n"
        "      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
        "    </method>\n"
        "  </interface>\n");
}

}  // namespace

ApplicationBusService::Options::Options() : ownUid(getuid()), callerLookup(&brv::ipc::lookUpBusCaller) {}

// The base is built before the members of this class, which works because objectPath() is static.
// An empty log is replaced by defaultLog here, since dispatch() calls log() without testing it.
ApplicationBusService::ApplicationBusService(Handlers handlers, Options options)
    : brv::ipc::BusServiceObject(
          Description{objectPath(),
                      QString::fromLatin1(kInterface),
                      introspectionXml(),
                      {kActivate, kOpen, kActivateAction},
                      QStringLiteral("Only processes of the application's own user may call it.")},
          CallerCheck{options.ownUid,
                      std::move(options.callerLookup),
                      options.log ? std::move(options.log) : Log(&defaultLog),
                      {}}),
      handlers_(std::move(handlers)) {}

// The name goes first, so that calls addressed to it stop arriving before the object is taken
// down. owner_ is empty when the name was never obtained, and then there is nothing to release.
ApplicationBusService::~ApplicationBusService() {
    if (owner_) owner_->unregisterService(busName());
    unexport();
}

QString ApplicationBusService::busName() { return QString::fromLatin1(brv::vendorPrefix()) + ".Brivaro"; }

// Object paths allow no dots, so a bus name such as com.example.Brivaro becomes
// /com/example/Brivaro.
QString ApplicationBusService::objectPath() { return "/" + busName().replace('.', '/'); }

ApplicationBusService::Claim ApplicationBusService::claim(QDBusConnection connection, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Claim::Failed;
    };
    if (!connection.isConnected()) return fail("There is no session bus.");
    QDBusConnectionInterface* bus = connection.interface();
    if (!bus) return fail("The session bus does not answer.");
    // Refusing replacement keeps a later start from taking the name over. An invalid reply means
    // the call itself failed; a valid one other than ServiceRegistered means the name is held
    // elsewhere.
    const auto reply = bus->registerService(busName(), QDBusConnectionInterface::DontQueueService,
                                            QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return fail(reply.error().message().toStdString());
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) return Claim::TakenByAnother;
    // Stored before the export, so that the destructor gives the name back even when the export
    // fails.
    owner_ = connection;
    if (!exportOn(connection, error)) return Claim::Failed;
    return Claim::Owned;
}

bool ApplicationBusService::handOverToRunningInstance(QDBusConnection connection,
                                                      const std::vector<std::string>& arguments, std::string* error) {
    std::optional<std::string> link;
    // The first argument that is neither empty nor starts with a dash is the link, and later ones
    // are ignored: {"--quiet", "abc:1", "abc:2"} sends abc:1. The program's own path must not be
    // in the list, since it would be picked as the link.
    for (const auto& argument : arguments)
        if (!argument.empty() && argument[0] != '-') {
            link = argument;
            break;
        }
    QDBusMessage call = QDBusMessage::createMethodCall(busName(), objectPath(), QString::fromLatin1(kInterface),
                                                       QString::fromLatin1(link ? kOpen.name : kActivate.name));
    if (link)
        call << QStringList{QString::fromStdString(*link)} << QVariantMap{};
    else
        call << QVariantMap{};
    // Blocks this thread without running the event loop. A timeout comes back as an error message
    // as well, so it ends in false just like a refusal by the other side.
    const QDBusMessage reply = connection.call(call, QDBus::Block, kHandOverTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error) *error = reply.errorMessage().toStdString();
        return false;
    }
    return true;
}

void ApplicationBusService::dispatch(const Method& method, const QDBusMessage& message,
                                     const QDBusConnection& connection) {
    if (std::string_view(method.name) == kOpen.name) {
        const QStringList addresses = stringsOf(message.arguments().at(0));
        // One address too many refuses the whole request: 16 are handled, 17 reach no handler at
        // all.
        if (addresses.size() > kMaxAddresses) {
            log()("Refusing Open request: too many addresses.");
            connection.send(message.createErrorReply(QString::fromLatin1(brv::ipc::kInvalidArgsErrorName),
                                                     QStringLiteral("Too many addresses.")));
            return;
        }
        // Answered before the addresses are handled, because the sending process blocks on this
        // reply and would otherwise wait for the handler's work too.
        connection.send(message.createReply());
        for (const QString& address : addresses) {
            // Counted in UTF-16 units: 16384 still pass, while 16385 skip this address alone and
            // the loop goes on with the next.
            if (address.size() > kMaxAddressLength) {
                log()("Ignoring an address too long to be a launch link.");
                continue;
            }
            if (handlers_.open) handlers_.open(address.toStdString());
        }
        return;
    }
    // Actions: we have none to activate.
    connection.send(message.createReply());
    if (std::string_view(method.name) == kActivate.name && handlers_.activate) handlers_.activate();
}

}  // namespace brivaro::app
