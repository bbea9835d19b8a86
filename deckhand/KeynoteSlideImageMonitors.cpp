/*
 * Keeps running monitors alive in a list used on the main queue, while their completions arrive on
 * other queues. A completion therefore runs the caller's function where it is and posts only the
 * removal to the main queue. Cancelling empties the list first, so a removal that comes later
 * finds nothing.
 */
#include "deckhand/KeynoteSlideImageMonitors.h"

#include <algorithm>
#include <utility>

#include "Groundwork/BRVLog.h"

namespace keynote {

using groundwork::BRVLog;

void KeynoteSlideImageMonitors::watch(const std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>& monitor,
                                      KeynoteCaptureSlideImageFileMonitor::Completion then,
                                      std::function<void()> abandoned) {
    BRV_CHECK_OWNER(mainQueue_);
    monitors_.push_back({monitor, std::move(abandoned)});
    std::weak_ptr<KeynoteSlideImageMonitors> weak = weak_from_this();
    // Weak, since a strong pointer inside the monitor's own completion could keep the monitor
    // alive through itself.
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weakMonitor = monitor;
    monitor->startWithCompletion(
        [weak, weakMonitor, then = std::move(then), &mainQueue = mainQueue_](const std::optional<brv::Error>& error) {
            if (error)
                BRVLog("Could not find all expected slide images: %s", error->message().c_str());
            else
                BRVLog("Finished verification of captured slide images.");
            // Runs before the removal is posted, so count() may still include this monitor
            // meanwhile.
            then(error);
            if (weak.expired()) return;
            mainQueue.async([weak, weakMonitor] {
                auto owner = weak.lock();
                auto finished = weakMonitor.lock();
                if (owner && finished)
                    std::erase_if(owner->monitors_,
                                  [&finished](const Watched& watched) { return watched.monitor == finished; });
            });
        });
}

void KeynoteSlideImageMonitors::clear() {
    BRV_CHECK_OWNER(mainQueue_);
    // The entries stay in the list: erasing them would drop the monitors and put them out of
    // cancelAll()'s reach.
    for (auto& watched : monitors_) watched.counted = false;
}

std::size_t KeynoteSlideImageMonitors::count() const {
    return static_cast<std::size_t>(
        std::count_if(monitors_.begin(), monitors_.end(), [](const Watched& watched) { return watched.counted; }));
}

void KeynoteSlideImageMonitors::cancelAll() {
    // Not checked against the main queue: the service may go on a monitor's
    // file queue, in the completion that held it last.
    const std::vector<Watched> watched = std::exchange(monitors_, {});
    // A false return from cancel() leaves `abandoned` uncalled, which keeps the two outcomes
    // exclusive.
    for (const auto& entry : watched)
        if (entry.monitor->cancel() && entry.abandoned) entry.abandoned();
}

}  // namespace keynote
