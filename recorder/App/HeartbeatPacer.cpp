#include "HeartbeatPacer.h"

#include "BRVLog.h"
#include "dispatch/MainThread.h"
#include "dispatch/WorkerPool.h"

namespace brivaro::app {

using groundwork::BRVLog;

HeartbeatPacer::HeartbeatPacer(SessionServer& server, brv::dispatch::WorkerPool& pool, brv::Clock& clock)
    : server_(server), pool_(pool), clock_(clock), alive_(std::make_shared<bool>(true)) {}

HeartbeatPacer::~HeartbeatPacer() { stop(); }

void HeartbeatPacer::start(double interval, std::string sessionId, std::vector<StreamRecord> streams,
                           double timeOffset) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (interval <= 0) return;
    sessionId_ = std::move(sessionId);
    streams_ = std::move(streams);
    timeOffset_ = timeOffset;
    timer_ = brv::dispatch::scheduleRepeating(clock_, brv::Clock::Seconds(interval), brv::dispatch::mainQueue(),
                                              [this] { beat(); });
}

void HeartbeatPacer::stop() {
    if (timer_) timer_->stop();
    timer_.reset();
}

void HeartbeatPacer::beat() {
    BRV_CHECK_ON_MAIN_QUEUE();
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
