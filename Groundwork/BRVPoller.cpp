#include "Groundwork/BRVPoller.h"

#include <stdexcept>

namespace groundwork {

struct BRVPoller::Run {
    std::string name;
    std::shared_ptr<brv::dispatch::Queue> queue;
    PollAction action;
    BRVRetryController retryController;
    // Set by the ticking thread, cleared on the main queue.
    std::atomic<bool> pending{false};

    Run(std::string n, std::shared_ptr<brv::dispatch::Queue> q, PollAction a, brv::Clock& clock,
        BRVRetryController::RandomSource random)
        : name(std::move(n)),
          queue(std::move(q)),
          action(std::move(a)),
          retryController(true, true, clock, std::move(random)) {}
};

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
    // A run still pending swallows the tick, so slow runs never pile up.
    if (run_->pending.exchange(true)) return;
    run_->queue->async([run = run_] {
        const auto finished = [run] { brv::dispatch::mainQueue().async([run] { run->pending = false; }); };
        try {
            run->retryController.retryCallNamed(run->name, run->action, [](bool) {});
        } catch (...) {
            // An action that throws must not leave the poller stuck as pending.
            finished();
            throw;
        }
        finished();
    });
}

bool BRVPoller::pollCallPending() const { return run_->pending; }

const std::string& BRVPoller::name() const { return run_->name; }

}  // namespace groundwork
