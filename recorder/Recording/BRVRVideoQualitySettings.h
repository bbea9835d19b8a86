#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BRVRDefaults;

// Device type of a preset table: the primary video source or a secondary one.
enum BRVRVideoQualityDeviceType : int {
    BRVRVideoQualityDeviceTypePrimary = 1,
    BRVRVideoQualityDeviceTypeSecondary = 2,
};

inline constexpr int32_t BRVRMBRCountDefaultLow = 2;
inline constexpr int32_t BRVRMBRCountDefaultHigh = 3;
inline constexpr int32_t BRVRMBRCountDefaultHighOver3Mbps = 4;

// One named video quality preset: target size, frame rate and bitrate of a
// stream and the parameters of its bitrate ladder. A plain value: copying it
// copies every field.
class BRVRVideoQualitySettings {
public:
    static constexpr const char* StandardMotion = "BRVRVideoQualitySettings_StandardMotion";
    static constexpr const char* StandardResolution = "BRVRVideoQualitySettings_StandardResolution";
    static constexpr const char* HighMotion = "BRVRVideoQualitySettings_HighMotion";
    static constexpr const char* HighResolution = "BRVRVideoQualitySettings_HighResolution";
    static constexpr const char* UltraResolution = "BRVRVideoQualitySettings_UltraResolution";
    static constexpr const char* UltraMotion = "BRVRVideoQualitySettings_UltraMotion";

    BRVRVideoQualitySettings() = default;

    // The six identifiers in catalogue order, whether or not 60 fps is offered.
    static std::vector<std::string> videoQualitySettingsIdentifiers();

    // The table's own record of the identifier for device type 1 (primary) or
    // 2 (secondary), with that type's override settings written into it; the
    // same record on every call. Nothing for an unknown identifier or type.
    // A caller that changes a preset copies it first.
    static std::shared_ptr<BRVRVideoQualitySettings> videoQualitySettingsForIdentifier(const std::string& identifier,
                                                                                       int deviceType);

    // Sets MBRCount from the count override of the table's settings, or from
    // the number of logical processors and the bitrate.
    static void setupMBRCountForSettings(BRVRVideoQualitySettings& settings, bool primary);

    // The number of logical processors the level count is chosen by; tests
    // replace it. An empty function restores the machine's own count.
    static void setLogicalProcessorCountSource(std::function<long()> source);
    // Drops the tables so that the next lookup builds them again from the
    // current settings. For tests; a program builds them once.
    static void resetTablesForTesting();

    const std::string& identifier() const { return identifier_; }
    const std::string& displayName() const { return displayName_; }
    const std::string& settingsSummary() const { return settingsSummary_; }
    int32_t Bitrate() const { return bitrate_; }
    int32_t PixelCount() const { return pixelCount_; }
    double Framerate() const { return framerate_; }
    int32_t MBRCount() const { return mbrCount_; }
    double MBRMinBitPerPixel() const { return mbrMinBitPerPixel_; }
    double MBRMinPixelCountFactor() const { return mbrMinPixelCountFactor_; }
    int32_t MBRMinLimitBitrate() const { return mbrMinLimitBitrate_; }
    int32_t MBRMinLimitPixelCount() const { return mbrMinLimitPixelCount_; }

    void setIdentifier(std::string v) { identifier_ = std::move(v); }
    void setDisplayName(std::string v) { displayName_ = std::move(v); }
    void setSettingsSummary(std::string v) { settingsSummary_ = std::move(v); }
    void setBitrate(int32_t v) { bitrate_ = v; }
    void setPixelCount(int32_t v) { pixelCount_ = v; }
    void setFramerate(double v) { framerate_ = v; }
    void setMBRCount(int32_t v) { mbrCount_ = v; }
    void setMBRMinBitPerPixel(double v) { mbrMinBitPerPixel_ = v; }
    void setMBRMinPixelCountFactor(double v) { mbrMinPixelCountFactor_ = v; }
    void setMBRMinLimitBitrate(int32_t v) { mbrMinLimitBitrate_ = v; }
    void setMBRMinLimitPixelCount(int32_t v) { mbrMinLimitPixelCount_ = v; }

private:
    std::string identifier_;
    std::string displayName_;
    std::string settingsSummary_;
    int32_t bitrate_ = 0;
    int32_t pixelCount_ = 0;
    double framerate_ = 0;
    int32_t mbrCount_ = 0;
    double mbrMinBitPerPixel_ = 0;
    double mbrMinPixelCountFactor_ = 0;
    int32_t mbrMinLimitBitrate_ = 0;
    int32_t mbrMinLimitPixelCount_ = 0;
};
