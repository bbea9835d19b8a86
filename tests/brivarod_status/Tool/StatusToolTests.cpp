// brivarod_status as a user runs it: a process, its exit status, its two
// output streams. Each test starts a private bus daemon of its own, so no
// real daemon on the session bus (or one installed for activation) can answer.

#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "tests/support/PrivateBus.h"

namespace {

using brv::test::PrivateBus;

// Runs the real brivarod_status binary against a chosen bus address and checks its exit code and
// both output streams. runTool() starts the process, waits for it and returns what it left behind
// in a ToolRun. The PrivateBus of a test has to outlive the run, since the tool connects to its
// address. The defaults describe a run that did not end, so the tests assert "finished" before the
// rest.
struct ToolRun {
    bool finished = false;
    int exitCode = -1;
    std::string out, err;
};

ToolRun runTool(const QString& busAddress, const QStringList& arguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    // The tests may themselves run in an activated process; its starter variables would name a bus
    // other than the private one.
    environment.remove("DBUS_STARTER_ADDRESS");
    environment.remove("DBUS_STARTER_BUS_TYPE");
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(BRIVAROD_STATUS_PATH, arguments);
    ToolRun run;
    // A safety net only: every case here answers at once.
    run.finished = tool.waitForFinished(30000);
    // A crash becomes -1, so it cannot be mistaken for the exit code 1 of an unreachable daemon.
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = tool.readAllStandardOutput().toStdString();
    run.err = tool.readAllStandardError().toStdString();
    return run;
}

TEST(StatusTool, WithoutADaemonPrintsNothingAndSaysWhyOnStandardError) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    struct Case {
        const char* name;
        QString address;
        const char* errorName;
    };
    const Case cases[] = {
        {"no one owns the name", bus.address(), "org.freedesktop.DBus.Error.ServiceUnknown"},
        {"no bus at all", "unix:path=/nonexistent/brivarod-status-test", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = runTool(c.address);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix check.
        EXPECT_EQ(run.err.rfind("brivarod_status: the upload daemon is not reachable: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.errorName), std::string::npos) << run.err;
    }
}

TEST(StatusTool, StartsTheDaemonByActivationAndPrintsItsTree) {
    // The directory holds the service files of this bus, so the tool's call to the unowned name
    // starts the fake daemon.
    PrivateBus bus(ACTIVATION_SERVICES_DIR);
    ASSERT_FALSE(bus.address().isEmpty());
    ToolRun run = runTool(bus.address());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "Recording: 0F8FAD5B-D9CB-469F-A165-70867728950E, Session: 7C9E6679-7425-40DE-944B-E07FC1F90AE7, "
              "deliveryId: 16FD2706-8BAF-433B-82EB-8C7FADA847DA\n"
              "State: uploading\n"
              "\u2514\u2500\u2500 File: /r/talk.mp4\n"
              "\u2502    State: uploadingParts\n"
              "\u2502    Progress: 5242880 bytes written (50.00%)\n"
              "\u2502    Data Task: false, State: none\n"
              "\u2502   \u251c\u2500\u2500 Part: 1\n"
              "\u2502   \u2502   State: uploaded\n"
              "\u2502   \u2502   Progress: 5242880 bytes written (100.00%)\n"
              "\u2502   \u2502   Data Task: false, State: none\n"
              "\u2502   \u2514\u2500\u2500 Part: 2\n"
              "\u2502       State: uploading\n"
              "\u2502       Progress: 0 bytes written (0.00%)\n"
              "\u2502       Data Task: true, State: running\n");
}

TEST(StatusTool, VersionNeedsNoDaemon) {
    // The address leads nowhere, so success shows that the option is handled without a bus
    // connection.
    ToolRun run = runTool("unix:path=/nonexistent/brivarod-status-test", {"--version"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("brivarod_status ", 0), 0u) << run.out;
    // The first line break is also the last character: exactly one line, properly ended.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    EXPECT_EQ(run.err, "");
}

}  // namespace
