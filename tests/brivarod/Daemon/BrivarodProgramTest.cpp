// The brivarod program as the session starts it: a process on a bus of its
// own, with a home folder of its own.

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {
namespace {

namespace fs = std::filesystem;

// Identify the one recording that the last test hands over; kGuid is looked for again in the saved
// state file.
const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kSession = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kDelivery = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";

// Builds the environment of a daemon process from the test's own, with the bus and the home folder
// replaced.
QProcessEnvironment environmentFor(const QString& busAddress, const fs::path& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    environment.insert("HOME", QString::fromStdString(home.string()));
    // Without the XDG variables the data and config folders fall back to their places under HOME,
    // so the program stays inside the test's folder. The starter variables name the bus that
    // launched a service and could contradict the address set above.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"})
        environment.remove(name);
    return environment;
}

TEST(BrivarodProgram, VersionAnywhereAmongTheArgumentsPrintsItAndEnds) {
    QProcess program;
    // No bus at all: nothing but the version may be looked at.
    program.setProcessEnvironment(environmentFor("unix:path=/nonexistent/brivarod-test", "/nonexistent"));
    // The flag stands between two other arguments, so neither its place nor its neighbours may
    // matter.
    program.start(BRIVAROD_PATH, {"--verbose", "--version", "extra"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.readAllStandardOutput().toStdString(), std::string(BRIVAROD_EXPECTED_VERSION) + "\n");
    // An attempt to reach the missing bus or home folder would be likely to leave a complaint
    // here.
    EXPECT_EQ(program.readAllStandardError().toStdString(), "");
}

// Without its folder the daemon can keep neither state nor logs: it ends
// before it offers the service, instead of running on.
TEST(BrivarodProgram, AnArchiveFolderThatCannotBeMadeEndsTheProgram) {
    const QString busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // A working bus is needed so that the failing exit can be put down to the folder and not to a
    // missing connection.
    if (busAddress.isEmpty()) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    brv::test::TempDir home("brivarod-home");
    // A plain file where ~/.local should be, so that ~/.local/share/brivarod cannot be made below
    // it.
    std::ofstream(home.path() / ".local") << "not a folder";

    QProcess program;
    program.setProcessEnvironment(environmentFor(busAddress, home.path()));
    program.start(BRIVAROD_PATH, {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), EXIT_FAILURE);
    // For a path that leads through a plain file, exists() answers false and does not throw.
    EXPECT_FALSE(fs::exists(home.path() / ".local" / "share"));
}

// Goes through one life of the daemon: it starts and takes its bus name, turns away a rival,
// accepts a recording over the bus, and on SIGTERM saves its state and ends. The state file is
// read after the process has finished, so it can no longer change under the checks.
TEST(BrivarodProgram, OwnsTheServiceNameRefusesASecondInstanceAndSavesOnSigterm) {
    // The test's own session bus, with a keyring on it: a hand-over is taken
    // only once its token is stored.
    brv::test::PrivateKeyring keyring;
    // start() gives an empty string on success and otherwise the reason, which becomes the skip
    // message.
    if (auto why = keyring.start(); !why.empty()) GTEST_SKIP() << why;
    const QString busAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    brv::test::TempDir home("brivarod-home");
    const fs::path recording = home.path() / "Recordings" / "lecture";
    fs::create_directories(recording);
    std::ofstream(recording / "talk.mp4") << "bytes";

    QProcess first;
    first.setProcessEnvironment(environmentFor(busAddress, home.path()));
    first.start(BRIVAROD_PATH, {});
    ASSERT_TRUE(first.waitForStarted());

    // A private named connection, apart from the process-wide session bus, which is closed by that
    // name further down.
    QDBusConnection client = QDBusConnection::connectToBus(busAddress, "brivarod-program-test");
    ASSERT_TRUE(client.isConnected());
    const QString name = QString::fromStdString(liftwellServiceName());
    // A safety net while the program starts.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return client.interface()->isServiceRegistered(name).value(); },
                                             std::chrono::seconds(20)))
        << first.readAllStandardError().toStdString();

    // Started only once the first instance is known to own the name; before that, either of the
    // two could win it.
    QProcess second;
    second.setProcessEnvironment(environmentFor(busAddress, home.path()));
    second.start(BRIVAROD_PATH, {});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    // An orderly exit with code 1, as opposed to a crash, is how the loser of the name ends.
    EXPECT_EQ(second.exitCode(), 1);

    {
        // The proxy lives in a scope of its own, so it is gone before its connection is closed
        // below.
        LiftwellXPCProtocolProxy proxy(client);
        // Port 9 refuses: the upload waits for its retry while the test goes on.
        auto answer =
            proxy.uploadRecordingWithGuid(kGuid, kSession, kDelivery, std::nullopt, std::nullopt, recording.string(),
                                          "127.0.0.1:9", "secret-token-42", {(recording / "talk.mp4").string()}, {});
        EXPECT_TRUE(answer.ok()) << answer.error().description();
        auto status = proxy.checkStatus();
        ASSERT_TRUE(status.ok()) << status.error().description();
        // The recording is listed although its server cannot be reached: accepting a hand-over
        // does not depend on the upload.
        EXPECT_EQ(status.value().value("recordings").toList().size(), 1);
    }
    QDBusConnection::disconnectFromBus("brivarod-program-test");

    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(30000));
    // A process that does not handle SIGTERM is killed by it, which QProcess reports as CrashExit.
    // NormalExit with code 0 therefore shows that the program caught the signal and ended by
    // itself.
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();

    const fs::path archive = home.path() / ".local" / "share" / "brivarod";
    const std::string state = brv::test::readFile(archive / "state.json");
    EXPECT_NE(state.find("\"guid\": \"" + kGuid + "\""), std::string::npos) << state;
    // The state keeps the token field but leaves it empty. The next check looks for the secret
    // itself, so it may not turn up under another field either.
    EXPECT_NE(state.find("\"authToken\": \"\""), std::string::npos) << state;
    EXPECT_EQ(state.find("secret-token-42"), std::string::npos);
    EXPECT_TRUE(fs::exists(archive / "log-uploads-state.json"));
}

}  // namespace
}  // namespace brivarod::test
