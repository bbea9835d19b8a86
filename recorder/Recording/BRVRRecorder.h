#pragma once

// The facade of the recording engine and the only object through which the
// application uses it. The streams of the recording (BRVRRecordingSession)
// and the presence of their devices (BRVRDevicePresence) are its parts; it
// drives the engine's state machine and tells its delegate about device-list
// changes, state changes, loss of the primary device and failed sample
// validation.
//
// Every asynchronous operation runs on the recorder's serial queue, one at a
// time in submission order, and calls its handler there. An operation that
// waits for devices to settle waits on the clock, not on the queue: the next
// operation begins once the current one has answered. The synchronous
// queries run on the caller's thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/PreviewLayer.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRCaptureGraph.h"
#include "recorder/Recording/BRVRDeviceManager.h"
#include "recorder/Recording/BRVRDevicePresence.h"
#include "recorder/Recording/BRVRRecordingSession.h"
#include "recorder/Recording/BRVRStateMachine.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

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
    // Posted to the recorder's queue after each transition, in order; also
    // for Reset from Stopped.
    virtual void recorderStateChangedFrom(BRVRState oldState, BRVRState newState) = 0;
    // On the recorder's sample-validation queue; codes -22001 to -22007.
    virtual void recorderSampleValidationFailedForDeviceId(const std::string& deviceId, const brv::Error& error) = 0;
};

// What a program or a test injects; the defaults are the process's own.
struct BRVRRecorderEnvironment {
    BRVRDeviceManager* deviceManager = nullptr;  // BRVRDeviceManager::sharedManager() when null
    BRVRStateMachine* stateMachine = nullptr;    // BRVRStateMachine::sharedMachine() when null
    // Registry, clock and queues of every graph; the clock also times the
    // recorder's own waits and must be set.
    BRVRCaptureGraphEnvironment graph;
};

class BRVRRecorder final : public BRVRCaptureGraphDelegate {
public:
    using Environment = BRVRRecorderEnvironment;
    // (success, the error when it failed); on the recorder's queue.
    using CompletionHandler = std::function<void(bool success, const std::optional<brv::Error>& error)>;
    using DeviceList = BRVRDeviceManager::DeviceList;
    using WallTime = BRVRCaptureGraph::WallTime;

    // Null with -4 naming the step that failed.
    static std::unique_ptr<BRVRRecorder> create(Environment environment, brv::Error* error);
    // Lets queued operations finish (a wait still pending ends at once),
    // then stops every graph it still holds.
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
    bool recordSystemAudio() const { return session_->recordSystemAudio(); }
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
    // Whether the recorder follows the device's presence; asks the queue.
    bool isObservingDevice(const std::string& deviceId) const;

    // BRVRCaptureGraphDelegate
    void sampleValidationFailedWithError(const brv::Error& error, BRVRCaptureGraph* graph, bool forAudio) override;
    void sessionRuntimeError(const brv::Error& error, BRVRCaptureGraph* graph) override;

private:
    explicit BRVRRecorder(Environment environment);

    // One operation on the serial queue; it calls `finished` once it has
    // answered, perhaps after a wait, and only then does the next one begin.
    using Finished = std::function<void()>;
    using Operation = std::function<void(Finished finished)>;
    void enqueue(Operation operation);
    void runOperations();

    // What a failed primary device change lets go of.
    enum class ReleaseOnFailure { Nothing, PrimaryAudio, PrimaryVideo };
    // A configuration's work answers through its completion.
    using Work = std::function<void(BRVRRecordingSession::Done done)>;
    static Work atOnce(std::function<bool(brv::Error*)> work);
    // Queues `work` as one configuration.
    void configure(Work work, bool logRefusal, CompletionHandler handler,
                   ReleaseOnFailure release = ReleaseOnFailure::Nothing);
    void runConfiguration(CompletionHandler handler, const Work& work, bool logRefusal, Finished finished);

    // Stop and reset: on the serial queue, `admit` decides whether the state
    // allows it; every stream ends and `done` is the state's last action. A
    // stop whose files could not be finished answers with that failure.
    void endAllStreams(CompletionHandler handler, std::function<bool()> admit, BRVRAction done);
    void start(const CompletionHandler& handler);

    // Device loss and runtime errors, on the serial queue.
    void onDisconnectedDevice(const std::string& deviceId, Finished finished);
    void clearPrimaryCaptureGraph(Finished finished);
    void stopDueToError(const brv::Error& error, Finished finished);

    static void callHandler(const CompletionHandler& handler, bool success, const std::optional<brv::Error>& error);
    // Refused by the state: logged at the caller's place.
    static void refuse(const CompletionHandler& handler, brv::SourceLocation where = brv::SourceLocation::current());

    Environment environment_;
    BRVRDeviceManager& deviceManager_;
    BRVRStateMachine& stateMachine_;
    std::atomic<BRVRRecorderDelegate*> delegate_{nullptr};
    // Written on the serial queue, read anywhere.
    std::atomic<std::shared_ptr<const brv::Error>> errorReason_;

    int stateToken_ = 0;
    std::unique_ptr<brv::dispatch::SerialQueue> serialSampleValidationFailureQueue_;
    std::unique_ptr<brv::dispatch::SerialQueue> serialProcessQueue_;
    std::unique_ptr<BRVRDevicePresence> presence_;
    std::unique_ptr<BRVRRecordingSession> session_;
    // The serial queue's.
    std::deque<Operation> operations_;
    bool operationRunning_ = false;
    bool dispatching_ = false;
};
