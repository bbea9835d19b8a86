#pragma once

// One XRandR output as a capture device, and the state of the output that the
// provider keeps current for the device's streams.

#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "capture/CaptureDevice.h"

namespace brv::capture::x11 {

struct OutputRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Written by the provider (its event thread and its timers), read by every
// stream of the output at each frame: a hand-over between threads that have
// no common queue.
class OutputState {
public:
    // Shown: the output shows a picture at its rectangle. Away: it stopped
    // showing one a moment ago and may come straight back (a mode switch
    // turns it off and on), so its streams hold their last picture. Gone: it
    // stayed away; its streams end.
    enum class Presence { Shown, Away, Gone };

    void update(const OutputRect& rect) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
        presence_ = Presence::Shown;
    }
    void markAway() {
        std::lock_guard lock(mutex_);
        if (presence_ == Presence::Shown) presence_ = Presence::Away;
    }
    void markGone() {
        std::lock_guard lock(mutex_);
        presence_ = Presence::Gone;
    }
    // The output's presence, and its rectangle on the root window when shown.
    Presence current(OutputRect* rect) const {
        std::lock_guard lock(mutex_);
        *rect = rect_;
        return presence_;
    }

private:
    mutable std::mutex mutex_;
    OutputRect rect_;
    Presence presence_ = Presence::Gone;
};

class X11Screen final : public CaptureDevice {
public:
    struct Description {
        uint32_t outputID = 0;
        std::string outputName;
        std::string localizedName;
        bool builtIn = false;
        int width = 0;
        int height = 0;
    };

    static constexpr int kDefaultFramesPerSecond = 30;
    static constexpr int kMaxFramesPerSecond = 60;

    static std::shared_ptr<X11Screen> create(const Description& description, std::string displayName,
                                             std::shared_ptr<OutputState> state, Clock& clock);

    std::unique_ptr<CaptureStream> startStream(const StreamRequest& request, SampleSink sink, ErrorSink errorSink,
                                               brv::Error* error) override;

    void setPresent(bool present) { setActive(present); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    X11Screen(Identity identity, std::vector<CaptureFormat> formats, int width, int height, std::string displayName,
              std::shared_ptr<OutputState> state, Clock& clock);

    int width_;
    int height_;
    std::string displayName_;
    std::shared_ptr<OutputState> state_;
    Clock& clock_;
};

}  // namespace brv::capture::x11
