#pragma once

#include <cstdint>
#include <string>

#include "recorder/App/RecordingEngine.h"

namespace brivaro::app {

// How a recording session ended.
struct RecordingSessionResult {
    bool ok = false;
    // What went wrong, as shown.
    std::string error;
    std::string recordingGuid;
    std::string recordingFolder;
    std::string sessionId;
    std::string deliveryId;
    // The recording's last state (8 uploaded, 9 failed) and its fault text.
    int state = 0;
    std::string faultText;
    bool usedNewUploadApi = true;
};

// What a recording session shows on its way: the recording window draws it,
// the road prints it. Every call comes on the main queue.
class RecordingSessionView {
public:
    virtual ~RecordingSessionView() = default;

    virtual void showRecordingFolder(const std::string& folder) = 0;
    virtual void showSources(const RecordingSources& sources) = 0;
    virtual void showStartedOnServer() = 0;
    // The engine records: what the session is told from now on (pause,
    // resume, stop) takes effect. Before the first showRecordingTime.
    virtual void recordingStarted() = 0;
    // Whole seconds since the recording started, at each second from the
    // first on (the view starts from 0 on recordingStarted()).
    virtual void showRecordingTime(int seconds) = 0;
    virtual void showPaused(bool paused) = 0;
    // The process's CPU seconds over the recording's seconds, from its start
    // to the end of the stop, and what the encoders lost.
    virtual void showEngineFigures(double cpuSeconds, double seconds, const EngineDrops& drops) = 0;
    // The recording's state, when it changes after the recording.
    virtual void showState(int state) = 0;
    // One file's upload, once a second and on every change of state.
    virtual void showFileProgress(const std::string& path, uint64_t bytesUploaded, uint64_t totalBytes) = 0;
    virtual void showError(const std::string& text) = 0;
    // The last call.
    virtual void sessionEnded(const RecordingSessionResult& result) = 0;
};

}  // namespace brivaro::app
