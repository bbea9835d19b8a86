#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/Clock.h"

namespace recorder {
class BRVLiftwellClient;
class Recording;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

class RecordingSessionView;

// Hands a recording ready for upload to an upload client and follows it
// until it is uploaded or failed: each change of the recording's state, and
// the files' progress once a second on the clock. Main queue.
class UploadFollower {
public:
    // Told once, in a later turn, with the recording's last state; also when
    // the limit passed first.
    using Ended = std::function<void(int state)>;

    // The store, the recording and the view must outlive the follower.
    UploadFollower(recorder::RecordingStore& store, recorder::Recording& recording,
                   std::unique_ptr<recorder::BRVLiftwellClient> client, RecordingSessionView& view, brv::Clock& clock);
    // Stops the client's background work.
    ~UploadFollower();
    UploadFollower(const UploadFollower&) = delete;
    UploadFollower& operator=(const UploadFollower&) = delete;

    void start(std::chrono::seconds limit, Ended ended);

private:
    // Shows the state when it changed, and the files then or on the beat.
    void look(bool beat);
    void end();

    recorder::RecordingStore& store_;
    recorder::Recording& recording_;
    std::unique_ptr<recorder::BRVLiftwellClient> client_;
    RecordingSessionView& view_;
    brv::Clock& clock_;
    Ended ended_;
    int lastState_ = 0;
    int storeToken_ = 0;
    std::unique_ptr<brv::Timer> beat_;
    std::unique_ptr<brv::Timer> limit_;
    std::shared_ptr<bool> alive_;
};

}  // namespace brivaro::app
