/*
 * Builds the application's folder paths as strings from the desktop's user directories, the
 * environment and the settings. The videos, documents and desktop folders pass through one helper
 * that rejects unusable entries, and each caller has its own answer to a rejection: an empty
 * string, no value or the temporary folder. Paths are worked out again at each call.
 */
#include "recorder/App/AppFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <utility>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/ProcessEnvironment.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

namespace {

// The desktop's folder of that kind, or none when the user's folder list
// names none: an entry that is the home folder itself is how a user switches
// one off.
std::optional<std::string> userFolder(QStandardPaths::StandardLocation location) {
    QString folder = QStandardPaths::writableLocation(location);
    if (folder.isEmpty()) return std::nullopt;
    // Cleaning both sides drops trailing slashes and dot segments, so "/home/user/" and
    // "/home/user" compare as the same folder.
    folder = QDir::cleanPath(folder);
    if (folder == QDir::cleanPath(QDir::homePath()) || folder == QStringLiteral("/")) return std::nullopt;
    return folder.toStdString();
}

}  // namespace

AppFolders::AppFolders(brv::UserDefaults& settings, std::string applicationName)
    : settings_(settings), applicationName_(std::move(applicationName)) {}

std::string AppFolders::applicationSupportFolder() const {
    std::string base = brv::applicationSupportBase();
    // A relative base would depend on the working directory, so it is treated like a missing one.
    if (base.empty() || base.front() != '/') base = temporaryFolder();
    return base + "/" + kSupportFolderName;
}

std::string AppFolders::managedObjectDataFile() const {
    return applicationSupportFolder() + "/" + recorder::RecordingStore::kStoreFileName;
}

std::optional<std::string> AppFolders::recordingDirectory() const {
    auto folder = settings_.stringForKey(settingkeys::kRecordingFolder);
    groundwork::BRVLog("Recording to: %s", folder ? folder->c_str() : "(null)");
    return folder;
}

// A missing videos folder gives an empty string here, whereas the legacy folder gives no value;
// callers have to test for the one that applies.
std::string AppFolders::defaultRecordingDirectory() const {
    auto videos = userFolder(QStandardPaths::MoviesLocation);
    return videos ? *videos + "/" + kRecordingsFolderName : std::string();
}

std::optional<std::string> AppFolders::legacyDefaultRecordingDirectory() const {
    auto documents = userFolder(QStandardPaths::DocumentsLocation);
    if (!documents) return std::nullopt;
    return *documents + "/" + kRecordingsFolderName;
}

std::string AppFolders::crashLogFolder() const {
    // A relative XDG_STATE_HOME counts as unset. "/data/state" gives
    // "/data/state/brivaro/crashes", while "state" or no value gives
    // ".local/state/brivaro/crashes" under the home folder.
    auto state = brv::ProcessEnvironment::value("XDG_STATE_HOME");
    std::string base = state && state->starts_with('/') ? *state : brv::homeDirectory() + "/.local/state";
    return base + "/brivaro/crashes";
}

std::string AppFolders::desktopFolder() const {
    auto desktop = userFolder(QStandardPaths::DesktopLocation);
    // The configured desktop may name a folder that was never made or is a plain file, so it is
    // checked on disk.
    if (desktop && QFileInfo(QString::fromStdString(*desktop)).isDir()) return *desktop;
    return temporaryFolder();
}

std::string AppFolders::temporaryFolder() const { return QDir::tempPath().toStdString(); }

}  // namespace brivaro::app
