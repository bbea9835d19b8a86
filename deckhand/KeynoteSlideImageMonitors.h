#pragma once

// The slide image monitors of one capture service. They outlive the
// presentations and extractions they were started for; each is let go on the
// main queue once it has finished. When detection stops they are no longer
// counted, but those still running when the service goes are cancelled: they
// would otherwise keep ticking on its clock with nobody to hear them.
//
// Owned by the main queue. The monitors finish on their own file queues, so
// their completions hold the list only weakly and hand the letting go back.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "deckhand/KeynoteCaptureSlideImageFileMonitor.h"
#include "dispatch/Dispatch.h"

namespace keynote {

class KeynoteSlideImageMonitors : public std::enable_shared_from_this<KeynoteSlideImageMonitors> {
public:
    explicit KeynoteSlideImageMonitors(brv::dispatch::Queue& mainQueue) : mainQueue_(mainQueue) {}
    KeynoteSlideImageMonitors(const KeynoteSlideImageMonitors&) = delete;
    KeynoteSlideImageMonitors& operator=(const KeynoteSlideImageMonitors&) = delete;

    // Starts the monitor and keeps it while it runs; `then` runs on its file
    // queue when it has finished, or else `abandoned` (when given) on
    // cancelAll()'s thread: exactly one of them runs.
    void watch(const std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>& monitor,
               KeynoteCaptureSlideImageFileMonitor::Completion then, std::function<void()> abandoned = nullptr);
    // Detection has stopped: the monitors run on, no longer counted.
    void clear();
    // For the service as it goes: stops every monitor still running.
    void cancelAll();
    std::size_t count() const;

private:
    struct Watched {
        std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> monitor;
        std::function<void()> abandoned;
        bool counted = true;
    };

    brv::dispatch::Queue& mainQueue_;
    std::vector<Watched> monitors_;
};

}  // namespace keynote
