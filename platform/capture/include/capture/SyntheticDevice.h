#pragma once

// A device that makes its own media: a test pattern (camera, screen) or a
// tone (microphone, system sound), paced by a clock as a real device is by
// its hardware. Streams count in whole frames or buffers, so that their time
// stamps follow the clock exactly also when a test moves a ManualClock on in
// big steps.

#include <memory>
#include <mutex>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDevice.h"

namespace brv::capture {

class SyntheticDevice final : public CaptureDevice {
public:
    struct Description {
        std::string uniqueID;
        std::string localizedName;
        std::string modelID;
        DeviceKind kind = DeviceKind::Camera;
        uint32_t displayID = 0;
        bool builtIn = false;
        std::vector<CaptureFormat> formats;
        // Sound devices: the tone's frequency (Hz); channel c plays
        // frequency × (1 + c / 2).
        double frequency = 440.0;
        double amplitude = 8000.0;
    };

    // Audio buffers hold this many frames.
    static constexpr int kFramesPerBuffer = 1024;

    static std::shared_ptr<SyntheticDevice> create(Description description, Clock& clock);

    std::unique_ptr<CaptureStream> startStream(const StreamRequest& request, SampleSink sink, ErrorSink errorSink,
                                               brv::Error* error) override;

    // The device goes (its streams end without another sample) or comes back.
    void setPresent(bool present);
    // Every running stream reports `error` as a runtime failure and ends.
    void failStreams(const brv::Error& error);
    // Streams started and not yet stopped or ended.
    int runningStreams() const;

private:
    struct Stream;
    class StreamHandle;
    SyntheticDevice(Identity identity, std::vector<CaptureFormat> formats, double frequency, double amplitude,
                    Clock& clock);
    std::vector<std::shared_ptr<Stream>> liveStreams() const;

    double frequency_;
    double amplitude_;
    Clock& clock_;
    mutable std::mutex streamsMutex_;
    std::vector<std::weak_ptr<Stream>> streams_;
};

}  // namespace brv::capture
