#pragma once

#include <cstdint>
#include <functional>

namespace recorder {

class Recording;

// The job states a client reports for a recording (the legacy daemon's
// numbers; the brivarod client answers only paused, running, completed,
// errored and unknown).
namespace UploadJobState {
inline constexpr int32_t kPaused = 0;
inline constexpr int32_t kRetry = 1;
inline constexpr int32_t kRestart = 2;
inline constexpr int32_t kRunning = 3;
inline constexpr int32_t kCompleted = 4;
inline constexpr int32_t kErrored = 5;
inline constexpr int32_t kUnknown = -1;
}  // namespace UploadJobState

// The one object through which the application hands recordings to an upload
// daemon. Every operation is called on the main thread and every callback
// runs there, later, never inside the call. A request calls at most one of its
// callbacks: completion when the request was handed to the daemon (not when
// the daemon finished it), failure when it was not.
class BRVLiftwellClient {
public:
    using Callback = std::function<void()>;
    using StateCompletion = std::function<void(int32_t jobState)>;

    virtual ~BRVLiftwellClient() = default;

    virtual void uploadRecording(Recording* recording, Callback completion, Callback failure) = 0;
    // Upload again after a failure or a restart.
    virtual void reuploadRecording(Recording* recording, Callback completion, Callback failure) = 0;
    virtual void pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) = 0;
    // Both callbacks are required.
    virtual void getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) = 0;
    // Stops every background activity before the client is dropped.
    virtual void invalidate() = 0;
};

}  // namespace recorder
