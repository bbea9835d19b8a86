#pragma once

// Mixes the computer's own sound into the microphone's. Primary audio is the
// master: its buffers pass in arrival order with their own times, and system
// audio, waiting in a ring buffer of fixed duration, is added into them as far
// as there is some, scaled by the output volume (never below 20 %). System
// audio can be corrected for clock drift by dropping or duplicating one frame
// every N frames. Both inputs are signed 16-bit interleaved stereo at 44.1 kHz.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRRingBuffer.h"

namespace brv {
class UserDefaults;
}

class BRVRAudioMixer;

class BRVRAudioMixerDelegate {
public:
    virtual ~BRVRAudioMixerDelegate() = default;
    // On the mixing queue; must not call back into the mixer.
    virtual void audioMixerDidMixSampleBuffer(BRVRAudioMixer* mixer, const brv::media::SampleBufferPtr& buffer) = 0;
};

inline constexpr int BRVRAudioSampleRate = 44100;
inline constexpr int BRVRAudioNumberOfChannels = 2;
inline constexpr float BRVRAudioMixerMinimumSystemAudioLevel = 0.2f;

struct BRVRAudioMixerEnvironment {
    brv::UserDefaults* defaults = nullptr;  // the standard defaults when null
    // The output volume, 0 to 1; read at creation (0 when not set).
    std::function<float()> systemVolume;
};

class BRVRAudioMixer {
public:
    static constexpr const char* kBufferDurationKey = "BRVRDefaultSystemAudioBufferDuration";  // ms, default 200
    static constexpr const char* kAdjustmentKey = "BRVRDefaultSystemAudioAdjustment";          // frames, default 0

    using Environment = BRVRAudioMixerEnvironment;

    // A running mixer. `delegate` is not owned and must outlive the mixer, as
    // must `clock`.
    BRVRAudioMixer(BRVRAudioMixerDelegate* delegate, brv::Clock& clock, Environment environment = {});
    // Stops and waits until every buffer queued has been delivered.
    ~BRVRAudioMixer();
    BRVRAudioMixer(const BRVRAudioMixer&) = delete;
    BRVRAudioMixer& operator=(const BRVRAudioMixer&) = delete;

    // From any thread; they return without waiting for mixing.
    void appendPrimaryAudioSampleBuffer(const brv::media::SampleBufferPtr& buffer);
    void appendSystemAudioSampleBuffer(const brv::media::SampleBufferPtr& buffer);
    // Later appends are ignored; what was queued is still mixed and delivered.
    void stop();

    float systemVolume() const;
    // The volume listener's way in.
    void setSystemVolume(float volume);

    // Mixes the first queued primary buffer with what the ring holds at
    // `volume` and returns it (a new buffer with the primary's times), or null
    // when none is queued. The caller serializes the calls.
    static brv::media::SampleBufferPtr nextMixedPrimaryAudioSampleBuffer(
        std::deque<brv::media::SampleBufferPtr>& primaryAudioSampleBuffers, BRVRRingBuffer* ringBuffer, float volume);

    // The ring's capacity in bytes (whole frames).
    size_t systemAudioCapacity() const { return capacity_; }

private:
    struct State;
    static void mixAudioSampleBuffersUntilStopped(const std::shared_ptr<State>& state);

    size_t capacity_ = 0;
    std::shared_ptr<State> state_;
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
};
