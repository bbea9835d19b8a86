#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

// Preset tables are built once per process from the shared settings; each
// test gets fresh tables, its own defaults file and a chosen processor count.
class PresetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        defaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
        BRVRDefaults::setBlacklistResourcePath((dir_.path() / "none.plist").string());
        BRVRDefaults::setSharedUserDefaults(defaults_.get());
        setCores(8);
        BRVRVideoQualitySettings::resetTablesForTesting();
    }
    void TearDown() override {
        BRVRVideoQualitySettings::resetTablesForTesting();
        BRVRVideoQualitySettings::setLogicalProcessorCountSource({});
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::setBlacklistResourcePath("");
    }

    void setCores(long n) {
        BRVRVideoQualitySettings::setLogicalProcessorCountSource([n] { return n; });
    }
    // Stores a setting and makes the shared settings see it, as a new capture
    // graph would.
    void store(const std::string& key, const QVariant& value) {
        defaults_->setObject(key, value);
        BRVRDefaults::recreateSharedInstance();
    }
    void remove(const std::string& key) {
        defaults_->removeObjectForKey(key);
        BRVRDefaults::recreateSharedInstance();
    }
    static std::shared_ptr<BRVRVideoQualitySettings> preset(const char* id, int type = 1) {
        return BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(id, type);
    }

    brv::test::TempDir dir_{"brvr-presets"};
    std::unique_ptr<brv::UserDefaults> defaults_;
};
