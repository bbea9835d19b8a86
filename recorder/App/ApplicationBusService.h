#pragma once

// The running application's name on the session bus. The first start owns it
// and answers org.freedesktop.Application there, so a launch link opened
// while the application runs (the desktop starts `Brivaro <link>` again)
// reaches the running one: the second start finds the name taken, hands its
// link over with Open (or asks for the window with Activate) and ends.
//
// Only processes of our own user may call it: a launch link signs in.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>

#include "ipc/BusServiceObject.h"

namespace brivaro::app {

class ApplicationBusService final : public brv::ipc::BusServiceObject {
public:
    struct Handlers {
        std::function<void()> activate;
        // Each address given to Open, as text; the receiver decides whether it is a link of ours.
        std::function<void(const std::string& address)> open;
    };

    struct Options {
        uid_t ownUid;
        CallerLookup callerLookup;  // asks the bus daemon when empty
        Log log;                    // the program's log when empty
        Options();
    };

    enum class Claim { Owned, TakenByAnother, Failed };

    ApplicationBusService(Handlers handlers, Options options = Options());
    ~ApplicationBusService() override;

    // "<vendor>.Brivaro" and the object path made of it.
    static QString busName();
    static QString objectPath();

    // Exports the object and asks for the name without queueing behind its
    // owner: TakenByAnother when a running instance owns it.
    Claim claim(QDBusConnection connection, std::string* error = nullptr);

    // A second start: the first of `arguments` that is not an option goes to
    // the running instance with Open, else Activate. True once it answered.
    static bool handOverToRunningInstance(QDBusConnection connection, const std::vector<std::string>& arguments,
                                          std::string* error = nullptr);

private:
    void dispatch(const brv::ipc::BusMethod& method, const QDBusMessage& message,
                  const QDBusConnection& connection) override;

    Handlers handlers_;
    std::optional<QDBusConnection> owner_;
};

}  // namespace brivaro::app
