// The real Brivaro program: --version needs neither a display nor a bus, and
// on the test's private session bus a second start hands what it was given
// to the running one and ends with 0.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <fstream>
#include <sstream>

#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace {

constexpr const char* kBanner = "********************** Brivaro Recorder launched version ";

class BrivaroProgramTest : public ::testing::Test {
protected:
    // Private folders, the offscreen platform and the private bus of the test case.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(dir.path().string());
        env.insert("HOME", root);
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_STATE_HOME", root + "/state");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    std::string log() const {
        std::ifstream in(dir.path() / "data" / "Brivaro Recorder" / "Brivaro.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs a start that should end by itself; its exit code.
    int runToEnd(const QStringList& arguments) {
        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(BRIVARO_PATH, arguments);
        EXPECT_TRUE(second.waitForFinished(60000)) << "a second start did not end";
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }

    brv::test::TempDir dir{"brv-program"};
};

TEST_F(BrivaroProgramTest, PrintsItsVersionWithoutADisplayOrABus) {
    QProcess program;
    QProcessEnvironment env = environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(name);
    program.setProcessEnvironment(env);
    program.start(BRIVARO_PATH, {"--version"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.readAllStandardOutput().toStdString(),
              std::string("Brivaro Recorder ") + BRV_VERSION_STRING + " (" + BRV_BUILD_STRING + ")\n");
}

TEST_F(BrivaroProgramTest, ASecondStartHandsOverToTheRunningOneAndAStopSignalQuitsInOrder) {
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(BRIVARO_PATH, {});
    ASSERT_TRUE(first.waitForStarted(30000));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return log().find(kBanner) != std::string::npos; },
                                             std::chrono::seconds(60)))
        << log();

    // Not a link of ours: the running one hears of it and drops it.
    EXPECT_EQ(runToEnd({"https://example.com/recorderlaunch"}), 0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        return log().find("Ignoring a launch link that is not a brivaro link") != std::string::npos;
    })) << log();
    // Nothing to hand over: the running one comes to the front.
    EXPECT_EQ(runToEnd({}), 0);
    // Still one application: the first one runs on.
    EXPECT_EQ(first.state(), QProcess::Running);

    // Asked to stop, it quits in order.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_NE(log().find("********************** Brivaro Recorder terminating version "), std::string::npos) << log();
}

}  // namespace
