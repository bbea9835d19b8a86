/*
 * Adds system audio to a stream of primary audio buffers and hands each result to a delegate.
 * Producers append from outside: primary buffers wait in a queue with their timing, system audio
 * goes as bare bytes into a ring buffer. One long task on the mixer's serial queue waits for
 * enough of both, takes a primary buffer and sums the scaled system samples into a copy of it.
 * Queue, ring and stop flag are shared under one mutex, and a condition variable wakes the task.
 * The task returns only after a stop, once the queued primary buffers have gone out.
 */
#include "recorder/Recording/BRVRAudioMixer.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "log/Log.h"
#include "settings/UserDefaults.h"

using brv::media::SampleBufferPtr;
using groundwork::BRVLog;

namespace {

// One stereo frame of two 16-bit samples. Ring capacity and adjustment points are whole multiples
// of it, which keeps left and right from swapping.
constexpr int64_t kFrameBytes = 4;

// The mixer's running account goes to the system log only, under its own
// category: one line per buffer would drown the program's log file.
void mixerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mixerLog(const char* format, ...) {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".mac", "Audio Mixer");
    // A longer line is cut at 511 characters, because vsnprintf counts the terminating zero in the
    // size.
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    brv::log::logLine(log, nullptr, brv::log::Level::Debug, buf);
}

}  // namespace

// Held by shared pointer from both the mixer and the posted loop, so the ring lives until the
// later of the two lets go. The mutex guards the queue, the ring, the stop flag and the adjustment
// count; the volume is atomic and is read and set without it.
struct BRVRAudioMixer::State {
    BRVRAudioMixerDelegate* delegate = nullptr;
    BRVRAudioMixer* owner = nullptr;
    brv::Clock* clock = nullptr;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<SampleBufferPtr> primary;
    brv::media::SampleTiming lastPrimaryTiming;
    bool haveLastPrimary = false;
    BRVRRingBuffer* ring = nullptr;
    size_t capacity = 0;
    bool stopped = false;
    int32_t adjustmentInterval = 0;
    int64_t bytesSinceLastAdjustment = 0;  // may run below zero
    std::atomic<float> volume{0.0f};

    ~State() { BRVRRingBufferDestroy(ring); }
};

BRVRAudioMixer::BRVRAudioMixer(BRVRAudioMixerDelegate* delegate, brv::Clock& clock, Environment environment)
    : state_(std::make_shared<State>()) {
    brv::UserDefaults& defaults = environment.defaults ? *environment.defaults : brv::UserDefaults::standard();
    defaults.registerDefaults({{kBufferDurationKey, 200.0}, {kAdjustmentKey, 0}});
    const double duration = defaults.doubleForKey(kBufferDurationKey);
    // Whole frames, so that every run of the ring holds whole samples.
    auto bytes = static_cast<int64_t>(static_cast<double>(BRVRAudioSampleRate) * duration / 1000.0 *
                                      BRVRAudioNumberOfChannels * 2);
    // Rounds down to a whole frame, and the next line keeps at least one, so a duration of zero or
    // less still gives a ring of 4 bytes.
    bytes -= bytes % kFrameBytes;
    capacity_ = static_cast<size_t>(std::max<int64_t>(bytes, kFrameBytes));

    state_->delegate = delegate;
    state_->owner = this;
    state_->clock = &clock;
    state_->capacity = capacity_;
    state_->ring = BRVRRingBufferCreateWithCapacity(capacity_);
    state_->adjustmentInterval = static_cast<int32_t>(defaults.integerForKey(kAdjustmentKey));
    // Without a volume source the level starts at 0, which the mix then raises to its minimum
    // level.
    state_->volume = environment.systemVolume ? std::clamp(environment.systemVolume(), 0.0f, 1.0f) : 0.0f;
    BRVLog("Starting audio mixer. System audio buffer duration: %fms, system audio adjustment interval: %d", duration,
           state_->adjustmentInterval);
    queue_ = std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) +
                                                          ".BRVRAudioMixer.audioMixingQueue");
    // Posted last, when the state is fully set up. The task occupies the serial queue until the
    // stop, so anything else posted there would wait that long.
    queue_->async([state = state_] { mixAudioSampleBuffersUntilStopped(state); });
}

BRVRAudioMixer::~BRVRAudioMixer() {
    // Has to come before the queue is released: the loop returns only when it sees the stop flag.
    stop();
    queue_.reset();  // the loop drains and ends
}

float BRVRAudioMixer::systemVolume() const { return state_->volume.load(); }

// The loop reads the level once per primary buffer, so a change applies from the next buffer
// mixed.
void BRVRAudioMixer::setSystemVolume(float volume) { state_->volume = std::clamp(volume, 0.0f, 1.0f); }

// Only raises the flag and wakes the loop, without waiting for it. Primary buffers already queued
// are still mixed and delivered; later appends are ignored.
void BRVRAudioMixer::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->condition.notify_all();
}

void BRVRAudioMixer::appendPrimaryAudioSampleBuffer(const SampleBufferPtr& buffer) {
    if (!buffer) return;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const int64_t n = buffer->numSamples();
    const auto& timing = buffer->timing();
    int64_t gap = 0;
    if (s.haveLastPrimary) {
        const auto expectedNext = s.lastPrimaryTiming.presentationTime + s.lastPrimaryTiming.duration;
        // Counted in units of the new buffer's timescale: if the last buffer ended at 1480/48000
        // and this one starts at 1500/48000, the gap is 20. It is only logged; no silence is
        // filled in.
        gap = (timing.presentationTime - expectedNext).convertScale(timing.presentationTime.timescale).value;
    }
    mixerLog("[Primary] Delivered samples: %ld, Presentation: %" PRId64 "/%d", static_cast<long>(n),
             timing.presentationTime.value, timing.presentationTime.timescale);
    if (gap > 0) mixerLog("[Primary] *** Detected gap of %" PRId64 " samples in primary audio stream", gap);
    s.lastPrimaryTiming = timing;
    s.haveLastPrimary = true;
    if (s.stopped) return;
    s.primary.push_back(buffer);
    s.condition.notify_all();
}

// Keeps no timestamps: system audio is matched to primary audio purely by order of arrival. The
// adjustment interval N corrects the rate on the way in, dropping one frame in every |N| when
// negative and repeating one when positive.
void BRVRAudioMixer::appendSystemAudioSampleBuffer(const SampleBufferPtr& buffer) {
    if (!buffer) return;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    mixerLog("[System_] Delivered samples: %ld, Presentation: %" PRId64 "/%d", static_cast<long>(buffer->numSamples()),
             buffer->presentationTime().value, buffer->presentationTime().timescale);
    if (s.stopped) return;
    const auto L = static_cast<int64_t>(buffer->size());
    const auto C = static_cast<int64_t>(s.capacity);
    // A buffer larger than the whole ring keeps only its newest bytes.
    const uint8_t* p = buffer->data() + (L > C ? L - C : 0);
    int64_t R = L > C ? C : L;
    const int64_t N = s.adjustmentInterval;
    const int64_t every = std::llabs(N) * kFrameBytes;
    // Bytes left until the next adjustment point. With N at -100 a point comes every 400 bytes; a
    // buffer of 1000 from a fresh count appends 396, skips 4, appends 396, skips 4, then appends
    // the last 200 and leaves the count at 200.
    int64_t a = every - s.bytesSinceLastAdjustment;
    if (N == 0 || R <= a) {
        BRVRRingBufferAppend(s.ring, p, static_cast<size_t>(R));
        s.bytesSinceLastAdjustment += R;
    } else {
        int64_t k = 0;
        while (R > a) {
            if (N < 0) {
                if (a > 0) {
                    // The frame before the point is left out.
                    BRVRRingBufferAppend(s.ring, p, static_cast<size_t>(a - kFrameBytes));
                    p += a;
                } else {
                    // The point fell exactly on the end of the previous buffer, whose last frame
                    // is already in the ring, so the first frame of this one is left out instead.
                    p += kFrameBytes;
                    a = kFrameBytes;
                }
                mixerLog("Dropping a system audio sample");
                R -= a;
            } else {
                if (a > 0) {
                    // The frame to repeat must lie wholly in this buffer. With 400 bytes to the
                    // point and 402 left, the loop ends and the rest is appended unchanged.
                    if (a + kFrameBytes > R) break;
                    // The frame at the point is written twice.
                    BRVRRingBufferAppend(s.ring, p, static_cast<size_t>(a + kFrameBytes));
                    // Moves on by one frame less than was written, so the next append begins with
                    // the same frame again.
                    p += a;
                    R -= a;
                } else {
                    BRVRRingBufferAppend(s.ring, p, static_cast<size_t>(kFrameBytes));
                }
                mixerLog("Duplicating a system audio sample");
            }
            s.bytesSinceLastAdjustment = 0;
            ++k;
            a = every;
        }
        BRVRRingBufferAppend(s.ring, p, static_cast<size_t>(R));
        s.bytesSinceLastAdjustment += R;
        // Repeated frames are taken off the count, which pushes the next point back: two repeats
        // with 4 bytes left over give 4 - 8 = -4.
        if (N > 0) s.bytesSinceLastAdjustment -= k * kFrameBytes;
    }
    s.condition.notify_all();
}

// Both calls hold the state's mutex, since this pops the queue and consumes the ring. Null means
// no primary buffer was queued, which is what ends the drain after a stop. The result keeps the
// primary buffer's format, start time and length.
SampleBufferPtr BRVRAudioMixer::nextMixedPrimaryAudioSampleBuffer(std::deque<SampleBufferPtr>& primary,
                                                                  BRVRRingBuffer* ring, float volume) {
    mixerLog("%ld primary audio sample buffers are in queue", static_cast<long>(primary.size()));
    if (primary.empty()) return nullptr;
    SampleBufferPtr first = std::move(primary.front());
    primary.pop_front();
    const size_t P = first->size();
    const float v = volume < BRVRAudioMixerMinimumSystemAudioLevel ? BRVRAudioMixerMinimumSystemAudioLevel : volume;
    const size_t S0 = BRVRRingBufferGetDataLength(ring);
    mixerLog(
        "Starting to attempt to mix %zu bytes (%zu samples) of primary audio with %zu bytes (%zu samples) of "
        "system audio. System volume: %f",
        P, P / 4, S0, S0 / 4, v);
    // Buffers are shared and never written to: the mix goes into a copy.
    std::vector<uint8_t> mixed(first->data(), first->data() + P);
    size_t q = 0;
    size_t pass = 1;
    while (q < P) {
        const size_t S = BRVRRingBufferGetDataLength(ring);
        // System audio ran out: the rest of the copy stays pure primary audio.
        if (S == 0) break;
        size_t Lp = P - q;
        size_t s = 0;
        while (s < S) {
            if (q >= P || Lp == 0) break;
            uint8_t* system = nullptr;
            size_t Ls = 0;
            // The ring may hand out its data in several runs, so each pass mixes the shorter of
            // the run and what is left of the primary buffer. For 4096 primary bytes and runs of
            // 1000 and 5000, the passes take 1000 and 3096.
            BRVRRingBufferGetDataPointer(ring, s, &system, &Ls);
            BRV_ASSERT(Ls % sizeof(int16_t) == 0, "systemAudioRangeLength % sizeof(int16_t) == 0");
            const size_t m = std::min(Lp, Ls);
            BRV_ASSERT(m % sizeof(int16_t) == 0, "mixLength % sizeof(int16_t) == 0");
            uint8_t* target = mixed.data() + q;
            mixerLog(
                "Mixing Pass %zu: %zu bytes (%zu samples) of primary audio at %p, %zu bytes (%zu samples) of "
                "system audio at %p, will mix %zu bytes (%zu samples) of audio",
                pass, Lp, Lp / 4, static_cast<void*>(target), Ls, Ls / 4, static_cast<void*>(system), m, m / 4);
            for (size_t i = 0; i < m / 2; ++i) {
                int16_t a = 0, b = 0;
                std::memcpy(&a, target + 2 * i, 2);
                std::memcpy(&b, system + 2 * i, 2);
                // Summed in 32 bits and then clamped, so loud passages saturate rather than wrap:
                // 20000 at volume 0.5 plus 25000 is 35000, written as 32767.
                const int32_t sum = static_cast<int32_t>(static_cast<float>(b) * v) + a;
                const auto out = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
                std::memcpy(target + 2 * i, &out, 2);
            }
            q += m;
            s += m;
            Lp -= m;
            ++pass;
        }
        BRV_ASSERT(s <= S, "Consumed more system audio data than we have primary audio.");
        mixerLog("Consumed %zu bytes (%zu samples) of system audio", s, s / 4);
        // Released only after the inner loop, because its offsets count from the ring's current
        // start. System audio beyond the primary buffer's length stays for the next one.
        BRVRRingBufferConsume(ring, s);
    }
    mixerLog("Done mixing");
    return brv::media::SampleBuffer::makePCM(first->formatDescription(), first->presentationTime(), std::move(mixed));
}

void BRVRAudioMixer::mixAudioSampleBuffersUntilStopped(const std::shared_ptr<State>& state) {
    State& s = *state;
    for (;;) {
        std::unique_lock lock(s.mutex);
        // With one primary buffer and too little system audio, wait up to
        // 100 ms for more before mixing what there is.
        s.clock->waitFor(lock, s.condition, brv::Clock::Seconds(0.1), [&] {
            // A second queued primary buffer ends the wait at once, so missing system audio cannot
            // build up a backlog.
            return s.stopped || s.primary.size() > 1 ||
                   (!s.primary.empty() && s.primary.front()->size() <= BRVRRingBufferGetDataLength(s.ring));
        });
        if (s.stopped) {
            while (auto mixed = nextMixedPrimaryAudioSampleBuffer(s.primary, s.ring, s.volume.load())) {
                if (s.delegate) s.delegate->audioMixerDidMixSampleBuffer(s.owner, mixed);
            }
            return;
        }
        // After a timeout this mixes what there is: a 4096-byte buffer with 3000 system bytes gets
        // its last 1096 bytes unmixed. With no primary buffer it yields null and the loop waits
        // again.
        auto mixed = nextMixedPrimaryAudioSampleBuffer(s.primary, s.ring, s.volume.load());
        // Released before the delivery, so producers can go on appending while the delegate works.
        lock.unlock();
        if (mixed && s.delegate) s.delegate->audioMixerDidMixSampleBuffer(s.owner, mixed);
    }
}
