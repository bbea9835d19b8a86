/*
 * Opens the recordings file, or a store in memory when that fails, and turns failures into alerts.
 * Whichever store is in use gets a save-failure handler, so failed saves reach the user through
 * that one path, whoever started them. The save meant for termination counts its own failures, and
 * the handler lets that many notices pass in silence. The callbacks left with the store and the
 * alerts hold a weak pointer to alive_ and do nothing once it has expired.
 */
#include "recorder/App/AppStore.h"

#include <filesystem>
#include <utility>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AppFolders.h"
#include "recorder/Library/RecordingStore.h"

namespace brivaro::app {

using groundwork::BRVLog;

namespace {

// The user is told of a store that could not be read once the main window has
// had a moment to come up.
constexpr brv::Clock::Seconds kMigrationErrorDelay{1.0};

std::string storeText(const char* text) { return brv::Bundle::main().localizedString(text); }

}  // namespace

AppAlert AppStore::migrationErrorAlert() {
    AppAlert alert;
    alert.presentation = AppAlert::Presentation::Sheet;
    alert.title = storeText("Unable to upgrade Brivaro");
    alert.informativeText = storeText(
                                "We\u2019re sorry, but Brivaro has experienced an error while upgrading recording "
                                "data from the existing version. Please contact Brivaro Support or your on-site "
                                "support contact. ") +
                            "\n\n" + storeText("Please accept our apologies for the inconvenience");
    alert.buttons = {groundwork::BRVLocalizedExitButtonTitle.str()};
    return alert;
}

AppAlert AppStore::saveErrorAlert() {
    AppAlert alert;
    alert.style = AppAlert::Style::Critical;
    alert.presentation = AppAlert::Presentation::Modal;
    alert.title = storeText("Error saving Recording Database");
    alert.informativeText =
        storeText("There was a failure trying to save your list of recordings. What would you like to do?");
    // The order matters: saveFailed() takes index 0 as Quit and anything else as Try Again.
    alert.buttons = {groundwork::BRVLocalizedQuitButtonTitle.str(), groundwork::BRVLocalizedTryAgainButtonTitle.str()};
    return alert;
}

AppStore::AppStore(AppFolders& folders, recorder::RecordingLibraryEnvironment& environment, AlertPresenter& alerts,
                   brv::Clock& clock, std::function<void()> terminate)
    : folders_(folders), alerts_(alerts), clock_(clock), terminate_(std::move(terminate)) {
    openStore(environment);
}

AppStore::~AppStore() = default;

void AppStore::openStore(recorder::RecordingLibraryEnvironment& environment) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // A folder that cannot be made shows as the failed open below.
    std::error_code ignored;
    std::filesystem::create_directories(folders_.applicationSupportFolder(), ignored);
    brv::Error error;
    store_ = recorder::RecordingStore::open(folders_.managedObjectDataFile(), environment, &error);
    // Has to be taken before the store in memory fills store_, or it would be true for that one as
    // well.
    openedFile_ = store_ != nullptr;
    if (!store_) {
        BRVLog("%s ERROR: %s", __func__, error.message().c_str());
        store_ = recorder::RecordingStore::openInMemory(environment);
        migrationErrorTimer_ = brv::dispatch::scheduleOnce(clock_, kMigrationErrorDelay, brv::dispatch::mainQueue(),
                                                           [this] { presentMigrationError(); });
    }
    std::weak_ptr<char> alive = alive_;
    // Set after the fallback, so a store in memory reports its failed saves too.
    store_->setSaveFailureHandler([this, alive](const brv::Error&) {
        if (!alive.expired()) saveFailed();
    });
}

recorder::RecordingStore& AppStore::store() { return *store_; }

void AppStore::presentMigrationError() {
    std::weak_ptr<char> alive = alive_;
    // The alert has a single button, so the index is not looked at: any answer quits.
    alerts_.runAlert(migrationErrorAlert(), [this, alive](std::size_t) {
        if (!alive.expired()) terminate_();
    });
}

// Only logs a failure itself. The alert comes from the handler set in openStore(), so showing one
// here as well would tell the user twice.
void AppStore::saveManagedObjects() {
    BRV_ASSERT(brv::dispatch::mainQueue().isCurrent(), "saveManagedObjects called on non-main thread");
    brv::Error error;
    if (!store_->save(&error)) BRVLog("managedObjectContext error: %s", error.message().c_str());
}

bool AppStore::saveForTermination(brv::Error* error) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    if (store_->save(error)) return true;
    // Counted after save() has returned, which is early enough because the store's notice arrives
    // in a later task. A successful save sends no failure notice and must not be counted, or a
    // later real failure would go unseen.
    ++failuresToLetPass_;
    return false;
}

// Each counted termination failure uses up one notice. After two of them the count is 2, the next
// two notices lower it to 1 and then 0, and the third one shows the alert.
void AppStore::saveFailed() {
    if (failuresToLetPass_ > 0) {
        --failuresToLetPass_;
        return;
    }
    // The alert on screen already covers this failure: its Try Again saves
    // every pending change.
    if (saveAlertShown_) return;
    saveAlertShown_ = true;
    std::weak_ptr<char> alive = alive_;
    alerts_.runAlert(saveErrorAlert(), [this, alive](std::size_t button) {
        if (alive.expired()) return;
        // Cleared before the retry, so that if Try Again fails too, its notice can bring the alert
        // up again.
        saveAlertShown_ = false;
        if (button == 0) {
            terminate_();
        } else {
            saveManagedObjects();
        }
    });
}

}  // namespace brivaro::app
