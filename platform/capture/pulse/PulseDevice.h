#pragma once

// A source of a PulseAudio server as a capture device: a microphone, or the
// monitor of the default sink as the computer's own sound. The source's name
// is the device's unique id; it keeps its identity while the source vanishes
// and comes back.

#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"

namespace brv::capture {

class PulseContext;
class PulseRecordStream;

class PulseDevice final : public CaptureDevice {
public:
    struct Description {
        std::string sourceName;
        std::string localizedName;
        std::string modelID;
        DeviceKind kind = DeviceKind::Microphone;
        int sampleRate = 44100;
        int channels = 2;
    };
    static std::shared_ptr<PulseDevice> create(Description description, std::weak_ptr<PulseContext> context);

    // The source delivers signed 16-bit interleaved PCM at the request's rate
    // and channels (the server converts), in fragments of 20 ms.
    std::unique_ptr<CaptureStream> startStream(const StreamRequest& request, SampleSink sink, ErrorSink errorSink,
                                               brv::Error* error) override;

    // By the context, on its loop: the source came back, or went. True when
    // that changed the device.
    bool sourceAppeared();
    bool sourceVanished();
    // Ends every running stream with `error`.
    void failStreams(const brv::Error& error);

private:
    PulseDevice(Identity identity, std::vector<CaptureFormat> formats, std::weak_ptr<PulseContext> context);

    std::weak_ptr<PulseContext> context_;
    std::vector<std::weak_ptr<PulseRecordStream>> streams_;  // guarded by the loop's lock
};

}  // namespace brv::capture
