#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "recorder/App/SessionServer.h"

namespace brv::dispatch {
class WorkerPool;
}

namespace brivaro::app {

// Tells the server, at the interval it asked for, that a recording still
// runs: beats at the recording's start plus whole intervals, on a repeating
// timer of the clock, each beat's call made on the worker pool. A beat that
// falls due while the last call is still out is skipped, so a slow server
// never has calls pile up. Main queue.
class HeartbeatPacer {
public:
    // The server and the pool must outlive the pacer's calls.
    HeartbeatPacer(SessionServer& server, brv::dispatch::WorkerPool& pool, brv::Clock& clock);
    ~HeartbeatPacer();
    HeartbeatPacer(const HeartbeatPacer&) = delete;
    HeartbeatPacer& operator=(const HeartbeatPacer&) = delete;

    // Beats at `origin` plus each whole `interval` from now on; nothing when
    // the interval is not positive.
    void start(brv::Clock::TimePoint origin, double interval, std::string sessionId, std::vector<StreamRecord> streams,
               double timeOffset);
    // No beat after this but one that is due by now (a recording that stops
    // at a beat's second is still heard of then); a call already out
    // finishes unheard.
    void stop();

private:
    void beat();
    void send();

    SessionServer& server_;
    brv::dispatch::WorkerPool& pool_;
    brv::Clock& clock_;
    std::string sessionId_;
    std::vector<StreamRecord> streams_;
    double timeOffset_ = 0;
    brv::Clock::Seconds interval_{0};
    brv::Clock::TimePoint nextBeat_{};
    bool callOut_ = false;
    bool running_ = false;
    // The first beat, then the repeating timer the first one starts.
    std::unique_ptr<brv::Timer> first_;
    std::unique_ptr<brv::Timer> timer_;
    // Answers of calls made before the pacer went are dropped.
    std::shared_ptr<bool> alive_;
};

}  // namespace brivaro::app
