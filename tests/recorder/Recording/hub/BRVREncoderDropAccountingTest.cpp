// The intake limit of one medium, alone: which buffers are taken, which are
// dropped, which drops are logged, and when an interval's check warns.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recorder/Recording/BRVREncoderDropAccounting.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

using Medium = BRVREncoderDropAccounting::Medium;

constexpr const char* kSidUpper = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// `pattern`: 'd' delivers a buffer, 'h' hands the oldest queued one over to
// the encoders; a number before a letter repeats it.
void play(BRVREncoderDropAccounting& intake, const std::string& pattern) {
    // Zero means that no number was read, and the letter is then played once.
    int repeat = 0;
    for (char c : pattern) {
        if (c >= '0' && c <= '9') {
            // Builds the number digit by digit: "305d" goes through 3 and 30 to 305 before the
            // letter is reached.
            repeat = repeat * 10 + (c - '0');
            continue;
        }
        for (int k = 0; k < (repeat ? repeat : 1); ++k) {
            if (c == 'd') intake.admit();
            if (c == 'h') intake.handedOver();
        }
        // A number counts for the next letter only: in "2dh" two buffers are delivered but one is
        // handed over.
        repeat = 0;
    }
}

// The cases fix the logging rule: drops 1 to 9 each give a line, then only multiples of 100 do,
// while drops() goes on counting the silent ones.
TEST(BRVREncoderDropAccountingTest, DropsBeyondTheLimitAreCountedAndLoggedSparingly) {
    struct Case {
        const char* name;
        Medium medium;
        // The number of buffers that may wait at once. At 0 no buffer is taken, so 305 deliveries
        // give 305 drops and leave nothing pending.
        int32_t maxPendings;
        const char* pattern;
        int32_t drops;
        int32_t pendings;
        // The whole expected log in order. Audio and video lines differ in spacing: video has two
        // blanks before the bracket.
        std::vector<std::string> lines;
    };
    const std::string sid = kSidUpper;
    // Traced for "dddhdd" with a limit of 1: the first buffer is taken, two are dropped, the
    // hand-over empties the queue, the fourth buffer is taken and the fifth is the third drop,
    // leaving one pending.
    const Case cases[] = {
        {"queue never full", Medium::Audio, 2, "2dhdhhd", 0, 1, {}},
        {"hand-overs make room again",
         Medium::Audio,
         1,
         "dddhdd",
         3,
         1,
         {sid + " Aenc Drop: 1 (thr=1)", sid + " Aenc Drop: 2 (thr=1)", sid + " Aenc Drop: 3 (thr=1)"}},
        {"a burst: only the first nine drops",
         Medium::Audio,
         1,
         "13d",
         12,
         1,
         {sid + " Aenc Drop: 1 (thr=1)", sid + " Aenc Drop: 2 (thr=1)", sid + " Aenc Drop: 3 (thr=1)",
          sid + " Aenc Drop: 4 (thr=1)", sid + " Aenc Drop: 5 (thr=1)", sid + " Aenc Drop: 6 (thr=1)",
          sid + " Aenc Drop: 7 (thr=1)", sid + " Aenc Drop: 8 (thr=1)", sid + " Aenc Drop: 9 (thr=1)"}},
        {"a long stall: then every hundredth",
         Medium::Video,
         0,
         "305d",
         305,
         0,
         {sid + " Venc Drop: 1  (thr=0)", sid + " Venc Drop: 2  (thr=0)", sid + " Venc Drop: 3  (thr=0)",
          sid + " Venc Drop: 4  (thr=0)", sid + " Venc Drop: 5  (thr=0)", sid + " Venc Drop: 6  (thr=0)",
          sid + " Venc Drop: 7  (thr=0)", sid + " Venc Drop: 8  (thr=0)", sid + " Venc Drop: 9  (thr=0)",
          sid + " Venc Drop: 100  (thr=0)", sid + " Venc Drop: 200  (thr=0)", sid + " Venc Drop: 300  (thr=0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brv::test::LogCapture logs;
        BRVREncoderDropAccounting intake(c.medium, kSidUpper, c.maxPendings);
        play(intake, c.pattern);
        EXPECT_EQ(intake.drops(), c.drops);
        EXPECT_EQ(intake.pendings(), c.pendings);
        EXPECT_EQ(intake.maxPendings(), c.maxPendings);
        // Compares complete lists, so an extra line fails the case just as a missing one does.
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

TEST(BRVREncoderDropAccountingTest, IntervalCheckWarnsAboutRefusedHandOversFirstThenDroppedShare) {
    struct Case {
        const char* name;
        int32_t countIn;
        int32_t drops;
        int32_t failures;
        // Must be exceeded to warn: 10 refusals at a threshold of 10 pass, 11 do not.
        int32_t failureThreshold;
        // The share of countIn that may be lost, also to be exceeded: 5 percent of 900 is 45, so
        // 45 drops pass and 46 warn. At 0 a single drop is enough.
        int32_t dropPercent;
        // Empty when the check must stay silent; the description is then not compared.
        std::optional<long> code;
        const char* description;
    };
    const Case cases[] = {
        {"nothing lost", 900, 0, 0, 10, 5, std::nullopt, ""},
        {"drops at the allowed share", 900, 45, 0, 10, 5, std::nullopt, ""},
        {"one drop above it", 900, 46, 0, 10, 5, -22005,
         "Video samples have been dropped severely in front of encoder. ( 46 / 900 )"},
        {"no drops allowed", 900, 1, 0, 10, 0, -22005,
         "Video samples have been dropped severely in front of encoder. ( 1 / 900 )"},
        {"refusals at the threshold", 900, 0, 10, 10, 5, std::nullopt, ""},
        {"refusals above it win over drops", 900, 900, 11, 10, 5, -22006,
         "Encoder encountered max number of sample buffer delivery failures from OS media frameworks.  "
         "Failure count = 11."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brv::test::LogCapture logs;
        // A limit of 0 turns each admit() into a drop, so the loop below produces exactly the
        // number the case asks for.
        BRVREncoderDropAccounting intake(Medium::Video, kSidUpper, 0);
        for (int32_t k = 0; k < c.drops; ++k) intake.admit();
        // The interval's size is passed in and not taken from the admitted buffers, which is why
        // 46 calls can stand for 46 drops out of 900.
        const auto warning = intake.checkInterval(c.countIn, c.failures, c.failureThreshold, c.dropPercent);
        // Has to be an ASSERT: it ends the test on a mismatch, so the lines below never
        // dereference an empty warning or code.
        ASSERT_EQ(warning.has_value(), c.code.has_value());
        if (!warning) continue;
        EXPECT_EQ(warning->code(), *c.code);
        EXPECT_EQ(warning->localizedDescription(), c.description);
    }
}

}  // namespace
