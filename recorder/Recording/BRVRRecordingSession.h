#pragma once

// The streams of one recording: the device selection of the primary stream
// and of each secondary stream, the capture graph built for each as soon as
// it has a device (so that previews run before recording), and the graphs'
// start and end as one recording.
//
// Everything here runs on the owner's queue (the recorder's) except the
// queries marked otherwise. A step that must give the devices time to settle
// answers through a completion after a delayed task on the clock; the queue
// is never held meanwhile.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/PreviewLayer.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRCaptureGraph.h"
#include "recorder/Recording/BRVRDevice.h"
#include "recorder/Recording/BRVRStreamRecords.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

class BRVRDeviceManager;
class BRVRDevicePresence;

class BRVRRecordingSession {
public:
    // (success, the failure when it failed); on the owner's queue.
    using Done = std::function<void(bool ok, const brv::Error& failure)>;

    struct Parts {
        BRVRCaptureGraphEnvironment graph;  // its clock is set
        BRVRDeviceManager& deviceManager;
        BRVRDevicePresence& presence;
        brv::dispatch::Queue& owner;
        // Hears each graph's sample-validation failures and runtime errors.
        BRVRCaptureGraphDelegate& graphDelegate;
    };

    explicit BRVRRecordingSession(Parts parts);
    BRVRRecordingSession(const BRVRRecordingSession&) = delete;
    BRVRRecordingSession& operator=(const BRVRRecordingSession&) = delete;

    // Configuration steps.
    void replacePrimaryDevice(bool audio, const std::string& deviceId, int32_t bitrate,
                              const std::optional<BRVRVideoQualitySettings>& preset, Done done);
    void setSystemAudio(bool on, Done done);
    bool recordSystemAudio() const { return recordSystemAudio_.load(); }  // on any thread
    bool addSecondary(const std::string& deviceId, const BRVRVideoQualitySettings& preset, brv::Error* error);
    bool removeSecondary(const std::string& deviceId, brv::Error* error);
    // Ends the primary stream's graph and lets its devices go, after the
    // devices' settling time.
    void clearPrimaryStream(Done done);
    void releasePrimaryDevice(bool audio);
    bool hasSecondary(const std::string& deviceId) const;
    void setPrimaryStreamId(const std::string& streamId);
    bool setSecondaryStreamId(const std::string& deviceId, const std::string& streamId, brv::Error* error);
    void setRecordingFolder(const std::string& folder);
    void setBroadcastScheme(const std::optional<std::string>& scheme, const std::optional<std::string>& serverName);
    bool remakePreviewLayer(const std::string& deviceId);
    // The capture of `graph`'s stream failed outside a recording.
    void captureFailed(const BRVRCaptureGraph* graph, const brv::Error& error) { records_.captureFailed(graph, error); }

    // Starts every graph's recording; on failure the graphs that started end
    // theirs (their sessions keep running for the previews).
    bool startAllStreams(brv::Error* error);
    // Serves stop, reset and abort: every stream ends and its devices go.
    // The first graph whose files could not be completed, when one could not.
    std::optional<brv::Error> tearDownAllStreams();

    // Whether a stream's graph uses the device, and the device's name.
    struct DeviceUse {
        bool primary = false;
        bool secondary = false;
        std::string name;
    };
    DeviceUse useOfDevice(const std::string& deviceId) const;

    // Runs `then` on the owner's queue once `seconds` have passed on the
    // clock (at once for none). One wait at a time.
    void afterWait(double seconds, std::function<void()> then);
    // Runs a pending wait's continuation now, for a recorder going away;
    // false when none was pending.
    bool finishWaitNow();
    // Takes every graph out of the records, without their delegate.
    std::vector<std::shared_ptr<BRVRCaptureGraph>> detachAllGraphs();

    // The records, for the queries on any thread.
    const BRVRStreamRecords& records() const { return records_; }

private:
    template <class F>
    void modifyRecords(F&& change) {
        records_.modify(std::forward<F>(change));
    }

    bool rebuildPrimary(bool audio, const std::string& deviceId, int32_t bitrate,
                        const std::optional<BRVRVideoQualitySettings>& preset, brv::Error* error);
    bool buildPrimaryGraph(brv::Error* error);
    // Stops and drops the primary graph before it is built again with other
    // devices; `then` runs after the devices' time to settle.
    void dropPrimaryGraphForRebuild(Done then);
    bool tearDownGraph(CaptureGraphInfo& info, brv::Error* error);
    bool checkDevice(const std::string& deviceId, BRVRDeviceMediaType mediaType, BRVRDevicePtr* outDevice,
                     brv::Error* error) const;
    bool makePreviewLayer(CaptureGraphInfo& info, brv::Error* error);
    bool startStream(CaptureGraphInfo& info, const char* streamIdName, const char* failedCall,
                     std::vector<std::shared_ptr<BRVRCaptureGraph>>* attempted, brv::Error* error);
    void releaseDevice(BRVRDevicePtr& device, std::string& deviceId);
    void dropGraph(CaptureGraphInfo& info);
    static bool parseDisplayId(const std::string& deviceId, uint32_t* outDisplayId, brv::Error* error);
    static bool isScreenId(const std::string& deviceId);

    Parts parts_;
    brv::Clock& clock_;
    std::atomic<bool> recordSystemAudio_{false};

    BRVRStreamRecords records_;
    // The owner's view of the records.
    CaptureGraphInfo& primary_{records_.primary()};
    BRVRStreamRecords::Secondaries& secondaries_{records_.secondaries()};
    // The owner's alone.
    std::string recordingFolder_;
    std::optional<std::string> broadcastScheme_;
    std::optional<std::string> broadcastServerName_;

    std::unique_ptr<brv::Timer> wait_;
    std::function<void()> afterWait_;
};
