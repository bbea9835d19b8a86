/*
 * Starts an upload and watches the recording through the store's change notices and a one-second
 * timer, which both lead to look(). That shows news in the view and calls end() once the recording
 * is uploaded or failed; the time limit calls end() directly. A non-empty ended_ marks the
 * follower as active, so whichever end comes first wins.
 */
#include "recorder/App/UploadFollower.h"

#include "dispatch/MainThread.h"
#include "recorder/App/RecordingSessionView.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"

namespace brivaro::app {

UploadFollower::UploadFollower(recorder::RecordingStore& store, recorder::Recording& recording,
                               std::unique_ptr<recorder::BRVLiftwellClient> client, RecordingSessionView& view,
                               brv::Clock& clock)
    : store_(store),
      recording_(recording),
      client_(std::move(client)),
      view_(view),
      clock_(clock),
      alive_(std::make_shared<bool>(true)) {}

UploadFollower::~UploadFollower() {
    if (storeToken_ != 0) store_.removeChangeObserver(storeToken_);
    client_->invalidate();
}

void UploadFollower::start(std::chrono::seconds limit, Ended ended) {
    BRV_CHECK_ON_MAIN_QUEUE();
    ended_ = std::move(ended);
    // The state it has now has been shown; what the hand-off makes of it is news.
    lastState_ = recording_.State().value_or(0);
    client_->uploadRecording(&recording_, nullptr, nullptr);
    // A save that changed anything may have moved the state; it is looked
    // at in a turn of its own, never inside the save.
    storeToken_ = store_.addChangeObserver([this, alive = std::weak_ptr<bool>(alive_)](const auto&) {
        // The queued turn may run after the follower is destroyed; the token expires with alive_,
        // so it is tested before any member is touched.
        brv::dispatch::mainQueue().async([this, alive] {
            if (!alive.expired()) look(false);
        });
    });
    beat_ = brv::dispatch::scheduleRepeating(clock_, std::chrono::seconds(1), brv::dispatch::mainQueue(),
                                             [this] { look(true); });
    limit_ = brv::dispatch::scheduleOnce(clock_, limit, brv::dispatch::mainQueue(), [this] { end(); });
    // Catches a state change made during uploadRecording(), before the observer was registered. A
    // recording already uploaded or failed ends here without waiting for a beat.
    look(true);
}

void UploadFollower::look(bool beat) {
    // The store observer stays registered until destruction, so saves can still lead here after
    // end().
    if (!ended_) return;
    const int state = recording_.State().value_or(0);
    const bool changed = state != lastState_;
    if (changed) view_.showState(state);
    lastState_ = state;
    // After a save that left the state alone, file progress waits for the next beat.
    if (changed || beat) {
        for (recorder::Stream* stream : recording_.Streams())
            for (recorder::FileUpload* file : stream->Files())
                view_.showFileProgress(file->localPath().value_or(""), file->bytesUploaded(), file->totalSize());
    }
    if (state == recorder::BRVRecordingStateUploaded || state == recorder::BRVRecordingStateFailed) end();
}

void UploadFollower::end() {
    if (!ended_) return;
    beat_.reset();
    limit_.reset();
    // Emptying ended_ now, not in the later turn, makes a second end() return at once. The state
    // is also read now, and the callback is dropped if the follower is gone by then.
    brv::dispatch::mainQueue().async([ended = std::exchange(ended_, nullptr), state = recording_.State().value_or(0),
                                      alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) ended(state);
    });
}

}  // namespace brivaro::app
