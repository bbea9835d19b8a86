#pragma once

#include <memory>
#include <vector>

#include "capture/devices/CaptureProviders.h"
#include "recorder/App/RecordingEngine.h"

class BRVRCaptureGraph;
class BRVRDeviceManager;
class BRVRRecorder;
class BRVRStateMachine;

namespace brv {
class Clock;
class UserDefaults;
namespace dispatch {
class SerialQueue;
}
}  // namespace brv

namespace brv::capture {
class CaptureDeviceProvider;
class CaptureDeviceRegistry;
}  // namespace brv::capture

namespace brivaro::app {

// The engine of this process: a recorder of its own over the capture devices
// the settings (or the caller) choose, with its own state machine, timed by
// the one clock.
class CaptureRecordingEngine final : public RecordingEngine {
public:
    // Null with the step that failed in `error`'s message.
    static std::unique_ptr<CaptureRecordingEngine> create(brv::UserDefaults& settings,
                                                          brv::capture::CaptureDeviceChoice devices, brv::Clock& clock,
                                                          brv::Error* error);
    // Lets the recorder's queued operations finish; their answers are dropped.
    ~CaptureRecordingEngine() override;

    std::optional<RecordingSources> chooseSources() override;
    void addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, Completion done) override;
    void addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                               Completion done) override;
    void addSystemAudioDevice(Completion done) override;
    void addSecondaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& preset,
                                 Completion done) override;
    void setRecordingFolder(const std::string& folder, Completion done) override;
    void setPrimaryStreamId(const std::string& streamId, Completion done) override;
    void setSecondaryStreamId(const std::string& streamId, const std::string& deviceId, Completion done) override;
    void start(Completion done) override;
    void stop(Completion done) override;

    bool primaryStreamTag(std::string* tag, brv::Error* error) const override;
    bool secondaryStreamTag(const std::string& deviceId, std::string* tag, brv::Error* error) const override;
    std::set<std::string> primaryFiles() const override;
    std::set<std::string> secondaryFiles(const std::string& deviceId) const override;
    std::optional<WallTime> primaryStartTime() const override;
    std::optional<WallTime> secondaryStartTime(const std::string& deviceId) const override;
    EngineDrops drops() const override;

    std::optional<brv::Error> failure() const override;
    void setFailureNotice(std::function<void()> notice) override;

private:
    CaptureRecordingEngine();
    // The recorder's handler for `done`: its answer goes to the main queue,
    // unless this engine is gone by then.
    std::function<void(bool, const std::optional<brv::Error>&)> answerOnMain(Completion done) const;

    std::unique_ptr<brv::capture::CaptureDeviceRegistry> registry_;
    std::vector<std::shared_ptr<brv::capture::CaptureDeviceProvider>> providers_;
    std::unique_ptr<BRVRDeviceManager> manager_;
    std::unique_ptr<BRVRStateMachine> machine_;
    std::unique_ptr<brv::dispatch::SerialQueue> timerQueue_;
    // The graphs as they were when the stop began: stopped graphs keep their
    // hubs, whose counters say what was lost.
    std::vector<std::shared_ptr<BRVRCaptureGraph>> stoppedGraphs_;
    int stateToken_ = 0;
    std::shared_ptr<bool> alive_;
    // Last: it goes first, while everything it uses is still there.
    std::unique_ptr<BRVRRecorder> recorder_;
};

}  // namespace brivaro::app
