#pragma once

// What the segmenter and uploader tests share: encoded samples made from
// plain bytes, and a delegate that keeps every segment it is handed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRSegmenterDelegate.h"

namespace brv::test {

// An encoded sample of `size` bytes (each byte `fill`) with its own times;
// the segmenter takes start and duration as arguments, not from these.
inline brv::media::SampleBufferPtr encodedSample(size_t size, uint8_t fill = 0xAB, bool video = true) {
    using namespace brv::media;
    static const FormatDescriptionPtr videoFormat = FormatDescription::h264(1280, 720, {{0x67}}, {{0x68}});
    static const FormatDescriptionPtr audioFormat = FormatDescription::aac(44100, 2, {0x12, 0x10});
    SampleTiming timing{MediaTime::make(0, 10'000'000), MediaTime::invalid(), MediaTime::make(1, 30)};
    return SampleBuffer::makeData(video ? videoFormat : audioFormat, timing, 1, std::vector<uint8_t>(size, fill));
}

struct DeliveredSegment {
    int32_t streamId;
    int64_t start;
    int64_t duration;
    std::string block;
};

class CollectingSegmenterDelegate final : public BRVRSegmenterDelegate {
public:
    struct Registration {
        int32_t id, videoBitrate, width, height, audioBitrate;
    };

    void startWithHlsStreamId(int32_t id, int32_t videoBitrate, int32_t width, int32_t height,
                              int32_t audioBitrate) override {
        std::lock_guard guard(mutex_);
        registrations_.push_back({id, videoBitrate, width, height, audioBitrate});
    }
    bool deliverSegmentWithHlstStreamId(int32_t id, int64_t start, int64_t duration, std::string block) override {
        std::function<void()> hook;
        bool accept = true;
        {
            std::lock_guard guard(mutex_);
            segments_.push_back({id, start, duration, std::move(block)});
            hook = std::move(hook_);
            hook_ = nullptr;
            accept = accept_;
        }
        if (hook) hook();
        return accept;
    }
    void stopWithHlsStreamId(int32_t) override {}

    std::vector<DeliveredSegment> segments() const {
        std::lock_guard guard(mutex_);
        return segments_;
    }
    std::vector<Registration> registrations() const {
        std::lock_guard guard(mutex_);
        return registrations_;
    }
    void setAccept(bool accept) {
        std::lock_guard guard(mutex_);
        accept_ = accept;
    }
    // Runs once, inside the next delivery, after its segment is kept.
    void runDuringNextDelivery(std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        hook_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::vector<DeliveredSegment> segments_;
    std::vector<Registration> registrations_;
    bool accept_ = true;
    std::function<void()> hook_;
};

}  // namespace brv::test
