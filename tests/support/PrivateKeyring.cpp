#include "tests/support/PrivateKeyring.h"

#include <filesystem>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "keychain/SecretServiceKeychain.h"
#include "tests/support/EventLoop.h"
#include "tests/support/KeychainCalls.h"

namespace brv::test {
namespace {

bool secretServiceOnBus() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

}  // namespace

std::string PrivateKeyring::start() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return "needs a private session bus: run the test under dbus-run-session";
    if (!QDBusConnection::sessionBus().isConnected()) return "cannot connect to the session bus";
    if (secretServiceOnBus())
        return "a Secret Service already runs on this bus; the test only uses one it started itself";

    auto env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
        auto dir = home_.path() / name;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        env.insert(name, QString::fromStdString(dir.string()));
    }
    daemon_.setProcessEnvironment(env);
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon_.waitForStarted(5000)) return "gnome-keyring-daemon cannot be started";
    // An empty password line: the daemon creates the login keyring with it
    // and unlocks it (without the line it makes none, and writes fail).
    daemon_.write("\n");
    daemon_.closeWriteChannel();
    if (!runEventLoopUntil(secretServiceOnBus))
        return "gnome-keyring-daemon did not offer the Secret Service on the bus";
    // A keyring that is there but locked would fail every test for a reason
    // that is not theirs.
    brv::keychain::SecretServiceKeychain probe;
    if (auto error = writeNow(probe, "com.brivaro.test", "probe", "probe"))
        return "the keyring cannot be unlocked here: " + error->message();
    deleteNow(probe, "com.brivaro.test", "probe");
    return {};
}

PrivateKeyring::~PrivateKeyring() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) daemon_.kill();
    daemon_.waitForFinished(5000);
}

}  // namespace brv::test
