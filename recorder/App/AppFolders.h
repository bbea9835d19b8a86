#pragma once

#include <optional>
#include <string>

namespace brv {
class UserDefaults;
}  // namespace brv

namespace brivaro::app {

// The folders the application writes to, found as the desktop lays them out
// (XDG base and user directories). Nothing here creates a folder or keeps
// state, so any thread may ask.
class AppFolders {
public:
    // The support folder and the recordings root keep these names wherever
    // their parents are.
    static constexpr const char* kSupportFolderName = "Brivaro Recorder";
    static constexpr const char* kRecordingsFolderName = "Brivaro Recordings";

    // `applicationName` is the program's name as crash logs begin with it.
    AppFolders(brv::UserDefaults& settings, std::string applicationName);

    // The data home's "Brivaro Recorder", or the temporary folder's when the
    // user has no home to put it in.
    std::string applicationSupportFolder() const;
    // The store file inside the support folder.
    std::string managedObjectDataFile() const;
    // The "RecordingFolder" setting, none when never set; logs "Recording to: "
    // with it (or "(null)") on every call, so the log tells where each
    // recording went.
    std::optional<std::string> recordingDirectory() const;
    // The user's videos folder + "Brivaro Recordings"; empty when the desktop
    // names no videos folder.
    std::string defaultRecordingDirectory() const;
    // Where recordings went before: the documents folder + "Brivaro
    // Recordings"; none when the desktop names no documents folder.
    std::optional<std::string> legacyDefaultRecordingDirectory() const;
    const std::string& applicationName() const { return applicationName_; }

    // Where the crash handler leaves its logs: the state home's
    // "brivaro/crashes".
    std::string crashLogFolder() const;
    // The user's desktop folder when it exists, else the temporary folder.
    std::string desktopFolder() const;
    std::string temporaryFolder() const;

private:
    brv::UserDefaults& settings_;
    std::string applicationName_;
};

}  // namespace brivaro::app
