#pragma once

// How a capture graph picks a camera's format and frame duration for a
// stream's preset: formats in the graph's pixel-format preference, no larger
// than the preset's pixel count, at the preset's rate, with three fallbacks
// that relax the rate, then the pixel count, then both. A format found with
// the pixel count relaxed is scaled down to the preset's pixel count.

#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureFormat.h"
#include "media/SampleBuffer.h"

class BRVRCameraFormatSelection {
public:
    struct Choice {
        brv::capture::CaptureFormat format;
        brv::media::MediaTime frameDuration;
        // 1 to 4: both constraints, rate relaxed, pixel count relaxed, both relaxed.
        int scan = 0;
        int outputWidth = 0;
        int outputHeight = 0;
        bool resized = false;
    };

    // The camera pixel formats in order of preference; the alternative list
    // leaves motion JPEG out.
    static std::vector<brv::capture::VideoSubtype> videoSubtypePreference(bool useAlternativeVideoFormatList);

    // One scan over the formats in the camera's order. Logs the camera's video
    // formats when neither constraint is relaxed.
    static std::optional<Choice> selectFormat(const std::vector<brv::capture::CaptureFormat>& formats,
                                              const std::vector<brv::capture::VideoSubtype>& preference,
                                              int32_t pixelCount, double framerate, int32_t maxHeight,
                                              bool ignoreFramerateConstraint, bool ignorePixelCountConstraint);

    // The four scans in turn, with the output size; nothing when no format
    // qualifies in any (the caller's -20501).
    static std::optional<Choice> choose(const std::vector<brv::capture::CaptureFormat>& formats,
                                        const std::vector<brv::capture::VideoSubtype>& preference, int32_t pixelCount,
                                        double framerate, int32_t maxHeight, const std::string& deviceName);

    // The size of a w × h picture scaled to about `pixelCount` pixels, in even
    // numbers.
    static void resizedOutput(int w, int h, int32_t pixelCount, int* outputWidth, int* outputHeight);

    // "AVCaptureSessionPreset1280x720" for 20 frames per second or faster,
    // "AVCaptureSessionPresetLow" otherwise (also for an invalid duration).
    static const char* sessionPresetForFrameDuration(brv::media::MediaTime frameDuration);
};
