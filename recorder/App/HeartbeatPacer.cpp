/*
 * Sends a recording's heartbeats on a fixed grid of times counted from its start. start() works
 * out the next grid point, a one-shot timer fires there and hands over to a repeating one, and
 * each firing goes through beat() to send(), which calls the server on the worker pool. The reply
 * comes back on the main queue, so nextBeat_ and callOut_ are touched on that queue alone.
 */
#include "recorder/App/HeartbeatPacer.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "dispatch/WorkerPool.h"

namespace brivaro::app {

using groundwork::BRVLog;

HeartbeatPacer::HeartbeatPacer(SessionServer& server, brv::dispatch::WorkerPool& pool, brv::Clock& clock)
    : server_(server), pool_(pool), clock_(clock), alive_(std::make_shared<bool>(true)) {}

HeartbeatPacer::~HeartbeatPacer() {
    if (first_) first_->stop();
    if (timer_) timer_->stop();
}

void HeartbeatPacer::start(brv::Clock::TimePoint origin, double interval, std::string sessionId,
                           std::vector<StreamRecord> streams, double timeOffset) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (interval <= 0) return;
    sessionId_ = std::move(sessionId);
    streams_ = std::move(streams);
    timeOffset_ = timeOffset;
    interval_ = brv::Clock::Seconds(interval);
    nextBeat_ = origin;
    // The loop below steps past each beat already due, one falling exactly now included: origin 0,
    // interval 30 and now 65 give 90.
    const auto now = clock_.now();
    while (nextBeat_ <= now) nextBeat_ += std::chrono::duration_cast<brv::Clock::TimePoint::duration>(interval_);
    running_ = true;
    // The first beat on its second, then the repeating timer from there.
    first_ = brv::dispatch::scheduleOnce(clock_, nextBeat_ - now, brv::dispatch::mainQueue(), [this] {
        timer_ = brv::dispatch::scheduleRepeating(clock_, interval_, brv::dispatch::mainQueue(), [this] { beat(); });
        beat();
    });
}

void HeartbeatPacer::stop() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!running_) return;
    running_ = false;
    first_.reset();
    timer_.reset();
    // beat() moves nextBeat_ on before it sends, so a beat that already ran is not repeated here:
    // at 60, a nextBeat_ still at 60 sends one, a nextBeat_ of 90 sends none.
    if (clock_.now() >= nextBeat_) send();
}

void HeartbeatPacer::beat() {
    BRV_CHECK_ON_MAIN_QUEUE();
    nextBeat_ += std::chrono::duration_cast<brv::Clock::TimePoint::duration>(interval_);
    send();
}

void HeartbeatPacer::send() {
    if (callOut_) return;
    callOut_ = true;
    brv::dispatch::postWithReply(
        pool_,
        [&server = server_, sessionId = sessionId_, streams = streams_, timeOffset = timeOffset_] {
            return server.heartbeat(sessionId, streams, timeOffset);
        },
        brv::dispatch::mainQueue(),
        [this, alive = std::weak_ptr<bool>(alive_)](std::optional<brv::Error> failure) {
            if (alive.expired()) return;
            callOut_ = false;
            if (failure) BRVLog("Recording session: heartbeat failed: %s", failure->message().c_str());
        });
}

}  // namespace brivaro::app
