/*
 * Chooses a camera format and frame duration for a wanted pixel count and rate, giving up
 * constraints step by step. choose calls selectFormat up to four times, and each scan ranks the
 * formats by subtype preference, then by picture size, while the two duration helpers decide at
 * which speed a format would run. Speeds are compared as frame durations, so a longer duration
 * means a slower rate. When the pixel count had to be given up, resizedOutput works out the scaled
 * size. Nothing is kept between calls.
 */
#include "recorder/Recording/BRVRCameraFormatSelection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Groundwork/BRVLog.h"

using brv::capture::CaptureFormat;
using brv::capture::VideoSubtype;
using brv::media::MediaTime;
using groundwork::BRVLog;

std::vector<VideoSubtype> BRVRCameraFormatSelection::videoSubtypePreference(bool useAlternativeVideoFormatList) {
    std::vector<VideoSubtype> list = {VideoSubtype::MJPEG, VideoSubtype::UYVY422, VideoSubtype::YUYV422,
                                      VideoSubtype::NV12, VideoSubtype::RGB24};
    // Drops MJPEG, which therefore has to stay first in the list.
    if (useAlternativeVideoFormatList) list.erase(list.begin());
    return list;
}

namespace {

// With the rate relaxed: the fastest rate not above the target; a format only
// faster than the target runs at its slowest rate. The format always
// qualifies.
MediaTime durationNotFasterThan(const CaptureFormat& format, MediaTime target) {
    std::optional<MediaTime> notFaster;
    MediaTime slowest = MediaTime::zero();
    for (const auto& range : format.frameRateRanges) {
        if (range.maxFrameDuration > slowest) slowest = range.maxFrameDuration;
        // Even this range's slowest rate is above the target, so it only counts for the fallback.
        if (range.maxFrameDuration < target) continue;
        const MediaTime d = range.minFrameDuration < target ? target : range.minFrameDuration;
        if (!notFaster || d < *notFaster) notFaster = d;
    }
    return notFaster ? *notFaster : slowest;
}

// With the rate kept: the target itself when a range covers it, else the
// shortest duration of a range slower than the target; nothing when every
// range is faster than the target.
std::optional<MediaTime> durationMeetingRate(const CaptureFormat& format, MediaTime target) {
    std::optional<MediaTime> duration;
    for (const auto& range : format.frameRateRanges) {
        // Cannot shorten the duration found so far.
        if (duration && range.minFrameDuration >= *duration) continue;
        if (range.minFrameDuration < target) {
            if (range.maxFrameDuration >= target) return target;
            continue;
        }
        duration = range.minFrameDuration;
    }
    return duration;
}

// One scan's running best: a format earlier in the preference wins; within
// one subtype the largest picture within the pixel count, or the smallest one
// when the pixel count is relaxed.
struct BestSoFar {
    bool found = false;
    size_t index = std::numeric_limits<size_t>::max();
    int64_t pixels = 0;

    // On equal subtype and size the later format wins. UYVY422 at 640x480 beats NV12 at 1280x720,
    // since preference is compared before size.
    bool beats(size_t candidateIndex, int64_t candidatePixels, bool ignorePixelCount) const {
        if (!found || candidateIndex < index) return true;
        if (candidateIndex > index) return false;
        return ignorePixelCount ? candidatePixels <= pixels : candidatePixels >= pixels;
    }
};

}  // namespace

std::optional<BRVRCameraFormatSelection::Choice> BRVRCameraFormatSelection::selectFormat(
    const std::vector<CaptureFormat>& formats, const std::vector<VideoSubtype>& preference, int32_t pixelCount,
    double framerate, int32_t maxHeight, bool ignoreFramerateConstraint, bool ignorePixelCountConstraint) {
    std::optional<Choice> best;
    BestSoFar bestSoFar;
    // framerate must not be zero, as it is the divisor.
    const MediaTime target = MediaTime::fromSeconds(1.0 / framerate, 10'000'000);
    int number = 0;
    for (const auto& format : formats) {
        if (format.mediaType != brv::media::MediaType::Video) continue;
        // Numbers the video formats before any filter, and only the strictest scan logs them, so
        // the device's list appears once per choose.
        ++number;
        if (!ignoreFramerateConstraint && !ignorePixelCountConstraint)
            BRVLog(" %02d: %s", number, format.description().c_str());
        const auto found = std::find(preference.begin(), preference.end(), format.subtype);
        if (found == preference.end()) continue;
        const auto index = static_cast<size_t>(found - preference.begin());
        // Widened before multiplying so that a large picture cannot overflow int.
        const int64_t px = static_cast<int64_t>(format.width) * format.height;
        if (!ignorePixelCountConstraint && px > pixelCount) continue;
        if (format.height > maxHeight) continue;
        if (!bestSoFar.beats(index, px, ignorePixelCountConstraint)) continue;
        const std::optional<MediaTime> duration =
            ignoreFramerateConstraint ? durationNotFasterThan(format, target) : durationMeetingRate(format, target);
        // The running best is updated only below this check, so a format that cannot run at the
        // rate never displaces one that can.
        if (!duration) continue;
        // Output size, scan number and resize flag are filled in by choose.
        best = Choice{format, *duration, 0, 0, 0, false};
        bestSoFar = {true, index, px};
    }
    return best;
}

void BRVRCameraFormatSelection::resizedOutput(int w, int h, int32_t pixelCount, int* outputWidth, int* outputHeight) {
    // Scales both sides equally, then rounds each half and doubles it to keep them even. 1920x1080
    // for 921,600 pixels gives a factor of about 0.667 and 1280x720.
    const float r = std::sqrt(static_cast<float>(pixelCount) / static_cast<float>(w) / static_cast<float>(h));
    *outputWidth = 2 * static_cast<int>(std::lround(static_cast<float>(w) * r * 0.5f));
    *outputHeight = 2 * static_cast<int>(std::lround(static_cast<float>(h) * r * 0.5f));
}

// The frame rate is given up before the pixel count. maxHeight and the subtype list hold in all
// four scans, so the result is empty only when no video format meets those two.
std::optional<BRVRCameraFormatSelection::Choice> BRVRCameraFormatSelection::choose(
    const std::vector<CaptureFormat>& formats, const std::vector<VideoSubtype>& preference, int32_t pixelCount,
    double framerate, int32_t maxHeight, const std::string& deviceName) {
    auto choice = selectFormat(formats, preference, pixelCount, framerate, maxHeight, false, false);
    int scan = 1;
    if (!choice) {
        BRVLog(
            "No format satisfies pixel count & framerate constraint. Trying fallback ignoring framerate.: device: %s",
            deviceName.c_str());
        choice = selectFormat(formats, preference, pixelCount, framerate, maxHeight, true, false);
        scan = 2;
    }
    if (!choice) {
        BRVLog("No format satisfies pixel count constraint. Trying fallback ignoring pixelcount: device: %s",
               deviceName.c_str());
        choice = selectFormat(formats, preference, pixelCount, framerate, maxHeight, false, true);
        scan = 3;
    }
    if (!choice) {
        BRVLog(
            "No format satisfies framerate constraint. Trying fallback ignoring both framerate and pixelcount: "
            "device: %s",
            deviceName.c_str());
        choice = selectFormat(formats, preference, pixelCount, framerate, maxHeight, true, true);
        scan = 4;
    }
    if (!choice) return std::nullopt;
    choice->scan = scan;
    const int w = choice->format.width;
    const int h = choice->format.height;
    // Scan 2 accepts any rate, so getting past it means every eligible format exceeds the pixel
    // count, and the resize here scales down.
    if (scan >= 3) {
        resizedOutput(w, h, pixelCount, &choice->outputWidth, &choice->outputHeight);
        choice->resized = true;
        BRVLog("Resizer is inserted:\n  (%d, %d) => (%d, %d)", w, h, choice->outputWidth, choice->outputHeight);
    } else {
        choice->outputWidth = w;
        choice->outputHeight = h;
    }
    return choice;
}

const char* BRVRCameraFormatSelection::sessionPresetForFrameDuration(MediaTime frameDuration) {
    // The limit equals 20 fps: 1/30 s passes, while 1/15 s and an invalid time get the low preset.
    if (frameDuration.isValid() && frameDuration.seconds() <= 0.05) return "AVCaptureSessionPreset1280x720";
    return "AVCaptureSessionPresetLow";
}
