/*
 * Turns the raw bytes of one segment into a list of samples, or refuses the whole block at the
 * first rule it breaks. The block header is checked first, because its channel count and has-video
 * byte decide which samples may follow. One loop then steps from sample header to sample header,
 * and each sample must pass its checks before it is kept. Payload bytes are not copied: a sample
 * holds an offset, so the caller has to keep the block's bytes next to the parsed result.
 */
#include "devserver/broadcast/SegmentBlock.h"

#include <cstring>

namespace devserver {

namespace {

// Size and flags share one 32-bit word: the low 30 bits are the payload size and the top two are
// flags. 0x4000002A is thus a video key frame with 42 payload bytes.
constexpr std::uint32_t kPayloadSizeMask = 0x3FFFFFFF;
constexpr std::uint32_t kKeyFrameBit = 0x40000000;
constexpr std::uint32_t kAudioBit = 0x80000000;

// A recorder's segmenter accepts only these sampling rates (48 kHz down to
// 8 kHz), so a block announcing any other index was not made by one.
constexpr std::uint8_t kLowestSamplingIndex = 3;
constexpr std::uint8_t kHighestSamplingIndex = 11;
constexpr std::uint8_t kMostChannels = 8;

// Times are 100-ns ticks from the stream's first sample. A day is far beyond
// any broadcast this server sees and a minute far beyond any encoded frame; a
// value past either is a corrupt header, not a long recording.
constexpr std::int64_t kLatestSampleStart = 24LL * 3600 * 10'000'000;
constexpr std::int64_t kLongestSampleDuration = 60LL * 10'000'000;

// Each byte is widened to unsigned before its shift; a plain int would overflow when a byte of
// 0x80 or more moves up by 24 bits.
std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Collects the bytes from the highest down in an unsigned value, then copies the bits, so a set
// top bit comes out as a negative number that checkSample can refuse.
std::int64_t readI64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    std::int64_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

std::optional<SegmentBlock> refuse(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return std::nullopt;
}

// The 8-byte header into `block`; empty, or what is wrong with it.
std::string readBlockHeader(const unsigned char* data, SegmentBlock* block) {
    if (data[0] > 1) return "has-video byte is " + std::to_string(data[0]) + ", not 0 or 1";
    block->hasVideo = data[0] == 1;
    block->channelCount = data[1];
    block->samplingFrequencyIndex = data[2];
    if (block->channelCount == 0 && block->samplingFrequencyIndex != 0)
        return "sampling frequency index without audio channels";
    if (block->channelCount > kMostChannels)
        return "channel count " + std::to_string(block->channelCount) + " out of range";
    if (block->channelCount != 0 &&
        (block->samplingFrequencyIndex < kLowestSamplingIndex || block->samplingFrequencyIndex > kHighestSamplingIndex))
        return "sampling frequency index " + std::to_string(block->samplingFrequencyIndex) +
               " is not a recorder's sampling rate";
    // Bytes 0 to 2 were decoded above, so the reserved ones are 3 to 7.
    for (std::size_t i = 3; i < kSegmentBlockHeaderSize; ++i) {
        if (data[i] != 0) return "reserved header byte " + std::to_string(i) + " is not zero";
    }
    return {};
}

// Empty, or what is wrong with a sample of a block of `size` bytes.
std::string checkSample(const SegmentBlock& block, const SegmentSample& sample, std::size_t size, bool sawAudio) {
    if (sample.payloadSize == 0) return "empty payload";
    // The subtraction cannot wrap: the caller has already made sure that the whole sample header
    // fits, so payloadOffset is at most `size`.
    if (sample.payloadSize > size - sample.payloadOffset)
        return "payload of " + std::to_string(sample.payloadSize) + " bytes runs past the end of the block";
    if (sample.audio) {
        if (block.channelCount == 0) return "audio sample in a block without audio";
        if (!sample.keyFrame) return "audio sample not marked as key frame";
    } else {
        if (!block.hasVideo) return "video sample in a block without video";
        // `sawAudio` covers the samples before this one, so the first audio sample closes the
        // video part for good.
        if (sawAudio) return "video sample after audio samples";
    }
    if (sample.start < 0 || sample.start > kLatestSampleStart)
        return "implausible start " + std::to_string(sample.start);
    if (sample.duration < 0 || sample.duration > kLongestSampleDuration)
        return "implausible duration " + std::to_string(sample.duration);
    return {};
}

}  // namespace

std::size_t SegmentBlock::videoSampleCount() const {
    std::size_t count = 0;
    for (const SegmentSample& sample : samples) count += sample.audio ? 0 : 1;
    return count;
}

std::size_t SegmentBlock::audioSampleCount() const { return samples.size() - videoSampleCount(); }

std::optional<SegmentBlock> parseSegmentBlock(std::string_view bytes, std::string* why) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < kSegmentBlockHeaderSize)
        return refuse(why, "block of " + std::to_string(size) + " bytes is shorter than its 8-byte header");

    SegmentBlock block;
    if (std::string problem = readBlockHeader(data, &block); !problem.empty()) return refuse(why, problem);

    std::size_t offset = kSegmentBlockHeaderSize;
    bool sawAudio = false;
    // Each turn moves on by at least 21 bytes, as empty payloads are refused, and never past
    // `size`. In a block of 70 bytes, a first sample with 42 payload bytes has its header at 8 and
    // its payload at 28, and the next offset is 70, which ends the loop.
    while (offset < size) {
        const std::string where =
            "sample " + std::to_string(block.samples.size()) + " at offset " + std::to_string(offset);
        if (size - offset < kSegmentSampleHeaderSize)
            return refuse(why, where + ": sample header cut short (" + std::to_string(size - offset) + " bytes left)");
        const unsigned char* header = data + offset;
        const std::uint32_t lengthAndFlags = readU32(header);
        SegmentSample sample;
        sample.audio = (lengthAndFlags & kAudioBit) != 0;
        sample.keyFrame = (lengthAndFlags & kKeyFrameBit) != 0;
        sample.payloadSize = lengthAndFlags & kPayloadSizeMask;
        sample.start = readI64(header + 4);
        sample.duration = readI64(header + 12);
        sample.payloadOffset = offset + kSegmentSampleHeaderSize;

        if (std::string problem = checkSample(block, sample, size, sawAudio); !problem.empty())
            return refuse(why, where + ": " + problem);

        sawAudio = sawAudio || sample.audio;
        block.samples.push_back(sample);
        offset = sample.payloadOffset + sample.payloadSize;
    }
    // A block of just the 8 header bytes never enters the loop and is caught here.
    if (block.samples.empty()) return refuse(why, "block holds no samples");
    return block;
}

}  // namespace devserver
