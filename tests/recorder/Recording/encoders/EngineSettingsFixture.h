#pragma once

#include <gtest/gtest.h>

#include <QVariant>
#include <map>
#include <memory>
#include <string>

#include "recorder/Recording/BRVRDefaults.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

namespace brv::test {

// Engine settings from a private defaults file, so that a developer's own
// settings never change what a test sees; values can be stored per test.
class EngineSettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
        BRVRDefaults::setSharedUserDefaults(defaults_.get());
        BRVRDefaults::recreateSharedInstance();
    }
    void TearDown() override {
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRDefaults::recreateSharedInstance();
    }
    void storeSetting(const std::string& key, long long value) {
        defaults_->setInteger(key, value);
        BRVRDefaults::recreateSharedInstance();
    }
    void storeObject(const std::string& key, const QVariant& value) {
        defaults_->setObject(key, value);
        BRVRDefaults::recreateSharedInstance();
    }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<brv::UserDefaults> defaults_;
};

}  // namespace brv::test
