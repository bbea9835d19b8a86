/*
 * Tests the writer that turns 16-bit PCM into a file of loudness bytes, one for each tenth of a
 * second. A test makes a writer through the fixture, feeds it PCM, closes it and compares the
 * file's bytes. For each frame the channels are added and the absolute value taken; the mean over
 * the period is divided by the channel count and by 82, then held to 255. Closing appends a byte
 * for the open period, even an empty one, so the file is complete only after a successful close.
 */
#include "recorder/Recording/BRVRHistWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <functional>

#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/files/ErrorLineOrigin.h"
#include "tests/support/TestFiles.h"

namespace {

// GoogleTest builds a new fixture for each test, so a file name has to be unique only within its
// own test.
class HistWriterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, which an assertion in the constructor
    // could not do.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    std::string contents(const std::string& name) const { return brv::test::readFile(dir_.path() / name); }

    // ASSERT macros can only return from a void function, so a failed construction is reported
    // here and the null writer is still handed back. A test that must stop then has to assert on
    // the result itself.
    std::shared_ptr<BRVRHistWriter> make(const std::string& name, uint32_t channels = 2, double rate = 44100) {
        const auto d = BRVRAudioStreamDescription::pcmS16Interleaved(rate, channels);
        brv::Error error;
        auto w = BRVRHistWriter::initWithSourceDescription(&d, path(name), &error);
        EXPECT_TRUE(w) << error.message();
        return w;
    }

    brv::test::TempDir dir_{"brvr-hist"};
    brv::test::LogCapture log_;
};

// Interleaved little-endian frames, each frame's channels given in order.
std::vector<uint8_t> pcm(size_t frames, std::vector<int16_t> frame) {
    // The value goes through uint16_t before the shift, so no sign bits are shifted in. For
    // example, -1000 is 0xFC18 and is stored as 18 FC.
    std::vector<uint8_t> out;
    out.reserve(frames * frame.size() * 2);
    for (size_t f = 0; f < frames; ++f) {
        for (int16_t s : frame) {
            out.push_back(static_cast<uint8_t>(s & 0xFF));
            out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
        }
    }
    return out;
}

// Builds the expected contents from numbers, since a plain string literal would end at the first
// zero byte and most files here end in one.
std::string bytesOf(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

TEST_F(HistWriterTest, SizesAndLevelsOfConstantSignals) {
    struct Case {
        const char* label;
        uint32_t channels;
        size_t frames;
        std::vector<int16_t> frame;
        std::string expected;
    };
    // The opposite phase case fixes the order of the arithmetic: 1000 and -1000 are added before
    // the absolute value is taken, so the result is 0, where taking it per channel would give 12.
    const std::vector<Case> cases = {
        // 10 s of silence: a byte per 4410 frames and a last 0 for no frames.
        {"silence 10 s", 2, 441000, {0, 0}, std::string(101, '\0')},
        // |1000 + 1000| / 2 channels / 82 = 12; the final byte has no frames.
        {"constant 1000", 2, 4410, {1000, 1000}, bytesOf({12, 0})},
        // Opposite phase cancels.
        {"opposite phase", 2, 4410, {1000, -1000}, bytesOf({0, 0})},
        // 65536 / 2 / 82 = 399: saturates at 255 instead of wrapping to 143.
        {"full scale negative", 2, 8820, {-32768, -32768}, bytesOf({255, 255, 0})},
        // Mono at 8000 Hz: a byte per 800 frames; 8200 / 1 / 82 = 100.
        {"mono", 1, 800, {8200}, bytesOf({100, 0})},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.label) + ".hist.dat";
        // The mono case is the one at 8000 Hz, which also shows that the period follows the sample
        // rate: 800 frames instead of 4410.
        auto w = make(name, c.channels, c.channels == 1 ? 8000 : 44100);
        ASSERT_TRUE(w);
        const auto data = pcm(c.frames, c.frame);
        ASSERT_TRUE(w->processPCMData(data.data(), data.size())) << c.label;
        // The last byte is written by the close, so the contents can be compared only after it.
        ASSERT_TRUE(w->closeWithError()) << c.label;
        EXPECT_EQ(contents(name), c.expected) << c.label;
    }
}

// The open period is divided by the frames it really holds. The 90 frames sum to 3280 each, and
// 3280 / 2 / 82 = 20; divided by the full 4410 frames they would give 0.
TEST_F(HistWriterTest, LastPartialPeriodIsAveragedAtClose) {
    auto w = make("p.hist.dat");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->targetSampleCount(), 4410);
    // 4410 frames at 820 per channel (byte 10), then 90 at 1640 (byte 20).
    auto first = pcm(4410, {820, 820});
    auto rest = pcm(90, {1640, 1640});
    ASSERT_TRUE(w->processPCMData(first.data(), first.size()));
    ASSERT_TRUE(w->processPCMData(rest.data(), rest.size()));
    // The count is in frames, not in single samples: 90 stereo frames count as 90, not 180.
    EXPECT_EQ(w->currentSampleCount(), 90);
    ASSERT_TRUE(w->closeWithError());
    EXPECT_EQ(contents("p.hist.dat"), bytesOf({10, 20}));
}

TEST_F(HistWriterTest, PeriodsSpanBuffersAndLargeBuffersCountInFull) {
    auto w = make("s.hist.dat");
    ASSERT_TRUE(w);
    // One buffer of 8192 stereo frames (32768 bytes) gives one byte at once
    // and carries 3782 frames into the next period.
    auto big = brv::media::SampleBuffer::makePCM(brv::media::FormatDescription::pcmS16Interleaved(44100, 2),
                                                 brv::media::MediaTime::zero(), pcm(8192, {1640, 1640}));
    ASSERT_TRUE(big);
    ASSERT_TRUE(w->processSampleBuffer(big));
    EXPECT_EQ(w->currentSampleCount(), 8192 - 4410);
    // 628 more frames of silence complete the period: (3782 * 3280 / 4410) / 2 / 82 = 17.
    auto quiet = pcm(628, {0, 0});
    ASSERT_TRUE(w->processPCMData(quiet.data(), quiet.size()));
    // 3782 + 628 is exactly 4410, so the byte is written at once and the count starts again from
    // 0. The close then adds a 0 for the new, empty period.
    EXPECT_EQ(w->currentSampleCount(), 0);
    ASSERT_TRUE(w->closeWithError());
    EXPECT_EQ(contents("s.hist.dat"), bytesOf({20, 17, 0}));
}

// At 441 Hz a cycle takes 100 frames, so the period holds 44.1 cycles. The mean of |sin| is about
// 0.637, and 32767 * 0.637 / 82 is about 254; the tolerance covers rounding and the unfinished
// cycle.
TEST_F(HistWriterTest, FullScaleSineReadsLoud) {
    auto w = make("sine.hist.dat");
    ASSERT_TRUE(w);
    std::vector<uint8_t> data;
    for (int i = 0; i < 4410; ++i) {
        const auto s = static_cast<int16_t>(std::lround(32767 * std::sin(2 * M_PI * 441.0 * i / 44100.0)));
        const auto one = pcm(1, {s, s});
        data.insert(data.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(w->processPCMData(data.data(), data.size()));
    ASSERT_TRUE(w->closeWithError());
    const std::string bytes = contents("sine.hist.dat");
    ASSERT_EQ(bytes.size(), 2u);
    // Mean of |2 * 32767 sin| / 2 / 82 is about 254.
    EXPECT_NEAR(static_cast<uint8_t>(bytes[0]), 254, 1);
}

// Each description breaks one rule, or two where the order matters, and the message shows which
// check refused it.
TEST_F(HistWriterTest, FormatChecksInTheirOrder) {
    auto base = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    struct Case {
        BRVRAudioStreamDescription d;
        const char* text;
    };
    auto withFormat = [&](uint32_t id) {
        auto d = base;
        d.mFormatID = id;
        return d;
    };
    auto withFlags = [&](uint32_t flags) {
        auto d = base;
        d.mFormatFlags |= flags;
        return d;
    };
    // Stereo 16-bit needs 4 bytes per frame, so 6 breaks only the frame size rule.
    auto with24Bit = [&] {
        auto d = base;
        d.mBytesPerFrame = 6;
        return d;
    };
    // Both fields are set to 0 so that the frame size check passes (0 == 2 * 0) and the channel
    // count check is reached.
    auto noChannels = [&] {
        auto d = base;
        d.mChannelsPerFrame = 0;
        d.mBytesPerFrame = 0;
        return d;
    };
    // The second case sets both the non-interleaved and the float flag and expects the first
    // message, so the interleaving check has to stay ahead of the float check.
    const std::vector<Case> cases = {
        {withFormat(BRVRAudioFormatMPEG4AAC), "pSourceDescription->mFormatID == kAudioFormatLinearPCM"},
        {withFlags(BRVRAudioFormatFlagIsNonInterleaved | BRVRAudioFormatFlagIsFloat),
         "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0"},
        {withFlags(BRVRAudioFormatFlagIsFloat), "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsFloat) == 0"},
        {with24Bit(), "pSourceDescription->mBytesPerFrame == 2 * pSourceDescription->mChannelsPerFrame"},
        {noChannels(), "pSourceDescription->mChannelsPerFrame > 0"},
    };
    for (const auto& c : cases) {
        brv::Error error;
        EXPECT_EQ(BRVRHistWriter::initWithSourceDescription(&c.d, path("f.hist.dat"), &error), nullptr);
        EXPECT_EQ(error.code(), -3);
        EXPECT_EQ(error.localizedDescription(), std::string("Argument is invalid. Expected: ") + c.text);
    }
    brv::Error error;
    EXPECT_EQ(BRVRHistWriter::initWithSourceDescription(nullptr, path("f.hist.dat"), &error), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Argument is invalid. Expected: pSourceDescription != NULL");
    EXPECT_EQ(BRVRHistWriter::initWithSourceDescription(&base, "", &error), nullptr);
    EXPECT_EQ(error.localizedDescription(), "Argument is invalid. Expected: [filename length] > 0");
    // The arguments are checked before the file is created, so a refused description leaves
    // nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(path("f.hist.dat")));
    // The directory "gone" is never made, so valid arguments still fail at creating the file, with
    // a code of its own instead of -3.
    const std::string missing = path("gone/f.hist.dat");
    EXPECT_EQ(BRVRHistWriter::initWithSourceDescription(&base, missing, &error), nullptr);
    EXPECT_EQ(error.code(), -21741);
    EXPECT_EQ(error.localizedDescription(), "Failed to create hist file: " + missing);
}

TEST_F(HistWriterTest, EmptyFileUntilCloseAndSecondCloseFails) {
    auto w = make("c.hist.dat");
    ASSERT_TRUE(w);
    EXPECT_TRUE(std::filesystem::exists(path("c.hist.dat")));
    // A null pointer with a size of 0 counts as an empty buffer and succeeds.
    EXPECT_TRUE(w->processPCMData(nullptr, 0));
    ASSERT_TRUE(w->closeWithError());
    EXPECT_EQ(contents("c.hist.dat"), bytesOf({0}));
    brv::Error error;
    EXPECT_FALSE(w->closeWithError(&error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.localizedDescription(), "Unexpected condition is detected. Expected: self.fp != NULL");
    // The failed second close must not append another level byte.
    EXPECT_EQ(contents("c.hist.dat"), bytesOf({0}));
}

// An error's log line names the operation that failed, so that a level file
// problem in a recording's log points at the step that caused it.
TEST_F(HistWriterTest, ErrorsAreLoggedWithTheFailingOperation) {
    const auto pcmFormat = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    // Exactly one line is allowed per case, so the steps around the failure have to stay silent:
    // the first of the two closes, and the destruction of the unclosed writer in the last case.
    const std::vector<ErrorLineCase> cases = {
        {"construction", [&] { BRVRHistWriter::initWithSourceDescription(&pcmFormat, path("none/x.hist.dat")); },
         "initWithSourceDescription"},
        {"second close",
         [&] {
             auto w = make("twice.hist.dat");
             w->closeWithError();
             w->closeWithError();
         },
         "closeWithError"},
        {"picture instead of PCM", [&] { make("pic.hist.dat")->processSampleBuffer(nullptr); }, "processSampleBuffer"},
    };
    expectOneErrorLineFrom("BRVRHistWriter.cpp", cases);
}

// Of 4510 frames the first 4410 give the byte 10, and the remaining 100 are dropped. A close would
// have written a second 10 for them. The inner block ends the writer's life before the file is
// read.
TEST_F(HistWriterTest, DestroyedWithoutCloseLosesOnlyTheOpenPeriod) {
    {
        auto w = make("d.hist.dat");
        auto data = pcm(4410 + 100, {820, 820});
        ASSERT_TRUE(w->processPCMData(data.data(), data.size()));
    }
    EXPECT_EQ(contents("d.hist.dat"), bytesOf({10}));
}

// Linux lets /dev/full be opened but fails writes to it for lack of space.
TEST_F(HistWriterTest, FullDiskIsReportedAtTheLatestByClose) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not writable here";
    const auto d = BRVRAudioStreamDescription::pcmS16Interleaved(44100, 2);
    auto w = BRVRHistWriter::initWithSourceDescription(&d, "/dev/full");
    ASSERT_TRUE(w);
    auto data = pcm(44100, {100, 100});
    // The result is left unchecked because buffering may hold back these 10 level bytes, so the
    // failure may show here or only at the close.
    w->processPCMData(data.data(), data.size());
    brv::Error error;
    EXPECT_FALSE(w->closeWithError(&error));
    EXPECT_EQ(error.code(), -2);
    // The writer counts as closed even when the close failed.
    EXPECT_FALSE(w->isOpen());
}

// The arguments are the sum over the frames, the frame count and the channel count. No frames
// gives 0 without a division. A mean of 164 gives 164 / 2 / 82 = 1, while 163 / 2 is already cut
// to 81 and gives 0.
TEST_F(HistWriterTest, LevelByteArithmetic) {
    EXPECT_EQ(BRVRHistWriter::levelByte(0, 0, 2), 0);
    EXPECT_EQ(BRVRHistWriter::levelByte(4410LL * 164, 4410, 2), 1);
    EXPECT_EQ(BRVRHistWriter::levelByte(4410LL * 163, 4410, 2), 0);  // truncated
    EXPECT_EQ(BRVRHistWriter::levelByte(4410LL * 65536, 4410, 2), 255);
    EXPECT_EQ(BRVRHistWriter::levelByte(4410LL * 41984, 4410, 2), 255);  // 256 exactly would wrap to 0
}

}  // namespace
