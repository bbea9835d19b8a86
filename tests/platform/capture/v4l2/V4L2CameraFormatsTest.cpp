/*
 * Checks how a driver's enumeration answers turn into the engine's capture formats. Each table
 * camera is put behind a FakeV4L2, opened, and walked by enumerateFormats(). The first test
 * compares the resulting formats with a written list, order included; the second looks at the
 * driver's pixel codes kept beside them.
 */
#include <gtest/gtest.h>

#include "capture/v4l2/V4L2CameraFormats.h"
#include "tests/platform/capture/v4l2/FakeV4L2.h"

namespace {

using brv::capture::CaptureFormat;
using brv::capture::FrameRateRange;
using brv::capture::VideoSubtype;
using brv::capture::v4l2::enumerateFormats;
using brv::media::MediaTime;
using namespace v4l2test;

// Gives each camera a fake of its own, so no state passes between cases. Only the engine's format
// is kept; the fourcc is dropped.
std::vector<CaptureFormat> formatsOf(const FakeCamera& camera) {
    FakeV4L2 io;
    io.addNode("/dev/video0", camera);
    const int fd = io.open("/dev/video0", O_RDWR);
    std::vector<CaptureFormat> formats;
    for (const auto& f : enumerateFormats(io, fd)) formats.push_back(f.format);
    io.close(fd);
    return formats;
}

// A range given by its frame durations, shortest first, for a rate that is no whole number of
// frames per second, such as 1001/30000 s.
FrameRateRange durations(MediaTime fastest, MediaTime slowest) { return {fastest, slowest}; }

TEST(V4L2CameraFormatsTest, TheDriversSizesAndIntervalsBecomeFormatsWithFrameRateRanges) {
    using V = VideoSubtype;
    using R = FrameRateRange;
    struct Case {
        const char* name;
        FakeCamera camera;
        std::vector<CaptureFormat> expected;
    };
    // In the stepwise case 640x480 is kept as 640 = 64 + 36 * 16 and 480 = 48 + 54 * 8. The RGB24
    // range ends at 1000x700, so 1280x720 does not fit and the largest size closes the list.
    // Intervals from 1/30 to 1/5 s become 5 to 30 frames per second. In the last case JPEG repeats
    // a size MJPEG already gave, and its 1/15 is not added.
    const Case cases[] = {
        {"a UVC webcam: discrete sizes and rates, the H.264 stream left out",
         uvcWebcam(),
         {
             CaptureFormat::video(V::YUYV422, 640, 480, {R::fixed(30), R::fixed(15)}),
             CaptureFormat::video(V::YUYV422, 1280, 720, {R::fixed(10)}),
             CaptureFormat::video(V::MJPEG, 1280, 720, {R::fixed(30)}),
             CaptureFormat::video(V::MJPEG, 1920, 1080, {R::fixed(30)}),
         }},
        {"a capture card of stepwise sizes and intervals: the common sizes on its steps, then its largest",
         {"tw686x",
          "tw6869",
          "PCI:0000:03:00.0",
          kCaptureCaps,
          {
              {V4L2_PIX_FMT_NV12, {}, SizeSteps{64, 1280, 16, 48, 720, 8}, IntervalSteps{{1, 30}, {1, 5}, {1, 30}}},
              {V4L2_PIX_FMT_RGB24, {}, SizeSteps{1, 1000, 1, 1, 700, 1}, IntervalSteps{{1, 60}, {1, 1}, {1, 1}}},
          }},
         {
             CaptureFormat::video(V::NV12, 320, 240, {R::between(5, 30)}),
             CaptureFormat::video(V::NV12, 640, 480, {R::between(5, 30)}),
             CaptureFormat::video(V::NV12, 800, 600, {R::between(5, 30)}),
             CaptureFormat::video(V::NV12, 1280, 720, {R::between(5, 30)}),
             CaptureFormat::video(V::RGB24, 320, 240, {R::between(1, 60)}),
             CaptureFormat::video(V::RGB24, 640, 480, {R::between(1, 60)}),
             CaptureFormat::video(V::RGB24, 800, 600, {R::between(1, 60)}),
             CaptureFormat::video(V::RGB24, 1000, 700, {R::between(1, 60)}),
         }},
        {"a driver that cannot list intervals runs at the rate it reports for its current format",
         {"em28xx",
          "Hauppauge WinTV",
          "usb-0000:00:1d.0-1",
          kCaptureCaps,
          {{V4L2_PIX_FMT_UYVY, {{720, 576, {}}}, std::nullopt, std::nullopt, ENOTTY}},
          {1, 25}},
         {CaptureFormat::video(V::UYVY422, 720, 576, {R::fixed(25)})}},
        {"... or at 30 frames per second when it reports none",
         {"bttv",
          "BT878",
          "PCI:0000:05:01.0",
          kCaptureCaps,
          {{V4L2_PIX_FMT_YUV420, {{640, 480, {}}}, std::nullopt, std::nullopt, EINVAL}},
          {0, 0}},
         {CaptureFormat::video(V::YUV420P, 640, 480, {R::fixed(30)})}},
        {"NTSC's rate as the driver writes it; motion JPEG under both names, the first one kept",
         {"uvcvideo",
          "Grabber",
          "usb-0000:00:14.0-4",
          kCaptureCaps,
          {{V4L2_PIX_FMT_MJPEG, {{720, 480, {{1001, 30000}}}}}, {V4L2_PIX_FMT_JPEG, {{720, 480, {{1, 15}}}}}}},
         {CaptureFormat::video(V::MJPEG, 720, 480,
                               {durations(MediaTime::make(1001, 30000), MediaTime::make(1001, 30000))})}},
    };
    for (const auto& c : cases) {
        const auto formats = formatsOf(c.camera);
        // Must be an ASSERT: the loop indexes both lists by the same i. A wrong count ends the
        // whole test, while a wrong format lets the remaining ones be compared.
        ASSERT_EQ(formats.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < formats.size(); ++i)
            EXPECT_EQ(formats[i], c.expected[i]) << c.name << ": " << formats[i].description();
    }
}

TEST(V4L2CameraFormatsTest, TheDriversPixelFormatsKeepTheirCodes) {
    FakeV4L2 io;
    io.addNode("/dev/video0", uvcWebcam());
    const int fd = io.open("/dev/video0", O_RDWR);
    const auto formats = enumerateFormats(io, fd);
    io.close(fd);
    // Guards the indexes below. Entries 0 and 1 are the two YUYV sizes, 2 and 3 the MJPEG ones;
    // H.264, listed between them by the driver, leaves no gap.
    ASSERT_EQ(formats.size(), 4u);
    EXPECT_EQ(formats[1].fourcc, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(formats[3].fourcc, static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG));
}

}  // namespace
