/*
 * Runs the preferences window: fills it from the stored settings, checks an edited recording
 * folder and then either stores all edits or puts the stored values back. awake() prepares the
 * settings and the view before the window is first used. A save takes copies of the edits, closes
 * the window and waits for the folder check, whose answer arrives in folderCheckAnswered();
 * nothing is written before that. Callbacks that may come late hold a weak reference to alive_ and
 * do nothing once the controller is gone. The work belongs on the main queue.
 */
#include "recorder/App/PreferencesController.h"

#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/HotkeyRegistration.h"
#include "recorder/App/PreferencesKeys.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/App/ShellActions.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {
namespace {

namespace fs = std::filesystem;
namespace keys = preferencekeys;

struct Texts {
    std::string folderAlertTitle;
    std::string refusedLocation;
    // This text and scriptFailed carry a "%1$@" that is filled with the folder's path just before
    // the alert is shown.
    std::string notWritable;
    std::string scriptFailed;
    std::string recordingTitle;
    std::string recordingMessage;
};

const Texts& texts() {
    // Built on the first call and kept for the life of the process, so the string table is read
    // once.
    static const Texts loaded = [] {
        const brv::Bundle& bundle = brv::Bundle::main();
        Texts t;
        t.folderAlertTitle = bundle.localizedString("Unable to choose this folder");
        t.refusedLocation =
            bundle.localizedString("You may not specify a folder under Desktop, Documents, or Downloads");
        t.notWritable = bundle.localizedString(
            "You need permission to save in \"%1$@\". You can request access or choose a different folder.");
        t.scriptFailed = bundle.localizedString(
            "You need to be an administrator to choose \"%1$@\", but you can choose a different folder instead.");
        t.recordingTitle = bundle.localizedString("Cannot Change Preferences");
        t.recordingMessage =
            bundle.localizedString("There is a recording in progress, therefore you cannot change preferences.");
        return t;
    }();
    return loaded;
}

// Settings of versions before 1 named presets that the catalogue has since
// renamed or dropped.
const std::map<std::string, std::string>& version0Presets() {
    static const std::map<std::string, std::string> table = {
        {"BRVRVideoQualitySettings_BasicMotion", BRVRVideoQualitySettings::StandardMotion},
        {"BRVRVideoQualitySettings_BasicResolution", BRVRVideoQualitySettings::StandardResolution},
        {BRVRVideoQualitySettings::HighMotion, BRVRVideoQualitySettings::StandardMotion},
        {BRVRVideoQualitySettings::HighResolution, BRVRVideoQualitySettings::StandardResolution},
        {BRVRVideoQualitySettings::UltraMotion, BRVRVideoQualitySettings::HighMotion},
        {BRVRVideoQualitySettings::UltraResolution, BRVRVideoQualitySettings::HighResolution},
    };
    return table;
}

bool beginsWith(const std::string& text, const std::string& prefix) {
    // An empty prefix matches nothing; otherwise one empty root would refuse every folder.
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// Where links and ".." lead; the part that does not exist yet is taken as written.
std::string resolved(const std::string& path) {
    std::error_code error;
    // weakly_canonical follows links through the part of the path that exists. If that fails, the
    // path is only tidied as text, with links left unfollowed.
    const fs::path canonical = fs::weakly_canonical(fs::path(path), error);
    return error ? fs::path(path).lexically_normal().string() : canonical.string();
}

std::vector<std::string> refusedRoots() {
    const std::string home = QDir::homePath().toStdString();
    std::vector<std::string> roots;
    // The English names are listed whether or not such folders exist, so they are refused under a
    // desktop of any language.
    for (const char* name : {"Documents", "Desktop", "Downloads"}) roots.push_back((fs::path(home) / name).string());
    // The desktop may give these folders names of the user's language.
    for (const auto location :
         {QStandardPaths::DocumentsLocation, QStandardPaths::DesktopLocation, QStandardPaths::DownloadLocation}) {
        const std::string named = QStandardPaths::writableLocation(location).toStdString();
        // A desktop without such a folder answers the home folder itself.
        if (!named.empty() && fs::path(named).lexically_normal() != fs::path(home).lexically_normal())
            roots.push_back(named);
    }
    return roots;
}

}  // namespace

PreferencesController::PreferencesController(AppContext& context, PreferencesView& view, Options options)
    : context_(context),
      view_(view),
      options_(std::move(options)),
      primary_(context.settings),
      secondary_(context.settings) {
    // The view holds a plain pointer to this controller, which is why the destructor takes it
    // back.
    view_.setActions(this);
}

PreferencesController::~PreferencesController() { view_.setActions(nullptr); }

void PreferencesController::awake() {
    BRV_CHECK_ON_MAIN_QUEUE();
    brv::UserDefaults& settings = context_.settings;
    // Nothing reads the media-configuration choice yet, so it stays on until support asks otherwise.
    settings.registerDefaults({{keys::kUseLatestMediaConfiguration, true}});
    // A missing recording folder marks a first run. The order of these two steps matters: the
    // first-run values include version 1, so the migration is skipped for them and runs only for
    // older settings, where the version reads as 0.
    if (!settings.objectForKey(settingkeys::kRecordingFolder).isValid()) writeFirstRunValues();
    if (settings.integerForKey(keys::kPreferenceVersion) == 0) migrateFromVersion0();

    const std::string root = settings.stringForKey(settingkeys::kRecordingFolder).value_or("");
    // With an error code passed in, a failed check or creation does not throw, and the rest of the
    // set-up still runs.
    std::error_code error;
    if (!fs::exists(fs::path(root), error)) fs::create_directory(fs::path(options_.defaultRecordingDirectory), error);

    primary_.setDeviceType(BRVRVideoQualityDeviceTypePrimary);
    secondary_.setDeviceType(BRVRVideoQualityDeviceTypeSecondary);
    const auto summary = [](const VideoQualitySettingsController& list) {
        // A list may have no preset selected; the log line then shows an empty summary.
        const auto preset = list.selectedVideoQualitySettings();
        return preset ? preset->settingsSummary() : std::string();
    };
    groundwork::BRVLog("Primary Device Quality Setting: %s", summary(primary_).c_str());
    groundwork::BRVLog("Secondary Device Quality Setting: %s", summary(secondary_).c_str());

    view_.showChoices(storedChoices());
    view_.setRecordingFolderText(root);
    showVideoQualities();
    setControlsEnabled(true);
}

void PreferencesController::writeFirstRunValues() {
    brv::UserDefaults& settings = context_.settings;
    // Marks the presets written below as current names. Without it the migration would run next
    // and treat them as old ones.
    settings.setInteger(keys::kPreferenceVersion, 1);
    settings.setBool(settingkeys::kAutoUpload, true);
    settings.setString(settingkeys::kRecordingFolder, options_.defaultRecordingDirectory);
    settings.setBool(keys::kHotkeysEnabled, true);
    settings.setString(keys::kVideoQualityPrimaryDevice, BRVRVideoQualitySettings::StandardMotion);
    settings.setString(keys::kVideoQualitySecondaryDevice, BRVRVideoQualitySettings::StandardResolution);
}

// Renames each stored preset by a single lookup. UltraMotion becomes HighMotion and stays there,
// although the table also maps HighMotion to StandardMotion. A name that is not in the table is
// kept, and a device with no stored preset is left without one.
void PreferencesController::migrateFromVersion0() {
    brv::UserDefaults& settings = context_.settings;
    for (const char* key : {keys::kVideoQualityPrimaryDevice, keys::kVideoQualitySecondaryDevice}) {
        const auto stored = settings.stringForKey(key);
        if (!stored) continue;
        const auto renamed = version0Presets().find(*stored);
        if (renamed != version0Presets().end()) settings.setString(key, renamed->second);
    }
    // Keeps the migration to one run. A second pass would take the HighMotion that came from
    // UltraMotion down to StandardMotion.
    settings.setInteger(keys::kPreferenceVersion, 1);
}

void PreferencesController::showVideoQualities() {
    // The view gets the names in the list's own order, so the index it later hands to
    // videoQualityChosen() points into that same list.
    for (const VideoQualitySettingsController* list : {&primary_, &secondary_}) {
        std::vector<std::string> names;
        for (const auto& preset : list->arrangedObjects()) names.push_back(preset->displayName());
        view_.showVideoQualities(list->deviceType(), names, list->selectionIndex());
    }
}

PreferencesChoices PreferencesController::storedChoices() const {
    const brv::UserDefaults& settings = context_.settings;
    PreferencesChoices choices;
    choices.autoUpload = settings.boolForKey(settingkeys::kAutoUpload);
    choices.hotkeysEnabled = settings.boolForKey(keys::kHotkeysEnabled);
    // The key and the field are worded differently but mean the same way round: a stored true
    // shows as preview disabled, with no inversion here or in storeChoices().
    choices.screenCapturePreviewDisabled = settings.boolForKey(keys::kScreenCapturePreviewWorkaroundEnabled);
    choices.latestMediaConfiguration = settings.boolForKey(keys::kUseLatestMediaConfiguration);
    choices.legacyLogin = settings.boolForKey(settingkeys::kUseLegacyLoginMethod);
    return choices;
}

void PreferencesController::storeChoices(const PreferencesChoices& choices) {
    // Only what the user changed is written, so that a setting nobody touched
    // keeps following its registered default.
    const PreferencesChoices stored = storedChoices();
    brv::UserDefaults& settings = context_.settings;
    // Compares with the value in force, registered defaults included. The media configuration
    // choice defaults to true: left on, nothing is stored; switched off, false is written.
    const auto write = [&settings](const char* key, bool before, bool after) {
        if (before != after) settings.setBool(key, after);
    };
    write(settingkeys::kAutoUpload, stored.autoUpload, choices.autoUpload);
    write(keys::kHotkeysEnabled, stored.hotkeysEnabled, choices.hotkeysEnabled);
    write(keys::kScreenCapturePreviewWorkaroundEnabled, stored.screenCapturePreviewDisabled,
          choices.screenCapturePreviewDisabled);
    write(keys::kUseLatestMediaConfiguration, stored.latestMediaConfiguration, choices.latestMediaConfiguration);
    write(settingkeys::kUseLegacyLoginMethod, stored.legacyLogin, choices.legacyLogin);
}

void PreferencesController::showPreferences() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A missing recording window counts as no recording. While one runs, the user gets an alert
    // and the window stays shut.
    if (context_.recordingWindow && context_.recordingWindow->isRecording()) {
        groundwork::BRVLog("There is a recording going on, therefore we can't change preferences");
        AppAlert alert;
        alert.title = texts().recordingTitle;
        alert.informativeText = texts().recordingMessage;
        alert.buttons = {groundwork::BRVLocalizedOKButtonTitle.str()};
        // The alert has a single button, so there is no answer to act on.
        context_.alerts.runAlert(alert, [](std::size_t) {});
        return;
    }
    // Reads the settings again at each opening, so the window shows values changed since awake().
    view_.showChoices(storedChoices());
    view_.showWindow();
}

void PreferencesController::setControlsEnabled(bool enabled) {
    // The view hears of a change only, so repeated calls with the same value cost nothing.
    if (enabled == controlsEnabled_) return;
    controlsEnabled_ = enabled;
    view_.setControlsEnabled(enabled);
}

// Tests the path both as written and with links followed. If ~/takes is a link to
// ~/Documents/takes, the written form passes but the resolved one begins with the resolved
// Documents folder, so it is refused. Resolving the roots as well covers a Documents folder that
// is itself a link.
bool PreferencesController::isDisallowedFolder(const std::string& path) {
    const std::string canonicalPath = resolved(path);
    for (const std::string& root : refusedRoots()) {
        if (beginsWith(path, root) || beginsWith(canonicalPath, resolved(root))) return true;
    }
    return false;
}

// Answers through the callback, with the cheap checks first and the permissions helper last. Each
// refusal shows its own alert and answers false. If the controller goes away before the answer,
// the callback is not run.
void PreferencesController::validateRecordingFolder(std::function<void(bool passed)> answered) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const std::string path = view_.recordingFolderText();
    // An unchanged folder passes without any check, so other preferences can be saved even if that
    // folder has since become unwritable. A setting that is missing equals no path and goes on to
    // the checks.
    if (context_.settings.stringForKey(settingkeys::kRecordingFolder) == path)
        return answerLater(std::move(answered), true);
    if (isDisallowedFolder(path)) return refuseFolder(texts().refusedLocation, answered);
    // access() also fails for a folder that does not exist, so that case gets the same message.
    if (::access(path.c_str(), W_OK) != 0)
        return refuseFolder(groundwork::fillLocalizedFormat(texts().notWritable, {path}), answered);

    std::weak_ptr<bool> alive = alive_;
    options_.permissionsHelper->validateRecordingFolder(
        path, [this, alive, path, answered = std::move(answered)](bool succeeded, bool) {
            // Must come before any use of the controller, since the helper may answer after it has
            // been destroyed.
            if (alive.expired()) return;
            if (!succeeded)
                return refuseFolder(groundwork::fillLocalizedFormat(texts().scriptFailed, {path}), answered);
            answered(true);
        });
}

void PreferencesController::refuseFolder(const std::string& message, const std::function<void(bool)>& answered) {
    AppAlert alert;
    alert.style = AppAlert::Style::Critical;
    alert.title = texts().folderAlertTitle;
    alert.informativeText = message;
    alert.buttons = {groundwork::BRVLocalizedOKButtonTitle.str()};
    context_.alerts.runAlert(alert, [](std::size_t) {});
    // The refusal does not depend on the alert's button, so the edits can be reverted without
    // waiting for the user.
    answerLater(answered, false);
}

// Answers in a later turn of the main queue, so the caller finishes first: savePreferences() has
// closed the window before the answer stores or reverts anything.
void PreferencesController::answerLater(std::function<void(bool)> answered, bool passed) {
    std::weak_ptr<bool> alive = alive_;
    brv::dispatch::mainQueue().async([alive, answered = std::move(answered), passed] {
        if (!alive.expired()) answered(passed);
    });
}

void PreferencesController::savePreferences() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Stays off until folderCheckAnswered() turns the controls on again, whether the folder passed
    // or not.
    setControlsEnabled(false);
    // The window forgets its edits when it closes; the answer needs them.
    const PreferencesChoices edited = view_.editedChoices();
    // The folder is read here too, so the value stored later is the one shown at the moment of
    // saving.
    const std::string folder = view_.recordingFolderText();
    validateRecordingFolder([this, edited, folder](bool passed) { folderCheckAnswered(passed, edited, folder); });
    view_.closeWindow();
    // Announces the end of editing, not a successful save: it is posted whatever the folder check
    // will say.
    postEditingDidEnd();
}

void PreferencesController::folderCheckAnswered(bool passed, const PreferencesChoices& edited,
                                                const std::string& folder) {
    setControlsEnabled(true);
    // A refused folder discards the whole edit, the check boxes and video presets as well as the
    // path.
    if (!passed) return revertEdits();
    storeChoices(edited);
    primary_.saveSelectedIdentifier();
    secondary_.saveSelectedIdentifier();
    context_.settings.setString(settingkeys::kRecordingFolder, folder);
    // Comes after storeChoices() because it reads the hot key setting back from the store.
    followHotkeysSetting();
}

// Brings the held keys in line with the stored setting. Keys that are only partly held count as
// not registered, so while the setting is on, each accepted save tries the missing ones again.
void PreferencesController::followHotkeysSetting() {
    HotkeyRegistration* hotkeys = context_.hotkeys;
    if (!hotkeys) return;
    const bool enabled = context_.settings.boolForKey(keys::kHotkeysEnabled);
    if (hotkeys->isRegistered() && !enabled) {
        hotkeys->unregisterHotkeys();
    } else if (!hotkeys->isRegistered() && enabled) {
        hotkeys->registerHotkeys();
    }
}

// Cancels the edit. Unlike a save, it posts no end-of-editing notice, as no setting has changed.
void PreferencesController::revertPreferences() {
    BRV_CHECK_ON_MAIN_QUEUE();
    revertEdits();
    view_.closeWindow();
}

void PreferencesController::revertEdits() {
    view_.showChoices(storedChoices());
    view_.setRecordingFolderText(context_.settings.stringForKey(settingkeys::kRecordingFolder).value_or(""));
    // Both selections go back before the lists are shown, because showVideoQualities() passes on
    // the selection as it stands then.
    primary_.resetSelectionToSavedIdentifier();
    secondary_.resetSelectionToSavedIdentifier();
    showVideoQualities();
}

void PreferencesController::changeRecordingFolder() {
    BRV_CHECK_ON_MAIN_QUEUE();
    std::weak_ptr<bool> alive = alive_;
    view_.chooseFolder(view_.recordingFolderText(), [this, alive](std::optional<std::string> folder) {
        // The chosen folder only goes into the text field; it is checked and stored on save. An
        // answer without a folder leaves the field as it was.
        if (!alive.expired() && folder) view_.setRecordingFolderText(*folder);
    });
}

void PreferencesController::launchHelp() {
    if (context_.shell) context_.shell->openSupportArticle(kConfigurationArticlePath);
}

void PreferencesController::videoQualityChosen(int deviceType, std::size_t index) {
    // The device type picks the list. A type that matches neither changes nothing, and the new
    // selection is stored only by a save that passes.
    if (deviceType == primary_.deviceType()) primary_.setSelectionIndex(index);
    if (deviceType == secondary_.deviceType()) secondary_.setSelectionIndex(index);
}

int PreferencesController::addEditingDidEndObserver(std::function<void()> observer) {
    // Tokens count upwards and are not reused, so an old token cannot remove a newer observer.
    const int token = nextObserverToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void PreferencesController::removeEditingDidEndObserver(int token) { observers_.erase(token); }

void PreferencesController::postEditingDidEnd() {
    std::weak_ptr<bool> alive = alive_;
    brv::dispatch::mainQueue().async([this, alive] {
        if (alive.expired()) return;
        // An observer may remove itself or another while the list runs.
        const auto observers = observers_;
        // Runs over a copy, so removals cannot break the loop, and looks each token up again so
        // that an observer removed by an earlier one is not called. One added meanwhile waits for
        // the next notice.
        for (const auto& [token, observer] : observers) {
            if (observers_.count(token)) observer();
        }
        // The recording window hears last, after the observers have run.
        if (context_.recordingWindow) context_.recordingWindow->onPreferencesUpdated();
    });
}

}  // namespace brivaro::app
