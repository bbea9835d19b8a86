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

// Written by the provider's event thread, read by every stream of the output
// at each frame.
class OutputState {
public:
    void update(const OutputRect& rect) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
        present_ = true;
    }
    void markGone() {
        std::lock_guard lock(mutex_);
        present_ = false;
    }
    // The output's rectangle on the root window; false once it has gone.
    bool current(OutputRect* rect) const {
        std::lock_guard lock(mutex_);
        *rect = rect_;
        return present_;
    }

private:
    mutable std::mutex mutex_;
    OutputRect rect_;
    bool present_ = false;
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
