#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "capture/CaptureFormat.h"

namespace {

using brv::capture::VideoSubtype;

// The engine's preference codes name byte orders: "2vuy" is Cb Y0 Cr Y1
// (FFmpeg's uyvy422), "yuvs" Y0 Cb Y1 Cr (yuyv422), "420v" bi-planar 4:2:0,
// 24 packed R G B. Motion JPEG has no layout of its own.
TEST(CaptureFormatTest, ThePreferenceCodesNameTheLayoutsCamerasDeliver) {
    struct Case {
        VideoSubtype subtype;
        const char* code;
        const char* ffmpegName;
    };
    const Case cases[] = {
        {VideoSubtype::MJPEG, "dmb1", nullptr},     {VideoSubtype::UYVY422, "2vuy", "uyvy422"},
        {VideoSubtype::YUYV422, "yuvs", "yuyv422"}, {VideoSubtype::NV12, "420v", "nv12"},
        {VideoSubtype::RGB24, "24", "rgb24"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(brv::capture::subtypeCode(c.subtype), c.code);
        const char* name = av_get_pix_fmt_name(brv::media::toAVPixelFormat(brv::capture::pixelFormatOf(c.subtype)));
        if (c.ffmpegName)
            EXPECT_STREQ(name, c.ffmpegName) << c.code;
        else
            EXPECT_EQ(name, nullptr) << c.code;
    }
}

}  // namespace
