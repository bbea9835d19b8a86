/*
 * Drives the V4L2 camera provider end to end against a scripted driver, a scripted device monitor
 * and a manually advanced clock, so that no hardware is needed. The monitor tells the provider
 * which nodes exist, and the provider opens them through the fake driver, into which tests push
 * pictures. Converted samples and errors come back on the stream's thread into a StreamSink;
 * connection notices arrive on a serial queue into Notices. Tests therefore wait on those
 * collectors before they check results, then read the driver's call log and its counts of open
 * descriptors and mapped buffers. One last test uses the real system instead.
 */
#include <gtest/gtest.h>

#include <glob.h>

#include <ctime>

#include "base/Clock.h"
#include "capture/v4l2/V4L2CameraProvider.h"
#include "dispatch/Dispatch.h"
#include "tests/platform/capture/v4l2/FakeV4L2.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

using brv::capture::CaptureDevicePtr;
using brv::capture::CaptureFormat;
using brv::capture::DeviceChange;
using brv::capture::DeviceKind;
using brv::capture::FrameRateRange;
using brv::capture::StreamRequest;
using brv::capture::VideoSubtype;
using brv::capture::v4l2::V4L2CameraProvider;
using brv::capture::v4l2::V4L2DeviceMonitor;
using brv::media::MediaTime;
using brv::media::PixelFormat;
using brv::media::SampleBufferPtr;
using namespace v4l2test;

// Shares the machine with the picture node but has metadata capabilities and an empty format list,
// so the provider has to leave it out of its devices.
FakeCamera metadataNode() { return {"uvcvideo", "HD Webcam C525", "usb-0000:00:14.0-2", kMetadataCaps, {}}; }

constexpr const char* kSerial = "046d_HD_Webcam_C525_5A1B2C3D";
// The provider's ID is "v4l2:" followed by the port path given to usbNode(), not the serial or the
// node name. That is why a camera coming back as another /dev/video node can be recognised.
constexpr const char* kWebcamID = "v4l2:pci-0000:00:14.0-usb-0:2:1.0";

// What a stream hands on, collected on the stream's thread.
class StreamSink {
public:
    // The returned callback captures this, so the sink must outlive the stream it is given to.
    // Tests declare the sink before the stream, which makes the stream go first on scope exit.
    brv::capture::SampleSink samples() {
        return [this](SampleBufferPtr s) {
            std::lock_guard lock(mutex_);
            samples_.push_back(std::move(s));
            changed_.notify_all();
        };
    }
    // Errors share the mutex and condition variable with samples, so a single waitFor() can wait
    // for both.
    brv::capture::ErrorSink errors() {
        return [this](const brv::Error& e) {
            std::lock_guard lock(mutex_);
            errors_.push_back(e);
            changed_.notify_all();
        };
    }
    // A bound on a hang, not a delay the program waits.
    bool waitFor(size_t samples, size_t errors = 0) {
        // Both counts must be reached, and a larger count passes too. A test that needs an exact
        // number checks the size of collected() or failures() afterwards. False means the ten
        // seconds ran out.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return samples_.size() >= samples && errors_.size() >= errors; });
    }
    // Copies the list under the lock, so the caller can walk it while the stream's thread may
    // still be appending.
    std::vector<SampleBufferPtr> collected() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<brv::Error> failures() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBufferPtr> samples_;
    std::vector<brv::Error> errors_;
};

// Device notices as a listener hears them on its queue.
class Notices {
public:
    explicit Notices(brv::dispatch::SerialQueue& queue) : queue_(queue) {}
    // Captures this and runs on the queue the listener was registered with, hence the lock against
    // the test's thread.
    brv::capture::CaptureDeviceProvider::ChangeListener listener() {
        return [this](DeviceChange change, const CaptureDevicePtr& device) {
            std::lock_guard lock(mutex_);
            heard_.emplace_back(change, device);
            changed_.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= count; });
    }
    // Everything posted so far has run.
    std::vector<std::pair<DeviceChange, CaptureDevicePtr>> all() {
        // An empty block on a serial queue returns once the blocks posted before it are done. It
        // must run before the mutex is taken: a pending listener needs that mutex, and holding it
        // here would deadlock. For the same reason all() must not be called from the queue itself.
        queue_.sync([] {});
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    brv::dispatch::SerialQueue& queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<DeviceChange, CaptureDevicePtr>> heard_;
};

// Holds the fake driver, clock and notice queue that the tests share. A node has to be known in
// two places: io_ answers when it is opened, while the monitor decides whether the provider hears
// of it at all.
class V4L2CameraProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        io_->addNode("/dev/video0", uvcWebcam());
        io_->addNode("/dev/video1", metadataNode());
    }

    // Keeps a raw pointer to the monitor before ownership moves into the provider, so monitor_ is
    // usable while that provider lives, and a later call replaces it. The listener is added after
    // construction, so cameras present from the start produce no notice; the disconnection test
    // relies on this when it expects exactly one.
    std::unique_ptr<V4L2CameraProvider> makeProvider(std::vector<brv::capture::v4l2::V4L2Node> nodes) {
        auto monitor = std::make_unique<FakeMonitor>(std::move(nodes));
        monitor_ = monitor.get();
        auto provider = std::make_unique<V4L2CameraProvider>(io_, std::move(monitor), clock_);
        provider->addChangeListener(queue_, notices_.listener());
        return provider;
    }
    // The two nodes carry the same serial and port path, as the nodes of one physical camera do,
    // and must end up as one device.
    std::unique_ptr<V4L2CameraProvider> makeWebcamProvider() {
        return makeProvider({usbNode("/dev/video0", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 0),
                             usbNode("/dev/video1", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 1)});
    }

    // The webcam streaming its active format into `sink`; no stream where
    // the start failed.
    struct WebcamStream {
        // Members are destroyed in reverse order: the stream first, then the camera, then the
        // provider. Keep this order so that a stream is gone before the provider it came from.
        std::unique_ptr<V4L2CameraProvider> provider;
        CaptureDevicePtr camera;
        std::unique_ptr<brv::capture::CaptureStream> stream;
    };
    // Passes an empty request, which means the active format's own size. The error pointer is
    // null, so callers assert on the stream itself.
    WebcamStream streamFromWebcam(StreamSink& sink) {
        WebcamStream w{makeWebcamProvider(), nullptr, nullptr};
        w.camera = w.provider->devices().at(0);
        w.stream = w.camera->startStream({}, sink.samples(), sink.errors(), nullptr);
        return w;
    }

    // Format and frame durations are set between lock and unlock. Giving 1/fps for both durations
    // pins the rate: 15 fps becomes 1/15, which the driver log later shows as "S_PARM 1/15". The
    // function returns void because the ASSERT macros need that.
    static void activate(const CaptureDevicePtr& camera, VideoSubtype subtype, int width, int height, int fps) {
        ASSERT_TRUE(camera->lockForConfiguration(nullptr));
        bool found = false;
        for (const auto& f : camera->formats()) {
            if (f.subtype == subtype && f.width == width && f.height == height) found = camera->setActiveFormat(f);
        }
        ASSERT_TRUE(found);
        ASSERT_TRUE(camera->setActiveFrameDurations(MediaTime::make(1, fps), MediaTime::make(1, fps)));
        camera->unlockForConfiguration();
    }

    // Samples are stamped in a timescale of 1,000,000,000, so this value can be compared directly
    // with a presentation time's value.
    int64_t clockNs() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    }

    // Shared with the provider, so tests can still push pictures and read the log after handing it
    // over.
    std::shared_ptr<FakeV4L2> io_ = std::make_shared<FakeV4L2>();
    FakeMonitor* monitor_ = nullptr;
    brv::ManualClock clock_;
    brv::dispatch::SerialQueue queue_{"v4l2-provider-test"};
    // Keeps a reference to queue_, which is declared above it and so is constructed first.
    Notices notices_{queue_};
};

// A YUYV picture: Y 50 on the left half, 200 on the right, Cb 90, Cr 160.
std::vector<uint8_t> yuyvPicture(int width, int height) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            const uint8_t luma = x < width / 2 ? 50 : 200;
            bytes.insert(bytes.end(), {luma, 90, luma, 160});
        }
    }
    return bytes;
}

TEST_F(V4L2CameraProviderTest, ListsThePictureNodeOfACameraWithItsIdentityAndFormats) {
    auto provider = makeWebcamProvider();
    const auto devices = provider->devices();
    ASSERT_EQ(devices.size(), 1u);  // the metadata node is not a camera
    const auto& camera = devices[0];
    EXPECT_EQ(camera->uniqueID(), kWebcamID);
    EXPECT_EQ(camera->localizedName(), "HD Webcam C525");
    EXPECT_EQ(camera->modelID(), "UVC Camera VendorID_0x046d ProductID_0x0825");
    EXPECT_EQ(camera->kind(), DeviceKind::Camera);
    EXPECT_TRUE(camera->hasMediaType(brv::media::MediaType::Video));
    ASSERT_EQ(camera->formats().size(), 4u);
    EXPECT_EQ(camera->formats()[2], CaptureFormat::video(VideoSubtype::MJPEG, 1280, 720, {FrameRateRange::fixed(30)}));
    // Compares pointers: the default camera is the very device in the list, not an equal copy.
    EXPECT_EQ(provider->defaultDevice(DeviceKind::Camera), camera);
    EXPECT_FALSE(provider->defaultDevice(DeviceKind::Microphone));
    brv::Error error;
    // The provider serves cameras alone, so microphone, system sound and volume requests must come
    // back empty, and the refused creation must also fill in the error.
    EXPECT_FALSE(provider->createSystemSoundDevice(&error));
    EXPECT_EQ(error.domain(), "brv.capture");
    EXPECT_FALSE(provider->systemVolume());
    EXPECT_EQ(io_->openDescriptors(), 0);  // probing leaves nothing open
}

// Runs three requests against one active format. The log at the end shows the driver set to
// 640x480 YUYV in all three, so scaling and conversion happen after capture.
TEST_F(V4L2CameraProviderTest, AYuyvStreamIsSetUpConvertedScaledAndTimedOnTheClock) {
    auto provider = makeWebcamProvider();
    const auto camera = provider->devices().at(0);
    activate(camera, VideoSubtype::YUYV422, 640, 480, 15);

    struct Case {
        const char* name;
        StreamRequest request;
        int width, height;
    };
    StreamRequest own;  // the active format's size, planar 4:2:0
    StreamRequest half;
    half.width = 320;
    half.height = 240;
    StreamRequest packed;
    packed.pixelFormat = PixelFormat::YUYV422;
    for (const Case& c :
         {Case{"own size", own, 640, 480}, Case{"scaled", half, 320, 240}, Case{"as captured", packed, 640, 480}}) {
        StreamSink sink;
        brv::Error error;
        auto stream = camera->startStream(c.request, sink.samples(), sink.errors(), &error);
        ASSERT_TRUE(stream) << c.name << ": " << error.message();
        // The clock moves before the push, which gives this picture a time of its own.
        clock_.advance(1.0);
        const int64_t first = clockNs();
        ASSERT_TRUE(io_->push("/dev/video0", {yuyvPicture(640, 480)})) << c.name;
        // The first sample must have arrived before the clock moves again. A picture without a
        // driver time stamp gets the clock's time when it is dequeued, so advancing early could
        // give it the second time.
        ASSERT_TRUE(sink.waitFor(1)) << c.name;
        clock_.advance(1.0 / 15);
        // Read back from the clock rather than computed, since 1/15 s has no exact value in
        // nanoseconds.
        const int64_t second = clockNs();
        ASSERT_TRUE(io_->push("/dev/video0", {yuyvPicture(640, 480)})) << c.name;
        ASSERT_TRUE(sink.waitFor(2)) << c.name;
        stream->stop();

        const auto samples = sink.collected();
        ASSERT_EQ(samples.size(), 2u) << c.name;
        EXPECT_EQ(samples[0]->presentationTime(), MediaTime::make(first, 1'000'000'000)) << c.name;
        EXPECT_EQ(samples[1]->presentationTime(), MediaTime::make(second, 1'000'000'000)) << c.name;
        EXPECT_EQ(samples[0]->duration(), MediaTime::make(1, 15)) << c.name;
        const auto& pixels = samples[0]->pixelBuffer();
        ASSERT_TRUE(pixels) << c.name;
        EXPECT_EQ(pixels->pixelFormat(), c.request.pixelFormat) << c.name;
        EXPECT_EQ(pixels->width(), c.width) << c.name;
        EXPECT_EQ(pixels->height(), c.height) << c.name;
        const AVFrame* f = pixels->avFrame();
        // The middle row; in planar 4:2:0 the matching chroma row is half of it, so 240 goes with
        // 120.
        const int row = c.height / 2;
        if (c.request.pixelFormat == PixelFormat::YUYV422) {
            const uint8_t* line = f->data[0] + row * f->linesize[0];
            EXPECT_EQ(std::vector<uint8_t>(line, line + 4), (std::vector<uint8_t>{50, 90, 50, 160})) << c.name;
            // A packed row is 640 * 2 = 1280 bytes, so this is its last group of four, from the
            // right half.
            EXPECT_EQ(std::vector<uint8_t>(line + 1276, line + 1280), (std::vector<uint8_t>{200, 90, 200, 160}))
                << c.name;
        } else {
            // The planar cases go through a conversion, so they are allowed a rounding error of 1,
            // where the packed case must match exactly.
            EXPECT_NEAR(f->data[0][row * f->linesize[0] + 4], 50, 1) << c.name;
            EXPECT_NEAR(f->data[0][row * f->linesize[0] + c.width - 4], 200, 1) << c.name;
            EXPECT_NEAR(f->data[1][(row / 2) * f->linesize[1] + 2], 90, 1) << c.name;
            EXPECT_NEAR(f->data[2][(row / 2) * f->linesize[2] + 2], 160, 1) << c.name;
        }
    }
    // Both nodes were probed and closed; then each stream set the device up
    // and took it down again.
    std::vector<std::string> expected = {"close", "close"};
    // The exact order matters: format and rate are set before buffers are requested, and streaming
    // stops before the descriptor closes.
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(),
                        {"S_FMT YUYV 640x480", "S_PARM 1/15", "REQBUFS 4", "STREAMON", "STREAMOFF", "close"});
    EXPECT_EQ(io_->log(), expected);
    EXPECT_EQ(io_->openDescriptors(), 0);
    EXPECT_EQ(io_->mappedBuffers(), 0);
}

// Every raw layout a camera sends, read from a buffer that ends where its
// mapping does, arrives as planar 4:2:0: a grey picture of luma 100.
TEST_F(V4L2CameraProviderTest, EveryRawLayoutIsReadWithinTheDriversBuffer) {
    constexpr int kW = 1280, kH = 720;
    const size_t pixels = static_cast<size_t>(kW) * kH;
    auto repeat = [](std::vector<uint8_t> unit, size_t times) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
        return bytes;
    };
    // With one constant chroma value, interleaved and separate planes hold the same bytes, so NV12
    // and YUV420 share this picture of 1,382,400 bytes.
    auto planar = [&](uint8_t chroma) {
        std::vector<uint8_t> bytes(pixels, 100);
        bytes.resize(pixels * 3 / 2, chroma);
        return bytes;
    };
    struct Case {
        uint32_t fourcc;
        VideoSubtype subtype;
        std::vector<uint8_t> picture;
        // The luma expected after conversion. RGB has full range and is squeezed into 16..235: 16
        // + 100 * 219 / 255 is about 101.9, so 102. The YUV layouts keep their 100.
        int luma;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, VideoSubtype::YUYV422, repeat({100, 128, 100, 128}, pixels / 2), 100},
        {V4L2_PIX_FMT_UYVY, VideoSubtype::UYVY422, repeat({128, 100, 128, 100}, pixels / 2), 100},
        {V4L2_PIX_FMT_NV12, VideoSubtype::NV12, planar(128), 100},
        {V4L2_PIX_FMT_YUV420, VideoSubtype::YUV420P, planar(128), 100},
        {V4L2_PIX_FMT_RGB24, VideoSubtype::RGB24, repeat({100, 100, 100}, pixels), 102},  // to video range
    };
    for (const auto& c : cases) {
        // The index comes from the element's address, so c must stay a reference into the array.
        // Numbers start at 10 to keep clear of the nodes added in SetUp().
        const std::string devnode = "/dev/video" + std::to_string(10 + (&c - cases));
        io_->addNode(devnode, {"uvcvideo", "Raw", "usb-1", kCaptureCaps, {{c.fourcc, {{kW, kH, {{1, 30}}}}}}});
        auto provider = makeProvider({usbNode(devnode, "raw", "pci-raw-" + devnode)});
        const auto camera = provider->devices().at(0);
        ASSERT_EQ(camera->formats().at(0).subtype, c.subtype);
        StreamSink sink;
        auto stream = camera->startStream({}, sink.samples(), sink.errors(), nullptr);
        ASSERT_TRUE(stream) << FakeV4L2::fourccName(c.fourcc);
        ASSERT_TRUE(io_->push(devnode, {c.picture}));
        ASSERT_TRUE(sink.waitFor(1)) << FakeV4L2::fourccName(c.fourcc);
        stream->stop();
        // The sink still holds the sample, so the frame outlives the temporary list returned here.
        const AVFrame* f = sink.collected()[0]->pixelBuffer()->avFrame();
        ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
        // First, middle and last pixel. The last one, (1279, 719) with chroma at (639, 359),
        // depends on the very end of the driver's buffer.
        for (const auto& [x, y] : {std::pair{0, 0}, {kW / 2, kH / 2}, {kW - 1, kH - 1}}) {
            EXPECT_NEAR(f->data[0][y * f->linesize[0] + x], c.luma, 1) << FakeV4L2::fourccName(c.fourcc);
            EXPECT_NEAR(f->data[1][(y / 2) * f->linesize[1] + x / 2], 128, 1) << FakeV4L2::fourccName(c.fourcc);
        }
    }
}

TEST_F(V4L2CameraProviderTest, AfterStopNoPictureIsHandedOn) {
    StreamSink sink;
    auto [provider, camera, stream] = streamFromWebcam(sink);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(io_->push("/dev/video0", {yuyvPicture(640, 480)}));
    ASSERT_TRUE(sink.waitFor(1));
    stream->stop();
    EXPECT_FALSE(io_->push("/dev/video0", {yuyvPicture(640, 480)}));  // nothing streams any more
    // Destroying a stream that is already stopped must add neither a sample nor an error.
    stream.reset();
    EXPECT_EQ(sink.collected().size(), 1u);
    EXPECT_TRUE(sink.failures().empty());
}

TEST_F(V4L2CameraProviderTest, ADriversMonotonicTimeStampDatesThePictureBackByItsAge) {
    StreamSink sink;
    auto [provider, camera, stream] = streamFromWebcam(sink);
    ASSERT_TRUE(stream);
    clock_.advance(5.0);
    // Taken 20 ms before the driver's clock reads 1000 s, where it stays
    // however late the stream gets to the picture; a picture claiming to be
    // older than a second is stamped when it is dequeued.
    constexpr int64_t kDriverNowUs = 1'000'000'000;
    io_->setMonotonicNowNs(kDriverNowUs * 1000);
    for (const int64_t ageUs : {20'000, 2'000'000}) {
        SCOPED_TRACE(ageUs);
        // An age of 20,000 us gives 999,980,000 us, split into 999 s and 980,000 us for the
        // buffer's timeval.
        const int64_t takenUs = kDriverNowUs - ageUs;
        Picture picture{yuyvPicture(640, 480),
                        V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC,
                        {static_cast<time_t>(takenUs / 1'000'000), static_cast<suseconds_t>(takenUs % 1'000'000)}};
        // The sink keeps samples from the previous round, so the wait is for one more than it
        // holds now.
        const size_t before = sink.collected().size();
        ASSERT_TRUE(io_->push("/dev/video0", picture));
        ASSERT_TRUE(sink.waitFor(before + 1));
        const int64_t pts = sink.collected().back()->presentationTime().value;
        // The 20 ms picture is dated 20,000,000 ns before the clock; the one two seconds old gets
        // the clock's time unchanged.
        EXPECT_EQ(pts, clockNs() - (ageUs < 1'000'000 ? ageUs * 1000 : 0));
    }
    stream->stop();
}

// A 1280x720 picture of four coloured quarters.
constexpr uint8_t kQuarters[4][3] = {{200, 40, 40}, {40, 180, 60}, {50, 60, 190}, {230, 230, 230}};

// Quarters are numbered left to right, then top to bottom. In 1280x720, point (1000, 500) gives 2
// + 1 = 3, the light grey one.
const uint8_t* quarterColour(int x, int y, int width, int height) {
    return kQuarters[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
}

// Encodes the quarters the way a UVC camera sends them: baseline JPEG, 4:2:2.
std::vector<uint8_t> mjpegQuarters(int width, int height) {
    // In a frame of FFmpeg's own, whose padding the scaler may read into.
    AVFrame* rgb = av_frame_alloc();
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = width;
    rgb->height = height;
    // The buffer size follows from the format, width and height, so those must be set first.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(av_frame_get_buffer(rgb, 32), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(rgb->data[0] + y * rgb->linesize[0] + x * 3, quarterColour(x, y, width, height), 3);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
    ctx->time_base = {1, 30};
    // Makes the encoder take its quantiser from the frame's quality, set below in lambda units to
    // 2. That fine setting keeps coding loss small enough for the test's tolerance.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUVJ422P;
    frame->width = width;
    frame->height = height;
    EXPECT_EQ(av_frame_get_buffer(frame, 32), 0);
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUVJ422P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    sws_scale(sws, rgb->data, rgb->linesize, 0, height, frame->data, frame->linesize);
    sws_freeContext(sws);
    av_frame_free(&rgb);
    frame->quality = FF_QP2LAMBDA * 2;
    frame->pts = 0;
    AVPacket* packet = av_packet_alloc();
    std::vector<uint8_t> jpeg;
    // The null frame ends the input, so the encoder gives up its packet. If a step fails the
    // result is empty, which the caller's size check catches.
    if (avcodec_send_frame(ctx, frame) == 0 && avcodec_send_frame(ctx, nullptr) == 0 &&
        avcodec_receive_packet(ctx, packet) == 0)
        jpeg.assign(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return jpeg;
}

TEST_F(V4L2CameraProviderTest, MotionJpegIsDecodedBeforeItLeavesTheProvider) {
    auto provider = makeWebcamProvider();
    const auto camera = provider->devices().at(0);
    activate(camera, VideoSubtype::MJPEG, 1280, 720, 30);
    const auto jpeg = mjpegQuarters(1280, 720);
    // Also guards the two index accesses that follow.
    ASSERT_GT(jpeg.size(), 100u);
    ASSERT_EQ(jpeg[0], 0xFF);  // SOI
    ASSERT_EQ(jpeg[1], 0xD8);

    StreamSink sink;
    StreamRequest request;
    request.pixelFormat = PixelFormat::RGB24;
    auto stream = camera->startStream(request, sink.samples(), sink.errors(), nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(io_->push("/dev/video0", {{0xFF, 0xD8, 0x00, 0x01}}));  // broken: dropped, not the end
    ASSERT_TRUE(io_->push("/dev/video0", {jpeg}));
    ASSERT_TRUE(sink.waitFor(1));
    stream->stop();
    EXPECT_TRUE(sink.failures().empty());
    // Entries 0 and 1 are the closes from probing the two nodes, so the stream's first driver call
    // is at 2.
    ASSERT_EQ(io_->log().at(2), "S_FMT MJPG 1280x720");

    const auto samples = sink.collected();
    ASSERT_EQ(samples.size(), 1u);
    const auto& pixels = samples[0]->pixelBuffer();
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->pixelFormat(), PixelFormat::RGB24);
    ASSERT_EQ(pixels->width(), 1280);
    ASSERT_EQ(pixels->height(), 720);
    const AVFrame* f = pixels->avFrame();
    // Away from the edges between quarters, where JPEG rings.
    int64_t worst = 0;
    // A step of 7 has no common factor with the 8-pixel JPEG block, so the samples fall on all
    // positions within a block.
    for (int y = 0; y < 720; y += 7) {
        for (int x = 0; x < 1280; x += 7) {
            if (std::abs(x - 640) < 24 || std::abs(y - 360) < 24) continue;
            const uint8_t* want = quarterColour(x, y, 1280, 720);
            const uint8_t* got = f->data[0] + y * f->linesize[0] + x * 3;
            for (int c = 0; c < 3; ++c) worst = std::max<int64_t>(worst, std::abs(got[c] - want[c]));
        }
    }
    // Leaves room for JPEG loss and colour rounding but not for a wrong range: full-range grey 230
    // read as video range would become about 249, off by 19.
    EXPECT_LE(worst, 6);
}

TEST_F(V4L2CameraProviderTest, ACameraThatVanishesEndsItsStreamWithAnErrorAndIsDisconnected) {
    StreamSink sink;
    auto [provider, camera, stream] = streamFromWebcam(sink);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(io_->push("/dev/video0", {yuyvPicture(640, 480)}));
    ASSERT_TRUE(sink.waitFor(1));

    io_->vanish("/dev/video0");
    // The earlier sample already satisfies the first count, so this waits for the error.
    ASSERT_TRUE(sink.waitFor(1, 1));
    const auto failures = sink.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain(), "brv.capture");
    EXPECT_EQ(failures[0].code(), brv::capture::CaptureErrorDeviceFailed);
    EXPECT_EQ(failures[0].localizedDescription(), "The camera was disconnected.");
    ASSERT_TRUE(notices_.waitFor(1));
    // Checked before stop(): the stream has to release the vanished device by itself.
    ASSERT_TRUE(io_->waitUntilAllClosed());
    stream->stop();
    EXPECT_FALSE(camera->active());
    EXPECT_TRUE(provider->devices().empty());
    EXPECT_EQ(io_->openDescriptors(), 0);
    EXPECT_EQ(io_->mappedBuffers(), 0);

    // udev's word comes later and changes nothing more.
    monitor_->report(V4L2DeviceMonitor::Action::Removed,
                     usbNode("/dev/video0", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 0));
    const auto heard = notices_.all();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, DeviceChange::Disconnected);
    EXPECT_EQ(heard[0].second, camera);

    brv::Error error;
    // The caller's pointer still works after the disconnection, but starting fails with its own
    // error code.
    EXPECT_FALSE(camera->startStream({}, sink.samples(), sink.errors(), &error));
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceNotActive);
}

TEST_F(V4L2CameraProviderTest, HotPlugReportsCamerasAndKeepsTheSameDeviceAcrossReconnection) {
    auto provider = makeProvider({});
    EXPECT_TRUE(provider->devices().empty());
    const auto port2 = usbNode("/dev/video0", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 0);

    monitor_->report(V4L2DeviceMonitor::Action::Added, port2);
    monitor_->report(V4L2DeviceMonitor::Action::Added, port2);  // udev and enumeration both saw it
    monitor_->report(V4L2DeviceMonitor::Action::Added,
                     usbNode("/dev/video1", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 1));
    ASSERT_EQ(provider->devices().size(), 1u);
    const auto camera = provider->devices()[0];
    std::atomic<int> inactive{0};
    // The listener runs on queue_, and the counter is read after notices_.all() has drained that
    // queue.
    camera->addActiveListener(queue_, [&](bool active) { inactive += active ? 0 : 1; });

    monitor_->report(V4L2DeviceMonitor::Action::Removed, port2);
    EXPECT_FALSE(camera->active());
    EXPECT_TRUE(provider->devices().empty());
    EXPECT_FALSE(provider->defaultDevice(DeviceKind::Camera));

    // Back on another node: the same device, streaming from there.
    io_->vanish("/dev/video0");
    io_->addNode("/dev/video2", uvcWebcam());
    monitor_->report(V4L2DeviceMonitor::Action::Added,
                     usbNode("/dev/video2", kSerial, "pci-0000:00:14.0-usb-0:2:1.0", 0));
    ASSERT_EQ(provider->devices().size(), 1u);
    EXPECT_EQ(provider->devices()[0], camera);
    EXPECT_TRUE(camera->active());

    const auto heard = notices_.all();
    // Five reports give three notices: the repeated node and the metadata node are silent.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].first, DeviceChange::Connected);
    EXPECT_EQ(heard[1].first, DeviceChange::Disconnected);
    EXPECT_EQ(heard[2].first, DeviceChange::Connected);
    for (const auto& [change, device] : heard) EXPECT_EQ(device, camera);
    EXPECT_EQ(inactive.load(), 1);

    StreamSink sink;
    auto stream = camera->startStream({}, sink.samples(), sink.errors(), nullptr);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(io_->push("/dev/video2", {yuyvPicture(640, 480)}));
    EXPECT_TRUE(sink.waitFor(1));
}

TEST_F(V4L2CameraProviderTest, RequestsTheCameraCannotServeAreRefused) {
    auto provider = makeWebcamProvider();
    const auto camera = provider->devices().at(0);
    struct Case {
        const char* name;
        StreamRequest request;
    };
    StreamRequest audio;
    audio.mediaType = brv::media::MediaType::Audio;
    StreamRequest compressed;
    compressed.pixelFormat = PixelFormat::MJPEG;
    StreamRequest odd;
    // Planar 4:2:0 halves the width for chroma, which 321 does not allow; the height is even, so
    // the width alone causes the refusal.
    odd.width = 321;
    odd.height = 240;
    for (const auto& c : {Case{"audio", audio}, Case{"compressed pictures", compressed}, Case{"odd 4:2:0", odd}}) {
        StreamSink sink;
        brv::Error error;
        EXPECT_FALSE(camera->startStream(c.request, sink.samples(), sink.errors(), &error)) << c.name;
        EXPECT_EQ(error.code(), brv::capture::CaptureErrorUnsupportedRequest) << c.name;
    }
    // A refused request must not leave the device open.
    EXPECT_EQ(io_->openDescriptors(), 0);
}

TEST(V4L2CameraProviderSystemTest, WithoutVideoDevicesTheSystemProviderIsEmpty) {
    glob_t found{};
    // glob() returns nonzero when nothing matches, so that result counts as having no devices.
    const bool any = glob("/dev/video*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    if (any) GTEST_SKIP() << "this machine has video devices";
    brv::ManualClock clock;
    V4L2CameraProvider provider(clock);
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_FALSE(provider.defaultDevice(DeviceKind::Camera));
}

}  // namespace
