#pragma once

// The slide image monitors of one capture service. They outlive the
// presentations and extractions they were started for; each is let go on the
// main queue once it has finished, and all of them when detection stops.
//
// Owned by the main queue. The monitors finish on their own file queues, so
// their completions hold the list only weakly and hand the letting go back.

#include <cstddef>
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
    // queue when it has finished.
    void watch(const std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>& monitor,
               KeynoteCaptureSlideImageFileMonitor::Completion then);
    void clear();
    std::size_t count() const { return monitors_.size(); }

private:
    brv::dispatch::Queue& mainQueue_;
    std::vector<std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>> monitors_;
};

}  // namespace keynote
