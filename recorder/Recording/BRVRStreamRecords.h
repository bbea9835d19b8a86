#pragma once

// The recorder's records of its streams: the primary stream and each
// secondary stream, by video device. They belong to the recorder's queue,
// which reads them freely and writes them through modify(); the queries that
// the application and the graphs' reports make on their own threads read
// them under the lock that modify() takes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/SourceLocation.h"
#include "capture/PreviewLayer.h"
#include "recorder/Recording/BRVRCaptureGraph.h"
#include "recorder/Recording/BRVRDevice.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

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
    // What ended the graph's capture before a recording began: a stream that
    // would record nothing, so its recording may not start.
    std::optional<brv::Error> captureFailure;
};

class BRVRStreamRecords {
public:
    using Secondaries = std::map<std::string, CaptureGraphInfo>;

    // On the owner's queue.
    CaptureGraphInfo& primary() { return primary_; }
    Secondaries& secondaries() { return secondaries_; }
    template <class F>
    void modify(F&& change) {
        std::lock_guard lock(mutex_);
        change();
    }
    // The capture of `graph`'s stream failed outside a recording.
    void captureFailed(const BRVRCaptureGraph* graph, const brv::Error& error);

    // On any thread.
    bool getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, const std::string& forVideoDevice,
                         brv::Error* error) const;
    std::shared_ptr<BRVRCaptureGraph> primaryGraph() const;
    std::shared_ptr<BRVRCaptureGraph> secondaryGraph(const std::string& deviceId) const;
    // The graph a query asks, or null with the reason in `error`, logged at
    // the query's place.
    std::shared_ptr<BRVRCaptureGraph> readyPrimaryGraph(
        brv::Error* error, brv::SourceLocation where = brv::SourceLocation::current()) const;
    std::shared_ptr<BRVRCaptureGraph> readySecondaryGraph(
        const std::string& deviceId, brv::Error* error,
        brv::SourceLocation where = brv::SourceLocation::current()) const;
    // The device a graph's stream records, for its validation reports; empty
    // when the graph is not one of ours.
    std::string deviceOfGraph(const BRVRCaptureGraph* graph, bool forAudio) const;
    // The graph recording the device and whether it is its audio.
    std::shared_ptr<BRVRCaptureGraph> graphOfDevice(const std::string& deviceId, bool* forAudio) const;
    // Whether the device's stream is the primary one, or a secondary one.
    enum class StreamOf { None, Primary, Secondary };
    StreamOf streamOfVideoDevice(const std::string& deviceId) const;
    CaptureGraphInfo primaryInfo() const;
    std::optional<CaptureGraphInfo> secondaryInfo(const std::string& deviceId) const;
    std::vector<std::string> secondaryDeviceIds() const;

private:
    const CaptureGraphInfo* findSecondaryLocked(const std::string& deviceId) const;

    mutable std::mutex mutex_;
    CaptureGraphInfo primary_;
    Secondaries secondaries_;
};
