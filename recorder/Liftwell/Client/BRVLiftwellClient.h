#pragma once

#include <cstdint>
#include <functional>

#include "recorder/Liftwell/BRVLiftwellConstants.h"

namespace recorder {

class Recording;

// The one object through which the application hands recordings to an upload
// daemon. Every operation is called on the main thread and every callback
// runs there, later, never inside the call. A request calls at most one of its
// callbacks: completion when the request was handed to the daemon (not when
// the daemon finished it), failure when it was not.
class BRVLiftwellClient {
public:
    using Callback = std::function<void()>;
    // The job states of the legacy daemon; the brivarod client answers only
    // paused, running, completed, errored and unknown.
    using StateCompletion = std::function<void(liftwell::BRVUploadJobState jobState)>;

    virtual ~BRVLiftwellClient() = default;

    virtual void uploadRecording(Recording* recording, Callback completion, Callback failure) = 0;
    // Upload again after a failure or a restart.
    virtual void reuploadRecording(Recording* recording, Callback completion, Callback failure) = 0;
    virtual void pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) = 0;
    // Both callbacks are required.
    virtual void getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) = 0;
    // Tells the daemon to forget the recording: it stops uploading it and
    // drops its job. Completion once the daemon has agreed.
    virtual void deleteRecording(Recording* recording, Callback completion, Callback failure) = 0;
    // Stops every background activity before the client is dropped.
    virtual void invalidate() = 0;
};

}  // namespace recorder
