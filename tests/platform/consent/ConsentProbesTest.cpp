/*
 * Runs the consent probes against surroundings the tests control: a private sound server, a folder
 * of fake camera nodes and a private X server. A missing sound server or camera counts as granted,
 * since nothing refused, while a display that cannot be opened counts as denied. The window tests
 * open windows through X11Desktop and compare the total and the named count that the probe
 * reports.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consent/ConsentProbes.h"
#include "tests/platform/consent/X11Desktop.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

namespace brv::consent {
namespace {

TEST(MicrophoneAccessTest, SoundServerThatTakesUsGrants) {
    if (auto why = test::PrivatePulseServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    test::PrivatePulseServer pulse;
    ASSERT_EQ(pulse.start(), "");
    EXPECT_EQ(probeMicrophoneAccess(pulse.serverString()), Access::Granted);
    // A server that is not there refuses nothing.
    pulse.stop();
    EXPECT_EQ(probeMicrophoneAccess(pulse.serverString()), Access::Granted);
}

// A plain file plays the part of the device node. The stream is a temporary that closes at the end
// of its statement, so the mode is set on a finished file.
void makeNode(const std::filesystem::path& path, std::filesystem::perms mode) {
    std::ofstream(path) << "node";
    std::filesystem::permissions(path, mode);
}

TEST(CameraAccessTest, OnlyAVideoNodeThatOpensForUsCounts) {
    test::TempDir dir{"camera"};
    const auto readWrite = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(probeCameraAccess(dir.path().string()), Access::Granted) << "no node";
    EXPECT_EQ(probeCameraAccess((dir.path() / "missing").string()), Access::Granted) << "no folder";
    makeNode(dir.path() / "video0", readWrite);
    // An ordinary user cannot open this file, so the probe would deny if it also tried names other
    // than those of video nodes.
    makeNode(dir.path() / "audio0", std::filesystem::perms::none);
    EXPECT_EQ(probeCameraAccess(dir.path().string()), Access::Granted) << "video0 opens, audio0 is no camera";
}

// Root opens any node, so as root the probe runs in a child that has become
// an ordinary user first.
TEST(CameraAccessTest, VideoNodeThatRefusesUsDenies) {
    test::TempDir dir{"camera"};
    // For an ordinary user video0 opens and video1 does not, so one refusing node must be enough
    // to deny. In the child used for root both refuse, as video0 belongs to root.
    makeNode(dir.path() / "video0", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    makeNode(dir.path() / "video1", std::filesystem::perms::none);
    if (geteuid() != 0) {
        EXPECT_EQ(probeCameraAccess(dir.path().string()), Access::Denied);
        return;
    }
    // Others need to read and enter the folder, or the child could not list it and the result
    // would not depend on the nodes.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        // Setting the real, effective and saved ids leaves no way back to root, which is why this
        // happens in a child.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(2);
        // Exit code 0 means denied, 1 not denied, and 2 that the change of user failed. _exit
        // skips the exit handlers and buffered output inherited from the parent.
        _exit(probeCameraAccess(dir.path().string()) == Access::Denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a node that refuses us did not deny";
}

class ScreenProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = xvfb_.start(800, 600);
        if (!why.empty()) GTEST_SKIP() << "no X server: " << why;
    }
    test::PrivateXvfb xvfb_;
};

TEST_F(ScreenProbeTest, DisplayThatOpensGrantsAndOneThatDoesNotDenies) {
    EXPECT_EQ(probeScreenAccess(xvfb_.displayName()), Access::Granted);
    EXPECT_EQ(probeScreenAccess(":4093"), Access::Denied);
    // No value means that the display could not be read, which is kept apart from a count of zero
    // windows.
    EXPECT_FALSE(countNamedTopLevelWindows(":4093").has_value());
}

TEST(WindowCountTest, CountsTheListedWindowsAndThoseWithANameOfEitherKind) {
    struct Case {
        const char* name;
        // The pair is WM_NAME, then _NET_WM_NAME. No value and an empty string are separate
        // inputs, and both have to count as no name.
        std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> windows;
        unsigned long named;
    };
    // The first case has 4 listed windows but 3 named ones, as the window with both names counts
    // once.
    const std::vector<Case> cases{
        {"WM_NAME, _NET_WM_NAME, neither, both",
         {{"Plain name", std::nullopt},
          {std::nullopt, "Wide name \u00e9"},
          {std::nullopt, std::nullopt},
          {"Both", "Both"}},
         3},
        {"empty names count as none", {{"", std::nullopt}, {std::nullopt, ""}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateXvfb xvfb;
        ASSERT_EQ(xvfb.start(320, 240), "");
        test::X11Desktop desktop(xvfb.displayName());
        ASSERT_TRUE(desktop.isOpen());
        for (const auto& [wmName, netWmName] : c.windows) desktop.openWindow(wmName, netWmName);
        // Windows nobody lists (tool tips, the window manager's own) are not counted.
        desktop.openWindow("Not listed", std::nullopt, false);
        auto count = countNamedTopLevelWindows(xvfb.displayName());
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->total, c.windows.size());
        EXPECT_EQ(count->named, c.named);
    }
}

TEST_F(ScreenProbeTest, WithoutAClientListOrWithAnEmptyOneNothingIsCounted) {
    test::X11Desktop desktop(xvfb_.displayName());
    ASSERT_TRUE(desktop.isOpen());
    desktop.openWindow("Unlisted", std::nullopt, false);
    auto count = countNamedTopLevelWindows(xvfb_.displayName());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->total, 0U);
    // The list now exists but is empty, where before it was absent; both must give a count of zero
    // and not a missing value.
    desktop.publishEmptyClientList();
    count = countNamedTopLevelWindows(xvfb_.displayName());
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->total, 0U);
}

}  // namespace
}  // namespace brv::consent
