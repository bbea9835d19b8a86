#pragma once

// A recorder over its own device registry, device manager and state machine,
// with the synthetic devices, so that each test starts from Stopped with
// nothing selected. The delegate keeps everything it hears.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/SyntheticDeviceProvider.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRRecorder.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"
#include "tests/recorder/Recording/facade/SmallPreset.h"

namespace facadetest {

using Outcome = std::pair<bool, std::optional<brv::Error>>;

class RecordingDelegate final : public BRVRRecorderDelegate {
public:
    void recorderDeviceListChanged() override {
        std::lock_guard lock(mutex_);
        ++deviceListChanges_;
    }
    void recorderPrimaryDeviceDisconnectedWhilePreviewing() override {
        std::lock_guard lock(mutex_);
        ++primaryDisconnects_;
    }
    void recorderStateChangedFrom(BRVRState oldState, BRVRState newState) override {
        std::lock_guard lock(mutex_);
        states_.emplace_back(oldState, newState);
    }
    void recorderSampleValidationFailedForDeviceId(const std::string& deviceId, const brv::Error& error) override {
        std::lock_guard lock(mutex_);
        validationFailures_.emplace_back(deviceId, error);
    }

    std::vector<std::pair<BRVRState, BRVRState>> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    void clearStates() {
        std::lock_guard lock(mutex_);
        states_.clear();
    }
    int primaryDisconnects() const {
        std::lock_guard lock(mutex_);
        return primaryDisconnects_;
    }
    std::vector<std::pair<std::string, brv::Error>> validationFailures() const {
        std::lock_guard lock(mutex_);
        return validationFailures_;
    }
    int deviceListChanges() const {
        std::lock_guard lock(mutex_);
        return deviceListChanges_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<BRVRState, BRVRState>> states_;
    std::vector<std::pair<std::string, brv::Error>> validationFailures_;
    int primaryDisconnects_ = 0;
    int deviceListChanges_ = 0;
};

inline const std::string kScreenDeviceId =
    "SCREEN_" + std::to_string(brv::capture::SyntheticDeviceProvider::kScreenDisplayID);
inline constexpr const char* kMic = brv::capture::SyntheticDeviceProvider::kMicrophoneID;
inline constexpr const char* kCamera = brv::capture::SyntheticDeviceProvider::kCameraID;
inline constexpr const char* kCamera720 = brv::capture::SyntheticDeviceProvider::k720pCameraID;

class RecorderFixture : public brv::test::EngineSettingsFixture {
public:  // the table-driven tests call the helpers from lambdas
    // `clock` paces the devices and times every wait of the engine.
    void makeRecorder(brv::Clock& clock) {
        provider_ = std::make_shared<brv::capture::SyntheticDeviceProvider>(clock);
        registry_.addProvider(provider_);
        makeRecorderOverRegistry(clock);
    }

    // Over whatever providers the test has put into registry_.
    void makeRecorderOverRegistry(brv::Clock& clock) {
        manualClock_ = dynamic_cast<brv::ManualClock*>(&clock);
        brv::Error error;
        manager_ = BRVRDeviceManager::create(registry_, &error);
        ASSERT_TRUE(manager_) << error.message();
        BRVRRecorderEnvironment environment;
        environment.deviceManager = manager_.get();
        environment.stateMachine = &machine_;
        environment.graph.registry = &registry_;
        environment.graph.clock = &clock;
        environment.graph.validatorTimerQueue = &timerQueue_;
        recorder_ = BRVRRecorder::create(environment, &error);
        ASSERT_TRUE(recorder_) << error.message();
        recorder_->setDelegate(&delegate_);
    }

    void TearDown() override {
        if (recorder_) recorder_->setDelegate(nullptr);
        recorder_.reset();
        manager_.reset();
        EngineSettingsFixture::TearDown();
    }

    // Runs one asynchronous operation and waits for its handler.
    template <class Op>
    Outcome await(Op op) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        op([promise](bool ok, const std::optional<brv::Error>& error) { promise->set_value({ok, error}); });
        // The recorder's own waits (devices settling after their graph
        // stopped) are delayed tasks on the clock: a manual clock is moved on
        // until the operation has answered.
        for (int step = 0; manualClock_ && step < kMostWaitSteps; ++step) {
            for (int hop = 0; hop < 2; ++hop) recorder_->serialProcessQueue().sync([] {});
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
            manualClock_->advance(kWaitStep);
        }
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "handler not called";
            return {false, std::nullopt};
        }
        // The state notices the operation posted have been heard.
        recorder_->serialProcessQueue().sync([] {});
        return future.get();
    }

    Outcome addAudio(const std::string& id) {
        return await([&](auto h) { recorder_->addPrimaryAudioDevice(id, 96000, h); });
    }
    Outcome addVideo(const std::string& id, double framerate = 15.0) {
        return await([&](auto h) { recorder_->addPrimaryVideoDevice(id, smallPreset(framerate), h); });
    }
    Outcome addSecondary(const std::string& id, double framerate = 15.0) {
        return await([&](auto h) { recorder_->addSecondaryVideoDevice(id, smallPreset(framerate), h); });
    }
    Outcome setFolderAndPrimaryStream(const std::string& folder) {
        auto r = await([&](auto h) { recorder_->setRecordingFolder(folder, h); });
        if (!r.first) return r;
        return await([&](auto h) { recorder_->setPrimaryStreamId("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", h); });
    }
    Outcome start() {
        return await([&](auto h) { recorder_->startRecordingWithCompletionHandler(h); });
    }
    Outcome stop() {
        return await([&](auto h) { recorder_->stopRecordingWithCompletionHandler(h); });
    }

    // The device manager's notices and what the recorder queued for them:
    // a change hops from the registry to the manager's rebuild, from there
    // to the recorder's list listener and then to the recorder's queue,
    // which may queue one more operation.
    void settle() {
        for (int hop = 0; hop < 3; ++hop) {
            manager_->updateSerialQueue().sync([] {});
            recorder_->serialProcessQueue().sync([] {});
        }
        // What the last operation posted there, its state notices.
        recorder_->serialProcessQueue().sync([] {});
    }

    BRVRState state() const { return machine_.state(); }

    // Moves a manual clock on by `seconds` in steps, letting the recorder's
    // queue run what each step posts there.
    void passTime(double seconds) {
        for (double passed = 0; passed < seconds; passed += kWaitStep) {
            manualClock_->advance(kWaitStep);
            settle();
        }
    }

    static constexpr double kWaitStep = 0.25;
    static constexpr int kMostWaitSteps = 400;
    brv::ManualClock* manualClock_ = nullptr;

    brv::capture::CaptureDeviceRegistry registry_;
    std::shared_ptr<brv::capture::SyntheticDeviceProvider> provider_;
    std::unique_ptr<BRVRDeviceManager> manager_;
    BRVRStateMachine machine_;
    brv::dispatch::SerialQueue timerQueue_{"facade-test.validator-timers"};
    RecordingDelegate delegate_;
    std::unique_ptr<BRVRRecorder> recorder_;
};

}  // namespace facadetest
