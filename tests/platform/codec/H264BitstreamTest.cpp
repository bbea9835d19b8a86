/*
 * Checks the two halves of H.264 repackaging: splitting a start-code stream into NAL units, and
 * writing units out behind four-byte lengths. Expected bytes are spelled out by hand, so a change
 * in framing shows up as a plain difference.
 */
#include <gtest/gtest.h>

#include "codec/H264Bitstream.h"

using namespace brv::codec;

namespace {

std::vector<std::vector<uint8_t>> units(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> out;
    // The split yields views into the stream, so the bytes are copied out for comparison.
    for (const auto& u : splitAnnexB(stream.data(), stream.size())) out.emplace_back(u.data, u.data + u.size);
    return out;
}

TEST(H264BitstreamTest, SplitsStartCodeStreams) {
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> expected;
    };
    const Case cases[] = {
        {"four-byte start codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"three-byte start codes",
         {0, 0, 1, 0x65, 0x01, 0x02, 0, 0, 1, 0x06, 0x05},
         {{0x65, 0x01, 0x02}, {0x06, 0x05}}},
        {"trailing zero bytes", {0, 0, 0, 1, 0x09, 0x50, 0, 0, 0, 0, 0, 1, 0x41, 0x9A}, {{0x09, 0x50}, {0x41, 0x9A}}},
        {"leading junk", {0x12, 0x34, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
        {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1}, {{0x41, 0, 0, 3, 1}}},
        {"no start code", {0x41, 0x9A, 0x00}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(units(c.stream), c.expected) << c.name;
}

TEST(H264BitstreamTest, LengthPrefixesAreBigEndian) {
    // 0x0102 is 258 bytes, a length with two different low bytes, so a swapped byte order would be
    // noticed.
    std::vector<uint8_t> big(0x0102, 0x41);
    const std::vector<NalUnitView> in = {{big.data(), big.size()}, {big.data(), 1}};
    std::vector<uint8_t> out = {0xEE};  // appends after what is there
    appendLengthPrefixed(in, &out);
    // One existing byte, then 4 + 258 and 4 + 1, make 268.
    ASSERT_EQ(out.size(), 1 + 4 + 0x0102 + 4 + 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0xEE, 0, 0, 0x01, 0x02}));
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 5, out.end()), (std::vector<uint8_t>{0, 0, 0, 1, 0x41}));
}

}  // namespace
