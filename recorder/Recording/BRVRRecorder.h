#pragma once

// The facade of the recording engine and the only object through which the
// application uses it. It keeps the device selection of one primary stream
// and any number of secondary streams, builds a capture graph per stream as
// soon as the stream has a device (so that previews run before recording),
// starts and stops all graphs together as one recording, drives the engine's
// state machine and tells its delegate about device-list changes, state
// changes, loss of the primary device and failed sample validation.
//
// Every asynchronous operation runs on the recorder's serial queue, one at a
// time in submission order, and calls its handler there; the synchronous
// queries run on the caller's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BRVErrors.h"
#include "BRVRCaptureGraph.h"
#include "BRVRDeviceManager.h"
#include "BRVRStateMachine.h"
#include "BRVRVideoQualitySettings.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/PreviewLayer.h"
#include "dispatch/Dispatch.h"

// The recording window's side. Each callback returns at once and makes no
// call into the recorder on the thread that delivers it.
class BRVRRecorderDelegate {
public:
    virtual ~BRVRRecorderDelegate() = default;
    // On the device manager's update queue, after deviceList() was refreshed.
    virtual void recorderDeviceListChanged() = 0;
    // On the recorder's queue: a device of the primary stream went away while
    // the recorder was stopped, and the primary stream was cleared.
    virtual void recorderPrimaryDeviceDisconnectedWhilePreviewing() = 0;
    // On the thread that took the action (normally the recorder's queue),
    // with the state machine's lock held; also for Reset from Stopped.
    virtual void recorderStateChangedFrom(BRVRState oldState, BRVRState newState) = 0;
    // On the recorder's sample-validation queue; codes -22001 to -22007.
    virtual void recorderSampleValidationFailedForDeviceId(const std::string& deviceId, const brv::Error& error) = 0;
};

// The recorder's record of one stream.
struct CaptureGraphInfo {
    std::shared_ptr<BRVRCaptureGraph> captureGraph;
    std::string audioDeviceId;  // primary only
    BRVRDevicePtr audioDevice;
    int32_t audioBitrate = 0;
    std::string videoDeviceId;
    BRVRDevicePtr videoDevice;
    // The record's own copy of the preset; the graph adjusts its own copy.
    BRVRVideoQualitySettings videoQualitySettings;
    std::string streamId;
    brv::capture::PreviewLayerPtr previewLayer;
};

// What a program or a test injects; the defaults are the process's own.
struct BRVRRecorderEnvironment {
    BRVRDeviceManager* deviceManager = nullptr;  // BRVRDeviceManager::sharedManager() when null
    BRVRStateMachine* stateMachine = nullptr;    // BRVRStateMachine::sharedMachine() when null
    // Registry, clock and queues of every graph; the clock also times the
    // recorder's own waits.
    BRVRCaptureGraphEnvironment graph;
};

class BRVRRecorder final : public BRVRCaptureGraphDelegate {
public:
    using Environment = BRVRRecorderEnvironment;
    // (success, the error when it failed); on the recorder's queue.
    using CompletionHandler = std::function<void(bool success, const std::optional<brv::Error>& error)>;
    using DeviceList = BRVRDeviceManager::DeviceList;
    using WallTime = BRVRCaptureGraph::WallTime;

    // The recorder of the process, made on first use (null when that fails;
    // the next call tries again).
    static BRVRRecorder* sharedRecorder();
    // Null with -4 naming the step that failed.
    static std::unique_ptr<BRVRRecorder> create(Environment environment, brv::Error* error);
    // Lets queued operations finish, then stops every graph it still holds.
    ~BRVRRecorder() override;
    BRVRRecorder(const BRVRRecorder&) = delete;
    BRVRRecorder& operator=(const BRVRRecorder&) = delete;

    // Non-owning; cleared by its owner before it goes.
    void setDelegate(BRVRRecorderDelegate* delegate) { delegate_.store(delegate); }
    BRVRRecorderDelegate* delegate() const { return delegate_.load(); }

    // The device manager's list as of the last change notice.
    std::shared_ptr<const DeviceList> deviceList() const;
    // The first error that aborted a recording; never cleared.
    std::optional<brv::Error> errorReason() const;
    bool recordSystemAudio() const { return recordSystemAudio_.load(); }
    BRVRStateMachine& stateMachine() const { return stateMachine_; }
    brv::dispatch::Queue& serialProcessQueue() const { return *serialProcessQueue_; }

    // Asynchronous operations.
    void startRecordingWithCompletionHandler(CompletionHandler handler);
    void stopRecordingWithCompletionHandler(CompletionHandler handler);
    void resetWithCompletionHandler(CompletionHandler handler);
    void addSystemAudioDeviceWithCompletionHandler(CompletionHandler handler);
    void removeSystemAudioDeviceWithCompletionHandler(CompletionHandler handler);
    // An empty id selects no device of that kind.
    void addPrimaryAudioDevice(const std::string& deviceId, int32_t bitrate, CompletionHandler handler);
    void addPrimaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                               CompletionHandler handler);
    void addSecondaryVideoDevice(const std::string& deviceId, const BRVRVideoQualitySettings& qualitySettings,
                                 CompletionHandler handler);
    void removeSecondaryVideoDevice(const std::string& deviceId, CompletionHandler handler);
    void setPrimaryStreamId(const std::string& streamId, CompletionHandler handler);
    void setSecondaryStreamId(const std::string& streamId, const std::string& forVideoDevice,
                              CompletionHandler handler);
    void setRecordingFolder(const std::string& folder, CompletionHandler handler);
    // No server name: the recording is not broadcast.
    void setBroadcastScheme(const std::optional<std::string>& scheme, const std::optional<std::string>& serverName,
                            CompletionHandler handler);
    // Without a stream of that device the completion gets false at once, on
    // the calling thread.
    void recreateCaptureGraphPreviewLayer(const std::string& deviceId, std::function<void(bool)> completion);

    // Synchronous operations, on the caller's thread.
    bool getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, const std::string& forVideoDevice,
                         brv::Error* error) const;
    float getAudioLevel() const;
    bool getPrimaryStreamTag(std::string* outTag, brv::Error* error) const;
    bool getSecondaryStreamTag(std::string* outTag, const std::string& forVideoDevice, brv::Error* error) const;
    bool getPrimaryFileList(std::set<std::string>* outFiles, brv::Error* error) const;
    bool getSecondaryFileList(std::set<std::string>* outFiles, const std::string& forVideoDevice,
                              brv::Error* error) const;
    // Wait for the stream's first sample, at most 5 s on the clock.
    bool getPrimaryRecordingStartTime(WallTime* outTime, brv::Error* error) const;
    bool getSecondaryRecordingStartTime(WallTime* outTime, const std::string& forVideoDevice, brv::Error* error) const;
    void suppressSampleValidationForError(BRVRErrorCode code, const std::string& forDeviceId);
    void releasePrimaryPreviewLayer();
    void releaseSecondaryPreviewLayerForDeviceId(const std::string& deviceId);

    // Copies of the records, for diagnostics and tests.
    CaptureGraphInfo primaryInfo() const;
    std::optional<CaptureGraphInfo> secondaryInfo(const std::string& deviceId) const;
    std::vector<std::string> secondaryDeviceIds() const;
    // Whether the recorder follows the device's presence.
    bool isObservingDevice(const std::string& deviceId) const;

    // BRVRCaptureGraphDelegate
    void sampleValidationFailedWithError(const brv::Error& error, BRVRCaptureGraph* graph, bool forAudio) override;
    void sessionRuntimeError(const brv::Error& error, BRVRCaptureGraph* graph) override;

private:
    explicit BRVRRecorder(Environment environment);

    // What a failed primary device change lets go of.
    enum class ReleaseOnFailure { Nothing, PrimaryAudio, PrimaryVideo };
    // Hops to the serial queue and runs `work` there as one configuration.
    void configure(std::function<bool(brv::Error*)> work, bool logRefusal, CompletionHandler handler,
                   ReleaseOnFailure release = ReleaseOnFailure::Nothing);

    // Stop and reset: on the serial queue, `admit` decides whether the state
    // allows it; every stream ends and `done` is the state's last action. A
    // stop whose files could not be finished answers with that failure.
    void endAllStreams(CompletionHandler handler, std::function<bool()> admit, BRVRAction done);

    // All of these run on the serial queue.
    void runConfiguration(CompletionHandler handler, const std::function<bool(brv::Error*)>& work, bool logRefusal);
    bool replacePrimaryDevice(bool audio, const std::string& deviceId, int32_t bitrate,
                              const std::optional<BRVRVideoQualitySettings>& preset, brv::Error* error);
    bool setSystemAudio(bool on, brv::Error* error);
    bool buildPrimaryGraph(brv::Error* error);
    // Stops and drops the primary graph before it is built again with other
    // devices, and gives the devices their time to settle.
    bool dropPrimaryGraphForRebuild(brv::Error* error);
    bool tearDownGraph(CaptureGraphInfo& info, brv::Error* error);
    bool checkDevice(const std::string& deviceId, BRVRDeviceMediaType mediaType, BRVRDevicePtr* outDevice,
                     brv::Error* error) const;
    bool makePreviewLayer(CaptureGraphInfo& info, brv::Error* error);
    bool addSecondary(const std::string& deviceId, const BRVRVideoQualitySettings& preset, brv::Error* error);
    bool removeSecondary(const std::string& deviceId, brv::Error* error);
    void releaseDevice(BRVRDevicePtr& device, std::string& deviceId);
    void dropGraph(CaptureGraphInfo& info);
    // The first graph whose files could not be completed, when one could not.
    std::optional<brv::Error> tearDownAllStreams();
    void stopGraphsAfterFailedStart(const std::vector<std::shared_ptr<BRVRCaptureGraph>>& started);
    void onDisconnectedDevice(const std::string& deviceId);
    bool clearPrimaryCaptureGraphWithError(brv::Error* error);
    void stopDueToError(const brv::Error& error);
    static bool parseDisplayId(const std::string& deviceId, uint32_t* outDisplayId, brv::Error* error);
    static bool isScreenId(const std::string& deviceId);
    static void callHandler(const CompletionHandler& handler, bool success, const std::optional<brv::Error>& error);
    // Refused by the state: logged at the caller's place.
    static void refuse(const CompletionHandler& handler, brv::SourceLocation where = brv::SourceLocation::current());

    // Device presence: followed through the device manager's list notices.
    void deviceListChanged();
    void startObserving(const BRVRDevicePtr& device);
    void stopObserving(const BRVRDevicePtr& device);

    // Records: written on the serial queue under recordsMutex_, read there
    // freely and elsewhere under the mutex.
    template <class F>
    void modifyRecords(F&& change) {
        std::lock_guard lock(recordsMutex_);
        change();
    }
    std::shared_ptr<BRVRCaptureGraph> primaryGraph() const;
    // The graph a query asks, or null with the reason in `error`, logged at
    // the query's place.
    std::shared_ptr<BRVRCaptureGraph> readyPrimaryGraph(
        brv::Error* error, brv::SourceLocation where = brv::SourceLocation::current()) const;
    std::shared_ptr<BRVRCaptureGraph> readySecondaryGraph(
        const std::string& deviceId, brv::Error* error,
        brv::SourceLocation where = brv::SourceLocation::current()) const;
    const CaptureGraphInfo* findSecondaryLocked(const std::string& deviceId) const;

    Environment environment_;
    brv::Clock& clock_;
    BRVRDeviceManager& deviceManager_;
    BRVRStateMachine& stateMachine_;
    std::atomic<BRVRRecorderDelegate*> delegate_{nullptr};
    std::atomic<bool> recordSystemAudio_{false};

    mutable std::mutex listMutex_;
    std::shared_ptr<const DeviceList> deviceList_;
    std::optional<brv::Error> errorReason_;  // under listMutex_

    mutable std::mutex observedMutex_;
    std::map<std::string, bool> observed_;  // device id -> last presence seen

    mutable std::mutex recordsMutex_;
    CaptureGraphInfo primary_;
    std::map<std::string, CaptureGraphInfo> secondaries_;
    std::string recordingFolder_;
    std::optional<std::string> broadcastScheme_;
    std::optional<std::string> broadcastServerName_;

    int listToken_ = 0;
    int stateToken_ = 0;
    std::unique_ptr<brv::dispatch::SerialQueue> serialSampleValidationFailureQueue_;
    std::unique_ptr<brv::dispatch::SerialQueue> serialProcessQueue_;
};
