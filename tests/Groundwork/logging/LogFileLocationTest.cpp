/*
 * Checks where logs are placed: the folder name chosen for an executable and the creation of that
 * folder below the application support directory. The fixture points XDG_DATA_HOME into a
 * temporary directory, so the user's own data is not touched. Results come back as an optional
 * path, with the reason for a failure in an Error.
 */
#include "Groundwork/BRVBundleLogAdditions.h"
#include "Groundwork/BRVFileManagerAdditions.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace groundwork;

namespace fs = std::filesystem;

// Only the exact name "Brivaro" is mapped; other case or an added character leaves the name
// unchanged.
TEST(LogFolderName, TheRecorderLogsIntoItsLongNameOthersIntoTheirOwn) {
    const std::pair<const char*, const char*> cases[] = {
        {"Brivaro", "Brivaro Recorder"}, {"Liftwell", "Liftwell"}, {"Deckhand", "Deckhand"},
        {"brivaro", "brivaro"},          {"Brivaro2", "Brivaro2"}, {"Brivaro Recorder", "Brivaro Recorder"},
    };
    for (auto [exe, folder] : cases) EXPECT_EQ(BRVLogFolderName(exe), folder) << exe;
}

namespace {

class FindOrCreateDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        // The data folder is not created here, so a first call has to make the base as well.
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }
    static std::optional<std::string> find(const std::optional<std::string>& component, brv::Error* error) {
        return findOrCreateDirectory(BRVSearchPathDirectory::ApplicationSupport, BRVSearchPathDomain::User, component,
                                     error);
    }
    // Must stay declared before root_, because members are initialised in the order of declaration
    // and root_ reads its path.
    brv::test::TempDir temp_{"brv-appsupport"};
    const fs::path root_ = temp_.path();
};

}  // namespace

TEST_F(FindOrCreateDirectoryTest, CreatesTheBaseAndTheFolderPrivatelyAndAcceptsExistingOnes) {
    // Starts with an old error so the test can tell a cleared one from one never written.
    brv::Error error("stale", 1);
    auto dir = find("Brivaro Recorder", &error);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, (root_ / "data/Brivaro Recorder").string());
    EXPECT_TRUE(error.domain().empty()) << "success must clear the error";
    EXPECT_TRUE(fs::is_directory(*dir));
    struct stat st {};
    ::stat(dir->c_str(), &st);
    // The mask drops the file type bits; 0700 leaves access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    error = brv::Error("stale", 1);
    EXPECT_EQ(find("Brivaro Recorder", &error), dir);
    EXPECT_TRUE(error.domain().empty());
    // Without a component the base itself is returned, and the error pointer may be null.
    EXPECT_EQ(find(std::nullopt, nullptr), (root_ / "data").string());
}

TEST_F(FindOrCreateDirectoryTest, ReportsTheSystemErrorWhenItCannotCreate) {
    // The temporary stream closes at the end of the statement, leaving a regular file where a
    // directory is needed, hence ENOTDIR.
    std::ofstream(root_ / "data") << "a file where the base should be";
    brv::Error error;
    EXPECT_FALSE(find("Liftwell", &error));
    EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code(), ENOTDIR);
}

TEST_F(FindOrCreateDirectoryTest, RefusesComponentsThatLeaveTheBase) {
    // "a/../../b" enters a, returns to the base and then climbs above it. "." would name the base
    // itself.
    for (const char* bad : {"..", "../elsewhere", "a/../../b", "/etc", "."}) {
        brv::Error error;
        EXPECT_FALSE(find(bad, &error)) << bad;
        EXPECT_EQ(error.code(), EINVAL) << bad;
    }
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}
