/*
 * Drives the list of local recordings: it reads the store, keeps one selected row, and turns that
 * recording's state into an action button, a preview, and the operations for upload, pause, resume
 * and deletion. A new selection goes through selectionChanged() to selectRecording(), which moves
 * the observers; later changes of that recording come back through lastSelectedChanged().
 * Asynchronous answers carry a guid and look the recording up again, because it may be gone by
 * then. awake() registers the observers and fills the list, and the destructor takes those
 * observers off again.
 */
#include "recorder/App/RecordingsController.h"

#include <algorithm>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVURLAdditions.h"
#include "base/Bundle.h"
#include "base/Clock.h"
#include "base/Url.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/RecordingCopier.h"
#include "recorder/App/RecordingDeletion.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/App/ShellActions.h"
#include "recorder/App/UploadHandOver.h"
#include "recorder/App/UploadPreparation.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/ServerRecordAdapters.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/DefaultFolderController.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {
namespace {

using groundwork::BRVLog;
using recorder::Recording;

std::string localized(const char* text) { return brv::Bundle::main().localizedString(text); }

// Recordings without a start time sort after those with one, and two without count as equal. That
// keeps this a strict weak ordering, which the sort requires, and the stable sort leaves such
// recordings in store order.
bool newerFirst(const Recording* a, const Recording* b) {
    auto at = a->StartTime();
    auto bt = b->StartTime();
    if (at && bt) return *at > *bt;
    return at.has_value() && !bt.has_value();
}

// A missing stream and an empty path both become nullopt, so callers have one test for "no
// preview".
std::optional<std::string> previewPath(const recorder::Stream* stream) {
    if (!stream) return std::nullopt;
    std::string path = stream->PreviewFilePath();
    return path.empty() ? std::nullopt : std::optional(path);
}

}  // namespace

RecordingsController::RecordingsController(AppContext& context, brivaro::SessionChooserController& chooser,
                                           RecordingsView& view)
    : context_(context),
      chooser_(chooser),
      view_(view),
      preparation_(std::make_unique<UploadPreparation>(context.zipGroup, context.alerts, context.store)),
      defaultFolderController_(context.defaultFolderController) {
    // Cookie jar, certificate bundle and logging choice are taken from the sign-in's service
    // options as they stand at construction.
    brivaro::BRVAsyncSoapOptions options;
    options.cookieJar = context.loginController->serviceOptions().cookieJar;
    options.caBundlePath = context.loginController->serviceOptions().caBundlePath;
    options.logSoap = context.loginController->serviceOptions().logSoap;
    options.clock = &context.clock;
    brv::UserDefaults* settings = &context.settings;
    // The server is looked up through the callback instead of being stored, so a later lookup sees
    // an edited setting; an unset one gives an empty string. The callback holds the settings by
    // pointer, so they must outlive the client.
    recorderClient_ = std::make_unique<brivaro::BRVRecorderClient>(
        options, [settings] { return settings->stringForKey(brivaro::settingkeys::kServer).value_or(""); });
    handOver_ = std::make_unique<UploadHandOver>(context, *preparation_);
    // The callback takes the recording out of this controller's list, selection and pending sets.
    // It has to run while the object still lives, because willDelete() reads its guid.
    deletion_ = std::make_unique<RecordingDeletion>(context, *recorderClient_,
                                                    [this](Recording& recording) { willDelete(recording); });
    preparation_->setDeckhandController(context.deckhand);
}

RecordingsController::~RecordingsController() {
    // Comes before the check of awake_ because selecting a recording puts observers on it whether
    // or not awake() has run, and those observers capture this.
    observeLastSelected(nullptr);
    // The tokens below are set only in awake(), so without it there is nothing to remove.
    if (!awake_) return;
    context_.loginController->removeLoggedInObserver(loggedInObserver_);
    context_.settings.removeObserver(serverObserver_);
    context_.store().removeChangeObserver(storeObserver_);
    chooser_.removeSessionNameObserver(sessionNameObserver_);
    chooser_.removeSelectedSessionGroupObserver(sessionGroupObserver_);
    chooser_.removeSelectedSessionObserver(sessionObserver_);
}

void RecordingsController::awake() {
    BRV_CHECK_ON_MAIN_QUEUE();
    awake_ = true;
    loggedIn_ = context_.loginController->loggedIn();
    serverObserver_ =
        context_.settings.addObserver(brivaro::settingkeys::kServer, [this](const std::string&) { showSignedIn(); });
    sessionNameObserver_ = chooser_.addSessionNameObserver([this](const auto&, const auto&) { chooserChanged(); });
    sessionGroupObserver_ =
        chooser_.addSelectedSessionGroupObserver([this](const auto&, const auto&) { chooserChanged(); });
    sessionObserver_ = chooser_.addSelectedSessionObserver([this](const auto&, const auto&) { chooserChanged(); });
    loggedInObserver_ = context_.loginController->addLoggedInObserver([this](bool in) { loggedInChanged(in); });
    // The first notice of the signed-in state comes like every later one.
    std::weak_ptr<bool> alive = alive_;
    // The posted block may run after the controller is gone, so the weak token is tested before
    // any member is touched. The signed-in state is read again when the block runs, so a change
    // made in between is not overwritten with an older value.
    brv::dispatch::mainQueue().async([this, alive] {
        if (!alive.expired()) loggedInChanged(context_.loginController->loggedIn());
    });
    storeObserver_ =
        context_.store().addChangeObserver([this](const recorder::StoreChanges& changes) { storeChanged(changes); });
    // The list has to be filled before removeAuthRedirectFromUrls(), which walks recordings_. With
    // null there is no recording to keep selected, so the newest one is taken.
    rearrangeObjects(nullptr);
    removeAuthRedirectFromUrls();
    chooserChanged();
    showSignedIn();
    setUpdating(true);
}

void RecordingsController::setPollingHandler(std::function<void(bool run)> handler) {
    // The new handler hears the current answer at once, so it may be set before or after awake()
    // and sign-in without missing a change.
    pollingHandler_ = std::move(handler);
    handlePollingStatus();
}

// --- The list and its selection ---

void RecordingsController::storeChanged(const recorder::StoreChanges& changes) {
    // Inserted entities can be of other kinds, so the cast picks out the recordings. Changes to
    // existing recordings don't rebuild the list; the selected one is followed by its own
    // observers.
    bool inserted = std::any_of(changes.inserted.begin(), changes.inserted.end(),
                                [](recorder::Entity* e) { return dynamic_cast<Recording*>(e) != nullptr; });
    if (inserted || !changes.deletedRecordingGuids.empty()) rearrangeObjects(selectedRecording());
}

// Rebuilds the list from the store without the recordings marked deleted, then selects `select` if
// it is still listed, otherwise the first row, otherwise nothing. `select` is only compared, never
// dereferenced, so null is allowed and simply matches no row.
void RecordingsController::rearrangeObjects(Recording* select) {
    std::vector<Recording*> listed;
    for (Recording* recording : context_.store().recordings())
        if (!recording->isDeleted()) listed.push_back(recording);
    std::stable_sort(listed.begin(), listed.end(), newerFirst);
    // From here until selectionChanged() below, selectedRow_ still counts rows of the old list, so
    // selectedRecording() must not be used in between.
    recordings_ = std::move(listed);
    view_.showRecordings(recordings_);
    auto at = std::find(recordings_.begin(), recordings_.end(), select);
    std::optional<std::size_t> row;
    if (at != recordings_.end()) {
        row = static_cast<std::size_t>(at - recordings_.begin());
    } else if (!recordings_.empty()) {
        row = 0;
    }
    showNoRecordingsMessage();
    selectionChanged(row);
}

void RecordingsController::selectionChanged(std::optional<std::size_t> row) {
    // A row outside the list becomes no selection. selectedRecording() indexes without a check and
    // relies on this.
    if (row && *row >= recordings_.size()) row.reset();
    selectedRow_ = row;
    view_.selectRow(row);
    selectRecording();
}

Recording* RecordingsController::selectedRecording() const {
    return selectedRow_ ? recordings_[*selectedRow_] : nullptr;
}

void RecordingsController::selectRecording() {
    Recording* selected = selectedRecording();
    // Recordings are compared, not rows. When a newer recording pushes the selected one from row 0
    // to row 1, its observers, its preview and an open chooser stay as they are.
    if (selected == lastSelected_) return;
    observeLastSelected(selected);
    updateActionButton();
    updatePreviewChooserControl();
    // The chooser was filled for the recording it was opened on, so a different selection closes
    // it.
    setSessionChooserIsVisible(false);
}

// Moves the observers from the old recording to the new one; null only removes them. The old
// recording must still be alive here, so willDelete() passes null for one that is on its way out.
void RecordingsController::observeLastSelected(Recording* recording) {
    if (lastSelected_) {
        for (int token : lastSelectedTokens_) lastSelected_->removeObserver(token);
    }
    lastSelectedTokens_.clear();
    lastSelected_ = recording;
    if (!recording) return;
    for (const char* key : {"State", "IsFinalized", "preparing"})
        lastSelectedTokens_.push_back(recording->addObserver(key, [this] { lastSelectedChanged(); }));
}

void RecordingsController::lastSelectedChanged() {
    updateActionButton();
    std::optional<int32_t> state = lastSelected_ ? lastSelected_->State() : std::nullopt;
    bool noPlayers = !preview_.paths[0] && !preview_.paths[1] && !preview_.paths[2];
    // Becoming ready to upload rebuilds the preview. During an upload it is rebuilt only while no
    // path is known, because a rebuild goes back to the lowest filled segment and would undo the
    // user's choice.
    if (state == recorder::BRVRecordingStateReadyToUpload ||
        (state == recorder::BRVRecordingStateUploading && noPlayers)) {
        updatePreviewChooserControl();
    }
}

// --- The action button ---

RecordingActions::Current RecordingsController::currentAction() const {
    // Unset values count as 0 or false, and without a selection the defaults of Inputs stand. The
    // pending sets are inputs of their own because pause() stores the paused state before the
    // client has answered, so the state alone can't tell a pending pause from a finished one.
    RecordingActions::Inputs in;
    if (Recording* r = selectedRecording()) {
        in.state = r->State().value_or(0);
        in.isFinalized = r->IsFinalized().value_or(false);
        in.preparing = r->isPreparing();
        in.hasSessionId = !r->SessionID().value_or("").empty();
        in.pausing = pausingSessions_.count(r) != 0;
        in.resuming = resumingSessions_.count(r) != 0;
    }
    in.chooserVisible = sessionChooserIsVisible_;
    in.loggedIn = loggedIn_;
    return RecordingActions::currentAction(in);
}

RecordingActions::MenuState RecordingsController::validateActionsMenu() const {
    Recording* r = selectedRecording();
    // The menu follows from the same action as the button but is worked out at the time of asking,
    // so it doesn't depend on whether a posted button update has run yet.
    return RecordingActions::menuState(currentAction().value, r ? r->FaultType() : std::nullopt);
}

void RecordingsController::updateActionButton() {
    std::weak_ptr<bool> alive = alive_;
    // The action is computed when the block runs, not when it is posted. Callers may therefore ask
    // for an update in the middle of a change: selectRecording() does so before it closes the
    // chooser, and the button still shows the state after both.
    brv::dispatch::mainQueue().async([this, alive] {
        if (alive.expired()) return;
        RecordingActions::Current current = currentAction();
        view_.showActionButton(current.label, current.enabled);
    });
}

void RecordingsController::setSessionChooserIsVisible(bool visible) {
    if (visible == sessionChooserIsVisible_) return;
    sessionChooserIsVisible_ = visible;
    view_.setSessionChooserVisible(visible);
    // The chooser's visibility is one of the inputs of currentAction(), so the button has to
    // follow it.
    updateActionButton();
}

void RecordingsController::actionButtonClick() {
    // Worked out afresh at the click, so the present state decides even if the label on screen is
    // still waiting for its posted update.
    RecordingActions::Current current = currentAction();
    BRVLog("Button was clicked %s", "actionButtonClick:");
    // Signing in needs no recording, so it is handled before the selection is checked; the actions
    // below work on the selected one.
    if (current.value == RecordingActions::SignInToUpload) {
        context_.loginController->showLoginWindow();
        return;
    }
    Recording* recording = selectedRecording();
    if (!recording) return;
    switch (current.value) {
    case RecordingActions::ChooseFolderAndUpload: chooseFolderAndUpload(*recording); break;
    case RecordingActions::Delete: deleteSelectedRecording(); break;
    case RecordingActions::PauseUpload: pause(*recording); break;
    case RecordingActions::ResumeUpload: resume(*recording); break;
    case RecordingActions::Retry: retry(*recording); break;
    default: break;
    }
}

// Only opens the chooser, preset to the recording's own folder or else to the default folder. The
// upload itself starts in commitSessionAndUpload(), when the user confirms.
void RecordingsController::chooseFolderAndUpload(Recording& recording) {
    if (recording.SessionGroupID()) {
        chooser_.resetWithSessionGroupId(recording.SessionGroupID(), recording.SessionGroupName(),
                                         recording.SessionName());
    } else {
        std::optional<std::string> folder =
            defaultFolderController_ ? defaultFolderController_->defaultFolderId() : std::nullopt;
        chooser_.resetWithSessionGroupId(folder, std::nullopt, recording.SessionName());
    }
    if (auto session = recording.SessionID()) chooser_.selectSessionWithPublicID(*session);
    setSessionChooserIsVisible(true);
}

// Stores the paused state at once and keeps the recording in pausingSessions_ until the client
// answers. Success ends in uploadPaused(); failure sets the state back to uploading, drops the
// mark and shows an alert.
void RecordingsController::pause(Recording& recording) {
    recorder::BRVLiftwellClient* client = context_.liftwellClient();
    pausingSessions_.insert(&recording);
    recording.setState(recorder::BRVRecordingStatePaused);
    context_.store().saveManagedObjects();
    // The callbacks carry the guid instead of the pointer, because the recording may be deleted
    // before the answer comes. The lookup then gives null: a success does nothing more, and a
    // failure only shows the alert.
    std::string guid = recording.Guid().value_or("");
    std::weak_ptr<bool> alive = alive_;
    auto failed = [this, alive, guid] {
        if (alive.expired()) return;
        if (Recording* r = recordingWithGuid(guid)) {
            r->setState(recorder::BRVRecordingStateUploading);
            daemonFailedUpdatingRecording(*r);
        }
        showDaemonFailure();
    };
    if (!client) {
        // Without a client the failure is posted, so the state is not turned back while the caller
        // is still inside pause().
        brv::dispatch::mainQueue().async(failed);
        return;
    }
    client->pauseUploadForRecording(
        &recording,
        [this, alive, guid] {
            if (alive.expired()) return;
            if (Recording* r = recordingWithGuid(guid)) uploadPaused(*r);
        },
        failed);
}

// Works in stages: mark the recording as resuming, prepare its files, then ask the client to
// upload. Unlike pause(), it leaves the new state to uploadResumed(), so a refusal finds no
// uploading state stored by this method.
void RecordingsController::resume(Recording& recording) {
    resumingSessions_.insert(&recording);
    std::string guid = recording.Guid().value_or("");
    std::weak_ptr<bool> alive = alive_;
    auto failed = [this, alive, guid] {
        if (alive.expired()) return;
        if (Recording* r = recordingWithGuid(guid)) {
            r->setState(recorder::BRVRecordingStatePaused);
            daemonFailedUpdatingRecording(*r);
        }
        showDaemonFailure();
    };
    // The observed state has not been changed at this point, so the button must be told directly
    // that a resume is pending.
    updateActionButton();
    prepareForUploadRecording(recording, [this, alive, guid, failed] {
        if (alive.expired()) return;
        // Recording and client are both looked up again, since either may have changed during
        // preparation. A recording that is gone ends the resume quietly, because willDelete() has
        // already dropped its mark; a missing client counts as a failure.
        Recording* r = recordingWithGuid(guid);
        recorder::BRVLiftwellClient* client = context_.liftwellClient();
        if (!r) return;
        if (!client) {
            failed();
            return;
        }
        client->uploadRecording(
            r,
            [this, alive, guid] {
                if (alive.expired()) return;
                if (Recording* done = recordingWithGuid(guid)) uploadResumed(*done);
            },
            failed);
    });
}

void RecordingsController::retry(Recording& recording) { handOver_->handOverOnce(recording); }

void RecordingsController::uploadPaused(Recording& recording) {
    // erase() returns how many entries it removed, so the state is written only while the pause is
    // still pending. A late answer for a recording whose mark is already gone just refreshes the
    // button.
    if (pausingSessions_.erase(&recording)) {
        recording.setState(recorder::BRVRecordingStatePaused);
        context_.store().saveManagedObjects();
    }
    updateActionButton();
}

void RecordingsController::uploadResumed(Recording& recording) {
    // The same guard as in uploadPaused(). For a resume, this is where the uploading state is
    // stored and saved.
    if (resumingSessions_.erase(&recording)) {
        recording.setState(recorder::BRVRecordingStateUploading);
        context_.store().saveManagedObjects();
    }
    updateActionButton();
}

void RecordingsController::daemonFailedUpdatingRecording(Recording& recording) {
    // Failed pauses and failed resumes both end here, so both marks are cleared; erasing an absent
    // one does nothing.
    pausingSessions_.erase(&recording);
    resumingSessions_.erase(&recording);
    updateActionButton();
}

void RecordingsController::showDaemonFailure() {
    context_.alerts.runAlert(alertForDaemonFailure(), [](std::size_t) {});
}

// --- Uploads ---

void RecordingsController::auxActionButtonClick(int segment) {
    BRVLog("Button was clicked %s", "auxActionButtonClick:");
    // Segment 0 confirms the choice and segment 1 cancels it; other values do nothing.
    if (segment == 0) commitSessionAndUpload();
    if (segment == 1) setSessionChooserIsVisible(false);
}

// Writes the chooser's choice into the selected recording, resets it if it had been uploaded
// already, saves, and hands it over for upload.
void RecordingsController::commitSessionAndUpload() {
    BRVLog("Starting an upload %s", "commitSessionAndUpload");
    Recording* recording = selectedRecording();
    if (!recording) return;
    std::optional<std::string> server = context_.settings.stringForKey(brivaro::settingkeys::kServer);
    std::optional<std::string> endpoint = context_.loginController->loginInfo().DataReceiverEndpoint;
    const auto& folder = chooser_.selectedSessionGroup();
    // A recording that already has a session keeps it, and the chooser's folder and name are then
    // not used.
    if (recording->SessionID().value_or("").empty()) {
        std::optional<recorder::SessionGroupValues> group;
        if (folder) group = recorder::sessionGroupValuesFromSessionGroup(*folder);
        // An existing session is taken only together with its folder. If either is missing, the
        // chooser's session name is stored instead, along with the folder if one is selected.
        if (const auto& session = chooser_.selectedSession(); session && group) {
            recording->setSession(recorder::sessionValuesFromSession(*session), *group, server, endpoint);
        } else {
            recording->setSessionName(chooser_.sessionName(), group, server, endpoint);
        }
    }
    if (recording->State() == recorder::BRVRecordingStateUploaded) {
        // Sent again under the new choice, from the first byte.
        for (recorder::Stream* stream : recording->Streams()) {
            for (recorder::FileUpload* file : stream->Files()) {
                file->setIsUploaded(false);
                file->setBytesUploaded(0);
            }
        }
        // These values describe the earlier upload and would make the recording look finished or
        // viewable while it is being sent again.
        recording->setIsViewable(false);
        recording->setIsFinalized(false);
        recording->setState(recorder::BRVRecordingStateStopped);
        recording->setServerStatus(std::nullopt);
        recording->setViewerUrl(std::nullopt);
        // Called after the files are back at zero bytes, so the progress is not left at the figure
        // of the finished upload.
        recording->updateUploadProgress();
    }
    // Saved before the hand-over, so the choice and the reset are already in the store when the
    // upload begins.
    context_.store().saveManagedObjects();
    setSessionChooserIsVisible(false);
    handOver_->handOverOnce(*recording);
    // Passing the recording keeps it selected wherever it ends up in the rebuilt list.
    rearrangeObjects(recording);
}

void RecordingsController::prepareForUploadRecording(Recording& recording, std::function<void()> completion) {
    preparation_->prepareForUploadRecording(recording, std::move(completion));
}

void RecordingsController::prepareAndUploadRecording(Recording& recording, bool reupload) {
    handOver_->prepareAndUploadRecording(recording, reupload);
}

void RecordingsController::restartUpload() {
    // Differs from a retry in passing true for `reupload` and in not going through handOverOnce().
    if (Recording* recording = selectedRecording()) prepareAndUploadRecording(*recording, true);
}

void RecordingsController::fileUploadDidRestart(Recording& recording) {
    recording.setIsRestarted(true);
    std::string guid = recording.Guid().value_or("");
    std::weak_ptr<bool> alive = alive_;
    // The mark stands for ten seconds of the context's clock. One timer is held per guid, so
    // another restart of the same recording takes the earlier one's place, and willDelete() drops
    // the entry.
    restartTimers_[guid] = brv::dispatch::scheduleOnce(context_.clock, brv::Clock::Seconds(10.0),
                                                       brv::dispatch::mainQueue(), [this, alive, guid] {
                                                           if (alive.expired()) return;
                                                           if (Recording* r = recordingWithGuid(guid))
                                                               r->setIsRestarted(false);
                                                       });
}

// --- Actions menu ---

void RecordingsController::deleteSelectedRecording() {
    Recording* recording = selectedRecording();
    if (!recording) return;
    AppAlert alert;
    alert.style = AppAlert::Style::Warning;
    alert.title = localized("Are you sure you want to delete this recording?");
    // Only a finished upload gets the text about a copy staying on the server. A recording that is
    // paused or partly sent gets the warning of permanent loss.
    alert.informativeText =
        recording->State() == recorder::BRVRecordingStateUploaded
            ? localized(
                  "This recording has already been uploaded to the server. If you delete the recording it "
                  "will remain on the server.")
            : localized(
                  "This recording has not yet been uploaded to the server. If you delete the recording it "
                  "will be gone permanently.");
    alert.buttons = {groundwork::BRVLocalizedDeleteButtonTitle.str(), groundwork::BRVLocalizedCancelButtonTitle.str()};
    std::string guid = recording->Guid().value_or("");
    std::weak_ptr<bool> alive = alive_;
    context_.alerts.runAlert(alert, [this, alive, guid](std::size_t button) {
        // Buttons count from 0 in the order given above, so 0 is Delete; any other answer leaves
        // the recording alone.
        if (alive.expired() || button != 0) return;
        Recording* r = recordingWithGuid(guid);
        if (!r) return;
        // The state is read after the answer, because an upload may have started or ended while
        // the alert was open. Server deletion is asked for only when uploading or paused; an
        // uploaded recording keeps its server copy, as the alert said.
        auto state = r->State();
        deleteRecording(*r,
                        state == recorder::BRVRecordingStateUploading || state == recorder::BRVRecordingStatePaused);
    });
}

void RecordingsController::deleteRecording(Recording& recording, bool deleteOnServer) {
    deletion_->deleteRecording(recording, deleteOnServer);
}

void RecordingsController::willDelete(Recording& recording) {
    // The observers come off while the recording can still be reached. This also sets
    // lastSelected_ to null, so the recording that takes over the row is treated as a new
    // selection.
    if (&recording == lastSelected_) observeLastSelected(nullptr);
    pausingSessions_.erase(&recording);
    resumingSessions_.erase(&recording);
    restartTimers_.erase(recording.Guid().value_or(""));
    auto at = std::find(recordings_.begin(), recordings_.end(), &recording);
    // A recording that is not in the list needs only the bookkeeping above; the view and the
    // selection stay as they are.
    if (at == recordings_.end()) return;
    std::size_t row = static_cast<std::size_t>(at - recordings_.begin());
    recordings_.erase(at);
    view_.showRecordings(recordings_);
    showNoRecordingsMessage();
    // The selection goes to the recording that moved into the freed row, or to the last row if
    // there is none. With three recordings, deleting row 2 leaves two, and min(2, 1) selects row
    // 1; deleting row 0 selects the new row 0.
    selectionChanged(recordings_.empty() ? std::nullopt : std::optional(std::min(row, recordings_.size() - 1)));
}

void RecordingsController::openFolderForSelectedRecording() {
    Recording* recording = selectedRecording();
    if (recording && context_.shell) context_.shell->openLocalFolder(recording->RecordingPath());
}

void RecordingsController::copyRecording() {
    Recording* recording = selectedRecording();
    if (!recording) return;
    brv::Error error;
    // Null means the copy failed, with the reason in `error` for the alert.
    Recording* copy = RecordingCopier::copyRecording(*recording, context_.store(), context_.settings, &error);
    if (!copy) {
        AppAlert alert;
        alert.style = AppAlert::Style::Critical;
        alert.title = localized("The recording could not be copied.");
        alert.informativeText = error.localizedDescription();
        context_.alerts.runAlert(alert, [](std::size_t) {});
        return;
    }
    rearrangeObjects(copy);
}

// --- Preview ---

void RecordingsController::updatePreviewChooserControl() {
    std::weak_ptr<bool> alive = alive_;
    brv::dispatch::mainQueue().async([this, alive] {
        if (alive.expired()) return;
        // Tested when the block runs, so the view shown at that moment counts. In any other view
        // the preview is not rebuilt and preview_ keeps its last value.
        if (!context_.shell || context_.shell->currentView() != MainView::ManageRecordings) return;
        PreviewChoice choice;
        if (Recording* recording = selectedRecording()) {
            // Path 0 is the primary stream, and paths 1 and 2 are the first two secondary streams;
            // further secondary streams have no segment. Without a selection the choice stays
            // empty and is shown that way.
            std::vector<recorder::Stream*> secondary = recording->SecondaryStreams();
            choice.paths[0] = previewPath(recording->PrimaryStream());
            choice.paths[1] = previewPath(!secondary.empty() ? secondary[0] : nullptr);
            choice.paths[2] = previewPath(secondary.size() > 1 ? secondary[1] : nullptr);
        }
        // Counting down leaves the lowest filled segment selected: with paths in 1 and 2, segment
        // 2 is set first and then replaced by 1. With no paths, nothing is selected.
        for (int segment = 2; segment >= 0; --segment)
            if (choice.paths[segment]) choice.selected = segment;
        preview_ = choice;
        view_.showPreview(preview_);
    });
}

void RecordingsController::updateSelectedPreviewStream(int segment) {
    // The range is tested before it is used as an index into the three paths. A segment out of
    // range or without a path clears the selection instead of keeping the previous one.
    bool valid = segment >= 0 && segment <= 2 && preview_.paths[segment];
    preview_.selected = valid ? std::optional(segment) : std::nullopt;
    view_.showPreview(preview_);
}

void RecordingsController::onDisplay(bool displayed) {
    if (!displayed) view_.clearPreviewPlayer();
}

// --- Sign-in, chooser, polling ---

void RecordingsController::loggedInChanged(bool loggedIn) {
    // Set first, because the button, the polling, the empty-list message and the sign-in line
    // below all read it.
    loggedIn_ = loggedIn;
    updateActionButton();
    handlePollingStatus();
    showNoRecordingsMessage();
    showSignedIn();
    if (!loggedIn) setSessionChooserIsVisible(false);
}

void RecordingsController::chooserChanged() {
    // An upload needs both a folder and a session name; either one alone leaves the button
    // disabled.
    bool ready = chooser_.selectedSessionGroup().has_value() && !chooser_.sessionName().empty();
    view_.setUploadButtonEnabled(ready);
}

void RecordingsController::setUpdating(bool updating) {
    if (updating == updating_) return;
    updating_ = updating;
    handlePollingStatus();
}

void RecordingsController::handlePollingStatus() {
    // Polling runs only while the list is updating and the user is signed in. This is called on
    // changes of either and on repeated sign-in notices, so the handler may hear the same answer
    // twice in a row.
    if (pollingHandler_) pollingHandler_(updating_ && loggedIn_);
}

void RecordingsController::setDefaultFolderController(brivaro::DefaultFolderController* controller) {
    defaultFolderController_ = controller;
}

void RecordingsController::setDeckhandController(DeckhandExtraction* deckhand) {
    preparation_->setDeckhandController(deckhand);
}

void RecordingsController::showNoRecordingsMessage() {
    std::optional<std::string> link;
    // The link for managing recordings is passed along only while signed in; otherwise the view
    // gets the message without one.
    if (loggedIn_) link = context_.loginController->manageUrl();
    view_.showNoRecordingsMessage(localized("You currently have no recordings on your system. To create a new "
                                            "recording, click the \u2018Create New Recording\u2019 button."),
                                  link);
}

void RecordingsController::showSignedIn() {
    std::string server = context_.settings.stringForKey(brivaro::settingkeys::kServer).value_or("");
    view_.showSignedIn(loggedIn_, localized("Signed in to ") + server);
}

// --- Stored links ---

std::optional<std::string> RecordingsController::removeAuthRedirect(const std::optional<std::string>& url) {
    // Replaces a sign-in redirect with the address it leads to. Text that doesn't parse, a link of
    // another kind, and a redirect without a usable target come back unchanged, so no stored link
    // is lost.
    if (!url) return std::nullopt;
    std::optional<brv::Url> parsed = brv::Url::parse(*url);
    if (!parsed || !groundwork::isAuthRedirect(*parsed)) return url;
    std::optional<brv::Url> target = groundwork::returnUrl(*parsed);
    return target ? std::optional(target->absoluteString()) : url;
}

void RecordingsController::removeAuthRedirectFromUrls() {
    for (Recording* recording : recordings_) {
        auto share = removeAuthRedirect(recording->shareUrl());
        // Links are written back only when they differ, and the store is saved once after the
        // loop.
        if (share != recording->shareUrl()) recording->setShareUrl(share);
        auto viewer = removeAuthRedirect(recording->ViewerUrl());
        if (viewer != recording->ViewerUrl()) recording->setViewerUrl(viewer);
    }
    context_.store().saveManagedObjects();
}

Recording* RecordingsController::recordingWithGuid(const std::string& guid) const {
    // Searches the store and not recordings_, so it also finds a recording the list has not taken
    // in yet. Those marked deleted are skipped, which keeps a late answer from changing one. A
    // recording with no guid never matches, not even the empty string that callers use in its
    // place.
    for (Recording* recording : context_.store().recordings())
        if (!recording->isDeleted() && recording->Guid() == guid) return recording;
    return nullptr;
}

}  // namespace brivaro::app
