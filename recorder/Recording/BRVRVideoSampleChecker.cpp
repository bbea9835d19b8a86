/*
 * Decides whether a video frame shows enough variation to be accepted. The check reads the frame's
 * pixels as RGB whatever their storage format, collects the lowest and highest value of each
 * channel, converts these two colours to Lab and compares their distance with a threshold. Both
 * colours stay in the object after the measurement, and the error for a rejected frame is worded
 * from them, so the measurement must come first.
 */
#include "recorder/Recording/BRVRVideoSampleChecker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"

using brv::media::PixelFormat;

namespace {

constexpr double kWhite[3] = {0.95, 1.0, 1.09};
constexpr double kLabRange = 127.0;

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Converts limited-range BT.601 video values, where luma 16 is black and 235 is white. With
// neutral chroma (128, 128), y = 235 gives 1.164 × 219 = 254.9, so 255 in each channel.
std::array<uint8_t, 3> rgbFromYUV(int y, int u, int v) {
    const double c = 1.164 * (y - 16);
    return {clamp8(c + 1.596 * (v - 128)), clamp8(c - 0.392 * (u - 128) - 0.813 * (v - 128)),
            clamp8(c + 2.017 * (u - 128))};
}

// The coordinates must lie inside the frame, as nothing is checked here. Rows are found through
// linesize and not the width, because a row may be padded.
std::array<uint8_t, 3> pixelAt(const AVFrame* f, PixelFormat format, int x, int y) {
    switch (format) {
    case PixelFormat::YUV420P:
        // Chroma is stored at half size in both directions: pixel (5, 3) takes luma from column 5
        // of row 3 and chroma from column 2 of row 1.
        return rgbFromYUV(f->data[0][y * f->linesize[0] + x], f->data[1][(y / 2) * f->linesize[1] + x / 2],
                          f->data[2][(y / 2) * f->linesize[2] + x / 2]);
    case PixelFormat::NV12: {
        // U and V alternate in one plane, so the pair for x = 5 starts at byte 4 of its row.
        const uint8_t* uv = f->data[1] + (y / 2) * f->linesize[1] + (x / 2) * 2;
        return rgbFromYUV(f->data[0][y * f->linesize[0] + x], uv[0], uv[1]);
    }
    case PixelFormat::BGRA: {
        const uint8_t* p = f->data[0] + y * f->linesize[0] + x * 4;
        return {p[2], p[1], p[0]};
    }
    case PixelFormat::YUYV422: {
        // Four bytes, Y U Y V, serve two pixels. For x = 5 the group starts at byte 8, luma is its
        // byte 2, and U and V are shared with x = 4.
        const uint8_t* pair = f->data[0] + y * f->linesize[0] + (x / 2) * 4;
        return rgbFromYUV(pair[(x % 2) * 2], pair[1], pair[3]);
    }
    case PixelFormat::UYVY422: {
        const uint8_t* pair = f->data[0] + y * f->linesize[0] + (x / 2) * 4;
        return rgbFromYUV(pair[(x % 2) * 2 + 1], pair[0], pair[2]);
    }
    case PixelFormat::RGB24: {
        const uint8_t* p = f->data[0] + y * f->linesize[0] + x * 3;
        return {p[0], p[1], p[2]};
    }
    case PixelFormat::MJPEG: break;  // never a picture: decoded before capture hands it on
    }
    return {0, 0, 0};
}

// Undoes the sRGB transfer curve, since the matrix in labFromRGB applies to linear light only.
double linear(uint8_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The cube root is replaced by a straight line near zero, where its slope would grow without
// bound. For t = 0 this gives 16/116, which makes L zero for black.
double labF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; }

}  // namespace

std::string BRVRVideoSampleChecker::Lab::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Lab(%.1f, %.1f, %.1f)", L, a, b);
    return buf;
}

BRVRVideoSampleChecker::Lab BRVRVideoSampleChecker::labFromRGB(uint8_t r, uint8_t g, uint8_t b) {
    const double R = linear(r), G = linear(g), B = linear(b);
    const double X = 0.4124 * R + 0.3576 * G + 0.1805 * B;
    const double Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
    const double Z = 0.0193 * R + 0.1192 * G + 0.9505 * B;
    const double fx = labF(X / kWhite[0]), fy = labF(Y / kWhite[1]), fz = labF(Z / kWhite[2]);
    Lab lab;
    lab.L = 116.0 * fy - 16.0;
    lab.a = std::clamp(500.0 * (fx - fy), -kLabRange, kLabRange);
    lab.b = std::clamp(200.0 * (fy - fz), -kLabRange, kLabRange);
    return lab;
}

// The Euclidean distance of the two colours. The fourth components are both 1 and add nothing; L
// values of 50 and 20 with equal a and b give 30.
double BRVRVideoSampleChecker::colorDifference(const Lab& max, const Lab& min) {
    const float maxC[4] = {static_cast<float>(max.L), static_cast<float>(max.a), static_cast<float>(max.b), 1.0f};
    const float minC[4] = {static_cast<float>(min.L), static_cast<float>(min.a), static_cast<float>(min.b), 1.0f};
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        const double d = static_cast<double>(maxC[i]) - static_cast<double>(minC[i]);
        sum += d * d;
    }
    return std::sqrt(static_cast<double>(static_cast<float>(sum)));
}

bool BRVRVideoSampleChecker::imageHasBrightnessVariation(const brv::media::PixelBuffer& pixels, double variation) {
    const int w = pixels.width();
    const int h = pixels.height();
    if (w <= 0 || h <= 0) return true;
    // The window of (h - 1) rows by (w - 1) columns around the centre pixel:
    // the whole frame but at most one row and one column at its edges.
    const int kh = std::max(h - 1, 1), kw = std::max(w - 1, 1);
    // For 1920 × 1080 the window covers rows 1 to 1079 and columns 1 to 1919. With an odd height
    // such as 5 it covers rows 0 to 3, so the last row is left out instead.
    const int y0 = std::max(h / 2 - kh / 2, 0), y1 = std::min(y0 + kh, h);
    const int x0 = std::max(w / 2 - kw / 2, 0), x1 = std::min(x0 + kw, w);
    // Start at the opposite extremes so that the first pixel replaces both. Channels are tracked
    // separately, so the results need not be colours of real pixels: pure red and pure green
    // together give a maximum of (255, 255, 0) and a minimum of black.
    std::array<uint8_t, 3> lo{255, 255, 255}, hi{0, 0, 0};
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const auto p = pixelAt(pixels.avFrame(), pixels.pixelFormat(), x, y);
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], p[c]);
                hi[c] = std::max(hi[c], p[c]);
            }
        }
    }
    maxColor_ = labFromRGB(hi[0], hi[1], hi[2]);
    minColor_ = labFromRGB(lo[0], lo[1], lo[2]);
    return colorDifference(maxColor_, minColor_) >= variation;
}

bool BRVRVideoSampleChecker::checkSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) {
    const auto defaults = BRVRDefaults::sharedInstance();
    // Off: the frame is not examined. A failure without an error would leave
    // the validator nothing to report, so the frame passes.
    if (defaults && !defaults->shouldRedAlertOnMonochromeVideoFrame()) return true;
    if (!sample) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "sampleBuffer"), error);
    const auto& pixels = sample->pixelBuffer();
    if (!pixels) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNull, "pixelBuffer = CMSampleBufferGetImageBuffer(sampleBuffer)"),
            error);
    }
    // A distance of exactly 30 passes.
    if (imageHasBrightnessVariation(*pixels, 30.0)) return true;
    brv::assignError(
        error, BRVErrors::errorWithCode(BRVRErrorVideoMonochrome, minColor_.description(), maxColor_.description()));
    return false;
}
