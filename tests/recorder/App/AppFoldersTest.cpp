// Where the application keeps its store and recordings, as a desktop session
// lays out the user's folders.
#include <gtest/gtest.h>

#include <fstream>

#include "recorder/App/AppFolders.h"
#include "settings/UserDefaults.h"
#include "tests/recorder/App/ScratchHome.h"
#include "tests/support/TestFiles.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;

// Checks the folders that the application derives from the desktop's user folder list, the XDG
// variables and its settings. Each test works in a scratch home inside a temporary directory, so
// the expected paths are built from that home. One AppFolders object serves a whole test while
// files and variables change under it, so its answers have to be worked out on each call.
class AppFoldersTest : public ::testing::Test {
protected:
    static void setVariable(const std::string& name, const std::optional<std::string>& value) {
        test::ScratchHome::set(name, value);
    }
    // The desktop's list of the user's folders, as xdg-user-dirs writes it.
    void writeUserDirs(const std::string& lines) { std::ofstream(home / ".config" / "user-dirs.dirs") << lines; }

    brv::test::TempDir dir;
    // The order of these members matters: the scratch home needs the directory, home is copied
    // from it, and the folders are built on the settings.
    test::ScratchHome scratch{dir.path()};
    fs::path home = scratch.home;
    brv::UserDefaults settings{(dir.path() / "settings.ini").string()};
    AppFolders folders{settings, "Brivaro"};
};

TEST_F(AppFoldersTest, RecordingRootsFollowTheUsersVideosAndDocumentsFolders) {
    const struct {
        const char* name;
        std::string userDirs;
        std::string videosRoot;
        // No value means that no legacy folder is expected at all, whereas an empty videosRoot
        // stands for an expected empty path.
        std::optional<std::string> documentsRoot;
    } cases[] = {
        {"named folders", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/Filme",
         "/Dokumente"},
        {"a folder switched off", "XDG_VIDEOS_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\n", "", std::nullopt},
        {"an absolute folder", "XDG_VIDEOS_DIR=\"/srv/media\"\n", "/srv/media", "/Documents"},
    };
    // In the first case $HOME/Filme leads to "Brivaro Recordings" inside Filme. A folder set to
    // the home itself counts as switched off. The third case does not list a documents folder, so
    // Documents in the home is expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeUserDirs(c.userDirs);
        // The /srv case is absolute and is compared as it stands; the other roots are relative to
        // the scratch home.
        auto inHome = [&](const std::string& folder) {
            return folder.starts_with("/srv") ? folder : home.string() + folder;
        };
        EXPECT_EQ(folders.defaultRecordingDirectory(),
                  c.videosRoot.empty() ? "" : inHome(c.videosRoot) + "/Brivaro Recordings");
        EXPECT_EQ(folders.legacyDefaultRecordingDirectory(),
                  c.documentsRoot ? std::optional(inHome(*c.documentsRoot) + "/Brivaro Recordings") : std::nullopt);
    }
}

TEST_F(AppFoldersTest, TheStoreLivesInTheDataHomeAndCrashLogsInTheStateHome) {
    EXPECT_EQ(folders.applicationSupportFolder(), home.string() + "/.local/share/Brivaro Recorder");
    EXPECT_EQ(folders.managedObjectDataFile(),
              home.string() + "/.local/share/Brivaro Recorder/Brivaro Recorder.sqlite");
    EXPECT_EQ(folders.crashLogFolder(), home.string() + "/.local/state/brivaro/crashes");

    // The same object has to follow variables set after it was made, with its own folder names
    // added beneath them.
    setVariable("XDG_DATA_HOME", (dir.path() / "data").string());
    setVariable("XDG_STATE_HOME", (dir.path() / "state").string());
    EXPECT_EQ(folders.applicationSupportFolder(), (dir.path() / "data" / "Brivaro Recorder").string());
    EXPECT_EQ(folders.crashLogFolder(), (dir.path() / "state" / "brivaro" / "crashes").string());
}

TEST_F(AppFoldersTest, TheReportGoesToTheDesktopOnlyWhenThatFolderExists) {
    writeUserDirs("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // The folder is named in the list but not yet made, so the temporary folder is used until it
    // exists.
    EXPECT_EQ(folders.desktopFolder(), (dir.path() / "tmp").string());
    fs::create_directories(home / "Schreibtisch");
    EXPECT_EQ(folders.desktopFolder(), (home / "Schreibtisch").string());
}

TEST_F(AppFoldersTest, TheRecordingsRootIsTheSettingOrNone) {
    // An unset folder gives no value; the default recording directory is not filled in here.
    EXPECT_EQ(folders.recordingDirectory(), std::nullopt);
    settings.setString("RecordingFolder", "/data/recordings");
    EXPECT_EQ(folders.recordingDirectory(), "/data/recordings");
}

}  // namespace
}  // namespace brivaro::app
