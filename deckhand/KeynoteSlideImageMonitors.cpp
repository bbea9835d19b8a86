#include "deckhand/KeynoteSlideImageMonitors.h"

#include "Groundwork/BRVLog.h"

namespace keynote {

using groundwork::BRVLog;

void KeynoteSlideImageMonitors::watch(const std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>& monitor,
                                      KeynoteCaptureSlideImageFileMonitor::Completion then) {
    BRV_CHECK_OWNER(mainQueue_);
    monitors_.push_back(monitor);
    std::weak_ptr<KeynoteSlideImageMonitors> weak = weak_from_this();
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weakMonitor = monitor;
    monitor->startWithCompletion(
        [weak, weakMonitor, then = std::move(then), &mainQueue = mainQueue_](const std::optional<brv::Error>& error) {
            if (error)
                BRVLog("Could not find all expected slide images: %s", error->message().c_str());
            else
                BRVLog("Finished verification of captured slide images.");
            then(error);
            if (weak.expired()) return;
            mainQueue.async([weak, weakMonitor] {
                auto owner = weak.lock();
                auto finished = weakMonitor.lock();
                if (owner && finished) std::erase(owner->monitors_, finished);
            });
        });
}

void KeynoteSlideImageMonitors::clear() {
    BRV_CHECK_OWNER(mainQueue_);
    monitors_.clear();
}

}  // namespace keynote
