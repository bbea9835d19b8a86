/*
 * Feeds hand-built byte strings to parseSegmentBlock() and checks the fields it reads, or the
 * reason it gives for a refusal. A block is an 8-byte header followed by samples, each made of a
 * 20-byte header (size word, start, duration) and its payload, with numbers stored low byte first.
 * The size word holds the length in its low 30 bits, the key-frame flag in bit 30 and the audio
 * flag in bit 31. Later tests cut or patch kGoldenBlock at fixed offsets, so a change to its
 * layout reaches them too.
 */
#include "devserver/broadcast/SegmentBlock.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace devserver {
namespace {

using brv::test::bytes;

// A segment of a level with video and 44.1 kHz stereo audio: one key frame of
// 5 bytes at 0 lasting 333,333 ticks, one AAC frame of 3 bytes at 100,000
// lasting 232,199 ticks. Written field by field from the block layout.
const std::string kGoldenBlock = bytes({
    0x01, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,  // has video, 2 channels, index 4, reserved
    0x05, 0x00, 0x00, 0x40,                          // 5 bytes, key frame, video
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // start 0
    0x15, 0x16, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,  // duration 333,333
    0x00, 0x00, 0x00, 0x01, 0x65,                    // payload
    0x03, 0x00, 0x00, 0xC0,                          // 3 bytes, key frame, audio
    0xA0, 0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // start 100,000
    0x07, 0x8B, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  // duration 232,199
    0x21, 0x10, 0x05,                                // payload
});

TEST(SegmentBlockTest, ReadsEveryFieldOfAVideoAndAudioBlock) {
    // 8 + (20 + 5) + (20 + 3) = 56. A byte too many or too few in the hand-written block stops the
    // test here, before the offsets below are compared.
    ASSERT_EQ(kGoldenBlock.size(), 56u);
    std::string why;
    const auto block = parseSegmentBlock(kGoldenBlock, &why);
    ASSERT_TRUE(block) << why;
    EXPECT_TRUE(block->hasVideo);
    EXPECT_EQ(block->channelCount, 2);
    EXPECT_EQ(block->samplingFrequencyIndex, 4);
    ASSERT_EQ(block->samples.size(), 2u);

    const SegmentSample& video = block->samples[0];
    EXPECT_FALSE(video.audio);
    EXPECT_TRUE(video.keyFrame);
    EXPECT_EQ(video.start, 0);
    EXPECT_EQ(video.duration, 333333);
    // Payload offsets count from the start of the block: 8 + 20 = 28 here, and 33 + 20 = 53 for
    // the audio sample that begins at 33.
    EXPECT_EQ(video.payloadOffset, 28u);
    EXPECT_EQ(video.payloadSize, 5u);

    const SegmentSample& audio = block->samples[1];
    EXPECT_TRUE(audio.audio);
    EXPECT_TRUE(audio.keyFrame);
    EXPECT_EQ(audio.start, 100000);
    EXPECT_EQ(audio.duration, 232199);
    EXPECT_EQ(audio.payloadOffset, 53u);
    EXPECT_EQ(audio.payloadSize, 3u);
    EXPECT_EQ(kGoldenBlock.substr(audio.payloadOffset, audio.payloadSize), bytes({0x21, 0x10, 0x05}));
    EXPECT_EQ(block->videoSampleCount(), 1u);
    EXPECT_EQ(block->audioSampleCount(), 1u);
}

TEST(SegmentBlockTest, ReadsBlocksOfOneMediumAndVideoThatIsNotAKeyFrame) {
    // Audio only at 48 kHz mono: no video flag, index 3.
    const std::string audioOnly = bytes({0x00, 0x01, 0x03, 0, 0, 0,    0,    0, 0x02, 0x00, 0x00, 0xC0, 0, 0,    0,
                                         0,    0,    0,    0, 0, 0x00, 0x04, 0, 0,    0,    0,    0,    0, 0xAA, 0xBB});
    // Video only, a frame that is not a key frame (bit 30 clear) starting at 2^32.
    const std::string videoOnly = bytes({0x01, 0x00, 0x00, 0, 0, 0,    0,    0,    0x01, 0x00, 0x00, 0x00, 0, 0,   0,
                                         0,    0x01, 0,    0, 0, 0x15, 0x16, 0x05, 0,    0,    0,    0,    0, 0x41});
    std::string why;
    const auto audio = parseSegmentBlock(audioOnly, &why);
    ASSERT_TRUE(audio) << why;
    EXPECT_FALSE(audio->hasVideo);
    EXPECT_EQ(audio->channelCount, 1);
    EXPECT_EQ(audio->samplingFrequencyIndex, 3);
    ASSERT_EQ(audio->samples.size(), 1u);
    // The bytes 00 04, low byte first, are 0x0400 = 1024.
    EXPECT_EQ(audio->samples[0].duration, 1024);

    const auto video = parseSegmentBlock(videoOnly, &why);
    ASSERT_TRUE(video) << why;
    ASSERT_EQ(video->samples.size(), 1u);
    EXPECT_FALSE(video->samples[0].keyFrame);
    // The fifth byte of the start field is 1, which gives 2^32; a parser that read only 32 bits
    // would return 0.
    EXPECT_EQ(video->samples[0].start, 4294967296LL);
}

TEST(SegmentBlockTest, AcceptsTheEdgesOfTheAudioHeaderFields) {
    // 8 kHz is the lowest rate a segmenter takes (index 11), 7.1 the most channels.
    struct EdgeCase {
        unsigned channels;
        unsigned index;
    };
    const EdgeCase cases[] = {{1, 3}, {8, 11}, {2, 11}, {8, 3}};
    for (const EdgeCase& c : cases) {
        // Only the two audio bytes of the header change. The sample durations still belong to 44.1
        // kHz, so passing shows that they are not compared with the sampling index.
        std::string block = kGoldenBlock;
        block[1] = char(c.channels);
        block[2] = char(c.index);
        std::string why;
        const auto parsed = parseSegmentBlock(block, &why);
        ASSERT_TRUE(parsed) << c.channels << " channels, index " << c.index << ": " << why;
        EXPECT_EQ(parsed->channelCount, c.channels);
        EXPECT_EQ(parsed->samplingFrequencyIndex, c.index);
    }
}

// make builds the block when its case runs. reasonPart is a piece of the expected message; without
// it, a block refused for some unrelated reason would count as a pass.
struct MalformedCase {
    const char* name;
    std::function<std::string()> make;
    const char* reasonPart;
};

// Patches a copy, so one case cannot affect the next. The offset must stay below 56, because
// operator[] does not check it.
std::string withByte(std::size_t offset, unsigned value) {
    std::string block = kGoldenBlock;
    block[offset] = char(value);
    return block;
}

TEST(SegmentBlockTest, RefusesMalformedBlocks) {
    // Bytes 8 to 32 are the video sample and 33 to 55 the audio sample; the case for video after
    // audio joins them in swapped order.
    const std::string videoSample = kGoldenBlock.substr(8, 25);
    const std::string audioSample = kGoldenBlock.substr(33, 23);
    // Bytes 11 and 36 hold the flags of the two samples, 20 to 27 the video duration and 37 to 44
    // the audio start. As the last byte of a field is its highest, 0x80 in byte 44 makes the start
    // negative, and 0x01 in byte 26 adds 2^48 ticks to the duration. 0x7F in byte 11 gives a size
    // of 0x3F000005 and leaves the audio bit clear.
    const MalformedCase cases[] = {
        {"shorter than the header", [] { return kGoldenBlock.substr(0, 7); }, "shorter than its 8-byte header"},
        {"header without samples", [] { return kGoldenBlock.substr(0, 8); }, "no samples"},
        {"truncated payload", [] { return kGoldenBlock.substr(0, kGoldenBlock.size() - 1); }, "runs past the end"},
        {"truncated sample header", [] { return kGoldenBlock.substr(0, 8 + 19); }, "cut short"},
        {"second sample header cut short", [] { return kGoldenBlock.substr(0, 33 + 12); }, "cut short"},
        {"size field past the end", [] { return withByte(8, 0x64); }, "runs past the end"},
        {"size field near 2^30", [] { return withByte(11, 0x7F); }, "runs past the end"},
        {"has-video byte 2", [] { return withByte(0, 2); }, "has-video"},
        {"reserved byte set", [] { return withByte(7, 1); }, "reserved"},
        {"sampling index 2 (96 kHz)", [] { return withByte(2, 2); }, "sampling frequency index"},
        {"sampling index 12", [] { return withByte(2, 12); }, "sampling frequency index"},
        {"nine channels", [] { return withByte(1, 9); }, "channel count 9"},
        {"index without channels", [] { return withByte(1, 0); }, "without audio channels"},
        {"video in a block without video", [] { return withByte(0, 0); }, "without video"},
        {"audio not marked key frame", [] { return withByte(36, 0x80); }, "not marked as key frame"},
        {"video after audio", [=] { return kGoldenBlock.substr(0, 8) + audioSample + videoSample; }, "after audio"},
        {"negative start", [] { return withByte(44, 0x80); }, "implausible start"},
        {"duration past a minute", [] { return withByte(26, 0x01); }, "implausible duration"},
        {"negative duration", [] { return withByte(27, 0xFF); }, "implausible duration"},
        {"empty payload",
         [] {
             // The size is 0 with the key-frame bit set, and the 28 bytes end right after the
             // sample header, so the block is neither cut short nor running past its end.
             return bytes({1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         },
         "empty payload"},
    };
    for (const MalformedCase& c : cases) {
        // Declared inside the loop, so a reason left by the previous case cannot match.
        std::string why;
        EXPECT_FALSE(parseSegmentBlock(c.make(), &why)) << c.name;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.name << ": " << why;
    }
}

}  // namespace
}  // namespace devserver
