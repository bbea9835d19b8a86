#pragma once

// Runs a named action at a fixed interval on a background queue, never two
// runs of one poller at once, retrying a failed run with the retry
// controller's bounded back-off. The pauses between retries are timers on the
// poller's clock, so a run that waits holds no thread and the queue stays
// free for other work meanwhile.

#include <memory>
#include <string>

#include "Groundwork/BRVRetryController.h"
#include "base/Clock.h"
#include "dispatch/Dispatch.h"

namespace groundwork {

class BRVPoller {
public:
    using PollAction = std::function<bool()>;

    static constexpr double kDefaultPollInterval = 5.0;

    // Throws std::logic_error when given the main queue (or none): a run can
    // block for minutes and must not stall the user interface. The clock
    // drives both the interval timer (whose ticks run on the main queue) and
    // the pauses between retries (on `queue`); the random source their jitter.
    BRVPoller(std::string name, double pollInterval, std::shared_ptr<brv::dispatch::Queue> queue, PollAction pollAction,
              brv::Clock& clock, BRVRetryController::RandomSource random = {});
    BRVPoller(std::string name, std::shared_ptr<brv::dispatch::Queue> queue, PollAction pollAction, brv::Clock& clock);
    ~BRVPoller();
    BRVPoller(const BRVPoller&) = delete;
    BRVPoller& operator=(const BRVPoller&) = delete;

    // Main queue only, like everything below but name() and interval().
    // Starts the timer and polls at once; does nothing while polling.
    void startPolling();
    // Stops the timer; a run already started still completes, retries included.
    void stopPolling();
    // One tick: starts a run unless one is still pending.
    void doPoll();

    bool isPolling() const { return timer_ != nullptr; }
    bool pollCallPending() const;
    const std::string& name() const;
    double interval() const { return interval_; }

private:
    // Shared with the run's tasks, so a run still completes if the poller goes
    // first, unless it is waiting out a pause then.
    struct Run;
    std::shared_ptr<Run> run_;
    double interval_;
    brv::Clock& clock_;
    std::unique_ptr<brv::dispatch::Timer> timer_;
};

}  // namespace groundwork
