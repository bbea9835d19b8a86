#pragma once

// The picture of the synthetic cameras and screens: diagonal bands that move
// every frame with a bar walking through the colour, never the same picture
// twice in a row, cheap to make (one copy per line). The pattern repeats
// after kPatternFrames frames.

#include <cstdint>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::capture {

class TestPattern {
public:
    static constexpr int kPatternFrames = 1800;

    // Even sizes only.
    TestPattern(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    // Fills a YUV420P picture of this size with frame `index`.
    void fill(AVFrame* frame, int64_t index) const;
    // Frame `index` as a new picture; null when memory runs out.
    media::PixelBufferPtr picture(int64_t index) const;
    // Frame `index` as tightly packed YUV420P bytes.
    void packed(int64_t index, std::vector<uint8_t>* out) const;

private:
    const uint8_t* lumaRow(int64_t index, int y) const;
    const uint8_t* chromaRow(int64_t index, int plane, int y) const;

    int width_;
    int height_;
    std::vector<uint8_t> ramp_;
    std::vector<uint8_t> chroma_;
};

}  // namespace brv::capture
