/*
 * Checks how a settings object turns a stored defaults file and a blacklist property list into
 * typed values with fallbacks. SetUp writes the list, registers its path in process-wide state and
 * opens an empty defaults file; a test then stores raw values and builds an object from them. An
 * object is a snapshot: a later store shows up only in an object built afterwards, so the order is
 * store, build, read. The last test takes the other route, through the shared instance, which has
 * to be recreated explicitly to pick up a change.
 */
#include "recorder/Recording/BRVRDefaults.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <fstream>

#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace {

// Each test reads from a defaults file of its own and a blacklist resource of
// its own.
class BRVRDefaultsTest : public ::testing::Test {
protected:
    // The order matters: resource_ needs a valid directory, writeResource opens resource_, and the
    // blacklist path is set before a test builds its first object.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        resource_ = (dir_.path() / "Blacklisted Devices.plist").string();
        writeResource({"0x1111", "0x2222"});
        BRVRDefaults::setBlacklistResourcePath(resource_);
        defaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
    }
    // Both setters change static state that outlives the test. The shared pointer may still refer
    // to defaults_, which the fixture owns, so it is cleared here while that object exists;
    // otherwise the next test could start with a dangling pointer.
    void TearDown() override {
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::setBlacklistResourcePath("");
    }

    // Opening the stream truncates the file, so a second call replaces the list. Names go in
    // unescaped, so one containing < or & would make the XML malformed.
    void writeResource(const std::vector<std::string>& names) {
        std::ofstream out(resource_);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
        for (const auto& n : names) out << "  <string>" << n << "</string>\n";
        out << "</array>\n</plist>\n";
    }

    // Builds a new object at the moment of the call, so values have to be stored first.
    std::shared_ptr<BRVRDefaults> make() { return BRVRDefaults::create(*defaults_); }

    // Declared first and therefore destroyed last: the defaults object is gone before the
    // directory holding its file.
    brv::test::TempDir dir_{"brvr-defaults"};
    std::string resource_;
    std::unique_ptr<brv::UserDefaults> defaults_;
};

TEST_F(BRVRDefaultsTest, NothingStoredGivesEveryDefault) {
    auto d = make();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mp4PrimaryMBRCountOverride(), 0);
    EXPECT_DOUBLE_EQ(d->mp4PrimaryMBRMinBitPerPixel(), 0.047);
    EXPECT_DOUBLE_EQ(d->mp4PrimaryMBRMinPixelCountFactor(), 0.25);
    EXPECT_EQ(d->mp4PrimaryMBRMinLimitBitrate(), 200000);
    EXPECT_EQ(d->mp4PrimaryMBRMinLimitPixelCount(), 76800);
    EXPECT_EQ(d->mp4SecondaryMBRCountOverride(), 0);
    EXPECT_DOUBLE_EQ(d->mp4SecondaryMBRMinBitPerPixel(), 0.047);
    EXPECT_DOUBLE_EQ(d->mp4SecondaryMBRMinPixelCountFactor(), 0.25);
    EXPECT_EQ(d->mp4SecondaryMBRMinLimitBitrate(), 200000);
    EXPECT_EQ(d->mp4SecondaryMBRMinLimitPixelCount(), 76800);
    EXPECT_EQ(d->h264GOPIntervalSeconds(), 3);
    // Durations are in ticks of 100 ns, 10,000,000 to the second, so the default segment is 9 s
    // and the default window below is 60 s.
    EXPECT_EQ(d->hlsSegmentHNS(), 90'000'000);
    EXPECT_EQ(d->hlsBroadcastWindowHNS(), 600'000'000);
    EXPECT_DOUBLE_EQ(d->hlsBroadcastSegmentPutTimeout(), 30.0);
    EXPECT_EQ(d->hlsBroadcastParallelUpload(), 3);
    EXPECT_DOUBLE_EQ(d->sleepAfterSessionStopOnAudioDeviceDisconnected(), 1.0);
    EXPECT_EQ(d->primaryGraphReconstructBufferSeconds(), 2);
    EXPECT_EQ(d->overridePrimaryBitrate(), 0);
    EXPECT_EQ(d->overridePrimaryPixelCount(), 0);
    EXPECT_DOUBLE_EQ(d->overridePrimaryFramerate(), 0.0);
    EXPECT_EQ(d->overrideSecondaryBitrate(), 0);
    EXPECT_EQ(d->overrideSecondaryPixelCount(), 0);
    EXPECT_DOUBLE_EQ(d->overrideSecondaryFramerate(), 0.0);
    EXPECT_EQ(d->maxHeight(), 1088);
    EXPECT_EQ(d->encodingAudioMaxPendings(), 64);
    EXPECT_EQ(d->encodingVideoMaxPendings(), 16);
    EXPECT_EQ(d->localViewMaxPendings(), 8);
    EXPECT_DOUBLE_EQ(d->audioSampleGapThreshold(), 1.0);
    EXPECT_EQ(d->videoFrameDropPercentThreshold(), 60);
    EXPECT_TRUE(d->shouldRedAlertOnMonochromeVideoFrame());
    EXPECT_EQ(d->sampleDeliveryFailureThreshold(), 5);
    EXPECT_FALSE(d->screenCapturePreviewWorkaroundEnabled());
    // True because the workaround on the line above is false; this value has no stored setting of
    // its own, as OcclusionFollowsTheWorkaroundSettingOnly shows.
    EXPECT_TRUE(d->screenCapturePreviewsShouldReactToOcclusion());
    EXPECT_EQ(d->maxDataDeliveryErrorsToIgnore(), 2);
    // Nothing is stored under blacklistedDevices, so the names come from the property list SetUp
    // wrote.
    EXPECT_EQ(d->blacklistedDeviceNames(), (std::set<std::string>{"0x1111", "0x2222"}));
    EXPECT_FALSE(d->recreatePreviewAllDevices());
    EXPECT_FALSE(d->enable60fps());
    EXPECT_TRUE(d->useSeparateGraphs());
    EXPECT_FALSE(d->useAlternativeVideoFormatList());
}

TEST_F(BRVRDefaultsTest, StoredValuesAreReadWithTheirKindsGetter) {
    // The setting is in seconds while the getter answers in ticks: 6 becomes 60,000,000.
    defaults_->setInteger("HLSSegmentSeconds", 6);
    // Stored as a double but read through an integer getter. 59.9 is chosen because rounding would
    // give 60.
    defaults_->setDouble("VideoFrameDropPercentThreshold", 59.9);
    defaults_->setDouble("OverridePrimaryFramerate", 29.97);
    // A negative override comes back as stored; the getter does not clamp it to 0.
    defaults_->setInteger("MP4PrimaryMBRCountOverride", -1);
    defaults_->setBool("UseSeparateGraphs", false);
    auto d = make();
    EXPECT_EQ(d->hlsSegmentHNS(), 60'000'000);
    EXPECT_EQ(d->videoFrameDropPercentThreshold(), 59);  // truncated toward zero
    EXPECT_DOUBLE_EQ(d->overridePrimaryFramerate(), 29.97);
    EXPECT_EQ(d->mp4PrimaryMBRCountOverride(), -1);
    EXPECT_FALSE(d->useSeparateGraphs());
}

// The segment length is stored from the server's answer at sign-in; a value
// whose tick count does not fit 64 bits must not wrap into a negative or small
// duration.
TEST_F(BRVRDefaultsTest, SecondsTooLargeForTicksStopAtTheLargestDuration) {
    struct Case {
        long long seconds;
        int64_t expected;
    };
    // INT64_MAX is 9,223,372,036,854,775,807, so at 10,000,000 ticks a second the limit lies
    // between 922,337,203,685 s and 922,337,203,686 s. Beyond it the result saturates, towards
    // INT64_MIN for negative seconds.
    const Case cases[] = {
        {922'337'203'685, 9'223'372'036'850'000'000},  // the largest that still fits
        {922'337'203'686, INT64_MAX},
        {1'000'000'000'000'000, INT64_MAX},
        {-922'337'203'686, INT64_MIN},
    };
    for (const auto& c : cases) {
        defaults_->setInteger("HLSSegmentSeconds", c.seconds);
        defaults_->setInteger("HLSBroadcastWindowSeconds", c.seconds);
        // Built inside the loop, since an object made for the previous case would still report
        // that case's value.
        auto d = make();
        EXPECT_EQ(d->hlsSegmentHNS(), c.expected) << c.seconds;
        EXPECT_EQ(d->hlsBroadcastWindowHNS(), c.expected) << c.seconds;
    }
}

// The key named after the getter is ignored: storing false there still gives true. The answer is
// the negation of the workaround setting, so switching the workaround on turns it false.
TEST_F(BRVRDefaultsTest, OcclusionFollowsTheWorkaroundSettingOnly) {
    defaults_->setBool("ScreenCapturePreviewsShouldReactToOcclusion", false);
    EXPECT_TRUE(make()->screenCapturePreviewsShouldReactToOcclusion());
    defaults_->setBool("ScreenCapturePreviewWorkaroundEnabled", true);
    auto d = make();
    EXPECT_TRUE(d->screenCapturePreviewWorkaroundEnabled());
    EXPECT_FALSE(d->screenCapturePreviewsShouldReactToOcclusion());
}

// The stored list is not merged with the resource: 0x1111 and 0x2222 vanish as soon as a list is
// stored.
TEST_F(BRVRDefaultsTest, StoredBlacklistReplacesTheResourceEntirely) {
    defaults_->setObject("blacklistedDevices", QStringList{"0x3333", "0x4444"});
    EXPECT_EQ(make()->blacklistedDeviceNames(), (std::set<std::string>{"0x3333", "0x4444"}));
    defaults_->setObject("blacklistedDevices", QStringList{"0x5555"});
    EXPECT_EQ(make()->blacklistedDeviceNames(), (std::set<std::string>{"0x5555"}));
    // A stored empty list differs from no stored list. It yields an empty set and does not fall
    // back to the resource.
    defaults_->setObject("blacklistedDevices", QStringList{});
    EXPECT_TRUE(make()->blacklistedDeviceNames().empty());
}

// Covers a file that does not exist, valid XML whose root holds a dictionary where an array is
// expected, and text that is not XML. An object is still built each time.
TEST_F(BRVRDefaultsTest, MissingOrMalformedResourceGivesAnEmptyBlacklist) {
    brv::test::LogCapture capture;
    BRVRDefaults::setBlacklistResourcePath((dir_.path() / "absent.plist").string());
    EXPECT_TRUE(make()->blacklistedDeviceNames().empty());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before make() reads it.
    std::ofstream(resource_) << "<plist><dict><key>a</key></dict></plist>";
    BRVRDefaults::setBlacklistResourcePath(resource_);
    EXPECT_TRUE(make()->blacklistedDeviceNames().empty());
    std::ofstream(resource_) << "not xml at all";
    EXPECT_TRUE(make()->blacklistedDeviceNames().empty());
    // One line for each of the three objects built above, so an empty blacklist is logged too.
    EXPECT_EQ(capture.count("Blacklisted device identifiers: {()}"), 3u) << capture.all();
}

TEST_F(BRVRDefaultsTest, SharedInstanceSeesAStoredChangeOnlyAfterRecreation) {
    // The shared settings receive a raw pointer; the fixture keeps ownership and TearDown
    // withdraws it.
    BRVRDefaults::setSharedUserDefaults(defaults_.get());
    auto first = BRVRDefaults::sharedInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(BRVRDefaults::sharedInstance(), first);
    defaults_->setInteger("EncodingVideoMaxPendings", 4);
    // Still the default of 16, because the existing instance does not look at the store again.
    EXPECT_EQ(BRVRDefaults::sharedInstance()->encodingVideoMaxPendings(), 16);
    BRVRDefaults::recreateSharedInstance();
    auto second = BRVRDefaults::sharedInstance();
    // The comparison is meaningful because first keeps the old object alive, so the new one cannot
    // reuse its address.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->encodingVideoMaxPendings(), 4);
    // The replaced object stays whole for whoever still holds it.
    EXPECT_EQ(first->encodingVideoMaxPendings(), 16);
}

}  // namespace
