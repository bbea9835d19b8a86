/*
 * Runs quitting as a chain of callbacks: save, ask the user if that failed, wait for the uploads,
 * wait for the recording window, then terminate. inProgress_ is set at the first request and goes
 * back to false only when the user cancels. The callbacks capture this, so the object has to live
 * until the chain has ended.
 */
#include "recorder/App/AppTermination.h"

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/UploadOperationQueue.h"

namespace brivaro::app {

using groundwork::BRVLog;

AppTermination::AppTermination(Parts parts) : parts_(std::move(parts)) {}

void AppTermination::requestTermination() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (inProgress_) return;
    inProgress_ = true;
    auto* store = parts_.store;
    brv::Error error;
    // A store without changes is not saved, so it cannot hold up quitting with an error.
    if (store && store->hasChanges() && !store->save(&error)) {
        AppAlert alert;
        alert.style = AppAlert::Style::Critical;
        alert.presentation = AppAlert::Presentation::Modal;
        alert.title = error.message();
        // This alert only reports the error, so any answer leads on to the question whether to
        // quit.
        parts_.alerts->runAlert(alert, [this](std::size_t) { askToQuitWithoutSaving(); });
        return;
    }
    waitAndTerminate();
}

void AppTermination::askToQuitWithoutSaving() {
    AppAlert alert;
    alert.style = AppAlert::Style::Warning;
    alert.presentation = AppAlert::Presentation::Modal;
    alert.title = brv::Bundle::main().localizedString("Could not save changes while quitting. Quit anyway?");
    alert.buttons = {groundwork::BRVLocalizedQuitButtonTitle.str(), groundwork::BRVLocalizedCancelButtonTitle.str()};
    parts_.alerts->runAlert(alert, [this](std::size_t button) {
        if (button == 0) return waitAndTerminate();
        // After Cancel a new request starts over with the save, so a cause put right in the
        // meantime lets it succeed.
        inProgress_ = false;
    });
}

void AppTermination::waitAndTerminate() {
    auto& main = brv::dispatch::mainQueue();
    // Runs only after the upload wait, so the window is asked about its outstanding operations
    // once the uploads are over.
    auto afterUploads = [this] {
        if (!parts_.recordingWindow) return parts_.terminate();
        parts_.recordingWindow->waitForOutstandingOperations([this] { parts_.terminate(); });
    };
    if (parts_.uploads) {
        if (parts_.uploads->operationCount() > 0) BRVLog("Waiting for upload operations to complete");
        parts_.uploads->notifyWhenEmpty(main, afterUploads);
        // Finalize and hand-over runs queued behind the running ones never start.
        parts_.uploads->cancelAllOperations();
    } else {
        // Posted instead of called directly, so that without an upload queue the ending also comes
        // in a later task, after the caller has returned.
        main.async(afterUploads);
    }
}

}  // namespace brivaro::app
