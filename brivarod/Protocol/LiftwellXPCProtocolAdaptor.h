#pragma once

// Exports a LiftwellXPCProtocol implementation on a D-Bus connection.
//
// Every call is checked before the implementation sees it: the caller must
// be a process of the daemon's own user (others get AccessDenied), and the
// arguments must be well formed (identifiers are GUIDs, paths absolute,
// sizes bounded; otherwise InvalidArgs). Replies are delayed: the
// implementation answers through its callback whenever it is ready.
//
// Calls are handled on the thread the adaptor lives in (the daemon's main
// thread), in the order they arrived.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>

#include "brivarod/Protocol/LiftwellXPCProtocol.h"
#include "ipc/BusServiceObject.h"

namespace brivarod {

struct XPCCaller {
    uid_t uid = 0;
    std::optional<pid_t> pid;
};

class LiftwellXPCProtocolAdaptor final : public brv::ipc::BusServiceObject {
    Q_OBJECT
public:
    // Who a unique bus name belongs to; nothing when the bus cannot tell
    // (the caller has gone, or the connection is not to a bus).
    using CallerLookup = std::function<std::optional<XPCCaller>(const QDBusConnection&, const QString& uniqueName)>;

    struct Options {
        uid_t ownUid;               // getuid() by default
        CallerLookup callerLookup;  // asks the bus daemon by default
        // The daemon's log; the daemon's system log by default.
        std::function<void(const std::string&)> log;
        Options();
    };

    explicit LiftwellXPCProtocolAdaptor(LiftwellXPCProtocol& implementation, Options options = Options());
    ~LiftwellXPCProtocolAdaptor() override;

    // exportOn() registers the object at liftwellObjectPath() (the bus name
    // is the caller's to request, once its state is ready to be served).

    // The bus's own lookup: the uid and pid the bus daemon knows for the name.
    static std::optional<XPCCaller> busCallerLookup(const QDBusConnection& connection, const QString& uniqueName);

    // Argument checks of uploadRecordingWithGuid; the problem's text, or
    // nothing when the request may go on.
    static std::optional<std::string> checkUploadArguments(const std::string& guid, const std::string& sessionId,
                                                           const std::string& deliveryId, const std::string& path,
                                                           const std::string& hostname, const std::string& authToken,
                                                           const std::vector<std::string>& streamFilePaths,
                                                           const std::vector<std::string>& eventStreamFilePaths);
    static bool isGuid(const std::string& text);

private:
    void dispatch(const brv::ipc::BusMethod& method, const QDBusMessage& message,
                  const QDBusConnection& connection) override;

    LiftwellXPCProtocol& implementation_;
};

}  // namespace brivarod
