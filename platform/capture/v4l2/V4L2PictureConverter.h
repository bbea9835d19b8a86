#pragma once

// Turns one picture of a camera's driver buffer into a picture of the size
// and layout a stream asked for: motion JPEG is decoded first, raw layouts are
// copied out of the driver's mapping, and the scaler does the rest. Used by
// one stream's thread only.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "base/Error.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace brv::capture::v4l2 {

class V4L2PictureConverter {
public:
    // What the driver fills its buffers with.
    struct Source {
        bool motionJpeg = false;
        AVPixelFormat layout = AV_PIX_FMT_NONE;  // raw layouts only
        int width = 0;
        int height = 0;
        int bytesPerLine = 0;
    };

    V4L2PictureConverter() = default;
    ~V4L2PictureConverter();
    V4L2PictureConverter(const V4L2PictureConverter&) = delete;
    V4L2PictureConverter& operator=(const V4L2PictureConverter&) = delete;

    // False with the error when motion JPEG has no decoder.
    bool setUp(const Source& source, brv::Error* error);
    // Fills `out` (its size and format already set) from the `used` bytes of
    // one driver buffer; false when the picture is dropped (broken or short).
    bool convert(const uint8_t* bytes, size_t used, AVFrame* out);
    void release();

private:
    // The picture's planes and the layout the scaler reads them in.
    struct Planes {
        const uint8_t* data[4] = {};
        int lineSizes[4] = {};
    };
    // What the scaler was last set up for, so its colour ranges are set once.
    struct ScalerKey {
        int width = 0;
        int height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool fullRange = false;
        bool operator==(const ScalerKey&) const = default;
    };
    bool decode(const uint8_t* bytes, size_t used, Planes* planes, ScalerKey* key);
    bool stageRaw(const uint8_t* bytes, size_t used, Planes* planes, ScalerKey* key);
    bool ensureStaging(AVPixelFormat format);
    bool scale(const Planes& planes, const ScalerKey& key, AVFrame* out);

    Source source_;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    AVFrame* staging_ = nullptr;  // raw pictures, copied out of the driver's buffer
    SwsContext* scaler_ = nullptr;
    ScalerKey scalerKey_;
    bool reportedUndecodable_ = false;
};

}  // namespace brv::capture::v4l2
