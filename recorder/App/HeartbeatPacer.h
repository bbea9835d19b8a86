#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SessionServer.h"
#include "base/Clock.h"

namespace brv::dispatch {
class WorkerPool;
}

namespace brivaro::app {

// Tells the server, at the interval it asked for, that a recording still
// runs: a repeating timer on the clock, each beat's call made on the worker
// pool. A beat that falls due while the last call is still out is skipped,
// so a slow server never has calls pile up. Main queue.
class HeartbeatPacer {
public:
    // The server and the pool must outlive the pacer's calls.
    HeartbeatPacer(SessionServer& server, brv::dispatch::WorkerPool& pool, brv::Clock& clock);
    ~HeartbeatPacer();
    HeartbeatPacer(const HeartbeatPacer&) = delete;
    HeartbeatPacer& operator=(const HeartbeatPacer&) = delete;

    // The first beat one interval from now; nothing when the interval is not positive.
    void start(double interval, std::string sessionId, std::vector<StreamRecord> streams, double timeOffset);
    // No beat after this; a call already out finishes unheard.
    void stop();

private:
    void beat();

    SessionServer& server_;
    brv::dispatch::WorkerPool& pool_;
    brv::Clock& clock_;
    std::string sessionId_;
    std::vector<StreamRecord> streams_;
    double timeOffset_ = 0;
    bool callOut_ = false;
    std::unique_ptr<brv::Timer> timer_;
    // Answers of calls made before the pacer went are dropped.
    std::shared_ptr<bool> alive_;
};

}  // namespace brivaro::app
