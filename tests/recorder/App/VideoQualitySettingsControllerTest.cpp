// The quality lists of the Preferences window over settings in a file of the
// test's own, with the engine's real preset tables.
#include "recorder/App/VideoQualitySettingsController.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

namespace {

using brivaro::app::VideoQualitySettingsController;

// A quality list is given a device type, and its presets, selection and stored choice are checked
// against a settings file in a temporary directory. Type 1 stores under the primary key and type 2
// under the secondary one. The preset tables belong to the engine and are shared by the whole
// process, so the fixture points the engine at its own settings before a test and detaches it
// afterwards. A list is empty until its device type is set, so that call comes first.
constexpr const char* kPrimaryListKey = "VideoQuality_PrimaryDevice";
constexpr const char* kSecondaryListKey = "VideoQuality_SecondaryDevice";

class VideoQualitySettingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        settings_ = std::make_unique<brv::UserDefaults>((dir_.path() / "Brivaro.ini").string());
        useEngineSettings(false);
    }
    // The engine holds a plain pointer to settings_, which is destroyed after this runs; without
    // the null it would dangle into the next test. The tables are dropped too, so that presets
    // built from this test's settings do not carry over.
    void TearDown() override {
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRVideoQualitySettings::resetTablesForTesting();
    }

    // The engine builds its tables once from its settings; a test that
    // changes them has them built again.
    void useEngineSettings(bool enable60fps) {
        // The order counts: the value is stored first, the shared defaults are recreated over
        // these settings next, and the tables are reset last, so that they are built from the new
        // value.
        settings_->setBool("Enable60fps", enable60fps);
        BRVRDefaults::setSharedUserDefaults(settings_.get());
        BRVRDefaults::recreateSharedInstance();
        BRVRVideoQualitySettings::resetTablesForTesting();
    }

    brv::test::TempDir dir_{"brv-quality"};
    std::unique_ptr<brv::UserDefaults> settings_;
};

// Relies on the 60 fps preset being the last in the catalogue; a preset added after it would make
// pop_back drop the wrong one. ids is a copy, so the engine's own list is unchanged.
std::vector<std::string> catalogueWithout60fps() {
    auto ids = BRVRVideoQualitySettings::videoQualitySettingsIdentifiers();
    ids.pop_back();
    return ids;
}

TEST_F(VideoQualitySettingsControllerTest, ListsOnePresetPerIdentifierInCatalogueOrder) {
    struct Case {
        int deviceType;
        bool enable60fps;
        std::vector<std::string> identifiers;
    };
    // The 60 fps preset needs both the setting and device type 1: type 2 lacks it even with the
    // setting on. Type 3 has no presets at all.
    const std::vector<Case> cases = {
        {1, true, BRVRVideoQualitySettings::videoQualitySettingsIdentifiers()},
        {1, false, catalogueWithout60fps()},
        {2, true, catalogueWithout60fps()},
        {2, false, catalogueWithout60fps()},
        {3, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device type " << c.deviceType << ", 60 fps " << c.enable60fps);
        useEngineSettings(c.enable60fps);
        VideoQualitySettingsController list(*settings_);
        EXPECT_TRUE(list.videoQualitySettingsIdentifiers().empty()) << "a list before its device type";
        list.setDeviceType(c.deviceType);
        EXPECT_EQ(list.videoQualitySettingsIdentifiers(), c.identifiers);
        // Fatal on a mismatch, because the loop below indexes the presets by the expected count.
        ASSERT_EQ(list.arrangedObjects().size(), c.identifiers.size());
        for (std::size_t i = 0; i < c.identifiers.size(); ++i) {
            EXPECT_EQ(list.arrangedObjects()[i]->identifier(), c.identifiers[i]);
            EXPECT_FALSE(list.arrangedObjects()[i]->settingsSummary().empty()) << c.identifiers[i];
        }
    }
}

TEST_F(VideoQualitySettingsControllerTest, SelectsTheStoredChoiceOrTheFirstPreset) {
    struct Case {
        int deviceType;
        std::optional<std::string> stored;
        // Index in the list for that device type. A choice that is missing, unknown or not offered
        // for the type gives 0.
        std::size_t selected;
    };
    const std::vector<Case> cases = {
        {1, BRVRVideoQualitySettings::HighResolution, 3},
        {2, BRVRVideoQualitySettings::UltraResolution, 4},
        {1, std::nullopt, 0},
        {1, "BRVRVideoQualitySettings_BasicMotion", 0},
        // Not offered for a secondary source.
        {2, BRVRVideoQualitySettings::UltraMotion, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device type " << c.deviceType << ", stored " << c.stored.value_or("none"));
        // The cases share one settings object. Without clearing both keys, the HighResolution
        // stored by the first case would still be there in the third, which expects no stored
        // choice.
        settings_->removeObjectForKey(kPrimaryListKey);
        settings_->removeObjectForKey(kSecondaryListKey);
        if (c.stored) settings_->setString(c.deviceType == 1 ? kPrimaryListKey : kSecondaryListKey, *c.stored);
        VideoQualitySettingsController list(*settings_);
        list.setDeviceType(c.deviceType);
        EXPECT_EQ(list.selectionIndex(), c.selected);
        ASSERT_TRUE(list.selectedVideoQualitySettings());
        EXPECT_EQ(list.selectedVideoQualitySettings()->identifier(),
                  list.videoQualitySettingsIdentifiers()[c.selected]);
        EXPECT_EQ(list.selectedVideoQualitySettingsIdentifier(), list.videoQualitySettingsIdentifiers()[c.selected]);
        // Falling back to the first preset must not overwrite the setting: the unknown BasicMotion
        // identifier stays stored while index 0 is selected.
        EXPECT_EQ(settings_->stringForKey(c.deviceType == 1 ? kPrimaryListKey : kSecondaryListKey), c.stored)
            << "selecting changes no setting";
    }
}

TEST_F(VideoQualitySettingsControllerTest, SelectingByAnUnknownIdentifierTakesTheFirstPreset) {
    VideoQualitySettingsController list(*settings_);
    list.setDeviceType(1);
    // Moves the selection to 2 first, so that the fall back to 0 for the unknown identifier is a
    // visible change.
    list.selectVideoQualitySettingsByIdentifer(BRVRVideoQualitySettings::HighMotion);
    EXPECT_EQ(list.selectionIndex(), 2u);
    list.selectVideoQualitySettingsByIdentifer("no such preset");
    EXPECT_EQ(list.selectionIndex(), 0u);
    list.setSelectionIndex(99);
    EXPECT_EQ(list.selectionIndex(), 0u) << "an index past the list is ignored";
}

TEST_F(VideoQualitySettingsControllerTest, SavesUnderItsOwnKeyAndResetsToTheSavedChoice) {
    // Both lists share one settings object, so a save under the wrong key would show in the other
    // list's stored choice.
    VideoQualitySettingsController primary(*settings_);
    VideoQualitySettingsController secondary(*settings_);
    primary.setDeviceType(1);
    secondary.setDeviceType(2);

    primary.setSelectionIndex(2);
    primary.saveSelectedIdentifier();
    EXPECT_EQ(settings_->stringForKey(kPrimaryListKey),
              std::optional<std::string>(BRVRVideoQualitySettings::HighMotion));
    // The secondary list has a device type and a selection by now, but nothing is stored for it
    // until it is saved.
    EXPECT_FALSE(settings_->stringForKey(kSecondaryListKey));

    secondary.setSelectionIndex(1);
    secondary.saveSelectedIdentifier();
    EXPECT_EQ(settings_->stringForKey(kSecondaryListKey),
              std::optional<std::string>(BRVRVideoQualitySettings::StandardResolution));
    EXPECT_EQ(settings_->stringForKey(kPrimaryListKey),
              std::optional<std::string>(BRVRVideoQualitySettings::HighMotion));

    // Index 4 is selected but not saved, so the reset goes back to the stored HighMotion at index
    // 2.
    primary.setSelectionIndex(4);
    primary.resetSelectionToSavedIdentifier();
    EXPECT_EQ(primary.selectionIndex(), 2u);

    // Another device type keeps its own choice; a type without a key stores nothing.
    primary.setDeviceType(2);
    // The list that was primary now reads the secondary key, where the other controller saved
    // StandardResolution, at index 1.
    EXPECT_EQ(primary.selectionIndex(), 1u);
    primary.setDeviceType(0);
    EXPECT_FALSE(primary.userDefaultsKey());
    // The selection is an optional: with no presets for type 0 it is empty, not 0.
    EXPECT_FALSE(primary.selectionIndex());
    // With neither key nor selection the save must do nothing, least of all write to the key this
    // list used as type 1.
    primary.saveSelectedIdentifier();
    EXPECT_EQ(settings_->stringForKey(kPrimaryListKey),
              std::optional<std::string>(BRVRVideoQualitySettings::HighMotion));
}

}  // namespace
