/*
 * Checks the recorder's raw sample file format byte for byte, for AAC audio and H.264 video. The
 * fixture supplies a temporary folder and a hand-set clock; a test gets a writer from
 * initWithAACSource or initWithH264Source, feeds it samples, closes it and reads the file back.
 * Expected bytes are put together from shared golden blocks, and the dump parser gives a second
 * reading where true times or payloads matter. Order counts: closeWithError supplies the end time
 * in the header, and the writer refuses samples afterwards. Other tests cover refused arguments, a
 * full disk and the logged origin of failures.
 */
#include "recorder/Recording/BRVRRawSampleFileWriter.h"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include "base/Clock.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/files/ErrorLineOrigin.h"
#include "tests/recorder/Recording/files/GoldenBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/brvr-dump/RawSampleFileDump.h"

namespace {

using Writer = BRVRRawSampleFileWriter;

// 1970-01-01 00:00:00 UTC in ticks since 1601.
constexpr HNS k1970 = 116'444'736'000'000'000;
// Eight different bytes, so a wrong byte order shows at once: stored little-endian they must read
// EF CD AB 89 67 45 23 01 in the golden headers.
constexpr HNS kStartWall = 0x0123456789ABCDEF;

class RawSampleFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        clock_.setWallNow(std::chrono::system_clock::time_point{});  // closes at 1970-01-01
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    std::string contents(const std::string& name) const { return brv::test::readFile(dir_.path() / name); }

    // These arguments fix the values in kAudioPrefix: 96000 bits per second become 12000 bytes per
    // second, and rate index 4 with two channels gives the config 0x1000 + 4 * 128 + 2 * 8 =
    // 0x1210. A change here needs the same change in that block.
    std::shared_ptr<Writer> audioWriter(const std::string& name, brv::Error* error = nullptr) {
        const auto pcm = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
        return Writer::initWithAACSource(&pcm, 96000, path(name), kStartWall, error, clock_);
    }

    brv::test::TempDir dir_{"brvr-raw"};
    brv::ManualClock clock_;
    brv::test::LogCapture log_;
};

// The whole 128 bytes before the first record of an AAC file for 44.1 kHz
// stereo PCM at 96 kbit/s, after a close at 1970-01-01.
const char* kAudioPrefix = R"(
    52 56 52 42                 # magic 0x42525652
    01 00 00 00                 # version
    FF FF FF FF FF FF FF FF     # rtReserved1 = -1
    FF FF FF FF FF FF FF FF     # rtReserved2 = -1
    EF CD AB 89 67 45 23 01     # rtStartWallTime
    00 80 3E D5 DE B1 9D 01     # rtEndWallTime = 116444736000000000
    61 75 64 73 00 00 10 00 80 00 00 AA 00 38 9B 71   # majortype audio
    FF 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71   # subtype raw AAC
    00 00 00 00                 # fixed-size samples
    01 00 00 00                 # temporal compression
    00 00 00 00                 # sample size
    81 9F 58 05 56 C3 CE 11 BF 01 00 AA 00 55 59 5A   # formattype wave format
    00 10 00 00                 # maxSampleSize 4096
    14 00 00 00                 # cbFormat 20
    FF 00                       # format tag
    02 00                       # channels
    44 AC 00 00                 # 44100 samples per second
    E0 2E 00 00                 # 12000 average bytes per second
    01 00                       # block align
    10 00                       # 16 bits per sample
    02 00                       # extra size
    12 10                       # AudioSpecificConfig, big-endian
)";

// A file closed without records must be exactly the prefix: 108 bytes up to and including
// cbFormat, then the 20-byte wave format. So closing sets the end time but appends no trailer.
TEST_F(RawSampleFileWriterTest, AudioFileStartsWithTheGoldenHeaderAndFormat) {
    brv::Error error;
    auto w = audioWriter("a.brvra", &error);
    ASSERT_TRUE(w) << error.message();
    EXPECT_EQ(w->mode(), Writer::ModeAudio);
    ASSERT_TRUE(w->closeWithError(&error)) << error.message();
    const std::string golden = hexBytes(kAudioPrefix);
    ASSERT_EQ(golden.size(), 128u);
    const std::string bytes = contents("a.brvra");
    EXPECT_EQ(bytes, golden) << firstDifference(bytes, golden);
}

// A recording cut short must stay readable. The writer is destroyed at the end of the inner scope
// without closeWithError, so the end time at offset 32 is still -1, while the rest of the header
// and both records have reached the file.
TEST_F(RawSampleFileWriterTest, UnclosedFileKeepsMinusOneAsEndTimeAndItsRecords) {
    {
        auto w = audioWriter("open.brvra");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->writeSampleData(reinterpret_cast<const uint8_t*>("\x21\x10"), 2, 0, 232199, true));
        ASSERT_TRUE(w->writeSampleData(reinterpret_cast<const uint8_t*>("\x21"), 1, 232199, 232200, true));
    }
    const std::string bytes = contents("open.brvra");
    ASSERT_GE(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(32, 8), std::string(8, '\xFF'));
    // Same header otherwise.
    const std::string golden = hexBytes(kAudioPrefix);
    EXPECT_EQ(bytes.substr(0, 32), golden.substr(0, 32));
    EXPECT_EQ(bytes.substr(40, 88), golden.substr(40, 88));
    auto parsed = brvr::dump::parseRawSampleFile(bytes);
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.records[1].start, 232199);
    EXPECT_EQ(parsed.records[1].end, 464399);
}

// Records in order, each golden: the first is absolute; so is the second
// because the first started at 0; then relative until a start difference
// reaches 2^31.
TEST_F(RawSampleFileWriterTest, RecordsAreRelativeOnlyWithinTheThirtyOneBitRange) {
    struct Step {
        HNS start, duration;
        bool sync;
        std::string payload;
        // Set beside the sync column, the second byte has the 04 bit exactly where sync is true;
        // 08 goes with two 64-bit times and 10 with two 32-bit differences. The next four bytes
        // are the payload length, and the payload follows the times.
        const char* golden;
    };
    const HNS big = 2000 + 2147483647LL;  // 2^31 - 1 after the third record's start
    // The third record shows the relative form: start 2000 - 1000 = 1000 (E8 03) and end 2050 -
    // 1100 = 950 (B6 03). Start is measured from the previous start, end from the previous end.
    const std::vector<Step> steps = {
        {0, 100, true, "AB", "9C 0C 02 00 00 00  00 00 00 00 00 00 00 00  64 00 00 00 00 00 00 00  41 42"},
        {1000, 100, false, "C", "9C 08 01 00 00 00  E8 03 00 00 00 00 00 00  4C 04 00 00 00 00 00 00  43"},
        {2000, 50, true, "", "9C 14 00 00 00 00  E8 03 00 00  B6 03 00 00"},
        // Start difference 2^31 - 1: still relative.
        {big, 50, false, "D", "9C 10 01 00 00 00  FF FF FF 7F  FF FF FF 7F  44"},
        // Start difference exactly 2^31: absolute.
        {big + 2147483648LL, 10, false, "E", "9C 08 01 00 00 00  CF 07 00 00 01 00 00 00  D9 07 00 00 01 00 00 00  45"},
        // A start that goes back is a negative difference: relative, two's complement.
        {big + 2147483648LL - 5, 10, false, "", "9C 10 00 00 00 00  FB FF FF FF  FB FF FF FF"},
    };
    auto w = audioWriter("r.brvra");
    ASSERT_TRUE(w);
    std::string expected = hexBytes(kAudioPrefix).substr(0, 128);
    for (const auto& s : steps) {
        brv::Error error;
        ASSERT_TRUE(w->writeSampleData(reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size(), s.start,
                                       s.duration, s.sync, &error))
            << error.message();
        // The writer remembers true times whichever form it stored, because the next record's
        // differences are taken from them. Checking after each write finds a wrong base at the
        // record that set it.
        EXPECT_EQ(w->rtPreviousStart(), s.start);
        EXPECT_EQ(w->rtPreviousEnd(), s.start + s.duration);
        expected += hexBytes(s.golden);
    }
    ASSERT_TRUE(w->closeWithError());
    const std::string bytes = contents("r.brvra");
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_EQ(bytes.substr(128), expected.substr(128)) << firstDifference(bytes.substr(128), expected.substr(128));
}

// A relative record stores both differences in 32 bits. When the end
// difference does not fit (a very long sample), or the start lies more than
// 2^31 ticks before the previous one, the record is written absolute so that
// a reader still gets the true times.
TEST_F(RawSampleFileWriterTest, DifferencesBeyondThirtyTwoBitsFallBackToAbsolute) {
    struct Step {
        HNS start, duration;
        const char* golden;
    };
    // The signed 32-bit range is lopsided: -2^31 fits but +2^31 does not. The last two steps sit
    // on either side of the lower limit.
    const HNS two31 = 2147483648LL;
    // The second record ends at 1010 and the third at 2^31 + 2000, which gives the end difference
    // 2^31 + 990. The fourth ends at 3010, and 3010 - (2^31 + 2000) = 1010 - 2^31 is stored as
    // 0x800003F2.
    const std::vector<Step> steps = {
        {0, 10, "9C 0C 00 00 00 00  00 00 00 00 00 00 00 00  0A 00 00 00 00 00 00 00"},
        {1000, 10, "9C 0C 00 00 00 00  E8 03 00 00 00 00 00 00  F2 03 00 00 00 00 00 00"},
        // Start difference 1000 fits, end difference 2^31 + 990 does not.
        {2000, two31, "9C 0C 00 00 00 00  D0 07 00 00 00 00 00 00  D0 07 00 80 00 00 00 00"},
        // Back to relative: end difference -(2^31 - 2638) fits.
        {3000, 10, "9C 14 00 00 00 00  E8 03 00 00  F2 03 00 80"},
        {3 * two31, 10, "9C 0C 00 00 00 00  00 00 00 80 01 00 00 00  0A 00 00 80 01 00 00 00"},
        // Start difference -2^31 - 1: absolute.
        {2 * two31 - 1, 10, "9C 0C 00 00 00 00  FF FF FF FF 00 00 00 00  09 00 00 00 01 00 00 00"},
        // Start difference exactly -2^31: relative.
        {two31 - 1, 10, "9C 14 00 00 00 00  00 00 00 80  00 00 00 80"},
    };
    auto w = audioWriter("wide.brvra");
    ASSERT_TRUE(w);
    std::string expected;
    for (const auto& s : steps) {
        // Null data with size 0 makes a valid empty record, so the table tests the times alone.
        ASSERT_TRUE(w->writeSampleData(nullptr, 0, s.start, s.duration, true));
        expected += hexBytes(s.golden);
    }
    ASSERT_TRUE(w->closeWithError());
    const std::string bytes = contents("wide.brvra");
    ASSERT_GE(bytes.size(), 128u);
    EXPECT_EQ(bytes.substr(128), expected) << firstDifference(bytes.substr(128), expected);

    // A relative record gets its times from the record before it, so reading the file back shows
    // that a mix of both forms still resolves to the times passed in.
    const auto parsed = brvr::dump::parseRawSampleFile(bytes);
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.records.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(parsed.records[i].start, steps[i].start) << i;
        EXPECT_EQ(parsed.records[i].end, steps[i].start + steps[i].duration) << i;
    }
}

// The 5000-byte payload exceeds the 4096 stored as maxSampleSize in the header, so this also shows
// that the value does not limit what a record may hold.
TEST_F(RawSampleFileWriterTest, SampleBufferPayloadIsWrittenWhole) {
    auto w = audioWriter("b.brvra");
    ASSERT_TRUE(w);
    auto aac = brv::media::FormatDescription::aac(44100, 2, {0x12, 0x10});
    std::vector<uint8_t> payload(5000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto buffer = brv::media::SampleBuffer::makeData(aac, {}, 1024, payload);
    ASSERT_TRUE(w->writeSampleBuffer(buffer, 7, 232199, true));
    // A buffer without bytes (or none at all) is refused and changes nothing.
    brv::Error error;
    EXPECT_FALSE(w->writeSampleBuffer(nullptr, 8, 1, true, &error));
    EXPECT_EQ(error.code(), -5);
    EXPECT_EQ(error.localizedDescription(), "Value is NULL: block = CMSampleBufferGetDataBuffer(buffer)");
    // Still the 7 of the accepted call, not the 8 of the refused one.
    EXPECT_EQ(w->rtPreviousStart(), 7);
    ASSERT_TRUE(w->closeWithError());
    auto parsed = brvr::dump::parseRawSampleFile(contents("b.brvra"));
    ASSERT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.records[0].payload, payload);
    EXPECT_EQ(parsed.records[0].flags, 0x0C);
}

// Builds n bytes counting up from first, wrapping after 255. They are no real parameter sets,
// which is enough here because the writer's copy is compared as plain bytes and the picture size
// is passed separately.
std::vector<uint8_t> fakeSet(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// The MPEG-2 video info block of a 1280x720 level at 30 fps and 1.5 Mbit/s.
const char* kVideoInfo720p = R"(
    00 00 00 00 00 00 00 00 00 05 00 00 D0 02 00 00   # source rectangle
    00 00 00 00 00 00 00 00 00 05 00 00 D0 02 00 00   # target rectangle
    60 E3 16 00                 # bit rate 1500000
    00 00 00 00                 # bit error rate
    15 16 05 00 00 00 00 00     # average time per frame 333333
    00 00 00 00                 # interlace flags
    00 00 00 00                 # copy protect flags
    10 00 00 00                 # aspect x 16
    09 00 00 00                 # aspect y 9
    00 00 00 00                 # control flags
    00 00 00 00                 # reserved
    28 00 00 00                 # bitmap header size 40
    00 05 00 00                 # width 1280
    D0 02 00 00                 # height 720
    01 00                       # planes
    0C 00                       # bit count 12
    48 32 36 34                 # "H264"
    00 60 09 00                 # image size 614400
    B5 0E 00 00                 # 3765
    B5 0E 00 00                 # 3765
    00 00 00 00                 # colours used
    00 00 00 00                 # colours important
    00 00 00 00                 # start time code
)";

// The first 104 bytes of a 720p file. The block stops before cbFormat because that depends on the
// parameter set lengths. maxSampleSize is 1280 * 720 * 3 / 2 = 1382400.
const char* kVideoHeader720p = R"(
    52 56 52 42  01 00 00 00
    FF FF FF FF FF FF FF FF  FF FF FF FF FF FF FF FF
    EF CD AB 89 67 45 23 01
    00 80 3E D5 DE B1 9D 01
    76 69 64 73 00 00 10 00 80 00 00 AA 00 38 9B 71   # majortype video
    CB 71 2D 8D 3F 24 E3 45 B2 D8 5F D7 96 7E C0 9B   # subtype H.264
    01 00 00 00  01 00 00 00  00 00 00 00
    E3 80 6D E0 46 DB CF 11 B4 D1 00 80 5F 6C BB EA   # formattype MPEG-2 video info
    00 18 15 00                 # maxSampleSize 1382400
)";

// The expected file is joined in file order: header, cbFormat, fixed video info, sequence header
// size, twelve zero bytes, SPS and PPS behind a four-byte start code each, then the padding.
TEST_F(RawSampleFileWriterTest, VideoFormatBlockWithItsPadding) {
    struct Case {
        size_t sps, pps;
        const char* cbFormat;
        // Counts both start codes but not the padding: 16 + 10 + 8 = 34, or 22 in hex. cbFormat
        // does include the padding.
        const char* sequenceHeaderSize;
        size_t pad;
    };
    // 26 bytes of parameter sets: pad (26 + 8) mod 4 = 2, cbFormat 168;
    // 25 bytes: pad 1, cbFormat 166; 24 bytes: no pad, cbFormat 164.
    const Case cases[] = {
        {16, 10, "A8 00 00 00", "22 00 00 00", 2},
        {16, 9, "A6 00 00 00", "21 00 00 00", 1},
        {16, 8, "A4 00 00 00", "20 00 00 00", 0},
    };
    for (const auto& c : cases) {
        const auto sps = fakeSet(c.sps, 0x67);
        const auto pps = fakeSet(c.pps, 0x68);
        auto desc = brv::media::FormatDescription::h264(1280, 720, {sps}, {pps});
        const std::string name = "v" + std::to_string(c.pps) + ".brvrv";
        brv::Error error;
        auto w = Writer::initWithH264Source(desc, 1500000, 30.0, path(name), kStartWall, &error, clock_);
        ASSERT_TRUE(w) << error.message();
        EXPECT_EQ(w->mode(), Writer::ModeVideo);
        EXPECT_EQ(w->videoDescription(), desc);
        ASSERT_TRUE(w->closeWithError(&error)) << error.message();

        std::string golden = hexBytes(kVideoHeader720p) + hexBytes(c.cbFormat) + hexBytes(kVideoInfo720p) +
                             hexBytes(c.sequenceHeaderSize) + hexBytes("00000000 00000000 00000000") +
                             hexBytes("00 00 00 01") + std::string(sps.begin(), sps.end()) + hexBytes("00 00 00 01") +
                             std::string(pps.begin(), pps.end()) + std::string(c.pad, '\0');
        const std::string bytes = contents(name);
        // 108 bytes of header, then the 140 fixed bytes of the format block: 116 of video info, 4
        // of size, 12 zero bytes and two start codes of 4.
        EXPECT_EQ(bytes.size(), 108 + 140 + c.sps + c.pps + c.pad);
        EXPECT_EQ(bytes, golden) << c.pps << ": " << firstDifference(bytes, golden);
    }
}

// Joins size bytes, lowest first: A8 00 00 00 gives 168. The size must not exceed 8, the width of
// the result. The inner cast to uint8_t keeps a byte such as 0x80 from being sign-extended over
// the higher ones, and at() throws instead of reading past the end.
uint64_t littleEndianAt(const std::string& bytes, size_t offset, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
    return v;
}

// The size- and rate-derived fields of the video format for other sizes and
// rates: truncated time per frame, reduced aspect ratio, the image size with
// its division first, and no division by zero for an unknown rate.
TEST_F(RawSampleFileWriterTest, VideoFieldsDerivedFromSizeAndRate) {
    struct Case {
        int32_t width, height;
        double framerate;
        uint64_t avgTimePerFrame, aspectX, aspectY, imageSize, maxSampleSize;
    };
    // 10,000,000 / 60 = 166666.67 is cut to 166666. 720 : 576 divides by 144 to 5 : 4, while 1000
    // and 7 share no divisor and stay as they are. maxSampleSize takes one and a half bytes per
    // pixel, so 1000 * 7 gives 10500.
    const Case cases[] = {
        {1920, 1080, 29.97, 333667, 16, 9, 1382400, 3110400},
        {720, 576, 25.0, 400000, 5, 4, 276480, 622080},
        {1000, 7, 60.0, 166666, 1000, 7, 4664, 10500},  // 7000 / 12 * 8, not 7000 * 12 / 8
        {64, 48, 0.0, 0, 4, 3, 2048, 4608},             // no rate: no time per frame
    };
    const auto set = fakeSet(8, 1);
    for (const auto& c : cases) {
        const std::string name = "d" + std::to_string(c.width) + ".brvrv";
        auto desc = brv::media::FormatDescription::h264(c.width, c.height, {set}, {set});
        brv::Error error;
        auto w = Writer::initWithH264Source(desc, 800000, c.framerate, path(name), 0, &error, clock_);
        ASSERT_TRUE(w) << error.message();
        ASSERT_TRUE(w->closeWithError());
        const std::string bytes = contents(name);
        // Two sets of 8 bytes and two start codes make 24, a multiple of 4, so there is no
        // padding. Knowing the size first also keeps the offsets below inside the file.
        ASSERT_EQ(bytes.size(), 108u + 140 + 16) << name;
        EXPECT_EQ(littleEndianAt(bytes, 100, 4), c.maxSampleSize) << name;
        EXPECT_EQ(littleEndianAt(bytes, 108 + 40, 8), c.avgTimePerFrame) << name;
        EXPECT_EQ(littleEndianAt(bytes, 108 + 56, 4), c.aspectX) << name;
        EXPECT_EQ(littleEndianAt(bytes, 108 + 60, 4), c.aspectY) << name;
        EXPECT_EQ(littleEndianAt(bytes, 108 + 92, 4), c.imageSize) << name;
    }
}

// The cases differ in when the failure is found: bad arguments before the file exists, a missing
// folder at creation, a missing parameter set after creation. fileLeft tells whether the file had
// been created by then.
TEST_F(RawSampleFileWriterTest, VideoArgumentAndParameterSetFailures) {
    struct Case {
        brv::media::FormatDescriptionPtr desc;
        std::string name;
        long code;
        std::string text;
        bool fileLeft;
    };
    const auto set = fakeSet(8, 1);
    const std::vector<Case> cases = {
        {nullptr, "x.brvrv", -3, "Argument is invalid. Expected: description != NULL", false},
        {brv::media::FormatDescription::h264(640, 360, {set}, {set}), "", -3,
         "Argument is invalid. Expected: [filename length] > 0", false},
        {brv::media::FormatDescription::h264(640, 360, {}, {set}), "nosps.brvrv", -6,
         "Error status = -1: CMVideoFormatDescriptionGetH264ParameterSetAtIndex(_videoDescription, 0, &sps, &cbSPS, "
         "NULL, NULL)",
         true},
        {brv::media::FormatDescription::h264(640, 360, {set}, {}), "nopps.brvrv", -6,
         "Error status = -1: CMVideoFormatDescriptionGetH264ParameterSetAtIndex(_videoDescription, 1, &pps, &cbPPS, "
         "NULL, NULL)",
         true},
        {brv::media::FormatDescription::h264(640, 360, {set}, {set}), "missing/dir/x.brvrv", -21701, "", false},
    };
    for (const auto& c : cases) {
        brv::Error error;
        // Joining an empty name to the folder would give the folder's own path, so the empty file
        // name is passed on as it is.
        const std::string p = c.name.empty() ? std::string() : path(c.name);
        EXPECT_EQ(Writer::initWithH264Source(c.desc, 1000000, 30.0, p, 0, &error, clock_), nullptr) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        // The creation error contains the full path, which depends on the temporary folder, so its
        // text is built here and the table leaves it empty.
        const std::string text = c.code == -21701 ? "Failed to create raw sample file: " + p : c.text;
        EXPECT_EQ(error.localizedDescription(), text);
        // A constructor that fails after creating the file leaves it behind.
        if (!c.name.empty()) {
            EXPECT_EQ(std::filesystem::exists(p), c.fileLeft) << c.name;
        }
    }
}

TEST_F(RawSampleFileWriterTest, AudioArgumentFailures) {
    const auto pcm = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    brv::Error error;
    EXPECT_EQ(Writer::initWithAACSource(nullptr, 96000, path("a.brvra"), 0, &error, clock_), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Argument is invalid. Expected: pDescription != NULL");
    EXPECT_EQ(Writer::initWithAACSource(&pcm, 96000, "", 0, &error, clock_), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Argument is invalid. Expected: [filename length] > 0");
    const std::string missing = path("no/such/folder/a.brvra");
    EXPECT_EQ(Writer::initWithAACSource(&pcm, 96000, missing, 0, &error, clock_), nullptr);
    EXPECT_EQ(error.code(), -21701);
    EXPECT_EQ(error.localizedDescription(), "Failed to create raw sample file: " + missing);
    // The first call named a usable path, so this shows that the null description was refused
    // before a file was created.
    EXPECT_FALSE(std::filesystem::exists(path("a.brvra")));
}

TEST_F(RawSampleFileWriterTest, WritesAndCloseAfterCloseFailAndLeaveTheFileAlone) {
    auto w = audioWriter("c.brvra");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->closeWithError());
    const std::string closed = contents("c.brvra");
    // Moves the clock on an hour so that a second close rewriting the header would change the end
    // time. With the clock unchanged, such a rewrite would leave identical bytes and pass
    // unnoticed.
    clock_.setWallNow(std::chrono::system_clock::time_point{} + std::chrono::hours(1));
    brv::Error error;
    EXPECT_FALSE(w->closeWithError(&error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.localizedDescription(), "Unexpected condition is detected. Expected: self.fp != NULL");
    EXPECT_FALSE(w->writeSampleData(reinterpret_cast<const uint8_t*>("x"), 1, 0, 1, true, &error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(contents("c.brvra"), closed);
}

TEST_F(RawSampleFileWriterTest, SamplingFrequencyIndexAndConfig) {
    // Rates match as if rounded to the nearest whole number: 44100.4 counts as 44100, index 4,
    // while 44100.5 matches nothing. 15 is the answer for no match, and also for zero, negative
    // and very large rates.
    const std::vector<std::pair<double, int>> rates = {
        {96000, 0}, {88200, 1},   {64000, 2},    {48000, 3}, {44100, 4},  {32000, 5},
        {24000, 6}, {22050, 7},   {16000, 8},    {12000, 9}, {11025, 10}, {8000, 11},
        {7350, 12}, {44100.4, 4}, {44100.5, 15}, {0, 15},    {-1, 15},    {1e12, 15},
    };
    for (const auto& [rate, index] : rates) EXPECT_EQ(Writer::getIndexForSampleRate(rate), index) << rate;

    // 48 kHz mono: 0x1000 + 3 * 128 + 1 * 8 = 0x1188.
    const auto pcm = BRVRAudioStreamDescription::pcmS16Interleaved(48000, 1);
    auto w = Writer::initWithAACSource(&pcm, 64000, path("m.brvra"), 0, nullptr, clock_);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->closeWithError());
    const std::string bytes = contents("m.brvra");
    ASSERT_EQ(bytes.size(), 128u);
    // 48000 samples per second is 80 BB 00 00, and 64000 / 8 = 8000 bytes per second is 40 1F 00
    // 00. The wave fields are little-endian, but the config at the end keeps its big-endian order,
    // 11 88.
    EXPECT_EQ(bytes.substr(108), hexBytes("FF00 0100 80BB0000 401F0000 0100 1000 0200 1188"));
}

// A target that refuses data: the failure is reported, by the write that hits
// it or at the latest by the close, never swallowed.
TEST_F(RawSampleFileWriterTest, FullDiskIsReportedNotSilentlyShortened) {
    // On Linux this device can be opened, but writing to it fails for lack of space. Systems
    // without it skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not writable here";
    const auto pcm = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    {
        // Small records stay in the buffer; the close must still fail.
        auto w = Writer::initWithAACSource(&pcm, 96000, "/dev/full", 0, nullptr, clock_);
        // Creation succeeds because the 128-byte prefix is still in the buffer and has not reached
        // the device.
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->writeSampleData(reinterpret_cast<const uint8_t*>("ab"), 2, 0, 10, true));
        brv::Error error;
        EXPECT_FALSE(w->closeWithError(&error));
        EXPECT_EQ(error.code(), -2);
        EXPECT_FALSE(w->isOpen());
    }
    {
        // A payload larger than the buffer fails on its own write, and so
        // does everything after it.
        auto w = Writer::initWithAACSource(&pcm, 96000, "/dev/full", 0, nullptr, clock_);
        ASSERT_TRUE(w);
        std::vector<uint8_t> big(1 << 20, 0x55);
        brv::Error error;
        EXPECT_FALSE(w->writeSampleData(big.data(), big.size(), 0, 10, true, &error));
        EXPECT_EQ(error.code(), -2);
        // A failed write must not advance the previous start, or a later record could be stored
        // relative to one that is not in the file.
        EXPECT_EQ(w->rtPreviousStart(), BRVRInvalidHNS);
        // One byte would fit in the buffer, like the two bytes in the block above, so this failure
        // shows that the earlier error sticks.
        EXPECT_FALSE(w->writeSampleData(reinterpret_cast<const uint8_t*>("a"), 1, 20, 10, true, &error));
        EXPECT_EQ(error.code(), -2);
        EXPECT_FALSE(w->closeWithError(&error));
    }
}

// A failed write or open is logged with the operation that failed (the
// constructor or the record write), not with an internal helper.
TEST_F(RawSampleFileWriterTest, FailuresAreLoggedWithTheFailingOperation) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not writable here";
    const auto pcm = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    auto w = Writer::initWithAACSource(&pcm, 96000, "/dev/full", 0, nullptr, clock_);
    ASSERT_TRUE(w);
    std::vector<uint8_t> big(1 << 20, 0x55);
    // The actions capture w and big by reference, so both must outlive the call below. They pass
    // no error object, because here the log line is the result under test; the last field is the
    // operation it must name.
    const std::vector<ErrorLineCase> cases = {
        {"record write", [&] { w->writeSampleData(big.data(), big.size(), 0, 10, true); }, "writeSampleData"},
        {"file creation", [&] { Writer::initWithAACSource(&pcm, 96000, path("none/a.brvra"), 0, nullptr, clock_); },
         "initWithAACSource"},
    };
    expectOneErrorLineFrom("BRVRRawSampleFileWriter.cpp", cases);
}

}  // namespace
