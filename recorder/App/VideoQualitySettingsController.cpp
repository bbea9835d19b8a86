/*
 * Keeps a list of identifiers, a parallel list of presets and one selected index in step. Setting
 * a device type rebuilds both lists from the engine, then selects the entry whose identifier is
 * stored under that type's key. Selecting changes memory alone; the choice reaches the settings
 * when saveSelectedIdentifier is called. The selection is either absent or a valid index into both
 * lists, which is why the getters use it without a range check.
 */
#include "recorder/App/VideoQualitySettingsController.h"

#include <algorithm>

#include "dispatch/MainThread.h"
#include "recorder/App/PreferencesKeys.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

VideoQualitySettingsController::VideoQualitySettingsController(brv::UserDefaults& settings) : settings_(settings) {}

VideoQualitySettingsController::~VideoQualitySettingsController() = default;

void VideoQualitySettingsController::setDeviceType(int deviceType) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Setting the same type again keeps a selection that has not been saved yet; a forced rebuild
    // needs refreshVideoQualitySettingsList.
    if (deviceType == deviceType_) return;
    deviceType_ = deviceType;
    refreshVideoQualitySettingsList();
}

std::optional<std::string> VideoQualitySettingsController::userDefaultsKey() const {
    switch (deviceType_) {
    case BRVRVideoQualityDeviceTypePrimary: return preferencekeys::kVideoQualityPrimaryDevice;
    case BRVRVideoQualityDeviceTypeSecondary: return preferencekeys::kVideoQualitySecondaryDevice;
    // The initial type 0 ends here, so without a real type nothing is read from or written to the
    // settings.
    default: return std::nullopt;
    }
}

void VideoQualitySettingsController::setSelectionIndex(std::size_t index) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // With three presets, index 3 leaves the previous selection as it was.
    if (index < presets_.size()) selection_ = index;
}

std::shared_ptr<const BRVRVideoQualitySettings> VideoQualitySettingsController::selectedVideoQualitySettings() const {
    if (!selection_) return nullptr;
    return presets_[*selection_];
}

std::optional<std::string> VideoQualitySettingsController::selectedVideoQualitySettingsIdentifier() const {
    if (!selection_) return std::nullopt;
    return identifiers_[*selection_];
}

void VideoQualitySettingsController::selectVideoQualitySettingsByIdentifer(const std::string& identifier) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // An empty list must have no selection, because the fallback index 0 below would point outside
    // it.
    if (identifiers_.empty()) {
        selection_.reset();
        return;
    }
    const auto found = std::find(identifiers_.begin(), identifiers_.end(), identifier);
    // In a list A, B, C the identifier C gives 2, and an unlisted one gives 0.
    selection_ = found == identifiers_.end() ? 0 : static_cast<std::size_t>(found - identifiers_.begin());
}

void VideoQualitySettingsController::resetSelectionToSavedIdentifier() {
    selectVideoQualitySettingsByIdentifer(retreiveSavedVideoQualitySetting().value_or(""));
}

void VideoQualitySettingsController::saveSelectedIdentifier() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Without a selection the stored value stays. After a fallback to the first entry, saving
    // replaces the stored identifier with that entry's.
    if (const auto identifier = selectedVideoQualitySettingsIdentifier()) saveVideoQualitySetting(*identifier);
}

void VideoQualitySettingsController::refreshVideoQualitySettingsList() {
    BRV_CHECK_ON_MAIN_QUEUE();
    identifiers_.clear();
    presets_.clear();
    // The old index could lie beyond the end of a shorter new list.
    selection_.reset();
    // The engine offers the 60 fps preset only where it can record it, and
    // never for a secondary source: an identifier without a preset is left
    // out, so that the identifiers and the presets keep the same order.
    for (const std::string& identifier : BRVRVideoQualitySettings::videoQualitySettingsIdentifiers()) {
        auto preset = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(identifier, deviceType_);
        if (!preset) continue;
        identifiers_.push_back(identifier);
        presets_.push_back(std::move(preset));
    }
    // Selects by identifier, since the same index may mean another preset in the new list.
    resetSelectionToSavedIdentifier();
}

std::optional<std::string> VideoQualitySettingsController::retreiveSavedVideoQualitySetting() const {
    const auto key = userDefaultsKey();
    if (!key) return std::nullopt;
    return settings_.stringForKey(*key);
}

void VideoQualitySettingsController::saveVideoQualitySetting(const std::string& identifier) {
    if (const auto key = userDefaultsKey()) settings_.setString(*key, identifier);
}

}  // namespace brivaro::app
