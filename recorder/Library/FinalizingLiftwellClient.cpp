/*
 * Starts finalize runs for a client's recordings and writes their outcome into the recording
 * store. startFinalize builds the request and keeps the operation's handle under the recording's
 * guid; reports come back with that guid and look the recording up again, since it may be gone by
 * then. The report about the session has to be answered with a fresh manifest, which the operation
 * is waiting for. Completion removes the handle and passes the recording to finalizeEnded, after
 * any success or failure has been saved.
 */
#include "FinalizingLiftwellClient.h"

#include "BRVLocalized.h"
#include "BRVLog.h"
#include "LocalizedFormat.h"
#include "Recording.h"
#include "RecordingManifest.h"
#include "RecordingStore.h"
#include "UploadClientServices.h"

namespace recorder {

using groundwork::BRVLog;

FinalizingLiftwellClient::FinalizingLiftwellClient(RecordingStore& context, UploadClientServices& loginController)
    : context_(context), loginController_(loginController) {}

FinalizingLiftwellClient::~FinalizingLiftwellClient() {
    // A finalize run outlives the client; its later reports must not reach it.
    for (auto& [guid, operation] : finalizeOperations_) {
        if (operation) operation->clearDelegate();
    }
}

// A manifest that cannot be serialized becomes an empty string, and the caller carries on with
// that.
std::string FinalizingLiftwellClient::manifestOf(Recording* recording) const {
    return serializedManifest(recording->getXMLElementAndValidate(true, manifestForNewUploadApi())).value_or("");
}

void FinalizingLiftwellClient::startFinalize(Recording* recording, bool addSession) {
    std::string guid = recording->Guid().value_or("");
    FinalizeRecordingRequest request;
    // The operation clears this manifest when it begins to wait; the one it finalizes with comes
    // from operationAddedSession.
    request.manifest = manifestOf(recording);
    request.shouldAddSession = addSession;
    request.sessionName = recording->SessionName();
    request.folderId = recording->SessionGroupID();
    request.serverName = recording->Server();
    request.recordingId = guid;
    // Kept under the same guid that the reports carry, so that completion finds it. A second run
    // for one guid would replace the handle; isFinalizing tells whether there is one.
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
    // A run that added no session reports no ids, and the recording then keeps the ones it has.
    if (sessionId) {
        BRVLog("Added session %s with Id %s", recording->SessionName().value_or("(null)").c_str(), sessionId->c_str());
        recording->setSessionID(sessionId);
    }
    if (deliveryId) {
        BRVLog("Added session %s with Delivery Id %s", recording->SessionName().value_or("(null)").c_str(),
               deliveryId->c_str());
        recording->setDeliveryID(deliveryId);
    }
    // The ids are set first so that the rebuilt manifest can include them. The call is needed with
    // or without ids, because it ends the operation's wait, which otherwise times out after 180
    // seconds.
    operation.setManifest(manifestOf(recording));
    context_.saveManagedObjects();
}

void FinalizingLiftwellClient::operationFailedToAddSession(FinalizeRecordingOperationHandle&,
                                                           const std::string& recordingId, const brv::Error& error) {
    Recording* recording = followedRecording(recordingId);
    if (!recording) return;
    // The failure is stored before the alert is shown and before completion arrives, so
    // finalizeEnded gets a recording already marked as failed.
    failRecording(recording, BRVRecordingFaultTypeSession, error.localizedDescription());
    loginController_.showErrorAlert(
        groundwork::fillLocalizedFormat(groundwork::BRVLocalizedLiftwellClientErrorFormatString,
                                        {error.localizedDescription(), recording->SessionName().value_or("")}),
        error.localizedFailureReason().value_or(""));
}

void FinalizingLiftwellClient::operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle& operation,
                                                                  const std::string& recordingId,
                                                                  const brv::Error& error) {
    // Both failures share one path, so this one is also stored with BRVRecordingFaultTypeSession;
    // the texts in the error tell them apart.
    operationFailedToAddSession(operation, recordingId, error);
}

void FinalizingLiftwellClient::operationFinalizedRecording(FinalizeRecordingOperationHandle&,
                                                           const std::string& recordingId) {
    Recording* recording = followedRecording(recordingId);
    if (!recording) return;
    recording->setIsFinalized(true);
    context_.saveManagedObjects();
}

void FinalizingLiftwellClient::finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle&,
                                                                  const std::string& recordingId) {
    // The operation may be the one reporting; keep it alive until this returns.
    auto operation = finalizeOperations_[recordingId];
    // Erased before finalizeEnded, so that isFinalizing is already false there. The copy above
    // also keeps recordingId valid, since it refers to the string in the operation's own request.
    finalizeOperations_.erase(recordingId);
    if (Recording* recording = followedRecording(recordingId)) finalizeEnded(recording);
}

}  // namespace recorder
