/*
 * Captures pictures from a V4L2 camera and hands them to a sink, converted to the requested pixel
 * format and size. startStream() checks the request, fills in a Stream, lets setUp() open and
 * start the device, and then gives it a thread. There run() takes filled buffers from the driver,
 * deliver() converts and stamps them, and each buffer goes back to the driver. The thread and the
 * returned StreamHandle share the Stream; stopping the handle ends the thread, which closes the
 * device itself.
 */
#include "platform/capture/v4l2/V4L2Camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <numeric>
#include <thread>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "log/SystemLog.h"
#include "media/PixelBufferPool.h"
#include "platform/capture/v4l2/V4L2Fraction.h"
#include "platform/capture/v4l2/V4L2PictureConverter.h"

namespace brv::capture::v4l2 {

namespace {

constexpr uint32_t kBufferCount = 4;
// A driver's time stamp older than this is not believed: the picture is
// stamped with the time it was dequeued.
constexpr int64_t kMaxPictureAgeNs = 1'000'000'000;

void logError(const std::string& message) {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".capture", "V4L2");
    log.log(brv::log::Level::Error, message);
}

brv::Error deviceError(const std::string& what, int errorNumber) {
    return captureError(CaptureErrorDeviceFailed, what + ": " + brv::systemText(errorNumber));
}

std::vector<CaptureFormat> plainFormats(const std::vector<V4L2CameraFormat>& formats) {
    std::vector<CaptureFormat> plain;
    plain.reserve(formats.size());
    for (const auto& f : formats) plain.push_back(f.format);
    return plain;
}

}  // namespace

// One capture from opening the device to closing it. startStream() fills the fields before the
// thread starts; afterwards the device, the buffers and the converter belong to that thread, and
// stop() touches only the flag, the pipe and the thread object.
struct V4L2Camera::Stream {
    std::shared_ptr<V4L2DeviceIO> io;
    // Borrowed: the clock has to outlive the thread, which reads it for each picture it delivers.
    Clock* clock = nullptr;
    // Weak, so that a running stream does not keep its camera alive.
    std::weak_ptr<V4L2Camera> camera;
    VanishedHandler onVanished;
    SampleSink sink;
    ErrorSink errorSink;

    int fd = -1;
    int stopPipe[2] = {-1, -1};
    struct Mapping {
        void* address;
        size_t length;
    };
    std::vector<Mapping> buffers;
    bool streaming = false;

    uint32_t fourcc = 0;
    V4L2PictureConverter::Source source;
    V4L2PictureConverter converter;
    media::PixelFormat outputFormat = media::PixelFormat::YUV420P;
    int outputWidth = 0;
    int outputHeight = 0;
    media::FormatDescriptionPtr description;
    media::MediaTime frameDuration;
    std::shared_ptr<media::PixelBufferPool> framePool;

    std::atomic<bool> stopRequested{false};
    std::mutex stopMutex;
    std::thread thread;

    ~Stream() {
        release();
        // The pipe is closed here and not in release(), because stop() may still write to it after
        // run() has released the device.
        for (int& p : stopPipe) {
            if (p >= 0) ::close(p);
            p = -1;
        }
    }

    bool setUp(const std::string& devnode, const CaptureFormat& format, media::MediaTime wantedDuration,
               brv::Error* error);
    void run();
    void deliver(const v4l2_buffer& buffer);
    int64_t pictureAgeNs(const v4l2_buffer& buffer) const;
    // Asks for the wanted rate; frameDuration is what the driver gives.
    void setRate(media::MediaTime wantedDuration);
    bool mapBuffers(brv::Error* error);
    void fail(int errorNumber);
    void release();
    void stop();
};

// The order matters: format and rate come before the buffers, since a driver refuses a new format
// once they are allocated, and streaming comes last. A failure returns with what was acquired so
// far still held; startStream() then calls release().
bool V4L2Camera::Stream::setUp(const std::string& devnode, const CaptureFormat& format, media::MediaTime wantedDuration,
                               brv::Error* error) {
    // Without O_NONBLOCK, taking a buffer when none is ready would block the thread where the stop
    // pipe cannot wake it.
    fd = io->open(devnode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        assignError(error, deviceError("The camera cannot be opened", errno));
        return false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(format.width);
    fmt.fmt.pix.height = static_cast<uint32_t>(format.height);
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (io->ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        assignError(error, deviceError("The camera refused the format", errno));
        return false;
    }
    // A driver may answer with another size instead of failing. That is accepted within these
    // bounds, and the converter is set up with the size it answered; another pixel format is not,
    // as the converter's source layout was chosen for this one.
    if (fmt.fmt.pix.pixelformat != fourcc || fmt.fmt.pix.width == 0 || fmt.fmt.pix.height == 0 ||
        fmt.fmt.pix.width > 16384 || fmt.fmt.pix.height > 16384) {
        assignError(error,
                    captureError(CaptureErrorUnsupportedRequest, "The camera changed the format it was set to."));
        return false;
    }
    source.width = static_cast<int>(fmt.fmt.pix.width);
    source.height = static_cast<int>(fmt.fmt.pix.height);
    source.bytesPerLine = static_cast<int>(fmt.fmt.pix.bytesperline);
    setRate(wantedDuration);
    if (!mapBuffers(error)) return false;

    source.motionJpeg = format.subtype == VideoSubtype::MJPEG;
    if (!converter.setUp(source, error)) return false;

    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        assignError(error, deviceError("The stream cannot be set up", errno));
        return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io->ioctl(fd, VIDIOC_STREAMON, &type) < 0) {
        assignError(error, deviceError("The camera does not start", errno));
        return false;
    }
    streaming = true;
    return true;
}

void V4L2Camera::Stream::setRate(media::MediaTime wantedDuration) {
    // Drivers without a choice of rate refuse this; they run at their own.
    frameDuration = wantedDuration;
    if (wantedDuration.isValid() && wantedDuration.value > 0 && wantedDuration.value <= UINT32_MAX) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 takes the time per frame, not the rate, so 30 pictures a second go in as 1/30. If
        // the driver answers 1/25, frameDuration becomes 1/25; without any usable duration it ends
        // up as 1/30.
        parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(wantedDuration.value);
        parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(wantedDuration.timescale);
        if (io->ioctl(fd, VIDIOC_S_PARM, &parm) == 0) {
            const media::MediaTime set = durationOf(parm.parm.capture.timeperframe);
            if (set.isValid()) frameDuration = set;
        }
    }
    if (!frameDuration.isValid() || frameDuration.value <= 0) frameDuration = media::MediaTime::make(1, 30);
}

bool V4L2Camera::Stream::mapBuffers(brv::Error* error) {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (io->ioctl(fd, VIDIOC_REQBUFS, &request) < 0) {
        assignError(error, deviceError("The camera has no buffers for us", errno));
        return false;
    }
    if (request.count == 0) {
        assignError(error, captureError(CaptureErrorDeviceFailed, "The camera has no buffers for us."));
        return false;
    }
    // The driver writes the number it granted into count, which can differ from the 4 asked for.
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (io->ioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) {
            assignError(error, deviceError("The camera's buffer cannot be queried", errno));
            return false;
        }
        void* address = io->mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
        if (address == MAP_FAILED) {
            assignError(error, deviceError("The camera's buffer cannot be mapped", errno));
            return false;
        }
        // Recorded before it is queued, so that release() unmaps it even when queueing fails.
        buffers.push_back({address, buffer.length});
        if (io->ioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
            assignError(error, deviceError("The camera's buffer cannot be queued", errno));
            return false;
        }
    }
    return true;
}

// The thread's body: waits for a picture or the stop pipe, and ends on a stop or on the first
// error that is not just an interruption or an empty queue.
void V4L2Camera::Stream::run() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    while (!stopRequested.load()) {
        fds[0].revents = fds[1].revents = 0;
        if (io->poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            break;
        }
        if (fds[1].revents || stopRequested.load()) break;
        if (!fds[0].revents) continue;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (io->ioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
            const int e = errno;
            // Nothing ready is harmless after a plain wake-up. Together with an error state on the
            // descriptor it would repeat at once and spin, as poll() no longer sleeps, so it is
            // reported as EIO.
            if (e == EAGAIN && !(fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) continue;
            fail(e == EAGAIN ? EIO : e);
            break;
        }
        // A buffer the driver marked as damaged is not shown, but like the others it is queued
        // again below; otherwise the driver would run out of buffers to fill.
        if (buffer.index < buffers.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) deliver(buffer);
        if (io->ioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
            fail(errno);
            break;
        }
    }
    // Closes the camera as soon as the thread is done, even while a handle still holds the stream.
    release();
}

// How long ago the driver stamped the picture, by the monotonic clock. A stamp from another clock,
// from the future or more than one second old gives 0: one of 30 ms ago gives 30,000,000, one of 2
// s ago gives 0.
int64_t V4L2Camera::Stream::pictureAgeNs(const v4l2_buffer& buffer) const {
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) return 0;
    const int64_t stamp = static_cast<int64_t>(buffer.timestamp.tv_sec) * 1'000'000'000 +
                          static_cast<int64_t>(buffer.timestamp.tv_usec) * 1000;
    const int64_t ageNs = io->monotonicNowNs() - stamp;
    return ageNs < 0 || ageNs > kMaxPictureAgeNs ? 0 : ageNs;
}

void V4L2Camera::Stream::deliver(const v4l2_buffer& buffer) {
    const auto* bytes = static_cast<const uint8_t*>(buffers[buffer.index].address);
    // Keeps the converter inside the mapping should the driver report more bytes than the buffer
    // holds.
    const size_t used = std::min<size_t>(buffer.bytesused, buffers[buffer.index].length);
    const int64_t hostNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count();
    const int64_t ageNs = pictureAgeNs(buffer);
    auto pixels = media::newPicture(framePool.get(), outputFormat, outputWidth, outputHeight);
    // A picture that finds no memory or cannot be converted is skipped without an error; run()
    // goes on with the next one.
    if (!pixels || !converter.convert(bytes, used, pixels->mutableFrame())) return;

    media::SampleTiming timing;
    // Only the age crosses from the driver's clock to the host clock, so the two need not share a
    // zero: 5,000,000,000 now and an age of 30,000,000 give 4,970,000,000.
    timing.presentationTime = media::MediaTime::make(hostNs - ageNs, 1'000'000'000);
    timing.duration = frameDuration;
    auto sample = media::SampleBuffer::makeVideo(description, timing, std::move(pixels));
    // Asked again because a stop may have come during the conversion.
    if (sample && !stopRequested.load()) sink(std::move(sample));
}

// Silent once a stop was requested, so that errors caused by stopping do not reach the sink.
// ENODEV means the camera is gone: the sink hears of it first, then the vanished handler, if the
// camera object still exists.
void V4L2Camera::Stream::fail(int errorNumber) {
    if (stopRequested.load()) return;
    if (errorNumber == ENODEV) {
        errorSink(captureError(CaptureErrorDeviceFailed, "The camera was disconnected."));
        if (auto c = camera.lock(); c && onVanished) onVanished(c);
        return;
    }
    logError("A camera stream failed: " + brv::systemText(errorNumber));
    errorSink(deviceError("The camera stopped delivering pictures", errorNumber));
}

// Stops streaming, then unmaps, then closes. It can be called repeatedly, since fd becomes -1. It
// takes no lock and must not run beside the thread: its callers are the thread itself,
// startStream() before there is a thread, and the destructor.
void V4L2Camera::Stream::release() {
    if (fd >= 0) {
        if (streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            io->ioctl(fd, VIDIOC_STREAMOFF, &type);
            streaming = false;
        }
        for (const auto& b : buffers) io->munmap(b.address, b.length);
        buffers.clear();
        io->close(fd);
        fd = -1;
    }
    converter.release();
}

// The flag is set before the wake-up, so the thread sees it however it wakes. From another thread
// this returns after the capture thread has ended, and the sinks are not called after that. The
// mutex lets one of several callers join; the next finds the thread no longer joinable.
void V4L2Camera::Stream::stop() {
    stopRequested.store(true);
    std::lock_guard lock(stopMutex);
    if (!thread.joinable()) return;
    wakeStopPipe(*io, stopPipe[1]);
    if (thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own sink: the thread ends after this picture.
        thread.detach();
    } else {
        thread.join();
    }
}

class V4L2Camera::StreamHandle final : public CaptureStream {
public:
    explicit StreamHandle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    // The thread holds the stream too, so letting go of the handle alone would leave the camera
    // running.
    ~StreamHandle() override { stop(); }
    void stop() override { stream_->stop(); }

private:
    std::shared_ptr<Stream> stream_;
};

std::shared_ptr<V4L2Camera> V4L2Camera::create(const V4L2CameraIdentity& identity,
                                               std::vector<V4L2CameraFormat> formats, std::string devnode,
                                               std::shared_ptr<V4L2DeviceIO> io, Clock& clock,
                                               VanishedHandler onVanished) {
    return std::shared_ptr<V4L2Camera>(
        new V4L2Camera(identity, std::move(formats), std::move(devnode), std::move(io), clock, std::move(onVanished)));
}

// The base class is initialized before the members, so plainFormats() reads the formats before
// they are moved into v4l2Formats_.
V4L2Camera::V4L2Camera(const V4L2CameraIdentity& identity, std::vector<V4L2CameraFormat> formats, std::string devnode,
                       std::shared_ptr<V4L2DeviceIO> io, Clock& clock, VanishedHandler onVanished)
    : CaptureDevice(Identity{identity.uniqueID, identity.localizedName, identity.modelID, DeviceKind::Camera, 0, false},
                    plainFormats(formats)),
      v4l2Formats_(std::move(formats)),
      io_(std::move(io)),
      clock_(clock),
      onVanished_(std::move(onVanished)),
      devnode_(std::move(devnode)) {}

std::string V4L2Camera::devnode() const {
    std::lock_guard lock(nodeMutex_);
    return devnode_;
}

void V4L2Camera::reconnect(const std::string& devnode) {
    {
        // The path is replaced before the camera turns active, because startStream() checks
        // active() first and then opens devnode(). A camera that was /dev/video0 may return as
        // /dev/video2.
        std::lock_guard lock(nodeMutex_);
        devnode_ = devnode;
    }
    setActive(true);
}

void V4L2Camera::disconnect() { setActive(false); }

// 0 stands for a format the camera does not list, and startStream() refuses it.
uint32_t V4L2Camera::fourccOf(const CaptureFormat& format) const {
    for (const auto& f : v4l2Formats_) {
        if (f.format == format) return f.fourcc;
    }
    return 0;
}

std::unique_ptr<CaptureStream> V4L2Camera::startStream(const StreamRequest& request, SampleSink sink,
                                                       ErrorSink errorSink, brv::Error* error) {
    if (!active()) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The device is not connected."));
        return nullptr;
    }
    if (request.mediaType != media::MediaType::Video) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The device does not capture this medium."));
        return nullptr;
    }
    const auto format = activeFormat();
    const uint32_t fourcc = format ? fourccOf(*format) : 0;
    const int width = request.width > 0 ? request.width : (format ? format->width : 0);
    const int height = request.height > 0 ? request.height : (format ? format->height : 0);
    const bool packedRGB =
        request.pixelFormat == media::PixelFormat::RGB24 || request.pixelFormat == media::PixelFormat::BGRA;
    // Formats other than the two packed RGB ones need even sides, as their colour may be stored
    // for pairs of pixels: 641x480 passes as BGRA and is refused as YUV420P. MJPEG is refused as
    // output because what leaves here is raw video.
    if (fourcc == 0 || request.pixelFormat == media::PixelFormat::MJPEG || width <= 0 || height <= 0 ||
        (!packedRGB && (width % 2 || height % 2))) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The picture format is not supported."));
        return nullptr;
    }

    auto stream = std::make_shared<Stream>();
    stream->io = io_;
    stream->clock = &clock_;
    // shared_from_this() needs a camera owned by a shared_ptr, which create() provides.
    stream->camera = std::static_pointer_cast<V4L2Camera>(shared_from_this());
    stream->onVanished = onVanished_;
    stream->sink = std::move(sink);
    stream->errorSink = std::move(errorSink);
    stream->fourcc = fourcc;
    stream->source.layout = media::toAVPixelFormat(pixelFormatOf(format->subtype));
    stream->outputFormat = request.pixelFormat;
    stream->outputWidth = width;
    stream->outputHeight = height;
    stream->framePool = request.framePool;
    stream->description = media::FormatDescription::rawVideo(request.pixelFormat, width, height);
    if (!stream->description) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The picture size is not supported."));
        return nullptr;
    }
    if (!stream->setUp(devnode(), *format, activeMinFrameDuration(), error)) {
        // Frees whatever setUp() had acquired when it failed; the destructor closes the stop pipe.
        stream->release();
        return nullptr;
    }
    // The thread holds the stream, so a stream stopped from its own sink
    // lives until its thread ends.
    stream->thread = std::thread([s = stream] { s->run(); });
    return std::make_unique<StreamHandle>(std::move(stream));
}

}  // namespace brv::capture::v4l2
