// One live broadcast segment as the recorder's segmenter builds it: an 8-byte
// block header, then every video sample, then every audio sample, each sample a
// 20-byte header followed by its payload. All fields little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct SegmentSample {
    bool audio = false;
    bool keyFrame = false;
    std::int64_t start = 0;         // 100-ns ticks from the stream's time base
    std::int64_t duration = 0;      // 100-ns ticks
    std::size_t payloadOffset = 0;  // into the block
    std::uint32_t payloadSize = 0;
};

struct SegmentBlock {
    bool hasVideo = false;
    std::uint8_t channelCount = 0;
    std::uint8_t samplingFrequencyIndex = 0;
    std::vector<SegmentSample> samples;

    std::size_t videoSampleCount() const;
    std::size_t audioSampleCount() const;
};

inline constexpr std::size_t kSegmentBlockHeaderSize = 8;
inline constexpr std::size_t kSegmentSampleHeaderSize = 20;

// Reads and checks a whole block: header fields in range, reserved bytes zero,
// every sample header complete, no payload running past the end, nothing left
// over, video before audio, and times a recorder can produce. Returns nothing
// and says why in `why` when the block is malformed.
std::optional<SegmentBlock> parseSegmentBlock(std::string_view bytes, std::string* why);

}  // namespace devserver
