/*
 * Draws a moving YUV 4:2:0 picture by copying rows out of two tables computed once in the
 * constructor. The row methods turn a row and frame index into a start offset, and fill and packed
 * copy from there into a frame or a tight buffer. The motion repeats every kPatternFrames frames.
 */
#include "capture/TestPattern.h"

#include <cmath>
#include <cstring>

namespace brv::capture {

// The tables are longer than a row because rows start at shifted offsets: luma starts as late as
// height - 1 + 4 * (kPatternFrames - 1) and still reads width bytes.
TestPattern::TestPattern(int width, int height)
    : width_(width),
      height_(height),
      ramp_(static_cast<size_t>(width + height + 4 * kPatternFrames * 4)),
      chroma_(static_cast<size_t>(width / 2 + 4 * kPatternFrames * 2)) {
    for (size_t i = 0; i < ramp_.size(); ++i)
        ramp_[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i) / 23.0));
    for (size_t i = 0; i < chroma_.size(); ++i) chroma_[i] = (i % 97) < 12 ? 200 : 128;
}

const uint8_t* TestPattern::lumaRow(int64_t index, int y) const {
    // Pixel x of row y reads entry x + y + shift, which makes diagonals that move 4 pixels per
    // frame. The index must not be negative.
    return &ramp_[static_cast<size_t>(y + 4 * (index % kPatternFrames))];
}

const uint8_t* TestPattern::chromaRow(int64_t index, int plane, int y) const {
    // Sixteen bands from top to bottom, whatever the height.
    const int band = height_ >= 32 ? y * 16 / (height_ / 2) : 0;
    // At height 1080, chroma row 270 is in band 8 and starts 4 entries in. The planes shift by 2
    // and 3 entries per frame, so they drift apart.
    return &chroma_[static_cast<size_t>((plane == 1 ? 2 : 3) * (index % kPatternFrames) + band / 2)];
}

void TestPattern::fill(AVFrame* frame, int64_t index) const {
    for (int y = 0; y < height_; ++y)
        std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], lumaRow(index, y), width_);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height_ / 2; ++y) {
            std::memcpy(frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane],
                        chromaRow(index, plane, y), width_ / 2);
        }
    }
}

media::PixelBufferPtr TestPattern::picture(int64_t index) const {
    auto pixels = media::PixelBuffer::create(media::PixelFormat::YUV420P, width_, height_);
    if (!pixels) return nullptr;
    fill(pixels->mutableFrame(), index);
    return pixels;
}

void TestPattern::packed(int64_t index, std::vector<uint8_t>* out) const {
    // Planes follow each other without row padding: 640x480 takes 307200 luma bytes plus twice
    // 76800, 460800 in all.
    out->resize(static_cast<size_t>(width_) * height_ * 3 / 2);
    uint8_t* p = out->data();
    for (int y = 0; y < height_; ++y, p += width_) std::memcpy(p, lumaRow(index, y), width_);
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height_ / 2; ++y, p += width_ / 2) std::memcpy(p, chromaRow(index, plane, y), width_ / 2);
    }
}

}  // namespace brv::capture
