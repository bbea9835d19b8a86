/*
 * Keeps a map, keyed by guid, of the recordings still to be uploaded and carries each through its
 * finalize run. Store, sign-in and endpoint changes come in through observers; new recordings and
 * endpoint changes lead to the derived client's handleRecordingState. A run begun by startFinalize
 * reports back with a guid, so each report looks the recording up again and does nothing if it has
 * gone. The reports write into the recording and save the store, and the completion report calls
 * handleRecordingState once more. The derived client must be ready before
 * followUnfinishedRecordings, which already calls that override.
 */
#include "recorder/Liftwell/Client/FinalizingLiftwellClient.h"

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "dispatch/Dispatch.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/UploadClientServices.h"

namespace recorder {

using groundwork::BRVLog;

FinalizingLiftwellClient::FinalizingLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                                   BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock,
                                                   const char* clientName)
    : context_(context), loginController_(loginController), permissionsHelper_(permissionsHelper), clock_(clock) {
    assertOnMainThread((std::string(clientName) + " must be made on the main thread").c_str());
}

FinalizingLiftwellClient::~FinalizingLiftwellClient() {
    // Tasks queued by postToClient hold this flag weakly, so releasing it first turns those still
    // waiting into no-ops.
    alive_.reset();
    // A token of zero means the observer was never added, as when the client goes before
    // followUnfinishedRecordings was called.
    if (loggedInObserver_) context_.environment().removeLoggedInObserver(loggedInObserver_);
    if (storeObserver_) context_.removeChangeObserver(storeObserver_);
    for (auto& [guid, followed] : recordingMap_) {
        if (!followed.recording->isDeleted()) followed.recording->removeObserver(followed.endpointObserver);
    }
    // A finalize run outlives the client; its later reports must not reach it.
    for (auto& [guid, operation] : finalizeOperations_) {
        if (operation) operation->clearDelegate();
    }
}

void FinalizingLiftwellClient::followUnfinishedRecordings() {
    loggedInObserver_ = context_.environment().addLoggedInObserver([this] { loggedInChanged(); });
    recordingMap_.clear();
    for (Recording* recording : context_.recordings()) {
        if (recording->State() != BRVRecordingStateUploaded) saveAndObserveRecording(recording);
    }
    // Added after the loop, so changes the store reports while the existing recordings are being
    // handled do not reach savedObject.
    storeObserver_ = context_.addChangeObserver([this](const StoreChanges& changes) { savedObject(changes); });
}

// An empty callback is dropped, so callers may pass none. Unlike a postToClient task, a queued
// callback still runs after the client has gone.
void FinalizingLiftwellClient::post(const Callback& callback) {
    if (callback) brv::dispatch::mainQueue().async(callback);
}

void FinalizingLiftwellClient::postToClient(std::function<void()> task) {
    // The flag is tested when the task runs, not when it is queued. Since the client lives on the
    // main thread, it cannot go between the test and the task.
    brv::dispatch::mainQueue().async([alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        if (!alive.expired()) task();
    });
}

Recording* FinalizingLiftwellClient::followedRecording(const std::string& guid) const {
    auto it = recordingMap_.find(guid);
    if (it == recordingMap_.end() || it->second.recording->isDeleted()) return nullptr;
    return it->second.recording;
}

void FinalizingLiftwellClient::follow(Recording* recording) {
    std::string guid = recording->Guid().value_or("");
    // Keeps one observer per guid: a second one would overwrite the stored token, and the first
    // could then no longer be removed.
    if (recordingMap_.count(guid)) return;
    int token = recording->addObserver("uploadEndpoint", [this, recording] { handleRecordingState(recording); });
    recordingMap_[guid] = Followed{recording, token};
}

// Following comes before handling, so an endpoint change made during handling is observed and
// followedRecording already finds the recording. One that is followed already is not handled
// again.
void FinalizingLiftwellClient::saveAndObserveRecording(Recording* recording) {
    if (recordingMap_.count(recording->Guid().value_or(""))) return;
    follow(recording);
    handleRecordingState(recording);
}

void FinalizingLiftwellClient::savedObject(const StoreChanges& changes) {
    for (Entity* object : changes.inserted) {
        if (auto* recording = dynamic_cast<Recording*>(object)) saveAndObserveRecording(recording);
    }
    // Only the guid is left to work with here. The job is deleted even for a guid that was not
    // followed, such as a recording that was already uploaded at the start. A finalize run still
    // underway keeps its entry until its completion report, and its other reports find no
    // recording.
    for (const std::string& guid : changes.deletedRecordingGuids) {
        recordingMap_.erase(guid);
        // The daemon stops uploading before the recording's files go.
        deleteJobWithID(guid);
    }
}

std::string FinalizingLiftwellClient::manifestOf(Recording* recording) const {
    return serializedManifest(recording->getXMLElementAndValidate(true, manifestForNewUploadApi())).value_or("");
}

void FinalizingLiftwellClient::startFinalize(Recording* recording, bool addSession) {
    std::string guid = recording->Guid().value_or("");
    FinalizeRecordingRequest request;
    request.manifest = manifestOf(recording);
    request.shouldAddSession = addSession;
    request.sessionName = recording->SessionName();
    request.folderId = recording->SessionGroupID();
    request.serverName = recording->Server();
    request.recordingId = guid;
    // The stored handle makes isFinalizing true until the completion report erases it. A second
    // start for the same guid would replace the handle, so test isFinalizing first.
    finalizeOperations_[guid] = loginController_.startFinalizeOperation(request, *this);
}

void FinalizingLiftwellClient::failRecording(Recording* recording, int32_t faultType, const std::string& faultString) {
    recording->setState(BRVRecordingStateFailed);
    recording->setFaultType(faultType);
    recording->setFaultString(faultString);
    context_.saveManagedObjects();
}

void FinalizingLiftwellClient::operationAddedSession(FinalizeRecordingOperationHandle& operation,
                                                     const std::optional<std::string>& sessionId,
                                                     const std::optional<std::string>& deliveryId,
                                                     const std::string& recordingId) {
    Recording* recording = followedRecording(recordingId);
    if (!recording) return;
    if (sessionId) {
        BRVLog("Added session %s with Id %s", recording->SessionName().value_or("(null)").c_str(), sessionId->c_str());
        recording->setSessionID(sessionId);
    }
    if (deliveryId) {
        BRVLog("Added session %s with Delivery Id %s", recording->SessionName().value_or("(null)").c_str(),
               deliveryId->c_str());
        recording->setDeliveryID(deliveryId);
    }
    // The run was started with a manifest made before these ids were known, so it gets one built
    // from the recording as it now stands. Setting the ids must come first.
    operation.setManifest(manifestOf(recording));
    context_.saveManagedObjects();
}

// Marks the recording failed before the alert is shown. The run's entry stays in place, because
// only the completion report removes it.
void FinalizingLiftwellClient::operationFailedToAddSession(FinalizeRecordingOperationHandle&,
                                                           const std::string& recordingId, const brv::Error& error) {
    Recording* recording = followedRecording(recordingId);
    if (!recording) return;
    failRecording(recording, BRVRecordingFaultTypeSession, error.localizedDescription());
    loginController_.showErrorAlert(
        groundwork::fillLocalizedFormat(groundwork::BRVLocalizedLiftwellClientErrorFormatString,
                                        {error.localizedDescription(), recording->SessionName().value_or("")}),
        error.localizedFailureReason().value_or(""));
}

void FinalizingLiftwellClient::operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle& operation,
                                                                  const std::string& recordingId,
                                                                  const brv::Error& error) {
    // A failed finalize is recorded with the same session fault type and shown in the same alert
    // as a failed session.
    operationFailedToAddSession(operation, recordingId, error);
}

void FinalizingLiftwellClient::operationFinalizedRecording(FinalizeRecordingOperationHandle&,
                                                           const std::string& recordingId) {
    Recording* recording = followedRecording(recordingId);
    if (!recording) return;
    // Only the flag is set and saved here; the upload goes on from the completion report.
    recording->setIsFinalized(true);
    context_.saveManagedObjects();
}

void FinalizingLiftwellClient::finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle&,
                                                                  const std::string& recordingId) {
    // The operation may be the one reporting; keep it alive until this returns.
    auto operation = finalizeOperations_[recordingId];
    // Erased before the hand-back, so handleRecordingState sees isFinalizing as false and can
    // start another run without its handle being erased afterwards.
    finalizeOperations_.erase(recordingId);
    if (Recording* recording = followedRecording(recordingId)) handleRecordingState(recording);
}

}  // namespace recorder
