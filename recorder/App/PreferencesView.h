#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivaro::app {

// The checkboxes of the Preferences window, as stored or as edited.
struct PreferencesChoices {
    bool autoUpload = false;
    bool hotkeysEnabled = false;
    bool screenCapturePreviewDisabled = false;
    bool latestMediaConfiguration = false;
    bool legacyLogin = false;

    friend bool operator==(const PreferencesChoices&, const PreferencesChoices&) = default;
};

// What the user does in the Preferences window; PreferencesController answers.
class PreferencesActions {
public:
    virtual ~PreferencesActions() = default;
    virtual void savePreferences() = 0;                                      // OK
    virtual void revertPreferences() = 0;                                    // Cancel, or the window's close box
    virtual void changeRecordingFolder() = 0;                                // "Browse…"
    virtual void launchHelp() = 0;                                           // the help button
    virtual void videoQualityChosen(int deviceType, std::size_t index) = 0;  // a pop-up menu's choice
};

// The Preferences window as its controller sees it. The window keeps the
// checkboxes' edits to itself while it is open; the controller reads them on
// OK and writes them to the settings only when the recordings root passes its
// checks. Main queue only.
class PreferencesView {
public:
    virtual ~PreferencesView() = default;

    // Where the window forwards the user's input; nullptr before the
    // controller goes.
    virtual void setActions(PreferencesActions* actions) = 0;

    // The checkboxes show `choices`, dropping any edit not confirmed.
    virtual void showChoices(const PreferencesChoices& choices) = 0;
    virtual PreferencesChoices editedChoices() const = 0;

    virtual void setRecordingFolderText(const std::string& path) = 0;
    virtual std::string recordingFolderText() const = 0;

    // A quality pop-up menu (device type 1 primary, 2 secondary): its entries and the selected one.
    virtual void showVideoQualities(int deviceType, const std::vector<std::string>& names,
                                    std::optional<std::size_t> selected) = 0;

    // Every control but the legacy-login checkbox.
    virtual void setControlsEnabled(bool enabled) = 0;

    // Opens the window modal to the main window and returns at once.
    virtual void showWindow() = 0;
    virtual void closeWindow() = 0;

    // A folder panel (folders only, may create one) starting at `startPath`;
    // `chosen` runs later on the main queue with the folder shown when the
    // user confirmed, or nothing when they cancelled.
    virtual void chooseFolder(const std::string& startPath,
                              std::function<void(std::optional<std::string> folder)> chosen) = 0;
};

}  // namespace brivaro::app
