#pragma once

#include <optional>
#include <string>

#include "base/Error.h"

namespace recorder {

// A running finalize operation as its delegate sees it: the operation waits
// for the manifest rebuilt after it added a session.
class FinalizeRecordingOperationHandle {
public:
    virtual ~FinalizeRecordingOperationHandle() = default;
    virtual void setManifest(const std::string& manifest) = 0;
    // The delegate is going: no report reaches it any more. Main thread.
    virtual void clearDelegate() = 0;
};

// What a finalize operation reports, each on the main thread, about the
// recording with the Guid `recordingId`; the completion comes last on every path.
class FinalizeRecordingOperationDelegate {
public:
    virtual ~FinalizeRecordingOperationDelegate() = default;

    // Sent on every run, with no ids when no session was added.
    virtual void operationAddedSession(FinalizeRecordingOperationHandle& operation,
                                       const std::optional<std::string>& sessionId,
                                       const std::optional<std::string>& deliveryId,
                                       const std::string& recordingId) = 0;
    virtual void operationFailedToAddSession(FinalizeRecordingOperationHandle& operation,
                                             const std::string& recordingId, const brv::Error& error) = 0;
    virtual void operationFinalizedRecording(FinalizeRecordingOperationHandle& operation,
                                             const std::string& recordingId) = 0;
    virtual void operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle& operation,
                                                    const std::string& recordingId, const brv::Error& error) = 0;
    virtual void finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle& operation,
                                                    const std::string& recordingId) = 0;
};

// What starting a finalize operation takes.
struct FinalizeRecordingRequest {
    std::string manifest;
    bool shouldAddSession = false;
    std::optional<std::string> sessionName;
    std::optional<std::string> folderId;
    std::optional<std::string> serverName;
    std::string recordingId;
};

}  // namespace recorder
