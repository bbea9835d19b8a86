/*
 * Checks the catalogue of video presets: its values, how the number of bitrate levels is chosen,
 * and how stored overrides reach a preset. The first lookup builds one table for primary and one
 * for secondary devices from the shared settings and the processor count, and later lookups hand
 * out records from those tables. Inputs used in building therefore have to be in place before the
 * first lookup or be followed by a table reset, whereas bitrate, pixel count and framerate
 * overrides are applied at lookup and modify the record.
 */
#include "recorder/Recording/BRVRVideoQualitySettings.h"

#include <gtest/gtest.h>

#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/base/PresetFixture.h"

namespace {

using S = BRVRVideoQualitySettings;
using BRVRVideoQualitySettingsTest = PresetFixture;

// The list names UltraMotion too, although looking that preset up gives null by default.
TEST_F(BRVRVideoQualitySettingsTest, IdentifiersAreTheSixInCatalogueOrder) {
    const std::vector<std::string> expected = {
        "BRVRVideoQualitySettings_StandardMotion",  "BRVRVideoQualitySettings_StandardResolution",
        "BRVRVideoQualitySettings_HighMotion",      "BRVRVideoQualitySettings_HighResolution",
        "BRVRVideoQualitySettings_UltraResolution", "BRVRVideoQualitySettings_UltraMotion"};
    EXPECT_EQ(S::videoQualitySettingsIdentifiers(), expected);
}

TEST_F(BRVRVideoQualitySettingsTest, CatalogueValuesAndDefaultLadderParameters) {
    struct Row {
        const char* id;
        const char* name;
        int32_t bitrate;
        int32_t pixels;
        double rate;
        const char* summary;
    };
    const Row rows[] = {
        {S::StandardMotion, "Standard (motion)", 600000, 414720, 30.0,
         "720x576, 30 frames per second, 600kb per second"},
        {S::StandardResolution, "Standard (resolution)", 1000000, 2073600, 8.0,
         "1920x1080, 8 frames per second, 1000kb per second"},
        {S::HighMotion, "High (motion)", 1500000, 921600, 30.0, "1280x720, 30 frames per second, 1500kb per second"},
        {S::HighResolution, "High (resolution)", 1500000, 2073600, 15.0,
         "1920x1080, 15 frames per second, 1500kb per second"},
        {S::UltraResolution, "Ultra", 2500000, 2073600, 30.0, "1920x1080, 30 frames per second, 2500kb per second"},
    };
    // Device type 1 is primary and 2 secondary; without overrides both tables hold the same
    // values.
    for (int type : {1, 2}) {
        for (const auto& r : rows) {
            auto p = preset(r.id, type);
            ASSERT_TRUE(p) << r.id;
            EXPECT_EQ(p->identifier(), r.id);
            EXPECT_EQ(p->displayName(), r.name);
            EXPECT_EQ(p->settingsSummary(), r.summary);
            EXPECT_EQ(p->Bitrate(), r.bitrate);
            EXPECT_EQ(p->PixelCount(), r.pixels);
            EXPECT_DOUBLE_EQ(p->Framerate(), r.rate);
            // The fixture sets 8 cores, and with more than 4 cores these bitrates get three
            // levels.
            EXPECT_EQ(p->MBRCount(), 3) << r.id;
            EXPECT_DOUBLE_EQ(p->MBRMinBitPerPixel(), 0.047);
            EXPECT_DOUBLE_EQ(p->MBRMinPixelCountFactor(), 0.25);
            EXPECT_EQ(p->MBRMinLimitBitrate(), 200000);
            EXPECT_EQ(p->MBRMinLimitPixelCount(), 76800);
        }
    }
}

// Whether the preset exists is decided when the tables are built. The two lookups at the top build
// them with the setting off, so storing true is not enough, even though store() recreates the
// shared settings.
TEST_F(BRVRVideoQualitySettingsTest, SixtyFpsPresetOnlyForPrimaryAndOnlyWhenEnabledAtFirstUse) {
    EXPECT_EQ(preset(S::UltraMotion, 1), nullptr);
    EXPECT_EQ(preset(S::UltraMotion, 2), nullptr);
    // Turning it on later changes nothing until the tables are built again.
    store("Enable60fps", true);
    EXPECT_EQ(preset(S::UltraMotion, 1), nullptr);

    BRVRVideoQualitySettings::resetTablesForTesting();
    auto p = preset(S::UltraMotion, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Bitrate(), 4000000);
    EXPECT_EQ(p->MBRCount(), 4);  // more than 3 Mbit/s on a machine with more than 4 cores
    EXPECT_EQ(p->settingsSummary(), "1920x1080, 60 frames per second, 4000kb per second");
    // Enabling the setting adds the preset to the primary table alone.
    EXPECT_EQ(preset(S::UltraMotion, 2), nullptr);
}

TEST_F(BRVRVideoQualitySettingsTest, UnknownDeviceTypesAndIdentifiersGiveNothing) {
    // 0 and 3 lie just outside the two device types in use. Even a known identifier gives null for
    // them, so callers have to check the result.
    for (const auto& id : S::videoQualitySettingsIdentifiers()) {
        EXPECT_EQ(S::videoQualitySettingsForIdentifier(id, 0), nullptr);
        EXPECT_EQ(S::videoQualitySettingsForIdentifier(id, 3), nullptr);
    }
    EXPECT_EQ(preset("BRVRVideoQualitySettings_Nonsense"), nullptr);
}

TEST_F(BRVRVideoQualitySettingsTest, EachTableHandsOutItsOwnRecord) {
    // Repeated lookups return the same object, not a copy. A caller that changes it changes what
    // later callers see, so a private variation has to start from a copy, as below.
    EXPECT_EQ(preset(S::HighMotion, 1), preset(S::HighMotion, 1));
    EXPECT_NE(preset(S::HighMotion, 1), preset(S::HighMotion, 2));
    // A copy is independent of the table's record.
    BRVRVideoQualitySettings copy = *preset(S::HighMotion, 1);
    copy.setPixelCount(1);
    EXPECT_EQ(preset(S::HighMotion, 1)->PixelCount(), 921600);
    EXPECT_EQ(copy.identifier(), S::HighMotion);
}

TEST_F(BRVRVideoQualitySettingsTest, LevelCountFollowsProcessorsBitrateAndOverride) {
    struct Case {
        long cores;
        int primaryOverride;
        int secondaryOverride;
        int32_t highMotionPrimary;
        int32_t highMotionSecondary;
    };
    // At 1.5 Mbit/s, more than 4 cores give three levels and 4 or fewer give two. A nonzero
    // override replaces that for its own device type and is taken as it stands: -2 stays -2, and 5
    // stays 5 on two cores.
    const Case cases[] = {
        {4, 0, 0, 2, 2}, {1, 0, 0, 2, 2}, {5, 0, 0, 3, 3}, {8, 1, 0, 1, 3}, {8, 0, -2, 3, -2}, {2, 5, 6, 5, 6},
    };
    for (const auto& c : cases) {
        setCores(c.cores);
        store("MP4PrimaryMBRCountOverride", c.primaryOverride);
        store("MP4SecondaryMBRCountOverride", c.secondaryOverride);
        // Has to come after the core count and overrides are set and before the lookups, because
        // the level count is fixed when the tables are built.
        BRVRVideoQualitySettings::resetTablesForTesting();
        EXPECT_EQ(preset(S::HighMotion, 1)->MBRCount(), c.highMotionPrimary) << c.cores;
        EXPECT_EQ(preset(S::HighMotion, 2)->MBRCount(), c.highMotionSecondary) << c.cores;
    }
}

TEST_F(BRVRVideoQualitySettingsTest, LevelCountIsLogged) {
    brv::test::LogCapture capture;
    // No further reset is needed: SetUp has cleared the tables and nothing has built them yet, so
    // the first lookup sees 6 cores.
    setCores(6);
    // This one primary lookup builds both tables, which is why lines with primary = 0 are logged
    // as well.
    preset(S::HighMotion);
    // HighMotion and HighResolution share their bitrate.
    EXPECT_EQ(capture.count("MBR count is set 3 (primary = 1, bitrate = 1500000, Logical Core = 6)"), 2u)
        << capture.all();
    EXPECT_EQ(capture.count("MBR count is set 3 (primary = 0, bitrate = 2500000, Logical Core = 6)"), 1u);
    EXPECT_EQ(capture.count("MBR count is set 3 (primary = 1, bitrate = 600000, Logical Core = 6)"), 1u);
}

// A lookup writes the override into the shared record. Each device type has its own override keys,
// so the secondary record keeps 1,500,000.
TEST_F(BRVRVideoQualitySettingsTest, OverridesAreWrittenIntoTheTableAndStay) {
    brv::test::LogCapture capture;
    store("OverridePrimaryBitrate", 5000000);
    auto p = preset(S::HighMotion);
    EXPECT_EQ(p->Bitrate(), 5000000);
    EXPECT_EQ(p->MBRCount(), 3);  // not recomputed for the new bitrate
    EXPECT_EQ(capture.count("Primary bitrate (override) = 5000000"), 1u);
    EXPECT_EQ(preset(S::HighMotion, 2)->Bitrate(), 1500000);

    remove("OverridePrimaryBitrate");
    // Removing the setting does not bring 1,500,000 back, because the record itself was changed;
    // the tables would have to be rebuilt.
    EXPECT_EQ(preset(S::HighMotion)->Bitrate(), 5000000);

    store("OverridePrimaryBitrate", 3000000);
    auto u = preset(S::UltraResolution);
    EXPECT_EQ(u->Bitrate(), 3000000);
    // The summary still shows the catalogue's 2500kb: overriding the bitrate does not rewrite the
    // text.
    EXPECT_EQ(u->settingsSummary(), "1920x1080, 30 frames per second, 2500kb per second");
}

TEST_F(BRVRVideoQualitySettingsTest, PixelCountAndFramerateOverrides) {
    brv::test::LogCapture capture;
    store("OverrideSecondaryPixelCount", 307200);
    // A framerate override has to be greater than 0.1 to count. Exactly 0.1 leaves the preset's 30
    // in place, while 0.11 is accepted.
    store("OverrideSecondaryFramerate", 0.1);
    auto p = preset(S::StandardMotion, 2);
    EXPECT_EQ(p->PixelCount(), 307200);
    EXPECT_DOUBLE_EQ(p->Framerate(), 30.0);
    EXPECT_EQ(capture.count("Secondary pxiel count (override) = 307200"), 1u);
    store("OverrideSecondaryFramerate", 0.11);
    EXPECT_DOUBLE_EQ(preset(S::StandardMotion, 2)->Framerate(), 0.11);
    EXPECT_EQ(capture.count("Secondary framerate (override) = 0.11"), 1u);
    // The secondary override does not reach the primary record.
    EXPECT_EQ(preset(S::StandardMotion, 1)->PixelCount(), 414720);
}

}  // namespace
