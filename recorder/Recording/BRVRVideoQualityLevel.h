#pragma once

#include <cstdint>

// One level of a stream's bitrate ladder. pixelCount is the level's target;
// width × height is that target snapped to an encodable size, so the two differ.
class BRVRVideoQualityLevel {
public:
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t bitrate() const { return bitrate_; }
    int32_t pixelCount() const { return pixelCount_; }

    void setWidth(int32_t v) { width_ = v; }
    void setHeight(int32_t v) { height_ = v; }
    void setBitrate(int32_t v) { bitrate_ = v; }
    void setPixelCount(int32_t v) { pixelCount_ = v; }

    bool operator==(const BRVRVideoQualityLevel&) const = default;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t bitrate_ = 0;
    int32_t pixelCount_ = 0;
};
