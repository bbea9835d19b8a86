/*
 * A tick on the main queue marks the run pending and hands it to the background queue. There
 * begin() starts a fresh back-off and attempt() calls the action, rescheduling itself after a
 * failure until the action succeeds or the retries are spent. finish() then posts the clearing of
 * the pending mark back to the main queue. Each part of the run's changing state belongs to one
 * queue, which is why it needs no lock.
 */
#include "Groundwork/BRVPoller.h"

#include <optional>
#include <stdexcept>

#include "Groundwork/BRVRetryBackoff.h"

namespace groundwork {

struct BRVPoller::Run {
    std::string name;
    std::shared_ptr<brv::dispatch::Queue> queue;
    PollAction action;
    BRVRetryController retryController;
    brv::Clock& clock;
    // Owned by the main queue.
    bool pending = false;
    // Owned by `queue`: the retries of the run under way and the pause
    // before the next one.
    std::optional<BRVRetryBackoff> backoff;
    std::unique_ptr<brv::dispatch::Timer> pause;

    // The two flags turn the pauses on and the first-call log line off, so a poll that succeeds at
    // once logs nothing through the back-off.
    Run(std::string n, std::shared_ptr<brv::dispatch::Queue> q, PollAction a, brv::Clock& c,
        BRVRetryController::RandomSource random)
        : name(std::move(n)),
          queue(std::move(q)),
          action(std::move(a)),
          retryController(true, true, std::move(random)),
          clock(c) {}

    static void begin(const std::shared_ptr<Run>& run);
    static void attempt(const std::shared_ptr<Run>& run);
    static void finish(const std::shared_ptr<Run>& run);
};

void BRVPoller::Run::begin(const std::shared_ptr<Run>& run) {
    BRV_CHECK_OWNER(*run->queue);
    // A new back-off for each run resets the retry count and the delay, so a bad run does not
    // lengthen the pauses of the next.
    run->backoff.emplace(run->retryController.backoff(run->name, BRVRetryController::kDefaultMaxRetries));
    run->backoff->firstAttempt();
    attempt(run);
}

void BRVPoller::Run::attempt(const std::shared_ptr<Run>& run) {
    BRV_CHECK_OWNER(*run->queue);
    bool succeeded = false;
    try {
        // An empty action counts as a failure and goes through the retries like any other.
        succeeded = run->action && run->action();
    } catch (...) {
        // An action that throws must not leave the poller stuck as pending.
        finish(run);
        throw;
    }
    double pause = 0;
    // With five retries the pauses are about 4, 8, 16, 32 and 64 seconds, some two minutes in all;
    // the sixth failure finds the retries spent and ends the run.
    if (succeeded || !run->backoff->failed(&pause)) return finish(run);
    // The run owns the pause timer, so a strong reference in the timer's callback would form a
    // cycle.
    const auto retry = [weak = std::weak_ptr<Run>(run)] {
        const auto self = weak.lock();
        if (!self) return;
        self->backoff->nextAttempt();
        attempt(self);
    };
    if (pause <= 0) {
        run->queue->async(retry);
        return;
    }
    // Weakly held: a poller destroyed during the pause ends its run there.
    run->pause = brv::dispatch::scheduleOnce(run->clock, brv::Clock::Seconds(pause), *run->queue, retry);
}

void BRVPoller::Run::finish(const std::shared_ptr<Run>& run) {
    run->backoff.reset();
    // The task holds the run strongly, so the flag still exists if the poller has been destroyed
    // by then.
    brv::dispatch::mainQueue().async([run] { run->pending = false; });
}

BRVPoller::BRVPoller(std::string name, double pollInterval, std::shared_ptr<brv::dispatch::Queue> queue,
                     PollAction pollAction, brv::Clock& clock, BRVRetryController::RandomSource random)
    : interval_(pollInterval), clock_(clock) {
    if (!queue || queue.get() == &brv::dispatch::mainQueue()) {
        throw std::logic_error(
            "BRVPoller must not be created with a reference to the main queue. This will cause UI performance "
            "issues.");
    }
    run_ = std::make_shared<Run>(std::move(name), std::move(queue), std::move(pollAction), clock, std::move(random));
}

BRVPoller::BRVPoller(std::string name, std::shared_ptr<brv::dispatch::Queue> queue, PollAction pollAction,
                     brv::Clock& clock)
    : BRVPoller(std::move(name), kDefaultPollInterval, std::move(queue), std::move(pollAction), clock) {}

BRVPoller::~BRVPoller() { stopPolling(); }

void BRVPoller::startPolling() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    if (timer_) return;
    // The timer calls back into this poller; the destructor stops it first.
    timer_ = brv::dispatch::scheduleRepeating(clock_, brv::Clock::Seconds(interval_), brv::dispatch::mainQueue(),
                                              [this] { doPoll(); });
    doPoll();
}

void BRVPoller::stopPolling() {
    if (!timer_) return;
    timer_->stop();
    timer_.reset();
}

void BRVPoller::doPoll() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // A run still pending swallows the tick, so slow runs never pile up.
    if (run_->pending) return;
    // Set before the run is queued, so a tick that comes while the run still waits for its turn is
    // dropped too.
    run_->pending = true;
    run_->queue->async([run = run_] { Run::begin(run); });
}

bool BRVPoller::pollCallPending() const {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    return run_->pending;
}

const std::string& BRVPoller::name() const { return run_->name; }

}  // namespace groundwork
