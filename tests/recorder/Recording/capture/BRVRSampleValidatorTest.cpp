#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

#include "base/Clock.h"
#include "recorder/Recording/BRVRAudioSampleChecker.h"
#include "recorder/Recording/BRVRSampleValidator.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"

namespace {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

// 0.1 s of audio starting at `start` seconds.
SampleBufferPtr audio(double start, uint8_t fill = 1) {
    static const auto format = FormatDescription::pcmS16Interleaved(44100, 2);
    return SampleBuffer::makePCM(format, MediaTime::fromSeconds(start, 44100), std::vector<uint8_t>(4 * 4410, fill));
}

class Reports : public BRVRSampleValidatorDelegate {
public:
    void sampleValidationFailedWithError(const brv::Error& error, BRVRSampleValidator*) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
    }
    std::vector<long> codes() {
        std::lock_guard lock(mutex_);
        std::vector<long> out;
        for (const auto& e : errors_) out.push_back(e.code());
        return out;
    }
    std::vector<brv::Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<brv::Error> errors_;
};

class BRVRSampleValidatorTest : public brv::test::EngineSettingsFixture {
protected:
    brv::ManualClock clock_;
    brv::dispatch::SerialQueue timerQueue_{"validator-timer"};
    brv::UserDefaults defaults_{(folder() / "standard.ini").string()};
    Reports reports_;

    std::unique_ptr<BRVRSampleValidator> make(std::shared_ptr<BRVRSampleChecker> checker, double gapThreshold) {
        auto v = std::make_unique<BRVRSampleValidator>(std::move(checker), 30.0, 30.0, gapThreshold, clock_,
                                                       BRVRSampleValidator::Environment{&timerQueue_, &defaults_});
        v->setDelegate(&reports_);
        return v;
    }
    void start(BRVRSampleValidator& v) {
        ASSERT_TRUE(v.startWithError(nullptr));
        timerQueue_.sync([] {});  // the timer is made on its queue
    }
    // Moves the clock on and lets the ticks that fell due run.
    void advance(double seconds) {
        clock_.advance(seconds);
        timerQueue_.sync([] {});
    }
};

TEST_F(BRVRSampleValidatorTest, ASwitchedOffValidatorDoesNothingAndSaysSoOnce) {
    defaults_.setBool(BRVRSampleValidator::kDisableKey, true);
    brv::test::LogCapture log;
    auto v = make(std::make_shared<BRVRAudioSampleChecker>(), 0.5);
    EXPECT_FALSE(v->enabled());
    EXPECT_EQ(log.count("Sample validator disabled by setting DisableSampleValidator"), 1u) << log.all();
    start(*v);
    EXPECT_EQ(clock_.activeTimers(), 0);
    EXPECT_TRUE(v->deliverSample(nullptr, nullptr));
    advance(100);
    EXPECT_TRUE(reports_.codes().empty());
}

TEST_F(BRVRSampleValidatorTest, TheGapCheckIsOnAboveOneMicrosecond) {
    for (const auto& [threshold, on] : {std::pair{0.0, false}, {0.000001, false}, {0.0000011, true}}) {
        EXPECT_EQ(make(nullptr, threshold)->audioSampleGapCheckEnabled(), on) << threshold;
    }
}

TEST_F(BRVRSampleValidatorTest, MissingSamplesAreReportedAtEveryTickPastTheThreshold) {
    auto v = make(nullptr, 0.0);
    start(*v);
    EXPECT_EQ(clock_.activeTimers(), 1);
    advance(15);  // 15 s without samples
    advance(15);  // 30 s: not above the threshold
    EXPECT_TRUE(reports_.codes().empty());
    advance(15);  // 45 s
    advance(15);  // 60 s
    EXPECT_EQ(reports_.codes(), (std::vector<long>{-22001, -22001}));
    EXPECT_EQ(reports_.errors()[0].localizedDescription(), "Samples are not delivered for 45.000000 seconds");
}

TEST_F(BRVRSampleValidatorTest, ASuppressedTimeOutIsToleratedTwiceThenReportedAsTooManyUntilSamplesFlow) {
    auto v = make(nullptr, 0.0);
    start(*v);
    v->suppressError(-22001);
    for (int i = 0; i < 3; ++i) advance(15);  // 45 s: first late tick
    advance(15);                              // second
    EXPECT_TRUE(reports_.codes().empty());
    advance(15);  // third
    ASSERT_EQ(reports_.codes(), (std::vector<long>{-22007}));
    EXPECT_EQ(reports_.errors()[0].localizedDescription(),
              "Too many samples dropped. Can't ignore. Failure count = 3.");

    // One tick that finds samples flowing starts the count again.
    v->deliverSample(audio(0), nullptr);
    advance(15);
    for (int i = 0; i < 3; ++i) advance(15);  // late ticks 1 and 2 (elapsed 45, 60)
    EXPECT_EQ(reports_.codes().size(), 1u);
    advance(15);
    EXPECT_EQ(reports_.codes().size(), 2u);
}

TEST_F(BRVRSampleValidatorTest, AGapIsReportedAtMostOnceInTenSecondsAndNeverInTheFirstTen) {
    struct Step {
        double at;      // clock seconds after start
        double start;   // the sample's media time
        bool reported;  // a new report follows
    };
    const Step steps[] = {
        {0.0, 100.0, false},   // the first sample never
        {5.0, 101.6, false},   // 1.5 s gap, 5 s after start
        {12.0, 103.2, true},   // 1.5 s gap, 12 s after start
        {15.0, 104.8, false},  // another, 3 s later
        {15.5, 104.0, false},  // starts before the previous end
        {30.0, 105.6, true},
    };
    auto v = make(nullptr, 0.5);
    start(*v);
    size_t expected = 0;
    for (const auto& s : steps) {
        advance(s.at - clock_.elapsed());
        ASSERT_TRUE(v->deliverSample(audio(s.start), nullptr));
        expected += s.reported;
        EXPECT_EQ(reports_.codes().size(), expected) << s.at;
    }
    EXPECT_EQ(reports_.errors()[0].localizedDescription(),
              "Audio samples have large timing gap. Previous End = 101.700, Current Start = 103.200, Gap = 1.500");
}

TEST_F(BRVRSampleValidatorTest,
       TheCheckerRunsOnceAnIntervalHasPassedAndASuppressedCodeStaysSuppressedUntilTheNextStart) {
    auto v = make(std::make_shared<BRVRAudioSampleChecker>(), 0.0);
    // Only the checker's reports: the ticks that look for missing samples run
    // on the timer queue and may read the clock after it moved past their due
    // time, so whether they report at the edge of the threshold is not fixed.
    const auto silenceReports = [&] {
        const auto codes = reports_.codes();
        return std::count(codes.begin(), codes.end(), -22002);
    };
    start(*v);
    v->deliverSample(audio(0, 0), nullptr);  // silence, but too early to check
    EXPECT_TRUE(reports_.codes().empty());
    clock_.advance(30.5);
    v->deliverSample(audio(1, 0), nullptr);
    EXPECT_EQ(silenceReports(), 1);
    v->deliverSample(audio(2, 0), nullptr);  // within the interval of that call
    EXPECT_EQ(silenceReports(), 1);

    v->suppressError(-22002);
    clock_.advance(30.5);
    v->deliverSample(audio(3, 0), nullptr);
    EXPECT_EQ(silenceReports(), 1) << "suppressed";

    v->stop();
    start(*v);
    clock_.advance(30.5);
    v->deliverSample(audio(4, 0), nullptr);
    EXPECT_EQ(silenceReports(), 2) << "a start forgets suppressions";
}

TEST_F(BRVRSampleValidatorTest, NoSampleIsAnErrorOfTheCaller) {
    auto v = make(nullptr, 0.0);
    brv::Error error;
    EXPECT_FALSE(v->deliverSample(nullptr, &error));
    EXPECT_EQ(error.code(), -5);
}

TEST_F(BRVRSampleValidatorTest, NoTickRunsAfterStopAlsoWhenStopComesBeforeTheTimerExists) {
    auto v = make(nullptr, 0.0);
    ASSERT_TRUE(v->startWithError(nullptr));
    v->stop();  // the timer's creation is still waiting on its queue
    timerQueue_.sync([] {});
    EXPECT_EQ(clock_.activeTimers(), 0);

    start(*v);
    v->stop();
    EXPECT_EQ(clock_.activeTimers(), 0);
    advance(100);
    EXPECT_TRUE(reports_.codes().empty());
}

}  // namespace
