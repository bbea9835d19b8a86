// The permissions script the product ships, run through the helper as the
// upload clients run it (as the user, under /bin/zsh), on folders of a
// temporary tree.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

// lstat() reports on a link itself, not on its target. The mask drops the file type, so 0100644
// becomes 0644. A path that cannot be read gives 0, which none of the expected modes equals.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The mode is set after writing: the umask would alter it at creation.
void writeWithMode(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "bytes";
    ::chmod(path.c_str(), mode);
}

class PermissionsScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        configuration.scriptPath = PERMS_SCRIPT_PATH;
        // A root run would need a polkit agent; these runs never ask for one.
        configuration.pkexecPath = (dir.path() / "no-pkexec").string();
        // The configuration has to be complete by now, since the helper is built from it.
        helper = std::make_unique<BRVFilePermissionsHelper>(configuration);
        folder = dir.path() / "Recording";
        fs::create_directories(folder / "slides");
    }

    // The callback writes into a local variable, so the event loop has to run until it has come.
    // Without a status the expectation fails and -1 is returned, which no caller takes for
    // success.
    int32_t run(const fs::path& path, bool ignoringEndCriteria = true) {
        std::optional<int32_t> status;
        helper->setFilePermissionsForFolder(path.string(), false, ignoringEndCriteria, [&](int32_t s) { status = s; });
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return status.has_value(); }));
        return status.value_or(-1);
    }

    brv::test::TempDir dir{"perms-script"};
    BRVFilePermissionsHelper::Configuration configuration;
    std::unique_ptr<BRVFilePermissionsHelper> helper;
    fs::path folder;
};

TEST_F(PermissionsScriptTest, IsAnExecutableShScriptBesideTheProgram) {
    // rfind() with position 0 can match only at the start, so this checks that the script begins
    // with the line.
    EXPECT_EQ(brv::test::readFile(PERMS_SCRIPT_PATH).rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_EQ(::access(PERMS_SCRIPT_PATH, X_OK), 0);
    EXPECT_EQ(fs::path(BRVFilePermissionsHelper::defaultScriptPath()).filename(), "set_file_perms.sh");
}

// The owner gains read and write, and group and others lose write. So 0200 becomes 0600, 0666
// becomes 0644 and 0770 becomes 0750. The subfolder's 0577 becomes 0755, as its owner could not
// write while the others could.
TEST_F(PermissionsScriptTest, MakesEverythingInTheFolderTheOwnersAndWritableByNobodyElse) {
    writeWithMode(folder / "camera.brvrv", 0200);
    writeWithMode(folder / "slides" / "1.jpg", 0666);
    writeWithMode(folder / "tool", 0770);
    ::chmod((folder / "slides").c_str(), 0577);
    ::chmod(folder.c_str(), 0777);

    // The second run meets a tree that is already in order and has to succeed too.
    for (bool flag : {true, false}) EXPECT_EQ(run(folder, flag), 0);
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(folder / "slides"), 0755u);
    EXPECT_EQ(modeOf(folder / "camera.brvrv"), 0600u);
    EXPECT_EQ(modeOf(folder / "slides" / "1.jpg"), 0644u);
    EXPECT_EQ(modeOf(folder / "tool"), 0750u);
}

TEST_F(PermissionsScriptTest, ALinkInsideTheFolderIsNotFollowedOutOfIt) {
    const fs::path outside = dir.path() / "outside.txt";
    writeWithMode(outside, 0666);
    fs::create_directories(dir.path() / "outside-folder");
    // Had the script followed the links, this mode would have become 0600 and the 0666 of the
    // other file 0644.
    writeWithMode(dir.path() / "outside-folder" / "x", 0222);
    fs::create_symlink(outside, folder / "link.txt");
    fs::create_directory_symlink(dir.path() / "outside-folder", folder / "slides" / "linked");

    EXPECT_EQ(run(folder), 0);
    EXPECT_EQ(modeOf(outside), 0666u);
    EXPECT_EQ(modeOf(dir.path() / "outside-folder" / "x"), 0222u);
}

// The link points to a folder that would be accepted under its own path, so it is the link that is
// refused. The camera file would read 0600 if the script had gone through it.
TEST_F(PermissionsScriptTest, RefusesWhatIsNotAnExistingFolderOfItsOwn) {
    fs::create_directory_symlink(folder, dir.path() / "link-to-recording");
    writeWithMode(dir.path() / "file", 0600);
    writeWithMode(folder / "camera.brvrv", 0200);
    const struct {
        const char* name;
        fs::path path;
    } cases[] = {
        {"missing folder", dir.path() / "no-such-folder"},
        {"link to the folder", dir.path() / "link-to-recording"},
        {"plain file", dir.path() / "file"},
        {"empty path", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(run(c.path), 0);
    }
    EXPECT_EQ(modeOf(folder / "camera.brvrv"), 0200u) << "nothing was reached through the link";
}

TEST_F(PermissionsScriptTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    writeWithMode(folder / "camera.brvrv", 0200);
    // A group of -1 leaves the group as it is. Root could change these files regardless of their
    // owner, so the refusal has to come from a check of ownership, not from missing rights.
    ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_NE(run(folder), 0);
    EXPECT_EQ(modeOf(folder / "camera.brvrv"), 0200u);
}

}  // namespace
}  // namespace recorder::test
