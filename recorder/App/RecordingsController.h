#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/App/RecordingActions.h"
#include "recorder/App/RecordingsView.h"

namespace brv {
class Timer;
}

namespace brivaro {
class BRVRecorderClient;
class DefaultFolderController;
class SessionChooserController;
}  // namespace brivaro

namespace recorder {
class Recording;
struct StoreChanges;
}  // namespace recorder

namespace brivaro::app {

struct AppContext;
class DeckhandExtraction;
class RecordingDeletion;
class UploadHandOver;
class UploadPreparation;

// The controller of Manage Recordings: the list of the recordings kept on
// this computer (newest first), the selected one's action button and Actions
// menu, its preview, binding a recording without a session to a folder and
// session before it is uploaded, and the preparation that every upload of the
// application goes through.
//
// Main queue only. Client completions, store changes and record changes reach
// it on the main queue; the view's button and list update a turn later.
class RecordingsController {
public:
    RecordingsController(AppContext& context, brivaro::SessionChooserController& chooser, RecordingsView& view);
    ~RecordingsController();
    RecordingsController(const RecordingsController&) = delete;
    RecordingsController& operator=(const RecordingsController&) = delete;

    // Lists the store's recordings, selects the newest, cleans their stored
    // links and starts following the sign-in, the chooser and the store.
    void awake();

    // Called with true when the session-status poll should run (the view is
    // shown and somebody is signed in), false when it should stop.
    void setPollingHandler(std::function<void(bool run)> handler);

    // --- What other controllers use ---
    void prepareForUploadRecording(recorder::Recording& recording, std::function<void()> completion);
    // Prepares the recording and hands it to the current upload client once,
    // however often it is asked while a preparation is under way (the
    // library's readiness check asks this too).
    void prepareAndUploadRecording(recorder::Recording& recording, bool reupload = false);
    void deleteRecording(recorder::Recording& recording, bool deleteOnServer);
    recorder::Recording* selectedRecording() const;
    void setUpdating(bool updating);
    bool updating() const { return updating_; }
    void onDisplay(bool displayed);
    void updatePreviewChooserControl();
    void setDefaultFolderController(brivaro::DefaultFolderController* controller);
    void setDeckhandController(DeckhandExtraction* deckhand);
    // The upload client restarted the recording's upload: its status says so
    // for 10 seconds.
    void fileUploadDidRestart(recorder::Recording& recording);

    // --- What the view reads ---
    const std::vector<recorder::Recording*>& arrangedObjects() const { return recordings_; }
    bool hasRecordings() const { return !recordings_.empty(); }
    bool sessionChooserIsVisible() const { return sessionChooserIsVisible_; }
    RecordingActions::Current currentAction() const;
    RecordingActions::MenuState validateActionsMenu() const;

    // --- The view's input ---
    void selectionChanged(std::optional<std::size_t> row);
    // Segment 0 of the action control.
    void actionButtonClick();
    // A segment of the upload control.
    void auxActionButtonClick(int segment);
    void deleteSelectedRecording();
    void openFolderForSelectedRecording();
    void restartUpload();
    void copyRecording();
    void updateSelectedPreviewStream(int segment);

    // A stored link that is the site's sign-in redirect becomes the address
    // it returns to; any other text stays as it is.
    static std::optional<std::string> removeAuthRedirect(const std::optional<std::string>& url);

private:
    void setSessionChooserIsVisible(bool visible);
    void loggedInChanged(bool loggedIn);
    void chooserChanged();
    void storeChanged(const recorder::StoreChanges& changes);
    void rearrangeObjects(recorder::Recording* select);
    void selectRecording();
    void observeLastSelected(recorder::Recording* recording);
    void lastSelectedChanged();
    void updateActionButton();
    void handlePollingStatus();
    void showNoRecordingsMessage();
    void showSignedIn();
    void removeAuthRedirectFromUrls();

    void chooseFolderAndUpload(recorder::Recording& recording);
    void pause(recorder::Recording& recording);
    void resume(recorder::Recording& recording);
    void retry(recorder::Recording& recording);
    void commitSessionAndUpload();
    void uploadPaused(recorder::Recording& recording);
    void uploadResumed(recorder::Recording& recording);
    void daemonFailedUpdatingRecording(recorder::Recording& recording);
    void showDaemonFailure();
    void willDelete(recorder::Recording& recording);
    recorder::Recording* recordingWithGuid(const std::string& guid) const;

    AppContext& context_;
    brivaro::SessionChooserController& chooser_;
    RecordingsView& view_;
    std::unique_ptr<brivaro::BRVRecorderClient> recorderClient_;
    std::unique_ptr<UploadPreparation> preparation_;
    std::unique_ptr<UploadHandOver> handOver_;
    std::unique_ptr<RecordingDeletion> deletion_;
    brivaro::DefaultFolderController* defaultFolderController_ = nullptr;
    std::function<void(bool)> pollingHandler_;

    std::vector<recorder::Recording*> recordings_;
    std::optional<std::size_t> selectedRow_;
    recorder::Recording* lastSelected_ = nullptr;
    std::vector<int> lastSelectedTokens_;
    // By identity: a record leaves both before it is deleted.
    std::set<recorder::Recording*> pausingSessions_;
    std::set<recorder::Recording*> resumingSessions_;
    std::map<std::string, std::unique_ptr<brv::Timer>> restartTimers_;
    PreviewChoice preview_;
    bool sessionChooserIsVisible_ = false;
    bool updating_ = false;
    bool loggedIn_ = false;
    bool awake_ = false;

    int loggedInObserver_ = 0;
    int serverObserver_ = 0;
    int storeObserver_ = 0;
    int sessionNameObserver_ = 0;
    int sessionGroupObserver_ = 0;
    int sessionObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
