#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/Error.h"

namespace brv {
class UserDefaults;
}

// The engine's tunable values, read once from the user defaults (each key is
// registered with its default first, so a stored value overrides the default).
// An object never changes after creation; a new one is made for every capture
// graph, so a changed setting reaches the readers from the next graph on.
class BRVRDefaults {
public:
    // The current object, created on first use (nothing when creation fails;
    // the next call tries again). A reader may keep the object it got for as
    // long as it likes, also after it was replaced.
    static std::shared_ptr<const BRVRDefaults> sharedInstance();
    // Makes a new object the current one (none when creation fails).
    static void recreateSharedInstance();

    // Registers and reads every key in `defaults`; the shared instance uses the
    // program's standard defaults.
    static std::shared_ptr<BRVRDefaults> create(brv::UserDefaults& defaults, brv::Error* error = nullptr);

    // The defaults the shared instance reads; nullptr restores the program's
    // standard defaults. For tests.
    static void setSharedUserDefaults(brv::UserDefaults* defaults);

    // The property list holding the default blacklist (an array of strings):
    // "Blacklisted Devices.plist" beside the executable unless set otherwise.
    static std::string blacklistResourcePath();
    static void setBlacklistResourcePath(const std::string& path);

    int32_t mp4PrimaryMBRCountOverride() const { return mp4PrimaryMBRCountOverride_; }
    double mp4PrimaryMBRMinBitPerPixel() const { return mp4PrimaryMBRMinBitPerPixel_; }
    double mp4PrimaryMBRMinPixelCountFactor() const { return mp4PrimaryMBRMinPixelCountFactor_; }
    int32_t mp4PrimaryMBRMinLimitBitrate() const { return mp4PrimaryMBRMinLimitBitrate_; }
    int32_t mp4PrimaryMBRMinLimitPixelCount() const { return mp4PrimaryMBRMinLimitPixelCount_; }
    int32_t mp4SecondaryMBRCountOverride() const { return mp4SecondaryMBRCountOverride_; }
    double mp4SecondaryMBRMinBitPerPixel() const { return mp4SecondaryMBRMinBitPerPixel_; }
    double mp4SecondaryMBRMinPixelCountFactor() const { return mp4SecondaryMBRMinPixelCountFactor_; }
    int32_t mp4SecondaryMBRMinLimitBitrate() const { return mp4SecondaryMBRMinLimitBitrate_; }
    int32_t mp4SecondaryMBRMinLimitPixelCount() const { return mp4SecondaryMBRMinLimitPixelCount_; }
    int32_t h264GOPIntervalSeconds() const { return h264GOPIntervalSeconds_; }
    int64_t hlsSegmentHNS() const { return hlsSegmentHNS_; }
    int64_t hlsBroadcastWindowHNS() const { return hlsBroadcastWindowHNS_; }
    double hlsBroadcastSegmentPutTimeout() const { return hlsBroadcastSegmentPutTimeout_; }
    int32_t hlsBroadcastParallelUpload() const { return hlsBroadcastParallelUpload_; }
    double sleepAfterSessionStopOnAudioDeviceDisconnected() const {
        return sleepAfterSessionStopOnAudioDeviceDisconnected_;
    }
    int32_t primaryGraphReconstructBufferSeconds() const { return primaryGraphReconstructBufferSeconds_; }
    int32_t overridePrimaryBitrate() const { return overridePrimaryBitrate_; }
    int32_t overridePrimaryPixelCount() const { return overridePrimaryPixelCount_; }
    double overridePrimaryFramerate() const { return overridePrimaryFramerate_; }
    int32_t overrideSecondaryBitrate() const { return overrideSecondaryBitrate_; }
    int32_t overrideSecondaryPixelCount() const { return overrideSecondaryPixelCount_; }
    double overrideSecondaryFramerate() const { return overrideSecondaryFramerate_; }
    int32_t maxHeight() const { return maxHeight_; }
    int32_t encodingAudioMaxPendings() const { return encodingAudioMaxPendings_; }
    int32_t encodingVideoMaxPendings() const { return encodingVideoMaxPendings_; }
    int32_t localViewMaxPendings() const { return localViewMaxPendings_; }
    double audioSampleGapThreshold() const { return audioSampleGapThreshold_; }
    int32_t videoFrameDropPercentThreshold() const { return videoFrameDropPercentThreshold_; }
    bool shouldRedAlertOnMonochromeVideoFrame() const { return shouldRedAlertOnMonochromeVideoFrame_; }
    int32_t sampleDeliveryFailureThreshold() const { return sampleDeliveryFailureThreshold_; }
    bool screenCapturePreviewWorkaroundEnabled() const { return screenCapturePreviewWorkaroundEnabled_; }
    bool screenCapturePreviewsShouldReactToOcclusion() const { return screenCapturePreviewsShouldReactToOcclusion_; }
    int64_t maxDataDeliveryErrorsToIgnore() const { return maxDataDeliveryErrorsToIgnore_; }
    const std::set<std::string>& blacklistedDeviceNames() const { return blacklistedDeviceNames_; }
    bool recreatePreviewAllDevices() const { return recreatePreviewAllDevices_; }
    bool enable60fps() const { return enable60fps_; }
    bool useSeparateGraphs() const { return useSeparateGraphs_; }
    bool useAlternativeVideoFormatList() const { return useAlternativeVideoFormatList_; }

private:
    BRVRDefaults() = default;
    void readFrom(brv::UserDefaults& defaults);

    int32_t mp4PrimaryMBRCountOverride_ = 0;
    double mp4PrimaryMBRMinBitPerPixel_ = 0;
    double mp4PrimaryMBRMinPixelCountFactor_ = 0;
    int32_t mp4PrimaryMBRMinLimitBitrate_ = 0;
    int32_t mp4PrimaryMBRMinLimitPixelCount_ = 0;
    int32_t mp4SecondaryMBRCountOverride_ = 0;
    double mp4SecondaryMBRMinBitPerPixel_ = 0;
    double mp4SecondaryMBRMinPixelCountFactor_ = 0;
    int32_t mp4SecondaryMBRMinLimitBitrate_ = 0;
    int32_t mp4SecondaryMBRMinLimitPixelCount_ = 0;
    int32_t h264GOPIntervalSeconds_ = 0;
    int64_t hlsSegmentHNS_ = 0;
    int64_t hlsBroadcastWindowHNS_ = 0;
    double hlsBroadcastSegmentPutTimeout_ = 0;
    int32_t hlsBroadcastParallelUpload_ = 0;
    double sleepAfterSessionStopOnAudioDeviceDisconnected_ = 0;
    int32_t primaryGraphReconstructBufferSeconds_ = 0;
    int32_t overridePrimaryBitrate_ = 0;
    int32_t overridePrimaryPixelCount_ = 0;
    double overridePrimaryFramerate_ = 0;
    int32_t overrideSecondaryBitrate_ = 0;
    int32_t overrideSecondaryPixelCount_ = 0;
    double overrideSecondaryFramerate_ = 0;
    int32_t maxHeight_ = 0;
    int32_t encodingAudioMaxPendings_ = 0;
    int32_t encodingVideoMaxPendings_ = 0;
    int32_t localViewMaxPendings_ = 0;
    double audioSampleGapThreshold_ = 0;
    int32_t videoFrameDropPercentThreshold_ = 0;
    bool shouldRedAlertOnMonochromeVideoFrame_ = false;
    int32_t sampleDeliveryFailureThreshold_ = 0;
    bool screenCapturePreviewWorkaroundEnabled_ = false;
    bool screenCapturePreviewsShouldReactToOcclusion_ = false;
    int64_t maxDataDeliveryErrorsToIgnore_ = 0;
    std::set<std::string> blacklistedDeviceNames_;
    bool recreatePreviewAllDevices_ = false;
    bool enable60fps_ = false;
    bool useSeparateGraphs_ = false;
    bool useAlternativeVideoFormatList_ = false;
};
