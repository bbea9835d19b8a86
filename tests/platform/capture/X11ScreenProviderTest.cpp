/*
 * Runs the X11 screen provider against a private Xvfb server and checks its device list, delivered
 * pixels, frame timing and reaction to an output that is resized, switched off or loses its
 * server. A separate Xlib client draws known colours and reconfigures the server; the provider's
 * samples, errors and device changes land in a mutex-guarded inbox on which the test thread waits.
 * Tests that depend on how long an output stays away advance a manual clock, while those that only
 * need real frames use the system clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/x11/X11ScreenProvider.h"
#include "dispatch/Dispatch.h"
#include "media/SampleBuffer.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateXvfb.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace {

using brv::capture::CaptureDevicePtr;
using brv::capture::CaptureStream;
using brv::capture::DeviceChange;
using brv::capture::DeviceKind;
using brv::capture::StreamRequest;
using brv::capture::x11::X11ScreenProvider;
using brv::media::PixelFormat;
using brv::media::SampleBufferPtr;

// What a stream and the provider's listener hand over, from their threads.
class ScreenInbox {
public:
    // The callback holds a plain pointer to this inbox, so the inbox must outlive each stream it
    // is given to. The same holds for the error sink and the change listener.
    brv::capture::SampleSink sampleSink() {
        return [this](SampleBufferPtr sample) {
            std::lock_guard lock(mutex_);
            samples_.push_back(std::move(sample));
            changed_.notify_all();
        };
    }
    brv::capture::ErrorSink errorSink() {
        return [this](const brv::Error& error) {
            std::lock_guard lock(mutex_);
            errors_.push_back(error);
            changed_.notify_all();
        };
    }
    X11ScreenProvider::ChangeListener changeListener() {
        return [this](DeviceChange change, const CaptureDevicePtr& device) {
            std::lock_guard lock(mutex_);
            notices_.emplace_back(change, device);
            changed_.notify_all();
        };
    }

    // A bound on a hang of the capture thread, not a delay the program waits.
    bool waitUntil(const std::function<bool()>& done) {
        // `done` runs with mutex_ held, so it must read the fields directly. Calling sampleCount()
        // or another locking accessor from it would lock the non-recursive mutex a second time.
        // The result is false only if the ten seconds ran out with `done` still not holding.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), done);
    }
    bool waitForSamples(size_t n) {
        return waitUntil([&] { return samples_.size() >= n; });
    }
    bool waitForError() {
        return waitUntil([&] { return !errors_.empty(); });
    }
    bool waitForNotices(size_t n) {
        return waitUntil([&] { return notices_.size() >= n; });
    }

    // Returns a copy made under the lock, so the caller can walk it while the capture thread goes
    // on appending. Two calls may give different lists; take one copy where several checks must
    // agree.
    std::vector<SampleBufferPtr> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    size_t sampleCount() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<brv::Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    std::vector<std::pair<DeviceChange, CaptureDevicePtr>> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBufferPtr> samples_;
    std::vector<brv::Error> errors_;
    std::vector<std::pair<DeviceChange, CaptureDevicePtr>> notices_;
};

// The test's own client of the server: draws and reconfigures.
class XClient {
public:
    // XOpenDisplay gives null when no server answers. The drawing and RandR methods use display_
    // unchecked, so isOpen() must hold before they are called.
    explicit XClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    // A copy would close the same connection twice.
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool isOpen() const { return display_ != nullptr; }

    // Paints the root window itself. `rgb` goes in directly as the pixel value, which suits a
    // TrueColor visual with red in the high byte and blue in the low one.
    void fill(unsigned long rgb, int x, int y, int width, int height) {
        const Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetForeground(display_, gc, rgb);
        XFillRectangle(display_, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFreeGC(display_, gc);
        // XSync returns only after the server has handled the drawing, so a grab that starts after
        // fill() has returned shows it. With a mere flush a test could capture the old picture.
        XSync(display_, False);
    }
    void movePointer(int x, int y) {
        // With no source window and the root as destination, x and y are absolute positions on the
        // root, wherever the pointer was before.
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    RROutput firstOutput() {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
        // The id is copied out before the resources are freed, because the outputs array belongs
        // to them. A screen without outputs yields None.
        const RROutput output = res->noutput > 0 ? res->outputs[0] : None;
        XRRFreeScreenResources(res);
        return output;
    }

    void setEdid(const std::vector<uint8_t>& edid) {
        // False lets the server create the atom if nobody has used that name yet.
        const Atom atom = XInternAtom(display_, RR_PROPERTY_RANDR_EDID, False);
        // Format 8 means that elements are single bytes, so the element count is the vector's
        // size.
        XRRChangeOutputProperty(display_, firstOutput(), atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                                static_cast<int>(edid.size()));
        XSync(display_, False);
    }

    // Shows the first output at a new mode of `width` x `height` and shrinks the
    // screen to it, as a user's display settings would.
    void resizeOutput(int width, int height) {
        const Window root = DefaultRootWindow(display_);
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
        RROutput output = res->outputs[0];
        XRRModeInfo mode{};
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        mode.width = static_cast<unsigned>(width);
        mode.height = static_cast<unsigned>(height);
        // The refresh rate follows from the clock and the totals. For 1280 x 720 these are 1440
        // and 750, so 74,250,000 / (1440 * 750) is 68.75 Hz.
        mode.dotClock = 74'250'000;
        mode.hTotal = static_cast<unsigned>(width) + 160;
        mode.vTotal = static_cast<unsigned>(height) + 30;
        // The mode only points into `name`, which must stay alive and unchanged until
        // XRRCreateMode has been called.
        mode.name = name.data();
        mode.nameLength = static_cast<unsigned>(name.size());
        const RRMode id = XRRCreateMode(display_, root, &mode);
        XRRAddOutputMode(display_, output, id);
        // The CRTC takes the smaller mode before the screen shrinks: the server refuses a screen
        // size that an enabled CRTC does not fit into.
        XRRSetCrtcConfig(display_, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, &output, 1);
        // The last two arguments are millimetres at 96 dpi, as 25.4 / 96 equals 254 / 960. A width
        // of 1280 gives 338 and a height of 720 gives 190, both rounded down.
        XRRSetScreenSize(display_, root, width, height, width * 254 / 960, height * 254 / 960);
        XSync(display_, False);
        XRRFreeScreenResources(res);
    }

    // Shows the first output again at its first mode.
    void switchOutputOn() {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
        RROutput output = res->outputs[0];
        XRROutputInfo* info = XRRGetOutputInfo(display_, res, output);
        // Only the CRTC changes here. The screen keeps the size it had while the output was off,
        // so the output returns at its former size if its first mode was the one shown before.
        XRRSetCrtcConfig(display_, res, res->crtcs[0], CurrentTime, 0, 0, info->modes[0], RR_Rotate_0, &output, 1);
        XSync(display_, False);
        XRRFreeOutputInfo(info);
        XRRFreeScreenResources(res);
    }

    // Turns the first output's CRTC off: the output shows nothing any more.
    void switchOutputOff() {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
        // A CRTC is disabled by mode None together with an empty output list; RandR rejects None
        // combined with outputs.
        XRRSetCrtcConfig(display_, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XSync(display_, False);
        XRRFreeScreenResources(res);
    }

private:
    Display* display_;
};

// BGRA bytes of one pixel of a delivered frame.
struct Bgra {
    // Ints rather than bytes, so that differences between channels can go negative before
    // std::abs.
    int b, g, r, a;
    bool operator==(const Bgra&) const = default;
};

// Reads four bytes per pixel from the first plane, so the frame must be BGRA and the point inside
// it. Rows are found through linesize, since they may be padded beyond width * 4.
Bgra bgraAt(const SampleBufferPtr& sample, int x, int y) {
    const AVFrame* f = sample->pixelBuffer()->avFrame();
    const uint8_t* p = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0] + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Scaling filters may round a flat colour one step either way.
::testing::AssertionResult nearColour(const Bgra& actual, const Bgra& expected) {
    // Each colour channel may be off by up to 2, while alpha must match exactly. Against a blue of
    // 0xCC (204), 206 passes and 207 fails.
    const bool near = std::abs(actual.b - expected.b) <= 2 && std::abs(actual.g - expected.g) <= 2 &&
                      std::abs(actual.r - expected.r) <= 2 && actual.a == expected.a;
    if (near) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "B" << actual.b << " G" << actual.g << " R" << actual.r << " A" << actual.a
                                         << " is not near B" << expected.b << " G" << expected.g << " R" << expected.r
                                         << " A" << expected.a;
}

// Lets a failed EXPECT_EQ print the channels instead of raw object bytes.
std::ostream& operator<<(std::ostream& os, const Bgra& p) {
    return os << "B" << p.b << " G" << p.g << " R" << p.r << " A" << p.a;
}

constexpr unsigned long kBackground = 0x3366CC;  // R 0x33, G 0x66, B 0xCC
// The same colour in memory order, blue first. The drawn value has no alpha, yet delivered frames
// are expected to be opaque, hence the 0xFF.
constexpr Bgra kBackgroundBgra{0xCC, 0x66, 0x33, 0xFF};
constexpr unsigned long kMarker = 0xE01010;
constexpr Bgra kMarkerBgra{0x10, 0x10, 0xE0, 0xFF};

// Gives each test its own server with a known picture on it, and an inbox for what the provider
// delivers. Tests that change the output or stop the server therefore cannot disturb one another.
class X11ScreenProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the server cannot be started, the test is skipped with the reason. Skipping in
        // SetUp also keeps the test body from running, so client_ is never used while null.
        if (auto why = xvfb_.start(); !why.empty()) GTEST_SKIP() << why;
        client_ = std::make_unique<XClient>(xvfb_.displayName());
        ASSERT_TRUE(client_->isOpen());
        // The background everywhere, a marker at a known place, the pointer
        // out of the way of both.
        client_->fill(kBackground, 0, 0, 1920, 1080);
        client_->fill(kMarker, 400, 300, 200, 100);
        // The cursor is drawn into the frames, so a pointer resting on a sampled point would
        // change its colour.
        client_->movePointer(1900, 1060);
    }

    std::unique_ptr<X11ScreenProvider> makeProvider() {
        // Real time: the provider grabs a real X server at its frame rate.
        return std::make_unique<X11ScreenProvider>(brv::Clock::system(), xvfb_.displayName());
    }
    // Frames and the wait for an output that went away come as the test
    // moves `clock_` on.
    std::unique_ptr<X11ScreenProvider> makeManualProvider(X11ScreenProvider::PollFunction poll = {}) {
        return std::make_unique<X11ScreenProvider>(clock_, xvfb_.displayName(), std::move(poll));
    }

    // Moves the clock on a frame at a time until `done` holds. The real time
    // it takes is the server's and the stream's threads' (bounded against a
    // hang), never a delay of the program.
    bool advanceUntil(const std::function<bool()>& done) {
        // The deadline uses the steady clock, since clock_ moves only by this loop. `done` is
        // tested first, so a condition that already holds costs no manual time. It runs without
        // the inbox's lock, so unlike in ScreenInbox::waitUntil it may call the locking accessors.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // One step is a frame at the default rate. The short real sleep lets the stream's and
            // provider's threads act on it before the next step. At 2 ms or more each, ten seconds
            // allow about 5000 steps, or some 167 seconds of manual time.
            clock_.advance(1.0 / 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Waits, without moving the clock, until `done` holds.
    static bool waitWithoutTime(const std::function<bool()>& done) { return brv::test::waitUntil(done); }

    std::unique_ptr<CaptureStream> start(const CaptureDevicePtr& screen, StreamRequest request) {
        brv::Error error;
        auto stream = screen->startStream(request, inbox_.sampleSink(), inbox_.errorSink(), &error);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // After a failure the caller gets the null stream.
        EXPECT_TRUE(stream) << error.message();
        return stream;
    }

    // A width and height of 0 ask for no particular size; frames then come at the size of the
    // output, 1920 x 1080 for the fixture's server.
    static StreamRequest request(int width, int height, PixelFormat format = PixelFormat::BGRA) {
        StreamRequest r;
        r.width = width;
        r.height = height;
        r.pixelFormat = format;
        return r;
    }

    // Members are destroyed in reverse order: the listener queue goes before the inbox its
    // callbacks write to, and the client disconnects before its server stops. Providers and
    // streams are locals of the tests, so they are gone before any of these.
    brv::test::PrivateXvfb xvfb_;
    brv::ManualClock clock_;
    std::unique_ptr<XClient> client_;
    ScreenInbox inbox_;
    brv::dispatch::SerialQueue listenerQueue_{"x11-screen-test.listener"};
};

TEST_F(X11ScreenProviderTest, ListsTheOutputAsOneScreen) {
    auto provider = makeProvider();
    EXPECT_TRUE(provider->isConnected());
    const auto screens = provider->devices();
    ASSERT_EQ(screens.size(), 1u);
    const auto& screen = screens.front();
    EXPECT_EQ(screen->kind(), DeviceKind::Screen);
    EXPECT_NE(screen->displayID(), 0u);
    EXPECT_EQ(screen->localizedName(), "screen");  // Xvfb's output, which has no EDID
    EXPECT_FALSE(screen->isBuiltIn());
    EXPECT_TRUE(screen->active());
    ASSERT_EQ(screen->formats().size(), 1u);
    EXPECT_EQ(screen->formats().front().width, 1920);
    EXPECT_EQ(screen->formats().front().height, 1080);
    EXPECT_EQ(screen->activeMinFrameDuration(), brv::media::MediaTime::make(1, 30));

    EXPECT_EQ(provider->defaultDevice(DeviceKind::Screen), screen);
    // A screen provider answers for its own kind only; other kinds give null, and system sound
    // gives null with an error message.
    EXPECT_EQ(provider->defaultDevice(DeviceKind::Camera), nullptr);
    brv::Error error;
    EXPECT_EQ(provider->createSystemSoundDevice(&error), nullptr);
    EXPECT_FALSE(error.message().empty());
    EXPECT_FALSE(provider->systemVolume().has_value());

    brv::capture::CaptureDeviceRegistry registry;
    // The provider moves into the registry and `provider` is empty from here on. `screen` stays
    // valid, since it refers to an element of the local `screens`. The registry must find the same
    // record, not an equal one.
    registry.addProvider(std::shared_ptr<X11ScreenProvider>(std::move(provider)));
    EXPECT_EQ(registry.screenWithDisplayID(screen->displayID()), screen);
}

TEST_F(X11ScreenProviderTest, NamesTheScreenFromItsEdid) {
    std::vector<uint8_t> edid = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    edid.resize(128, 0x00);
    const uint8_t name[18] = {0x00, 0x00, 0x00, 0xFC, 0x00, 'B', 'R', 'V',  ' ',
                              'M',  'o',  'n',  'i',  't',  'o', 'r', 0x0A, 0x20};
    // Offset 54 is where the first 18-byte descriptor of a 128-byte EDID block starts. The text
    // ends at the 0x0A, so neither it nor the padding after it may show up in the expected name.
    std::memcpy(edid.data() + 54, name, sizeof name);
    // Set before the provider exists, so its very first listing must already carry the name.
    client_->setEdid(edid);

    auto provider = makeProvider();
    const auto screens = provider->devices();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens.front()->localizedName(), "BRV Monitor");
}

TEST_F(X11ScreenProviderTest, FrameShowsWhatIsOnTheScreen) {
    auto provider = makeProvider();
    ASSERT_EQ(provider->devices().size(), 1u);
    auto stream = start(provider->devices().front(), request(0, 0));
    ASSERT_TRUE(inbox_.waitForSamples(1));
    stream->stop();

    const auto frame = inbox_.samples().front();
    const auto& format = *frame->formatDescription();
    EXPECT_EQ(format.pixelFormat(), PixelFormat::BGRA);
    EXPECT_EQ(format.width(), 1920);
    EXPECT_EQ(format.height(), 1080);
    // Three corners of the frame catch a wrong stride or a cropped picture. (399, 299) lies just
    // outside the marker and would show a shift by one pixel.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1919, 0}, {0, 1079}, {1000, 700}, {399, 299}})
        EXPECT_EQ(bgraAt(frame, x, y), kBackgroundBgra) << x << "," << y;
    // The marker covers x 400 to 599 and y 300 to 399, so the first two points are its extreme
    // corners.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{400, 300}, {599, 399}, {500, 350}})
        EXPECT_EQ(bgraAt(frame, x, y), kMarkerBgra) << x << "," << y;
}

TEST_F(X11ScreenProviderTest, DrawsTheCursorIn) {
    // On plain black, a pixel of any other colour near the pointer must come from the cursor.
    client_->fill(0x000000, 0, 0, 1920, 1080);
    client_->movePointer(800, 500);
    auto provider = makeProvider();
    auto stream = start(provider->devices().front(), request(0, 0));
    ASSERT_TRUE(inbox_.waitForSamples(1));
    stream->stop();

    const auto frame = inbox_.samples().front();
    int lit = 0;
    // Counts the pixels that are not pure black in a 40 x 40 square around the pointer. The shape
    // of the cursor is left open: more than 10 of the 1600 must differ.
    for (int y = 480; y < 520; ++y)
        for (int x = 780; x < 820; ++x) lit += bgraAt(frame, x, y) != Bgra{0, 0, 0, 0xFF};
    EXPECT_GT(lit, 10) << "no cursor around the pointer";
    EXPECT_EQ(bgraAt(frame, 100, 100), (Bgra{0, 0, 0, 0xFF}));
}

TEST_F(X11ScreenProviderTest, ScalesToTheRequestedSizeAndFormat) {
    auto provider = makeProvider();
    const auto screen = provider->devices().front();
    {
        // Half size: the marker lands at half its place.
        auto stream = start(screen, request(960, 540));
        ASSERT_TRUE(inbox_.waitForSamples(1));
        stream->stop();
        const auto frame = inbox_.samples().back();
        EXPECT_EQ(frame->formatDescription()->width(), 960);
        EXPECT_EQ(frame->formatDescription()->height(), 540);
        // (250, 175) comes from (500, 350), the middle of the marker, and (100, 100) from (200,
        // 200) in the background. Both lie away from edges, where a scaling filter would blend the
        // two colours.
        EXPECT_TRUE(nearColour(bgraAt(frame, 250, 175), kMarkerBgra));
        EXPECT_TRUE(nearColour(bgraAt(frame, 100, 100), kBackgroundBgra));
    }
    {
        // Planar YUV at an odd width, as screen sizing can ask for.
        const size_t before = inbox_.sampleCount();
        auto stream = start(screen, request(1741, 980, PixelFormat::YUV420P));
        ASSERT_TRUE(inbox_.waitForSamples(before + 1));
        stream->stop();
        const auto frame = inbox_.samples().back();
        EXPECT_EQ(frame->formatDescription()->pixelFormat(), PixelFormat::YUV420P);
        const AVFrame* f = frame->pixelBuffer()->avFrame();
        EXPECT_EQ(f->width, 1741);
        EXPECT_EQ(f->height, 980);
        // BT.601 studio range: 16 + (65.481 R + 128.553 G + 24.966 B) / 255
        // of R 0x33, G 0x66, B 0xCC is 100.5.
        EXPECT_NEAR(f->data[0][10 * f->linesize[0] + 10], 100, 3);
    }
}

TEST_F(X11ScreenProviderTest, DeliversAtTheFrameRateOnTheHostClock) {
    auto provider = makeProvider();
    const auto screen = provider->devices().front();
    // The default must come first: durations set on the device remain in force, so after the pass
    // at 10 the default could no longer be measured.
    for (const int setFps : {0, 10}) {  // 0: the device's own default, 30
        SCOPED_TRACE(setFps);
        const int fps = setFps ? setFps : 30;
        if (setFps) {
            ASSERT_TRUE(screen->lockForConfiguration(nullptr));
            // The shortest frame duration sets the rate, here 1/10 s for 10 frames a second. The
            // change is made between lockForConfiguration and unlockForConfiguration.
            screen->setActiveFrameDurations(brv::media::MediaTime::make(1, setFps), brv::media::MediaTime::make(1, 1));
            screen->unlockForConfiguration();
        }
        // A new inbox for each rate keeps the counts and timestamps of the two passes apart. It is
        // declared before the stream, so it is destroyed after it.
        ScreenInbox inbox;
        // Taken before the stream starts, so even the first frame must carry a later time.
        const auto begin = brv::Clock::system().now();
        const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(begin.time_since_epoch()).count();
        brv::Error error;
        auto stream = screen->startStream(request(640, 360), inbox.sampleSink(), inbox.errorSink(), &error);
        ASSERT_TRUE(stream) << error.message();
        // Real capture for about a second: what the device delivers, counted
        // loosely. A loaded machine drops frames (and a throttled one may
        // deliver only a few: the stream need only keep going); none is ever
        // added beyond the rate.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(inbox.waitForSamples(2));
        stream->stop();
        const double elapsed = std::chrono::duration<double>(brv::Clock::system().now() - begin).count();
        const auto samples = inbox.samples();
        // The product is rounded down and 2 is added, for a frame right at the start and for the
        // rounding. In 1.05 s at 30 frames a second, 31.5 becomes 31 and at most 33 frames may
        // arrive.
        EXPECT_LE(samples.size(), static_cast<size_t>(elapsed * fps) + 2) << "in " << elapsed << " s";
        int64_t previous = startNs;
        for (const auto& s : samples) {
            const auto pts = s->presentationTime();
            EXPECT_EQ(pts.timescale, 1'000'000'000);
            // Strictly greater: two frames with the same time count as a duplicate. The first
            // frame is compared with the start time.
            EXPECT_GT(pts.value, previous) << "frames out of order or duplicated";
            EXPECT_EQ(s->duration(), brv::media::MediaTime::make(1, fps));
            previous = pts.value;
        }
        const auto endNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(brv::Clock::system().now().time_since_epoch()).count();
        EXPECT_LT(previous, endNs);

        // Once stop() has returned nothing more arrives.
        const size_t stopped = inbox.sampleCount();
        // 200 ms is six frame times at 30 and two at 10, so a stream still running would very
        // likely add a sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(inbox.sampleCount(), stopped);
    }
}

TEST_F(X11ScreenProviderTest, ASizeChangeReplacesTheScreenAndStreamsGoOn) {
    auto provider = makeManualProvider();
    provider->addChangeListener(listenerQueue_, inbox_.changeListener());
    const auto before = provider->devices().front();
    auto stream = start(before, request(0, 0));
    ASSERT_TRUE(advanceUntil([&] { return inbox_.sampleCount() >= 1; }));

    client_->resizeOutput(1280, 720);
    // The clock stands still here: a resize has to be reported at once, not after the wait for an
    // output that went away.
    ASSERT_TRUE(inbox_.waitForNotices(2));
    const auto notices = inbox_.notices();
    EXPECT_EQ(notices[0].first, DeviceChange::Disconnected);
    EXPECT_EQ(notices[0].second, before);
    EXPECT_EQ(notices[1].first, DeviceChange::Connected);
    const auto after = notices[1].second;
    // The ids stay the same across the size change, so the screen can be found again, although the
    // old record turns inactive and the new one carries the new format.
    EXPECT_EQ(after->uniqueID(), before->uniqueID());
    EXPECT_EQ(after->displayID(), before->displayID());
    EXPECT_EQ(after->formats().front().width, 1280);
    EXPECT_EQ(after->formats().front().height, 720);
    EXPECT_FALSE(before->active());
    ASSERT_EQ(provider->devices().size(), 1u);
    EXPECT_EQ(provider->devices().front(), after);

    // The running stream keeps its size and shows the smaller picture scaled.
    // (The server clears a resized screen: the test draws again.)
    client_->fill(kBackground, 0, 0, 1280, 720);
    client_->fill(kMarker, 400, 300, 200, 100);
    const size_t seen = inbox_.sampleCount();
    // A frame whose grab began before the drawing can still arrive, so the last of three new ones
    // is examined.
    ASSERT_TRUE(advanceUntil([&] { return inbox_.sampleCount() >= seen + 3; }));
    stream->stop();
    EXPECT_TRUE(inbox_.errors().empty());
    const auto last = inbox_.samples().back();
    EXPECT_EQ(last->formatDescription()->width(), 1920);
    // The point (500, 350) inside the marker is scaled from 1280 x 720 to the stream's 1920 x 1080
    // and lands at (750, 525).
    EXPECT_TRUE(nearColour(bgraAt(last, 500 * 1920 / 1280, 350 * 1080 / 720), kMarkerBgra));
}

TEST_F(X11ScreenProviderTest, AnOutputBackAtAnotherSizeRightAfterGoingOffIsNoLostScreen) {
    auto provider = makeManualProvider();
    provider->addChangeListener(listenerQueue_, inbox_.changeListener());
    const auto before = provider->devices().front();
    auto stream = start(before, request(0, 0));
    ASSERT_TRUE(advanceUntil([&] { return inbox_.sampleCount() >= 1; }));

    // A mode switch: the output shows nothing for a moment...
    const int timersBefore = clock_.activeTimers();
    client_->switchOutputOff();
    ASSERT_TRUE(waitWithoutTime([&] { return clock_.activeTimers() > timersBefore || !inbox_.notices().empty(); }))
        << "the provider never saw the output go";
    // ...while its stream goes on with the picture it had.
    const size_t seen = inbox_.sampleCount();
    // New frames need the clock to move, but it must stay short of kAwaySeconds or the output
    // would rightly be reported gone. An error also ends the loop, so a stream that broke off
    // fails at once.
    ASSERT_TRUE(advanceUntil([&] { return inbox_.sampleCount() >= seen + 2 || !inbox_.errors().empty(); }));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(inbox_.errors().empty()) << inbox_.errors().front().message();
    EXPECT_TRUE(inbox_.notices().empty()) << "an output away for a moment is not reported gone";
    ASSERT_EQ(provider->devices().size(), 1u);

    // ...and comes straight back at another size.
    client_->resizeOutput(1280, 720);
    ASSERT_TRUE(inbox_.waitForNotices(2));
    EXPECT_EQ(inbox_.notices()[0].first, DeviceChange::Disconnected);
    EXPECT_EQ(inbox_.notices()[1].first, DeviceChange::Connected);
    const auto after = inbox_.notices()[1].second;
    EXPECT_EQ(after->formats().front().width, 1280);
    // The whole screen takes the marker's colour, so the middle of the frame shows it whatever the
    // scaling. Frames with the kept picture may still come first, hence the wait on colour as well
    // as on count.
    client_->fill(kMarker, 0, 0, 1280, 720);
    const size_t back = inbox_.sampleCount();
    ASSERT_TRUE(advanceUntil([&] {
        const auto samples = inbox_.samples();
        return samples.size() >= back + 3 && nearColour(bgraAt(samples.back(), 960, 540), kMarkerBgra);
    })) << "the stream shows the screen again";

    // Long after the wait for a lost output, nothing more is reported.
    clock_.advance(X11ScreenProvider::kAwaySeconds * 2);
    // An empty task on the serial queue returns only after the notices queued before it have run.
    // Without it a late notice could slip past the count below.
    listenerQueue_.sync([] {});
    EXPECT_EQ(inbox_.notices().size(), 2u);
    EXPECT_TRUE(inbox_.errors().empty());
    ASSERT_EQ(provider->devices().size(), 1u);
    EXPECT_EQ(provider->devices().front(), after);
    stream->stop();
}

TEST_F(X11ScreenProviderTest, AnOutputSwitchedOffEndsItsStreamsAndComesBack) {
    auto provider = makeManualProvider();
    provider->addChangeListener(listenerQueue_, inbox_.changeListener());
    const auto screen = provider->devices().front();
    auto stream = start(screen, request(0, 0));
    ASSERT_TRUE(advanceUntil([&] { return inbox_.sampleCount() >= 1; }));

    // Gone once it stayed away for the provider's wait.
    const auto switchedOff = clock_.now();
    client_->switchOutputOff();
    ASSERT_TRUE(advanceUntil([&] { return !inbox_.notices().empty(); }));
    EXPECT_GE(std::chrono::duration<double>(clock_.now() - switchedOff).count(), X11ScreenProvider::kAwaySeconds);
    EXPECT_EQ(inbox_.notices()[0].first, DeviceChange::Disconnected);
    EXPECT_EQ(inbox_.notices()[0].second, screen);
    EXPECT_FALSE(screen->active());
    EXPECT_TRUE(provider->devices().empty());
    EXPECT_EQ(provider->defaultDevice(DeviceKind::Screen), nullptr);
    // The stream's error travels separately from the device notice and may come later, so it gets
    // a wait of its own.
    ASSERT_TRUE(advanceUntil([&] { return !inbox_.errors().empty(); }));

    brv::Error error;
    // A record of a screen that is gone stays usable as an object: starting it gives null and an
    // error code.
    EXPECT_EQ(screen->startStream(request(0, 0), inbox_.sampleSink(), inbox_.errorSink(), &error), nullptr);
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceNotActive);

    // Back at the same size: the same record comes back.
    client_->switchOutputOn();
    ASSERT_TRUE(inbox_.waitForNotices(2));
    EXPECT_EQ(inbox_.notices()[1].first, DeviceChange::Connected);
    // Compares pointers: unlike after a size change, the record held since before the loss becomes
    // active again.
    EXPECT_EQ(inbox_.notices()[1].second, screen);
    EXPECT_TRUE(screen->active());
    ASSERT_EQ(provider->devices().size(), 1u);
    EXPECT_EQ(provider->devices().front(), screen);
}

TEST_F(X11ScreenProviderTest, ALostServerEndsStreamsAndEmptiesTheList) {
    auto provider = makeProvider();
    provider->addChangeListener(listenerQueue_, inbox_.changeListener());
    const auto screen = provider->devices().front();
    auto stream = start(screen, request(0, 0));
    ASSERT_TRUE(inbox_.waitForSamples(1));

    // The client must disconnect while the server still runs. XCloseDisplay talks to the server,
    // and Xlib's default handler for a broken connection ends the whole process.
    client_.reset();
    xvfb_.stop();
    ASSERT_TRUE(inbox_.waitForError());
    ASSERT_TRUE(inbox_.waitForNotices(1));
    EXPECT_EQ(inbox_.notices()[0].first, DeviceChange::Disconnected);
    EXPECT_FALSE(provider->isConnected());
    EXPECT_TRUE(provider->devices().empty());
    // Stopping a stream that has already ended with an error must still return.
    stream->stop();
}

TEST_F(X11ScreenProviderTest, AWatchThatCannotWaitAnyMoreEndsConnectedAndEmptiesTheList) {
    // The system's wait until the test says otherwise; from then on it fails
    // as a system out of memory would make it.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto provider = makeManualProvider([failing](pollfd* fds, unsigned long count, int timeoutMs) {
        for (;;) {
            if (failing->load()) {
                errno = ENOMEM;
                return -1;
            }
            // Waits in slices of at most 5 ms so that the flag is noticed soon. An endless wait
            // (-1) repeats its slices until something is ready or the flag is set. A finite one,
            // say 100, returns 0 after about 5 ms, so its caller sees the timeout early.
            const int ready = ::poll(fds, count, timeoutMs < 0 ? 5 : std::min(timeoutMs, 5));
            if (ready != 0 || timeoutMs >= 0) return ready;
        }
    });
    provider->addChangeListener(listenerQueue_, inbox_.changeListener());
    const auto screen = provider->devices().front();
    ASSERT_TRUE(provider->isConnected());

    failing->store(true);
    ASSERT_TRUE(waitWithoutTime([&] { return !provider->isConnected(); }))
        << "the provider says it is connected although nobody watches the display";
    // isConnected() may turn false before the notice has been delivered; draining the queue makes
    // the count below reliable.
    listenerQueue_.sync([] {});
    ASSERT_EQ(inbox_.notices().size(), 1u);
    EXPECT_EQ(inbox_.notices()[0].first, DeviceChange::Disconnected);
    EXPECT_EQ(inbox_.notices()[0].second, screen);
    EXPECT_FALSE(screen->active());
    EXPECT_TRUE(provider->devices().empty());
}

TEST(X11ScreenProviderWithoutSharedMemoryTest, ReadsTheScreenAllTheSame) {
    brv::test::PrivateXvfb xvfb;
    // Starting the server without MIT-SHM rules out shared-memory images, so the provider has to
    // fetch the pixels over the connection.
    if (auto why = xvfb.start(640, 480, {"-extension", "MIT-SHM"}); !why.empty()) GTEST_SKIP() << why;
    XClient client(xvfb.displayName());
    ASSERT_TRUE(client.isOpen());
    client.fill(kBackground, 0, 0, 640, 480);
    client.fill(kMarker, 100, 100, 50, 50);
    client.movePointer(630, 470);

    X11ScreenProvider provider(brv::Clock::system(), xvfb.displayName());  // grabs a real X server
    ASSERT_EQ(provider.devices().size(), 1u);
    ScreenInbox inbox;
    brv::Error error;
    StreamRequest request;
    request.pixelFormat = PixelFormat::BGRA;
    // The stream is the last of these locals and so the first destroyed, before the inbox its
    // callbacks use and the provider it came from.
    auto stream = provider.devices().front()->startStream(request, inbox.sampleSink(), inbox.errorSink(), &error);
    ASSERT_TRUE(stream) << error.message();
    ASSERT_TRUE(inbox.waitForSamples(2));
    stream->stop();
    const auto frame = inbox.samples().back();
    EXPECT_EQ(bgraAt(frame, 10, 10), kBackgroundBgra);
    EXPECT_EQ(bgraAt(frame, 120, 120), kMarkerBgra);
}

TEST(X11ScreenProviderWithoutDisplayTest, IsEmpty) {
    // No server listens on the last display number.
    brv::ManualClock clock;
    // An unreachable server does not make construction fail. The provider exists, reports that it
    // is not connected, and answers queries with an empty list or null.
    X11ScreenProvider provider(clock, ":65535");
    EXPECT_FALSE(provider.isConnected());
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_EQ(provider.defaultDevice(DeviceKind::Screen), nullptr);
}

}  // namespace
