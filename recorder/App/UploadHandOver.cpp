/*
 * Prepares a recording for upload and passes it to the current client when the preparation is
 * done. handOverOnce() first works out whether the library's own check will do the hand-over, and
 * otherwise goes on to prepareAndUploadRecording(). The callbacks carry the recording's guid and a
 * weak token, since the recording or this object may be gone when they run.
 */
#include "recorder/App/UploadHandOver.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/UploadPreparation.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

using recorder::Recording;

UploadHandOver::UploadHandOver(AppContext& context, UploadPreparation& preparation)
    : context_(context), preparation_(preparation) {}

UploadHandOver::~UploadHandOver() = default;

Recording* UploadHandOver::recordingWithGuid(const std::string& guid) const {
    for (Recording* recording : context_.store().recordings())
        if (!recording->isDeleted() && recording->Guid() == guid) return recording;
    return nullptr;
}

void UploadHandOver::handOverOnce(Recording& recording) {
    BRV_CHECK_ON_MAIN_QUEUE();
    auto state = recording.State();
    bool checked = state == recorder::BRVRecordingStateStopped || state == recorder::BRVRecordingStateFailed;
    // Worked out before the check runs, because the check may change what these calls answer. A
    // stopped recording that can upload is left to the check when automatic upload is on; with it
    // off, the check still runs and the preparation follows.
    bool handedOverByCheck =
        checked && context_.settings.boolForKey(brivaro::settingkeys::kAutoUpload) && recording.canUpload();
    if (checked) recording.checkIfReadyToUpload();
    if (!handedOverByCheck) prepareAndUploadRecording(recording, false);
}

void UploadHandOver::prepareAndUploadRecording(Recording& recording, bool reupload) {
    BRV_CHECK_ON_MAIN_QUEUE();
    std::string guid = recording.Guid().value_or("");
    // insert() reports false when the guid is already in the set, so testing and marking are one
    // step.
    if (!handingOver_.insert(guid).second) {
        groundwork::BRVLog("Recording %s is already being prepared for upload", guid.c_str());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // Frees the guid without uploading, so that a later request is accepted again.
    auto ended = [this, alive, guid] {
        if (!alive.expired()) handingOver_.erase(guid);
    };
    auto prepared = [this, alive, guid, reupload] {
        if (alive.expired()) return;
        handingOver_.erase(guid);
        // Looked up again by guid: a recording deleted during the preparation gives null, and the
        // request ends without an alert. The client is also read now, so it is the one current at
        // the hand-over.
        Recording* r = recordingWithGuid(guid);
        recorder::BRVLiftwellClient* client = context_.liftwellClient();
        if (!r) return;
        // Serves both a missing client and a failure the client reports, which may come after this
        // object is gone.
        auto failed = [this, alive] {
            if (!alive.expired()) context_.alerts.runAlert(alertForDaemonFailure(), [](std::size_t) {});
        };
        if (!client) {
            failed();
        } else if (reupload) {
            client->reuploadRecording(r, nullptr, failed);
        } else {
            client->uploadRecording(r, nullptr, failed);
        }
    };
    preparation_.prepareForUploadRecording(recording, prepared, ended);
}

}  // namespace brivaro::app
