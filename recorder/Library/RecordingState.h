#pragma once

#include <cstdint>

namespace recorder {

// The values of a recording's State; only the numbers are stored.
enum BRVRecordingState : int32_t {
    BRVRecordingStateRecording = 2,
    BRVRecordingStateStopped = 3,
    // No operation sets it; a stored recording may carry it.
    BRVRecordingStatePostProcessing = 4,
    BRVRecordingStateReadyToUpload = 5,
    BRVRecordingStateUploading = 6,
    BRVRecordingStatePaused = 7,
    BRVRecordingStateUploaded = 8,
    BRVRecordingStateFailed = 9,
};

// The values of a recording's FaultType.
enum BRVRecordingFaultType : int32_t {
    BRVRecordingFaultTypeNone = 0,
    BRVRecordingFaultTypeRecording = 1,
    BRVRecordingFaultTypeSession = 2,
    BRVRecordingFaultTypeUpload = 3,
    // No operation sets it; a failed recording that carries it may not be uploaded.
    BRVRecordingFaultTypeNoUpload = 4,
};

}  // namespace recorder
