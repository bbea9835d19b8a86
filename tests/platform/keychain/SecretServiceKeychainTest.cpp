#include "keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QThread>

#include "EventLoop.h"
#include "KeychainContract.h"
#include "TestFiles.h"

using brv::Error;
using brv::keychain::SecretServiceKeychain;

namespace {

bool secretServiceOnBus() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

// gnome-keyring with its files in a private folder, unlocked with an empty
// password, on the test's own session bus.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a private session bus: run the test under dbus-run-session";
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "cannot connect to the session bus";
        if (secretServiceOnBus())
            GTEST_SKIP() << "a Secret Service already runs on this bus; the test only uses one it started itself";

        auto env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
            auto dir = home_.path() / name;
            std::filesystem::create_directories(dir);
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
            env.insert(name, QString::fromStdString(dir.string()));
        }
        daemon_.setProcessEnvironment(env);
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start(
            QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!daemon_.waitForStarted(5000)) GTEST_SKIP() << "gnome-keyring-daemon cannot be started";
        // An empty password line: the daemon creates the login keyring with it
        // and unlocks it (without the line it makes none, and writes fail).
        daemon_.write("\n");
        daemon_.closeWriteChannel();
        if (!brv::test::runEventLoopUntil(secretServiceOnBus))
            GTEST_SKIP() << "gnome-keyring-daemon did not offer the Secret Service on the bus";

        Error error;
        if (!keychain_.setPassword("com.brivaro.test", "probe", "probe", &error))
            GTEST_SKIP() << "the keyring cannot be unlocked here: " << error.message();
        keychain_.deletePassword("com.brivaro.test", "probe", nullptr);
    }

    void TearDown() override {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(5000)) daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }

    brv::test::TempDir home_{"brv-keyring"};
    QProcess daemon_;
    SecretServiceKeychain keychain_;
};

}  // namespace

TEST_F(SecretServiceKeychainTest, KeepsTheKeychainContract) {
    brv::test::checkKeychainContract(keychain_, "com.brivaro.test");
}

TEST_F(SecretServiceKeychainTest, AsynchronousOperationsTakeEffectInOrder) {
    brv::test::checkAsynchronousOrder(keychain_, "com.brivaro.test", [](const std::function<bool()>& done) {
        return brv::test::runEventLoopUntil(done);
    });
}

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheServiceNotInTheObject) {
    ASSERT_TRUE(keychain_.setPassword("com.brivaro.test", "shared", "token", nullptr));
    SecretServiceKeychain another;
    EXPECT_EQ(another.password("com.brivaro.test", "shared", nullptr), "token");
    EXPECT_TRUE(another.deletePassword("com.brivaro.test", "shared", nullptr));
    EXPECT_EQ(keychain_.password("com.brivaro.test", "shared", nullptr), std::nullopt);
}

// Needs no Secret Service: the refusal comes before any job starts.
TEST(SecretServiceKeychain, RefusesCallsFromOtherThreads) {
    SecretServiceKeychain keychain_;
    Error error;
    std::optional<Error> asyncError;
    bool wrote = true;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        wrote = keychain_.setPassword("com.brivaro.test", "t", "x", &error);
        keychain_.deletePasswordAsync("com.brivaro.test", "t", [&](std::optional<Error> e) { asyncError = e; });
    }));
    thread->start();
    thread->wait();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(error.code(), brv::keychain::kKeychainErrorNotOnMainThread);
    ASSERT_TRUE(asyncError.has_value());
    EXPECT_EQ(asyncError->code(), brv::keychain::kKeychainErrorNotOnMainThread);
}
