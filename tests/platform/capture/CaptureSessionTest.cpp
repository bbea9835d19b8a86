/*
 * Drives capture sessions from synthetic devices to data outputs and checks what is delivered,
 * when, and what happens on stops, failures and vanished devices. Advancing the manual clock makes
 * ticks due, the device's own thread turns them into samples, and the output hands those to a
 * collector on the test's queue. Tests therefore advance the clock, wait for the expected count,
 * stop the session and flush the queue before they check exact numbers. Errors and changes of a
 * device's active state reach their listeners through the same queue.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/Clock.h"
#include "capture/CaptureSession.h"
#include "capture/SyntheticDeviceProvider.h"
#include "tests/platform/capture/Collector.h"

namespace {

using brv::capture::CaptureDataOutput;
using brv::capture::CaptureSession;
using brv::capture::SyntheticDeviceProvider;
using brv::media::MediaTime;
using capturetest::Collector;

class CaptureSessionTest : public ::testing::Test {
protected:
    // The order of these members counts: provider_ is built on clock_, and collected_ keeps a
    // reference to queue_.
    brv::ManualClock clock_;
    SyntheticDeviceProvider provider_{clock_};
    brv::dispatch::SerialQueue queue_{"capture-test"};
    Collector collected_{queue_};

    // Runs an empty block on the serial queue and waits for it, so whatever was posted earlier has
    // been handled. It says nothing about work the device's thread has yet to post, which is why
    // tests wait for a count or stop the session first.
    void flush() {
        queue_.sync([] {});
    }
};

TEST_F(CaptureSessionTest, MicrophoneDeliversContinuousBuffersAtTheClocksPaceOnTheOutputQueue) {
    CaptureSession session;
    auto mic = provider_.device(SyntheticDeviceProvider::kMicrophoneID);
    ASSERT_TRUE(session.addInput(mic));
    auto output = CaptureDataOutput::audio(44100, 2);
    output->setSampleBufferCallback(collected_.callback(), &queue_);
    ASSERT_TRUE(session.addOutput(output));
    session.startRunning();

    // 1024 frames every 23.2 ms: 43 whole buffers in one second.
    clock_.advance(1.0);
    // Waits before stopping because the device's thread may still be working through the ticks,
    // and nothing here promises that a stop lets them finish.
    ASSERT_TRUE(collected_.waitFor(43));
    session.stopRunning();
    flush();
    const auto samples = collected_.samples();
    // Exact, not a minimum: a 44th buffer would need 44 x 1024 = 45056 frames, more than the 44100
    // of one second.
    ASSERT_EQ(samples.size(), 43u);
    EXPECT_FALSE(collected_.deliveredOffQueue());
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i]->numSamples(), 1024);
        EXPECT_EQ(samples[i]->formatDescription()->sampleRate(), 44100);
        if (i > 0) {
            // The value moves on by as much as the buffer before holds frames, so there is neither
            // gap nor overlap.
            EXPECT_EQ(samples[i]->presentationTime().value, samples[i - 1]->presentationTime().value + 1024) << i;
        }
    }
}

TEST_F(CaptureSessionTest, CameraDeliversTheRequestedSizeOrItsActiveFormatAtItsFrameRate) {
    struct Case {
        const char* name;
        // 0 by 0 asks for no particular size and gets the camera's active format, here 1280x720.
        int width, height;
        int expectWidth, expectHeight;
    };
    for (const Case& c : {Case{"active format", 0, 0, 1280, 720}, Case{"scaled", 858, 482, 858, 482}}) {
        SCOPED_TRACE(c.name);
        // A new collector for each case, so that frames of the case before do not count towards
        // the ten.
        Collector collected(queue_);
        CaptureSession session;
        ASSERT_TRUE(session.addInput(provider_.device(SyntheticDeviceProvider::k720pCameraID)));
        auto output = CaptureDataOutput::video(c.width, c.height);
        output->setSampleBufferCallback(collected.callback(), &queue_);
        ASSERT_TRUE(session.addOutput(output));
        session.startRunning();
        clock_.advance(0.34);  // ten frame times and a bit
        // 0.34 s x 30 = 10.2, so ten frames are due; the eleventh would come at about 0.367 s.
        ASSERT_TRUE(collected.waitFor(10));
        session.stopRunning();
        flush();
        const auto frames = collected.samples();
        ASSERT_EQ(frames.size(), 10u);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i]->pixelBuffer());
            EXPECT_EQ(frames[i]->pixelBuffer()->width(), c.expectWidth);
            EXPECT_EQ(frames[i]->pixelBuffer()->height(), c.expectHeight);
            EXPECT_EQ(frames[i]->duration(), MediaTime::make(1, 30));
            if (i > 0) {
                const auto step = frames[i]->presentationTime() - frames[i - 1]->presentationTime();
                // Compared in seconds with a small tolerance, so the time stamps are not tied to a
                // timescale of 30.
                EXPECT_NEAR(step.seconds(), 1.0 / 30, 1e-9);
            }
        }
    }
}

TEST_F(CaptureSessionTest, CameraRunsAtTheFrameDurationItWasConfiguredWith) {
    auto camera = provider_.device(SyntheticDeviceProvider::kCameraID);
    // The format and frame durations are changed while the lock is held, and it is given back
    // before the session starts.
    ASSERT_TRUE(camera->lockForConfiguration(nullptr));
    const auto formats = camera->formats();
    ASSERT_TRUE(camera->setActiveFormat(formats[1]));  // 1280x720 up to 30 and at 60
    // The same value for both durations leaves a single rate, 60 frames a second.
    ASSERT_TRUE(camera->setActiveFrameDurations(MediaTime::make(1, 60), MediaTime::make(1, 60)));
    camera->unlockForConfiguration();

    CaptureSession session;
    ASSERT_TRUE(session.addInput(camera));
    auto output = CaptureDataOutput::video(0, 0);
    output->setSampleBufferCallback(collected_.callback(), &queue_);
    ASSERT_TRUE(session.addOutput(output));
    session.startRunning();
    clock_.advance(0.51);
    // 0.51 s x 60 = 30.6, so thirty frames are due. At 30 frames a second there would be only
    // fifteen, and the wait would time out.
    ASSERT_TRUE(collected_.waitFor(30));
    session.stopRunning();
    flush();
    EXPECT_EQ(collected_.count(), 30u);
}

TEST_F(CaptureSessionTest, ConfigurationNeedsTheLockAndOneOfTheDevicesFormats) {
    auto camera = provider_.device(SyntheticDeviceProvider::kCameraID);
    const auto formats = camera->formats();
    // The format itself is fine, as the same call succeeds further down once the lock is held.
    EXPECT_FALSE(camera->setActiveFormat(formats[2])) << "without the lock";

    ASSERT_TRUE(camera->lockForConfiguration(nullptr));
    brv::Error error;
    // The refused attempt must leave the first holder's lock intact, since setActiveFormat still
    // has to work below.
    EXPECT_FALSE(camera->lockForConfiguration(&error)) << "one holder at a time";
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceLocked);
    // A copy that differs in width alone: being close to a listed format is not enough.
    auto foreign = formats[2];
    foreign.width = 1000;
    EXPECT_FALSE(camera->setActiveFormat(foreign));
    EXPECT_TRUE(camera->setActiveFormat(formats[2]));
    camera->unlockForConfiguration();
    // The chosen format stays after the lock is released.
    EXPECT_EQ(camera->activeFormat()->width, 1920);
}

TEST_F(CaptureSessionTest, StopEndsDeliveriesBeforeItReturns) {
    CaptureSession session;
    auto mic = provider_.device(SyntheticDeviceProvider::kMicrophoneID);
    ASSERT_TRUE(session.addInput(mic));
    auto output = CaptureDataOutput::audio(44100, 2);
    output->setSampleBufferCallback(collected_.callback(), &queue_);
    ASSERT_TRUE(session.addOutput(output));
    session.startRunning();
    EXPECT_TRUE(session.isRunning());
    EXPECT_EQ(mic->runningStreams(), 1);
    clock_.advance(0.1);
    // 0.1 s holds 4410 frames, enough for four buffers of 1024 and not for a fifth.
    ASSERT_TRUE(collected_.waitFor(4));
    session.stopRunning();
    // No flush before these checks: they must hold as soon as stopRunning returns.
    EXPECT_FALSE(session.isRunning());
    EXPECT_EQ(mic->runningStreams(), 0);
    EXPECT_EQ(clock_.activeTimers(), 0) << "the pacing timer went with the stream";
}

// A stop that comes while the device's thread still has ticks to make must
// not wait for that thread while it holds what the tick needs.
TEST_F(CaptureSessionTest, StopWithTicksStillQueuedReturns) {
    auto camera = provider_.device(SyntheticDeviceProvider::kCameraID);
    // Whether a tick is under way at the moment of the stop depends on thread timing, so the test
    // tries twenty times. The camera is shared by the rounds, and a stream left over from one
    // would show in its count.
    for (int round = 0; round < 20; ++round) {
        CaptureSession session;
        ASSERT_TRUE(session.addInput(camera));
        auto output = CaptureDataOutput::video(64, 36);
        ASSERT_TRUE(session.addOutput(output));
        session.startRunning();
        clock_.advance(2.0);  // sixty ticks, posted to the device's thread
        session.stopRunning();
        EXPECT_EQ(camera->runningStreams(), 0);
    }
}

TEST_F(CaptureSessionTest, ConnectionsJoinOneInputToOneOutputOfItsMedium) {
    CaptureSession session;
    auto mic = provider_.device(SyntheticDeviceProvider::kMicrophoneID);
    auto camera = provider_.device(SyntheticDeviceProvider::kCameraID);
    ASSERT_TRUE(session.addInput(mic));
    ASSERT_TRUE(session.addInput(camera));
    EXPECT_FALSE(session.addInput(mic)) << "an input once";

    auto audio = CaptureDataOutput::audio(44100, 2);
    auto video = CaptureDataOutput::video(0, 0);
    // The false turns off the automatic connection, leaving both outputs free for the explicit
    // ones tried below.
    ASSERT_TRUE(session.addOutput(audio, false));
    ASSERT_TRUE(session.addOutput(video, false));
    EXPECT_FALSE(session.canAddConnection(camera, audio)) << "media differ";
    EXPECT_TRUE(session.addConnection(mic, audio));
    EXPECT_FALSE(session.canAddConnection(mic, audio)) << "the output is connected";
    // The medium fits and the output is free, so only the missing addInput can be the reason to
    // refuse.
    EXPECT_FALSE(session.canAddConnection(provider_.device(SyntheticDeviceProvider::k720pCameraID), video))
        << "not an input of this session";

    // Automatic connections take the first free input of the output's medium.
    auto second = CaptureDataOutput::video(0, 0);
    CaptureSession automatic;
    ASSERT_TRUE(automatic.addInput(mic));
    ASSERT_TRUE(automatic.addInput(camera));
    ASSERT_TRUE(automatic.addOutput(second));
    // The session's one camera already feeds the output added above, so a further video output
    // finds it taken.
    EXPECT_FALSE(automatic.canAddConnection(camera, CaptureDataOutput::video(0, 0)));
    second->setSampleBufferCallback(collected_.callback(), &queue_);
    automatic.startRunning();
    // Just over one frame time at 30 frames a second, which is about 0.033 s.
    clock_.advance(0.04);
    ASSERT_TRUE(collected_.waitFor(1));
    automatic.stopRunning();
    // The microphone was added first, so getting video shows that the input was chosen by medium
    // and not by position alone.
    EXPECT_EQ(collected_.samples().front()->mediaType(), brv::media::MediaType::Video);
}

TEST_F(CaptureSessionTest, AVanishedDeviceStopsDeliveringIsNotListedAndCanCaptureAgainWhenItReturns) {
    auto mic = provider_.device(SyntheticDeviceProvider::kMicrophoneID);
    // Atomic because the listener writes them on the queue while the test reads them from its own
    // thread.
    std::atomic<int> activeNotices{0};
    std::atomic<bool> lastActive{true};
    mic->addActiveListener(queue_, [&](bool active) {
        ++activeNotices;
        lastActive = active;
    });

    CaptureSession session;
    ASSERT_TRUE(session.addInput(mic));
    auto output = CaptureDataOutput::audio(44100, 2);
    output->setSampleBufferCallback(collected_.callback(), &queue_);
    ASSERT_TRUE(session.addOutput(output));
    session.startRunning();
    clock_.advance(0.1);
    ASSERT_TRUE(collected_.waitFor(4));

    provider_.setPresent(SyntheticDeviceProvider::kMicrophoneID, false);
    // Checked before the flush: the stream has ended and the device is inactive by the time
    // setPresent returns. Only the listener's notice travels through the queue.
    EXPECT_EQ(mic->runningStreams(), 0);
    EXPECT_FALSE(mic->active());
    flush();
    EXPECT_EQ(activeNotices.load(), 1);
    EXPECT_FALSE(lastActive.load());
    for (const auto& d : provider_.devices()) EXPECT_NE(d->uniqueID(), SyntheticDeviceProvider::kMicrophoneID);
    // A session that has never seen the device refuses it as well while it is absent.
    EXPECT_FALSE(CaptureSession().canAddInput(mic));

    provider_.setPresent(SyntheticDeviceProvider::kMicrophoneID, true);
    flush();
    EXPECT_TRUE(lastActive.load());
    session.stopRunning();

    // A new session and collector, so the four buffers waited for can only be ones made after the
    // device came back.
    Collector again(queue_);
    CaptureSession next;
    ASSERT_TRUE(next.addInput(mic));
    auto out2 = CaptureDataOutput::audio(44100, 2);
    out2->setSampleBufferCallback(again.callback(), &queue_);
    ASSERT_TRUE(next.addOutput(out2));
    next.startRunning();
    clock_.advance(0.1);
    EXPECT_TRUE(again.waitFor(4));
    next.stopRunning();
}

TEST_F(CaptureSessionTest, AStreamFailureReachesTheRuntimeErrorListeners) {
    CaptureSession session;
    auto camera = provider_.device(SyntheticDeviceProvider::kCameraID);
    ASSERT_TRUE(session.addInput(camera));
    ASSERT_TRUE(session.addOutput(CaptureDataOutput::video(0, 0)));
    std::mutex mutex;
    std::vector<long> codes;
    session.addRuntimeErrorListener(queue_, [&](const brv::Error& e) {
        std::lock_guard lock(mutex);
        codes.push_back(e.code());
    });
    session.startRunning();
    // Plays the part of a device that breaks while running. The stream must be gone before anyone
    // calls stopRunning.
    camera->failStreams(brv::capture::captureError(brv::capture::CaptureErrorDeviceFailed, "gone wrong"));
    EXPECT_EQ(camera->runningStreams(), 0);
    session.stopRunning();
    // The flush follows the stop, so an error already posted must still be heard. The comparison
    // with a one-element list also shows that the stop adds no second error.
    flush();
    std::lock_guard lock(mutex);
    EXPECT_EQ(codes, std::vector<long>{brv::capture::CaptureErrorDeviceFailed});
}

TEST_F(CaptureSessionTest, AnOutputThatCannotBeServedIsARuntimeErrorAtStart) {
    CaptureSession session;
    ASSERT_TRUE(session.addInput(provider_.device(SyntheticDeviceProvider::kCameraID)));
    // Adding the BGRA output succeeds; that the request cannot be met comes out only at the start,
    // as an error to the listeners.
    ASSERT_TRUE(session.addOutput(CaptureDataOutput::video(640, 480, brv::media::PixelFormat::BGRA)));
    std::atomic<long> code{0};
    session.addRuntimeErrorListener(queue_, [&](const brv::Error& e) { code = e.code(); });
    session.startRunning();
    flush();
    EXPECT_EQ(code.load(), brv::capture::CaptureErrorUnsupportedRequest);
}

}  // namespace
