/*
 * Keeps the preselected folder id in memory, recomputing it from the coordinator's values at each
 * signed-in notice, while the settings remember the last preset seen so that a repeated one yields
 * to the default folder.
 */
#include "recorder/Services/DefaultFolderController.h"

#include "dispatch/MainThread.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

DefaultFolderController::DefaultFolderController(std::shared_ptr<LoginController> loginController,
                                                 brv::UserDefaults& settings)
    : loginController_(std::move(loginController)), settings_(settings) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Captures this directly, so the destructor has to remove the observer.
    loggedInObserver_ = loginController_->addLoggedInObserver([this](bool) { computeDefaultFolder(); });
    computeDefaultFolder();
}

DefaultFolderController::~DefaultFolderController() { loginController_->removeLoggedInObserver(loggedInObserver_); }

void DefaultFolderController::computeDefaultFolder() {
    if (!loginController_->loggedIn()) {
        // Returns before the stored preset is touched, so signing out and in again does not give
        // the same preset a second turn.
        defaultFolderId_.reset();
        return;
    }
    const std::optional<std::string>& preset = loginController_->presetFolderId();
    const std::optional<std::string> lastPreset = settings_.stringForKey(settingkeys::kPresetFolderId);
    // A preset the server named before has had its turn.
    if (preset && lastPreset != preset) {
        defaultFolderId_ = preset;
    } else {
        defaultFolderId_ = loginController_->defaultFolderId();
    }
    if (preset) {
        settings_.setString(settingkeys::kPresetFolderId, *preset);
    } else {
        // Forgetting it lets a preset return: sign-ins naming A, A, none, A select A, the default
        // folder, the default folder, then A.
        settings_.removeObjectForKey(settingkeys::kPresetFolderId);
    }
}

void DefaultFolderController::recordingCompletedToFolderWithId(const std::optional<std::string>& folderId) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (loginController_->loggedIn() && folderId) defaultFolderId_ = folderId;
}

}  // namespace brivaro
