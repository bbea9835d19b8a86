#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "recorder/App/PreferencesView.h"
#include "recorder/App/VideoQualitySettingsController.h"

namespace recorder {
class BRVFilePermissionsHelper;
}

namespace brivaro::app {

struct AppContext;

// Runs the Preferences window and owns the recording settings: it writes the
// first-run values, migrates settings of earlier versions, checks a newly
// chosen recordings root before taking it, and tells the recording window of
// every confirmed edit. Main queue only.
class PreferencesController final : public PreferencesActions {
public:
    static constexpr const char* kEditingDidEndNotification = "BRVPreferenceEditingDidEndNotification";
    static constexpr const char* kConfigurationArticlePath = "/s/article/Mac-Recorder-Configuration";

    struct Options {
        // The default recordings root (the Videos folder + "Brivaro Recordings").
        std::string defaultRecordingDirectory;
        // Prepares a new recordings root for the upload daemons; required.
        recorder::BRVFilePermissionsHelper* permissionsHelper = nullptr;
    };

    PreferencesController(AppContext& context, PreferencesView& view, Options options);
    ~PreferencesController() override;
    PreferencesController(const PreferencesController&) = delete;
    PreferencesController& operator=(const PreferencesController&) = delete;

    // Start-up: first-run values, migration, the default recordings root,
    // the quality lists and their log lines; before the store opens, which
    // reads the recordings root.
    void awake();
    // Opens the window modally, or refuses while a recording is under way.
    void showPreferences();

    bool controlsEnabled() const { return controlsEnabled_; }
    void setControlsEnabled(bool enabled);

    // A location no recordings root may lie in: the Documents, Desktop or
    // Downloads folder of the home folder (as text, so that "Documents2" is
    // refused too) or of the desktop's own names for them, by the path as
    // typed and by the path its links and ".." lead to.
    static bool isDisallowedFolder(const std::string& path);

    // Checks the path in the window's text field; `answered` runs later on
    // the main queue with whether it may become the recordings root.
    void validateRecordingFolder(std::function<void(bool passed)> answered);

    VideoQualitySettingsController& primaryVideoQualitySettingsController() { return primary_; }
    VideoQualitySettingsController& secondaryVideoQualitySettingsController() { return secondary_; }

    // "BRVPreferenceEditingDidEndNotification": each OK, after the window has
    // closed, whether or not the new root passed. Observers run posted.
    int addEditingDidEndObserver(std::function<void()> observer);
    void removeEditingDidEndObserver(int token);

    // PreferencesActions
    void savePreferences() override;
    void revertPreferences() override;
    void changeRecordingFolder() override;
    void launchHelp() override;
    void videoQualityChosen(int deviceType, std::size_t index) override;

private:
    void writeFirstRunValues();
    void migrateFromVersion0();
    void showVideoQualities();
    PreferencesChoices storedChoices() const;
    void storeChoices(const PreferencesChoices& choices);
    void revertEdits();
    void folderCheckAnswered(bool passed, const PreferencesChoices& edited, const std::string& folder);
    void followHotkeysSetting();
    void refuseFolder(const std::string& message, const std::function<void(bool)>& answered);
    void answerLater(std::function<void(bool)> answered, bool passed);
    void postEditingDidEnd();

    AppContext& context_;
    PreferencesView& view_;
    Options options_;
    VideoQualitySettingsController primary_;
    VideoQualitySettingsController secondary_;
    bool controlsEnabled_ = false;
    std::map<int, std::function<void()>> observers_;
    int nextObserverToken_ = 1;
    // Answers that arrive after the controller went find this expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
