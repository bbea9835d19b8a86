#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class BRVRVideoQualitySettings;

namespace brv {
class UserDefaults;
}

namespace brivaro::app {

// The quality presets of one kind of video source (1 primary, 2 secondary)
// as a list with one selected entry, for a pop-up menu of the Preferences
// window; the choice is kept in the settings under the kind's key. The
// presets stand in the order of their identifiers, so the selection index is
// the index of the identifier. Main queue only.
class VideoQualitySettingsController {
public:
    explicit VideoQualitySettingsController(brv::UserDefaults& settings);
    ~VideoQualitySettingsController();
    VideoQualitySettingsController(const VideoQualitySettingsController&) = delete;
    VideoQualitySettingsController& operator=(const VideoQualitySettingsController&) = delete;

    int deviceType() const { return deviceType_; }
    // A new type rebuilds the list and selects the stored choice.
    void setDeviceType(int deviceType);

    // The identifiers in list order: every catalogue identifier the engine
    // has a preset of for this kind of source.
    const std::vector<std::string>& videoQualitySettingsIdentifiers() const { return identifiers_; }
    const std::vector<std::shared_ptr<const BRVRVideoQualitySettings>>& arrangedObjects() const { return presets_; }

    // "VideoQuality_PrimaryDevice" or "VideoQuality_SecondaryDevice"; none for another type.
    std::optional<std::string> userDefaultsKey() const;

    std::optional<std::size_t> selectionIndex() const { return selection_; }
    // A choice in the pop-up menu; an index outside the list is ignored.
    void setSelectionIndex(std::size_t index);
    std::shared_ptr<const BRVRVideoQualitySettings> selectedVideoQualitySettings() const;
    std::optional<std::string> selectedVideoQualitySettingsIdentifier() const;

    // The index of the identifier, or the first entry when it is not listed.
    void selectVideoQualitySettingsByIdentifer(const std::string& identifier);
    void resetSelectionToSavedIdentifier();
    void saveSelectedIdentifier();
    void refreshVideoQualitySettingsList();

private:
    std::optional<std::string> retreiveSavedVideoQualitySetting() const;
    void saveVideoQualitySetting(const std::string& identifier);

    brv::UserDefaults& settings_;
    int deviceType_ = 0;
    std::vector<std::string> identifiers_;
    std::vector<std::shared_ptr<const BRVRVideoQualitySettings>> presets_;
    std::optional<std::size_t> selection_;
};

}  // namespace brivaro::app
