/*
 * Captures one XRandR output as a stream of video samples. startStream opens an X connection for
 * the stream alone, proves with a first grab that the output can be read, and starts a clock timer
 * that hands ticks to a serial queue. On that queue a tick takes the output's rectangle from the
 * shared OutputState, grabs that part of the root window with the cursor drawn in, converts it to
 * the requested size and pixel format and passes the sample to the sink. A mutex guards the
 * stream's end, which comes from the handle's stop() or from a failed tick, whichever is first.
 */
#include "platform/capture/x11/X11Screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "dispatch/Dispatch.h"
#include "media/PixelBufferPool.h"
#include "platform/capture/x11/XConnection.h"

extern "C" {
#include <libswscale/swscale.h>
}

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace brv::capture::x11 {

namespace {

// A few failed grabs in a row are a screen changing under us; this many mean
// the stream cannot go on.
constexpr int kMaxFailedGrabs = 30;

// Reads rectangles of the root window into one image, through shared memory
// when the server offers it, and draws the cursor into them. Used on the
// stream's queue only.
class Grabber {
public:
    explicit Grabber(std::unique_ptr<XConnection> connection) : connection_(std::move(connection)) {
        Display* d = connection_->display();
        useShm_ = XShmQueryExtension(d);
        int eventBase = 0;
        int errorBase = 0;
        if (XFixesQueryExtension(d, &eventBase, &errorBase)) {
            int major = 1;
            int minor = 0;
            XFixesQueryVersion(d, &major, &minor);
            hasFixes_ = true;
        }
    }
    ~Grabber() { releaseImage(); }
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    bool lost() const { return connection_->lost(); }

    // True when the rectangle is now in data()/stride() as 32-bit BGRX.
    bool grab(const OutputRect& rect) {
        Display* d = connection_->display();
        const Window root = DefaultRootWindow(d);
        XConnection::takeError();
        // A server that cannot share our memory is read the slow way.
        if (useShm_ && !ensureShmImage(rect.width, rect.height)) fallBackFromShm();
        if (useShm_) {
            if (!XShmGetImage(d, root, image_, rect.x, rect.y, AllPlanes) || XConnection::takeError()) return false;
        } else {
            releaseImage();
            image_ = XGetImage(d, root, rect.x, rect.y, static_cast<unsigned>(rect.width),
                               static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
            if (!image_ || XConnection::takeError()) return false;
        }
        if (!isBGRX(image_)) return false;
        drawCursor(rect);
        return true;
    }

    // Like the three accessors below, valid only after a grab() that returned true: image_ is null
    // before the first grab and after a failed XGetImage.
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(image_->data); }
    int stride() const { return image_->bytes_per_line; }
    int width() const { return image_->width; }
    int height() const { return image_->height; }
    // The last image was of a layout other than 32-bit BGRX.
    bool unsupportedLayout() const { return unsupported_; }

private:
    bool isBGRX(const XImage* image) {
        // With blue in the lowest bits and the least significant byte first, blue lies at byte 0,
        // green at 1 and red at 2, as drawCursor and convert expect.
        unsupported_ = image->bits_per_pixel != 32 || image->red_mask != 0xFF0000 || image->green_mask != 0xFF00 ||
                       image->blue_mask != 0xFF || image->byte_order != LSBFirst;
        return !unsupported_;
    }

    bool ensureShmImage(int width, int height) {
        if (image_ && image_->width == width && image_->height == height) return true;
        releaseImage();
        Display* d = connection_->display();
        const int screen = DefaultScreen(d);
        image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                 nullptr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return fallBackFromShm();
        // Lines may be padded, so the size comes from bytes_per_line: a 1920 by 1080 screen at 32
        // bits without padding takes 7680 * 1080 = 8294400 bytes.
        shm_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return fallBackFromShm();
        void* address = shmat(shm_.shmid, nullptr, 0);
        // Marked for removal at once: the segment goes with the last detach,
        // also when the process dies.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        // Checked only after the removal mark, so that a failed shmat leaves no segment behind.
        // Linux lets the server attach a marked segment as long as we are attached.
        if (address == reinterpret_cast<void*>(-1)) return fallBackFromShm();
        shm_.shmaddr = image_->data = static_cast<char*>(address);
        shm_.readOnly = False;
        XConnection::takeError();
        if (!XShmAttach(d, &shm_)) return fallBackFromShm();
        // XShmAttach only queues the request; this round trip brings back the server's error, if
        // any, before it is looked for.
        XSync(d, False);
        // A server on another machine cannot attach our memory.
        if (XConnection::takeError()) return fallBackFromShm();
        attached_ = true;
        return true;
    }

    // One way for this Grabber: nothing sets useShm_ again, so later grabs go through XGetImage.
    // Returns false so that ensureShmImage can end with it at whatever step failed; releaseImage
    // undoes the steps already taken.
    bool fallBackFromShm() {
        releaseImage();
        useShm_ = false;
        return false;
    }

    void releaseImage() {
        if (!image_) return;
        if (shm_.shmaddr) {
            // No request may go to a lost server: Xlib would wait for ever.
            if (attached_ && !connection_->lost()) XShmDetach(connection_->display(), &shm_);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
        }
        XDestroyImage(image_);
        image_ = nullptr;
        // Back to a null shmaddr, or the next image from XGetImage would be taken for a shared
        // one.
        shm_ = {};
        attached_ = false;
    }

    // The cursor image is premultiplied ARGB, one pixel in each unsigned long.
    void drawCursor(const OutputRect& rect) {
        if (!hasFixes_) return;
        XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->display());
        if (!cursor) return;
        // The cursor's position is that of its hot spot on the root window. At x 1930 with a hot
        // spot 4 pixels in, on an output that starts at 1920, the left edge is column 1930 - 4 -
        // 1920 = 6. A cursor partly off the output gives columns or rows outside the image, which
        // the loops skip.
        const int left = cursor->x - cursor->xhot - rect.x;
        const int top = cursor->y - cursor->yhot - rect.y;
        auto* pixels = reinterpret_cast<uint8_t*>(image_->data);
        for (int row = 0; row < cursor->height; ++row) {
            const int y = top + row;
            if (y < 0 || y >= image_->height) continue;
            for (int col = 0; col < cursor->width; ++col) {
                const int x = left + col;
                if (x < 0 || x >= image_->width) continue;
                const auto p = static_cast<uint32_t>(cursor->pixels[row * cursor->width + col]);
                const uint32_t alpha = p >> 24;
                if (alpha == 0) continue;
                uint8_t* dst = pixels + static_cast<ptrdiff_t>(y) * image_->bytes_per_line + x * 4;
                for (int c = 0; c < 3; ++c) {
                    const uint32_t src = (p >> (8 * c)) & 0xFF;
                    // The source already carries its alpha, so only the background is weighted.
                    // With alpha 128, source 100 and background 200 this gives 100 + 200 * 127 /
                    // 255 = 199; the cap keeps a sum above 255 from wrapping.
                    dst[c] = static_cast<uint8_t>(std::min<uint32_t>(255, src + dst[c] * (255 - alpha) / 255));
                }
            }
        }
        XFree(cursor);
    }

    std::unique_ptr<XConnection> connection_;
    bool useShm_ = false;
    bool hasFixes_ = false;
    bool attached_ = false;
    bool unsupported_ = false;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
};

// One running stream. The handle holds the lasting reference and a queued tick takes one while it
// runs. The sinks, ended and timer are used under the mutex; once the timer runs, the members from
// the grabber on belong to the queue alone.
struct ScreenStream {
    ScreenStream(std::unique_ptr<XConnection> connection, Clock& c) : grabber(std::move(connection)), clock(c) {}
    ~ScreenStream() {
        if (scaler) sws_freeContext(scaler);
    }

    std::mutex mutex;
    bool ended = false;
    SampleSink sink;
    ErrorSink errorSink;
    std::unique_ptr<Timer> timer;

    // Owned by the stream's queue.
    Grabber grabber;
    Clock& clock;
    std::shared_ptr<OutputState> state;
    media::FormatDescriptionPtr format;
    media::MediaTime frameDuration;
    SwsContext* scaler = nullptr;
    int failedGrabs = 0;
    // The last picture delivered, shown again while the output is away.
    media::PixelBufferPtr lastPicture;
    std::shared_ptr<media::PixelBufferPool> framePool;

    void tick() {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
        }
        OutputRect rect;
        // Taken before the grab, so the time stamp marks the start of the reading and not the end
        // of the conversion.
        const int64_t hostNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
        switch (state->current(&rect)) {
        case OutputState::Presence::Gone:
            fail(captureError(CaptureErrorDeviceNotActive, "The screen was disconnected."));
            return;
        case OutputState::Presence::Away:
            if (lastPicture) deliver(lastPicture, hostNs);
            return;
        case OutputState::Presence::Shown: break;
        }
        if (!grabber.grab(rect)) {
            // A lost connection or an unknown layout ends the stream at once. Other failures are
            // counted: 29 in a row are passed over and the 30th ends it, after about one second at
            // 30 frames per second.
            if (grabber.lost()) {
                fail(captureError(CaptureErrorDeviceFailed, "The connection to the X display was lost."));
            } else if (grabber.unsupportedLayout()) {
                fail(captureError(CaptureErrorUnsupportedRequest, "The screen's pixel layout is not supported."));
            } else if (++failedGrabs >= kMaxFailedGrabs) {
                fail(captureError(CaptureErrorDeviceFailed, "The screen cannot be read."));
            }
            return;
        }
        failedGrabs = 0;
        // No picture to fill: the frame is dropped (the frame pool counts it).
        auto pixels = media::newPicture(framePool.get(), format->pixelFormat(), format->width(), format->height());
        if (!pixels) return;
        if (!convert(*pixels)) {
            fail(captureError(CaptureErrorDeviceFailed, "The screen's picture cannot be converted."));
            return;
        }
        lastPicture = pixels;
        deliver(std::move(pixels), hostNs);
    }

    // Hands the sample over with the mutex held. end() takes the same mutex, so it waits for a
    // sink call under way and none starts after it; for that reason a sink must not call stop() on
    // its own stream.
    void deliver(media::PixelBufferPtr pixels, int64_t hostNs) {
        media::SampleTiming timing;
        timing.presentationTime = media::MediaTime::make(hostNs, 1'000'000'000);
        timing.duration = frameDuration;
        auto sample = media::SampleBuffer::makeVideo(format, timing, std::move(pixels));
        std::lock_guard lock(mutex);
        if (!ended && sample) sink(std::move(sample));
    }

    // Scales the grab to the format fixed at the start. The output may have changed size since, as
    // its OutputState outlives the device record: a 1280 by 1024 grab in a 1920 by 1080 stream is
    // stretched to fill it.
    bool convert(media::PixelBuffer& pixels) {
        const int width = format->width();
        const int height = format->height();
        // Returns the old context while sizes and formats stay the same and otherwise frees it and
        // makes a new one, so only the returned pointer may be kept.
        scaler = sws_getCachedContext(scaler, grabber.width(), grabber.height(), AV_PIX_FMT_BGR0, width, height,
                                      media::toAVPixelFormat(format->pixelFormat()), SWS_FAST_BILINEAR, nullptr,
                                      nullptr, nullptr);
        if (!scaler) return false;
        const uint8_t* const source[] = {grabber.data()};
        const int sourceStride[] = {grabber.stride()};
        AVFrame* frame = pixels.mutableFrame();
        sws_scale(scaler, source, sourceStride, 0, grabber.height(), frame->data, frame->linesize);
        if (format->pixelFormat() == media::PixelFormat::BGRA) {
            // The server leaves the fourth byte undefined; the picture is opaque.
            for (int y = 0; y < height; ++y) {
                uint8_t* line = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
                for (int x = 0; x < width; ++x) line[x * 4 + 3] = 0xFF;
            }
        }
        return true;
    }

    // On the queue: the stream ends and says why, unless stop() came first.
    void fail(const brv::Error& error) {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        // The first tick can fail before startStream has stored the timer; the ticks after it
        // return at once because ended is set.
        if (timer) timer->stop();
        if (errorSink) errorSink(error);
    }

    // Ends the stream without an error. Moving the timer out means that a second call, such as the
    // handle's destructor after an explicit stop(), finds nothing left to stop.
    void end() {
        std::unique_ptr<Timer> t;
        {
            std::lock_guard lock(mutex);
            ended = true;
            t = std::move(timer);
        }
        if (t) t->stop();
    }
};

class ScreenStreamHandle final : public CaptureStream {
public:
    ScreenStreamHandle(std::shared_ptr<ScreenStream> stream, std::shared_ptr<dispatch::SerialQueue> queue)
        : stream_(std::move(stream)), queue_(std::move(queue)) {}
    ~ScreenStreamHandle() override {
        stop();
        // The queue finishes a grab under way; the stream's X connection goes
        // with the last reference, here or at the end of that grab.
        stream_.reset();
        queue_.reset();
    }
    void stop() override {
        if (stream_) stream_->end();
    }

private:
    std::shared_ptr<ScreenStream> stream_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
};

}  // namespace

// Builds the device with one format, the output's own size at 1 to 60 frames per second. The ID
// comes from the output's name alone, so DP-1 is x11-screen-DP-1 whatever its size, also after the
// provider has replaced its record.
std::shared_ptr<X11Screen> X11Screen::create(const Description& d, std::string displayName,
                                             std::shared_ptr<OutputState> state, Clock& clock) {
    Identity identity;
    identity.uniqueID = "x11-screen-" + d.outputName;
    identity.localizedName = d.localizedName;
    identity.modelID = "X11 Screen " + d.outputName;
    identity.kind = DeviceKind::Screen;
    identity.displayID = d.outputID;
    identity.builtIn = d.builtIn;
    std::vector<CaptureFormat> formats = {
        CaptureFormat::video(VideoSubtype::BGRA, d.width, d.height, {FrameRateRange::between(1, kMaxFramesPerSecond)})};
    auto screen = std::shared_ptr<X11Screen>(new X11Screen(std::move(identity), std::move(formats), d.width, d.height,
                                                           std::move(displayName), std::move(state), clock));
    // The rate a screen records at unless someone asks for another.
    screen->lockForConfiguration(nullptr);
    screen->setActiveFrameDurations(media::MediaTime::make(1, kDefaultFramesPerSecond), media::MediaTime::make(1, 1));
    screen->unlockForConfiguration();
    return screen;
}

X11Screen::X11Screen(Identity identity, std::vector<CaptureFormat> formats, int width, int height,
                     std::string displayName, std::shared_ptr<OutputState> state, Clock& clock)
    : CaptureDevice(std::move(identity), std::move(formats)),
      width_(width),
      height_(height),
      displayName_(std::move(displayName)),
      state_(std::move(state)),
      clock_(clock) {}

std::unique_ptr<CaptureStream> X11Screen::startStream(const StreamRequest& request, SampleSink sink,
                                                      ErrorSink errorSink, brv::Error* error) {
    OutputRect rect;
    if (!active() || state_->current(&rect) != OutputState::Presence::Shown) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The screen is not connected."));
        return nullptr;
    }
    if (request.mediaType != media::MediaType::Video || request.width < 0 || request.height < 0) {
        assignError(error, captureError(CaptureErrorUnsupportedRequest, "The screen cannot deliver this format."));
        return nullptr;
    }
    auto connection = XConnection::open(displayName_);
    if (!connection) {
        assignError(error, captureError(CaptureErrorDeviceFailed, "The X display cannot be opened."));
        return nullptr;
    }
    auto stream = std::make_shared<ScreenStream>(std::move(connection), clock_);
    // A first grab here, so that a screen we cannot read fails the start
    // rather than the first frame.
    if (!stream->grabber.grab(rect)) {
        assignError(error,
                    stream->grabber.unsupportedLayout()
                        ? captureError(CaptureErrorUnsupportedRequest, "The screen's pixel layout is not supported.")
                        : captureError(CaptureErrorDeviceFailed, "The screen cannot be read."));
        return nullptr;
    }
    // One missing side drops both: a request of 1280 by 0 on a 1920 by 1080 output gives 1920 by
    // 1080, not a height worked out from the width.
    const bool ownSize = request.width == 0 || request.height == 0;
    stream->format = media::FormatDescription::rawVideo(request.pixelFormat, ownSize ? rect.width : request.width,
                                                        ownSize ? rect.height : request.height);
    stream->state = state_;
    stream->framePool = request.framePool;
    stream->sink = std::move(sink);
    stream->errorSink = std::move(errorSink);
    // Read once, so a rate set on the device later does not reach this stream. An invalid or
    // non-positive duration becomes 1/30 second, since it is also the timer's interval.
    stream->frameDuration = activeMinFrameDuration();
    if (!stream->frameDuration.isValid() || stream->frameDuration.value <= 0)
        stream->frameDuration = media::MediaTime::make(1, kDefaultFramesPerSecond);

    auto queue = std::make_shared<dispatch::SerialQueue>("com.brivaro.capture.x11." + uniqueID());
    // The stream owns the timer and the timer its callback, so a strong reference there would keep
    // the stream alive for ever.
    std::weak_ptr<ScreenStream> weak = stream;
    // One grab waits or runs at a time: ticks that come while a grab is late
    // are dropped, not queued up behind it.
    auto grabPending = std::make_shared<std::atomic<bool>>(false);
    const Clock::Seconds interval(stream->frameDuration.seconds());
    auto timer = clock_.callAfter(Clock::Seconds(0), interval, [queue, weak, grabPending] {
        // exchange returns the old value. With ticks every 33 ms and a grab that takes from 0 to
        // 80 ms, the ticks at 33 and 66 return here and the one at 99 grabs again.
        if (grabPending->exchange(true)) return;
        queue->async([weak, grabPending] {
            if (auto s = weak.lock()) s->tick();
            grabPending->store(false);
        });
    });
    {
        // The timer is already running, and a first tick that fails reads this member.
        std::lock_guard lock(stream->mutex);
        stream->timer = std::move(timer);
    }
    return std::make_unique<ScreenStreamHandle>(std::move(stream), std::move(queue));
}

}  // namespace brv::capture::x11
