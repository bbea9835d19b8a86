#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "BRVLiftwellClient.h"
#include "FinalizeRecordingOperationDelegate.h"

namespace recorder {

class Recording;
class RecordingStore;
class UploadClientServices;

// What both upload clients do with a recording that is not finalized yet:
// they start one finalize run per recording, write the session and delivery
// it added into the recording, fail the recording when it fails, and hand
// the recording back to the client's own upload path when the run ends.
//
// Main thread only, like the clients.
class FinalizingLiftwellClient : public BRVLiftwellClient, public FinalizeRecordingOperationDelegate {
public:
    ~FinalizingLiftwellClient() override;
    FinalizingLiftwellClient(const FinalizingLiftwellClient&) = delete;
    FinalizingLiftwellClient& operator=(const FinalizingLiftwellClient&) = delete;

    // The finalize operation's reports.
    void operationAddedSession(FinalizeRecordingOperationHandle& operation, const std::optional<std::string>& sessionId,
                               const std::optional<std::string>& deliveryId, const std::string& recordingId) override;
    void operationFailedToAddSession(FinalizeRecordingOperationHandle& operation, const std::string& recordingId,
                                     const brv::Error& error) override;
    void operationFinalizedRecording(FinalizeRecordingOperationHandle& operation,
                                     const std::string& recordingId) override;
    void operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle& operation, const std::string& recordingId,
                                            const brv::Error& error) override;
    void finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle& operation,
                                            const std::string& recordingId) override;

protected:
    FinalizingLiftwellClient(RecordingStore& context, UploadClientServices& loginController);

    // The followed recording with this guid, none when it is not followed or
    // was deleted.
    virtual Recording* followedRecording(const std::string& guid) const = 0;
    // Whether the manifest takes the form of the new upload API.
    virtual bool manifestForNewUploadApi() const = 0;
    // The finalize run of the recording has ended, however it went.
    virtual void finalizeEnded(Recording* recording) = 0;

    // `addSession`: the run first adds a session for the recording.
    void startFinalize(Recording* recording, bool addSession);
    bool isFinalizing(const std::string& guid) const { return finalizeOperations_.count(guid) != 0; }
    void failRecording(Recording* recording, int32_t faultType, const std::string& faultString);

    RecordingStore& context_;
    UploadClientServices& loginController_;

private:
    std::string manifestOf(Recording* recording) const;

    std::map<std::string, std::shared_ptr<FinalizeRecordingOperationHandle>> finalizeOperations_;
};

}  // namespace recorder
