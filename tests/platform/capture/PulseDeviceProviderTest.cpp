/*
 * Tests the PulseAudio device provider against a private server started for each test, with real
 * sound and real time. Streams and listeners drop what they hear into an inbox, and the tests wait
 * on that inbox with a time limit before checking. Recordings are judged by their time stamps and
 * by the strongest frequency in their last half second, which tells which source was recorded.
 * Other tests load and unload sources, change volumes or stop the server, then check the notices,
 * errors and device lists that follow. The last one needs no server and checks the answers given
 * without a connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/CaptureDataOutput.h"
#include "capture/CaptureSession.h"
#include "capture/pulse/PulseDeviceProvider.h"
#include "dispatch/Dispatch.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/ToneAnalysis.h"

namespace {

using brv::capture::CaptureDevicePtr;
using brv::capture::DeviceChange;
using brv::capture::DeviceKind;
using brv::capture::PulseDeviceProvider;
using brv::media::SampleBufferPtr;
using brv::test::PrivatePulseServer;

// The bound on waiting for a real server's answer; only a failing test waits
// it out.
constexpr auto kPulseWaitLimit = std::chrono::seconds(15);

// What a stream or a listener handed on, from whichever thread.
class PulseInbox {
public:
    // Stores under the lock and then wakes the waiters, which check their own condition again; one
    // condition variable serves samples, errors and changes alike.
    void addSample(SampleBufferPtr sample) {
        std::lock_guard lock(mutex_);
        samples_.push_back(std::move(sample));
        changed_.notify_all();
    }
    void addError(const brv::Error& error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }
    // activeThen is taken by the caller when the notice is heard, because the device may have
    // changed state again by the time the test looks.
    void addChange(DeviceChange change, const CaptureDevicePtr& device, bool activeThen) {
        std::lock_guard lock(mutex_);
        changes_.push_back({change, device, activeThen});
        changed_.notify_all();
    }

    // The sink keeps a pointer to this inbox, so the inbox has to outlive the stream. Tests
    // declare it before the stream for that reason of lifetime.
    brv::capture::SampleSink sampleSink() {
        return [this](SampleBufferPtr s) { addSample(std::move(s)); };
    }
    brv::capture::ErrorSink errorSink() {
        return [this](const brv::Error& e) { addError(e); };
    }

    // Waits until the audio handed on covers `seconds`.
    bool waitForAudio(double seconds) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so audio that came in before the call counts.
        // The result is false if the limit passes first.
        return changed_.wait_for(lock, kPulseWaitLimit, [&] { return audioSecondsLocked() >= seconds; });
    }
    bool waitForErrors(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPulseWaitLimit, [&] { return errors_.size() >= n; });
    }
    // Counts all changes since the inbox was made, not those since the last wait: a test that has
    // seen one waits for 2 to get the next.
    bool waitForChanges(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPulseWaitLimit, [&] { return changes_.size() >= n; });
    }

    // Returns a copy, so a test can walk through it while a stream may still be adding samples.
    std::vector<SampleBufferPtr> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<brv::Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    struct Change {
        DeviceChange change;
        CaptureDevicePtr device;
        bool activeThen;
    };
    std::vector<Change> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    // The caller must hold the mutex already. Locking here would deadlock, as the wait calls this
    // with the lock taken and std::mutex cannot be locked twice by one thread.
    double audioSecondsLocked() const {
        double total = 0;
        for (const auto& s : samples_) total += s->duration().seconds();
        return total;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SampleBufferPtr> samples_;
    std::vector<brv::Error> errors_;
    std::vector<Change> changes_;
};

// The newest `seconds` of the samples' audio, interleaved.
std::vector<int16_t> lastAudio(const std::vector<SampleBufferPtr>& samples, double seconds) {
    std::vector<int16_t> all;
    for (const auto& s : samples) {
        // Reads the bytes as 16-bit samples, so size() / 2 is the number of values over all
        // channels.
        const auto* p = reinterpret_cast<const int16_t*>(s->data());
        all.insert(all.end(), p, p + s->size() / sizeof(int16_t));
    }
    // Nothing recorded means there is no first sample to take the format from.
    if (samples.empty()) return all;
    const auto& format = *samples.front()->formatDescription();
    // Rounds to whole frames before multiplying by the channels, so the cut never splits a frame:
    // 0.5 s at 44100 Hz stereo is 22050 frames, or 44100 values. The first sample's format is
    // taken to hold for all.
    const auto keep = static_cast<size_t>(seconds * format.sampleRate()) * static_cast<size_t>(format.channels());
    // A recording shorter than asked for is returned whole.
    if (all.size() > keep) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
    return all;
}

// Gives null when no device has the id, which tests also use to show that a device is not listed.
CaptureDevicePtr deviceNamed(const std::vector<CaptureDevicePtr>& devices, const std::string& id) {
    for (const auto& d : devices) {
        if (d->uniqueID() == id) return d;
    }
    return nullptr;
}

class PulseDeviceProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, and GoogleTest then leaves out the test body, so no test
        // runs with provider_ still null.
        if (auto reason = PrivatePulseServer::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // start() hands back a text that is empty on success, so comparing it with "" prints the
        // reason when it fails.
        ASSERT_EQ(server_.start(), "");
        // Real time: a real PulseAudio server delivers the sound, and time
        // stamps are checked against the host clock.
        provider_ = std::make_unique<PulseDeviceProvider>(brv::Clock::system(), server_.serverString());
        ASSERT_TRUE(provider_->isConnected());
    }

    // Asks the provider anew on each call, so the result turns null while the source is gone.
    CaptureDevicePtr sine() const { return deviceNamed(provider_->devices(), PrivatePulseServer::kSineSourceName); }

    // Notices of the provider's devices from here on, each with whether the
    // device was active when it was heard.
    void listenForChanges() {
        // active() is read inside the listener, on the queue, and not later when the test gets
        // round to checking.
        provider_->addChangeListener(
            queue_, [this](DeviceChange c, const CaptureDevicePtr& d) { changes_.addChange(c, d, d->active()); });
    }

    // Gone last: the queue runs what was posted to it before it goes, and
    // that may still reach the inboxes.
    PulseInbox changes_;
    PulseInbox heard_;  // a session's samples and runtime errors
    // Set on the queue by the error listener and read by the test's thread, hence atomic.
    std::atomic<bool> inactiveAtError_{false};
    brv::dispatch::SerialQueue queue_{"pulse-provider-test"};
    PrivatePulseServer server_;
    // Declared last and so destroyed first, while the server and the queue it posts to still
    // exist.
    std::unique_ptr<PulseDeviceProvider> provider_;
};

TEST_F(PulseDeviceProviderTest, ListsTheSourcesThatAreMicrophonesWithTheirNamesAndTheDefault) {
    // The list is the provider's own, kept up to date by the server's notices.
    listenForChanges();
    // A source that says what it is, as a USB microphone does.
    ASSERT_TRUE(
        server_.pactl({"load-module", "module-remap-source", "master=brv_test_sine", "source_name=brv_test_desk",
                       "source_properties='device.description=\"Desk Microphone\" device.vendor.id=046d "
                       "device.product.id=0825 device.product.name=Webcam'"}));
    // The tool's return does not mean the provider has heard of the new source. Its notice does,
    // so the list is read only after that.
    ASSERT_TRUE(changes_.waitForChanges(1));
    EXPECT_EQ(changes_.changes().front().change, DeviceChange::Connected);
    EXPECT_EQ(changes_.changes().front().device->uniqueID(), "brv_test_desk");

    const auto devices = provider_->devices();
    ASSERT_EQ(devices.size(), 2u) << "the null sink's monitor is not a microphone";
    struct Expected {
        const char* id;
        const char* name;
        // The desk microphone's text is made from the product name and ids given to it above. The
        // sine source is loaded without those here and is expected to show a file name and its own
        // source name.
        const char* model;
    };
    const Expected expected[] = {
        {"brv_test_sine", "Sine source at 440 Hz", "module-sine-source.c/brv_test_sine"},
        {"brv_test_desk", "Desk Microphone", "Webcam VendorID_0x046d ProductID_0x0825"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(devices[i]->uniqueID(), expected[i].id) << "in the order the server has them";
        EXPECT_EQ(devices[i]->localizedName(), expected[i].name);
        EXPECT_EQ(devices[i]->modelID(), expected[i].model);
        EXPECT_EQ(devices[i]->kind(), DeviceKind::Microphone);
        EXPECT_TRUE(devices[i]->active());
    }
    // The same object as in the list, not just one with an equal id.
    EXPECT_EQ(provider_->defaultDevice(DeviceKind::Microphone), devices[0]);
    EXPECT_EQ(provider_->defaultDevice(DeviceKind::Camera), nullptr);

    ASSERT_TRUE(server_.pactl({"set-default-source", "brv_test_desk"}));
    // The server tells of its new default after the tool has returned.
    const auto deadline = std::chrono::steady_clock::now() + kPulseWaitLimit;
    // Looks again every 10 ms until the default has changed or the limit is up. Running out of
    // time is not judged here but by the comparison after the loop.
    while (provider_->defaultDevice(DeviceKind::Microphone) != devices[1] &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(provider_->defaultDevice(DeviceKind::Microphone), devices[1]);
}

TEST_F(PulseDeviceProviderTest, RecordsTheSineSourceInContiguousFragmentsAtTheRequestedFormat) {
    struct Case {
        int rate;
        int channels;
    };
    // Two rates and two channel counts from the same source, so the stream has to follow the
    // request and not only the source's own format.
    for (const Case c : {Case{44100, 2}, Case{48000, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        auto device = sine();
        ASSERT_TRUE(device);
        brv::capture::StreamRequest request;
        request.mediaType = brv::media::MediaType::Audio;
        request.sampleRate = c.rate;
        request.channels = c.channels;
        PulseInbox inbox;
        brv::Error error;
        // Taken before the stream is asked for, as the reference for the first time stamp below.
        const auto startedAt = brv::Clock::system().now();
        auto stream = device->startStream(request, inbox.sampleSink(), inbox.errorSink(), &error);
        ASSERT_TRUE(stream) << error.message();
        // At 20 ms a fragment this is at least fifty of them, enough neighbours for the check on
        // gaps.
        ASSERT_TRUE(inbox.waitForAudio(1.0));
        stream->stop();
        const auto samples = inbox.samples();
        EXPECT_TRUE(inbox.errors().empty());

        // Time stamps count on the host clock the synthetic devices use, from
        // about when the stream started, without gaps or overlaps.
        const double startedSeconds = std::chrono::duration<double>(startedAt.time_since_epoch()).count();
        EXPECT_NEAR(samples.front()->presentationTime().seconds(), startedSeconds, 0.5);
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto& s = samples[i];
            ASSERT_EQ(s->formatDescription()->sampleRate(), c.rate);
            ASSERT_EQ(s->formatDescription()->channels(), c.channels);
            // 44100 / 50 = 882 frames and 48000 / 50 = 960; both divide evenly, so the fragment
            // length is exact.
            ASSERT_EQ(s->numSamples(), c.rate / 50) << "20 ms each";
            if (i > 0) {
                // Compared exactly, without a tolerance: each fragment starts where the one before
                // ends, and a rounding error that built up would fail here.
                ASSERT_EQ(s->presentationTime(), samples[i - 1]->presentationTime() + samples[i - 1]->duration())
                    << "fragment " << i;
            }
        }

        // Only the end is analysed, which keeps the start of the stream out of the measurement.
        const auto audio = lastAudio(samples, 0.5);
        for (int ch = 0; ch < c.channels; ++ch) {
            const auto channel = brv::test::channelOf(audio, c.channels, ch);
            // Each channel is measured by itself, so one left silent in the stereo case would
            // show.
            EXPECT_NEAR(brv::test::strongestFrequency(channel, c.rate, 100, 2000), PrivatePulseServer::kSineFrequency,
                        5.0)
                << "channel " << ch;
        }
    }
}

TEST_F(PulseDeviceProviderTest, TheSystemSoundIsWhatIsPlayedIntoTheDefaultOutput) {
    brv::Error error;
    auto device = provider_->createSystemSoundDevice(&error);
    ASSERT_TRUE(device) << error.message();
    EXPECT_EQ(device->kind(), DeviceKind::SystemSound);
    // In PulseAudio the monitor of a sink is the source that carries whatever is played into it.
    EXPECT_EQ(device->uniqueID(), std::string(PrivatePulseServer::kSinkName) + ".monitor");
    // Found by its id while in use (a recorder looks it up so), never as a
    // microphone.
    EXPECT_EQ(deviceNamed(provider_->devices(), device->uniqueID()), device);
    // The monitor is in the list at this point, yet it must not take over as default microphone.
    EXPECT_EQ(provider_->defaultDevice(DeviceKind::Microphone)->uniqueID(), PrivatePulseServer::kSineSourceName);

    brv::capture::StreamRequest request;
    // Rate and channels are left at the request's defaults; the analysis below reads the result as
    // 44100 Hz stereo.
    request.mediaType = brv::media::MediaType::Audio;
    PulseInbox inbox;
    auto stream = device->startStream(request, inbox.sampleSink(), inbox.errorSink(), &error);
    ASSERT_TRUE(stream) << error.message();
    // Starts after the stream and lasts 5 s, so it is meant to be still sounding when 1.5 s have
    // been recorded. The half second analysed begins a second into the recording, which leaves the
    // tone time to start. Its 1000 Hz also sets it apart from the sine source's 440.
    auto tone = server_.playTone(1000.0, 5.0);
    ASSERT_TRUE(tone);
    ASSERT_TRUE(inbox.waitForAudio(1.5));
    stream->stop();
    tone.reset();

    const auto audio = lastAudio(inbox.samples(), 0.5);
    EXPECT_NEAR(brv::test::strongestFrequency(brv::test::channelOf(audio, 2, 0), 44100, 100, 2000), 1000.0, 5.0);
    EXPECT_NEAR(brv::test::strongestFrequency(brv::test::channelOf(audio, 2, 1), 44100, 100, 2000), 1000.0, 5.0);
    // Undoes createSystemSoundDevice by id, after which the monitor drops out of the list again.
    provider_->releaseSystemSoundDevice(device->uniqueID());
    EXPECT_EQ(deviceNamed(provider_->devices(), device->uniqueID()), nullptr) << "released";
}

TEST_F(PulseDeviceProviderTest, SystemVolumeIsTheDefaultOutputsMeanVolumeUpToFull) {
    struct Case {
        // One value sets all channels alike; several set one channel each, so 20% and 60% average
        // to 0.4.
        std::vector<std::string> volumes;
        float expected;
    };
    const Case cases[] = {
        {{"50%"}, 0.5f},  {{"20%", "60%"}, 0.4f},  // the mean of the channels
        {{"150%"}, 1.0f},                          // amplified beyond full: full
        {{"0%"}, 0.0f},   {{"100%"}, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volumes.front());
        std::vector<std::string> args = {"set-sink-volume", PrivatePulseServer::kSinkName};
        args.insert(args.end(), c.volumes.begin(), c.volumes.end());
        ASSERT_TRUE(server_.pactl(args));
        // Read straight after the tool returns, with no polling, so the new volume must already be
        // visible.
        const auto volume = provider_->systemVolume();
        ASSERT_TRUE(volume.has_value());
        // The server keeps volumes as whole-number steps, so a percentage may come back slightly
        // rounded.
        EXPECT_NEAR(*volume, c.expected, 0.005);
    }
}

TEST_F(PulseDeviceProviderTest, AnUnpluggedSourceEndsItsSessionsStreamAndComesBackAsTheSameDevice) {
    auto device = sine();
    ASSERT_TRUE(device);
    listenForChanges();

    brv::capture::CaptureSession session;
    auto output = brv::capture::CaptureDataOutput::audio(44100, 2);
    output->setSampleBufferCallback([this](const SampleBufferPtr& s) { heard_.addSample(s); }, &queue_);
    ASSERT_TRUE(session.addInput(device));
    ASSERT_TRUE(session.addOutput(output));
    session.addRuntimeErrorListener(queue_, [this, device](const brv::Error& e) {
        // Records the state at the moment the error is heard. Checked later, the device would be
        // inactive in any case, and the order of the two events would be lost.
        inactiveAtError_ = !device->active();
        heard_.addError(e);
    });
    session.startRunning();
    // Makes sure the stream is really delivering before its source is taken away.
    ASSERT_TRUE(heard_.waitForAudio(0.2));

    ASSERT_TRUE(server_.unloadSineSource());
    // The error and the disconnect are separate notices, and each is waited for by itself, so the
    // test does not depend on which comes first.
    ASSERT_TRUE(heard_.waitForErrors(1));
    ASSERT_TRUE(changes_.waitForChanges(1));
    EXPECT_EQ(heard_.errors().front().domain(), "brv.capture");
    EXPECT_EQ(heard_.errors().front().code(), brv::capture::CaptureErrorDeviceNotActive);
    EXPECT_TRUE(inactiveAtError_) << "the device is gone before its stream's error is heard";
    EXPECT_EQ(changes_.changes().front().change, DeviceChange::Disconnected);
    EXPECT_EQ(changes_.changes().front().device, device);
    // The device was already inactive when the listener heard of it, not merely by now.
    EXPECT_FALSE(changes_.changes().front().activeThen);
    EXPECT_FALSE(device->active());
    EXPECT_EQ(sine(), nullptr) << "only present devices are listed";
    // The stream has ended by itself; stopping the session afterwards must still work and add no
    // error.
    session.stopRunning();

    ASSERT_TRUE(server_.loadSineSource());
    ASSERT_TRUE(changes_.waitForChanges(2));
    // Index 1, because the inbox keeps the earlier disconnect as its first entry.
    EXPECT_EQ(changes_.changes()[1].change, DeviceChange::Connected);
    EXPECT_EQ(changes_.changes()[1].device, device) << "the same device object";
    EXPECT_TRUE(changes_.changes()[1].activeThen);
    EXPECT_TRUE(device->active());
    EXPECT_EQ(sine(), device);
    // Neither the stop nor the source's return may have added another.
    EXPECT_EQ(heard_.errors().size(), 1u) << "one error per stream";
}

TEST_F(PulseDeviceProviderTest, AServerThatGoesAwayDisconnectsItsDevicesAndEndsTheirStreams) {
    auto device = sine();
    ASSERT_TRUE(device);
    listenForChanges();
    brv::capture::StreamRequest request;
    request.mediaType = brv::media::MediaType::Audio;
    PulseInbox inbox;
    brv::Error error;
    auto stream = device->startStream(request, inbox.sampleSink(), inbox.errorSink(), &error);
    ASSERT_TRUE(stream) << error.message();
    // Waits for sound first, so what ends below is a working stream and not one still being set
    // up.
    ASSERT_TRUE(inbox.waitForAudio(0.1));

    server_.stop();
    ASSERT_TRUE(inbox.waitForErrors(1));
    // A lost server counts as a failed device, unlike an unplugged source, whose stream ends with
    // CaptureErrorDeviceNotActive.
    EXPECT_EQ(inbox.errors().front().code(), brv::capture::CaptureErrorDeviceFailed);
    ASSERT_TRUE(changes_.waitForChanges(1));
    EXPECT_EQ(changes_.changes().front().change, DeviceChange::Disconnected);
    EXPECT_FALSE(device->active());
    // Not waited for: once the disconnect has been heard, the provider must already answer as one
    // without a server.
    EXPECT_FALSE(provider_->isConnected());
    EXPECT_TRUE(provider_->devices().empty());
    EXPECT_FALSE(provider_->systemVolume().has_value());
    // The test still holds the device object, so it can be asked for a stream; it has to refuse
    // and put a new code into error.
    EXPECT_FALSE(device->startStream(request, inbox.sampleSink(), inbox.errorSink(), &error));
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceNotActive);
}

TEST(PulseDeviceProviderWithoutServerTest, IsEmptyAndSaysWhyItCannotHelp) {
    brv::test::TempDir nowhere("brv-no-pulse");
    brv::ManualClock clock;
    // Points to a socket name inside a fresh temporary directory where no server listens, so the
    // connection fails.
    PulseDeviceProvider provider(clock, "unix:" + (nowhere.path() / "native").string());
    EXPECT_FALSE(provider.isConnected());
    EXPECT_TRUE(provider.devices().empty());
    EXPECT_EQ(provider.defaultDevice(DeviceKind::Microphone), nullptr);
    EXPECT_FALSE(provider.systemVolume().has_value());
    brv::Error error;
    // With no server there is no default output to record, so the result is null and the error
    // gives the reason.
    EXPECT_EQ(provider.createSystemSoundDevice(&error), nullptr);
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceNotActive);
    provider.releaseSystemSoundDevice("anything");  // harmless
}

}  // namespace
