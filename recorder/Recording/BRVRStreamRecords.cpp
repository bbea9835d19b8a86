/*
 * Keeps what is known of the primary and secondary streams and answers queries about it under one
 * mutex. Secondary streams are found by their map key, the device id, or by comparing graph
 * pointers. Queries hand out shared pointers or copies, so a caller can go on using the result
 * after the lock is released. The ready variants add a logged error where the plain ones return
 * only null.
 */
#include "recorder/Recording/BRVRStreamRecords.h"

#include "recorder/Recording/BRVErrors.h"

using brv::Error;

// modify() holds the mutex while the lambda runs, and that mutex is not recursive: nothing inside
// may call a method that locks it. A null graph is ruled out because it would equal the empty
// pointer of a record without a graph.
void BRVRStreamRecords::captureFailed(const BRVRCaptureGraph* graph, const Error& error) {
    modify([&] {
        if (graph && primary_.captureGraph.get() == graph) primary_.captureFailure = error;
        for (auto& [id, info] : secondaries_) {
            if (graph && info.captureGraph.get() == graph) info.captureFailure = error;
        }
    });
}

// The caller must hold the mutex. The returned pointer leads into the map, so it may not be used
// after the lock is released.
const CaptureGraphInfo* BRVRStreamRecords::findSecondaryLocked(const std::string& deviceId) const {
    const auto it = secondaries_.find(deviceId);
    return it == secondaries_.end() ? nullptr : &it->second;
}

std::shared_ptr<BRVRCaptureGraph> BRVRStreamRecords::primaryGraph() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock and shares ownership, so the graph outlives a record that
    // drops it meanwhile.
    return primary_.captureGraph;
}

std::shared_ptr<BRVRCaptureGraph> BRVRStreamRecords::secondaryGraph(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    const auto* info = findSecondaryLocked(deviceId);
    // Null means either an unknown device or a record without a graph; readySecondaryGraph tells
    // the two apart.
    return info ? info->captureGraph : nullptr;
}

bool BRVRStreamRecords::getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer,
                                        const std::string& forVideoDevice, Error* error) const {
    std::lock_guard lock(mutex_);
    // The empty test keeps an empty request from matching a primary stream without a video device.
    // True means that a record was found, not that its layer is set.
    if (!primary_.videoDeviceId.empty() && primary_.videoDeviceId == forVideoDevice) {
        *outPreviewLayer = primary_.previewLayer;
        return true;
    }
    if (const auto* info = findSecondaryLocked(forVideoDevice)) {
        *outPreviewLayer = info->previewLayer;
        return true;
    }
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorPreviewNotAvailable), error);
}

std::shared_ptr<BRVRCaptureGraph> BRVRStreamRecords::readyPrimaryGraph(Error* error, brv::SourceLocation where) const {
    auto graph = primaryGraph();
    if (!graph) BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorCaptureGraphNotReady), error, where);
    return graph;
}

std::shared_ptr<BRVRCaptureGraph> BRVRStreamRecords::readySecondaryGraph(const std::string& deviceId, Error* error,
                                                                         brv::SourceLocation where) const {
    std::shared_ptr<BRVRCaptureGraph> graph;
    {
        // The lock covers the lookup and the copy of the pointer; it is released before a missing
        // graph is reported.
        std::lock_guard lock(mutex_);
        const auto* info = findSecondaryLocked(deviceId);
        if (!info) {
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorDeviceNotFound), error, where);
            return nullptr;
        }
        graph = info->captureGraph;
    }
    if (!graph) BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorCaptureGraphNotReady), error, where);
    return graph;
}

std::string BRVRStreamRecords::deviceOfGraph(const BRVRCaptureGraph* graph, bool forAudio) const {
    std::string deviceId;
    std::lock_guard lock(mutex_);
    if (graph && primary_.captureGraph.get() == graph) {
        deviceId = forAudio ? primary_.audioDeviceId : primary_.videoDeviceId;
    }
    for (const auto& [id, info] : secondaries_) {
        // A secondary record is answered with its video device whatever forAudio says, since only
        // the primary has an audio device id.
        if (graph && info.captureGraph.get() == graph) deviceId = info.videoDeviceId;
    }
    return deviceId;
}

std::shared_ptr<BRVRCaptureGraph> BRVRStreamRecords::graphOfDevice(const std::string& deviceId, bool* forAudio) const {
    std::lock_guard lock(mutex_);
    *forAudio = false;
    // Audio is tested first, so a device that serves the primary as both audio and video is
    // reported as audio.
    if (!deviceId.empty() && deviceId == primary_.audioDeviceId) {
        *forAudio = true;
        return primary_.captureGraph;
    }
    if (!deviceId.empty() && deviceId == primary_.videoDeviceId) return primary_.captureGraph;
    if (const auto* info = findSecondaryLocked(deviceId)) return info->captureGraph;
    return nullptr;
}

BRVRStreamRecords::StreamOf BRVRStreamRecords::streamOfVideoDevice(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    // Compares with the device object, not the stored id text: without that object the primary
    // does not match.
    if (primary_.videoDevice && primary_.videoDevice->id() == deviceId) return StreamOf::Primary;
    return findSecondaryLocked(deviceId) ? StreamOf::Secondary : StreamOf::None;
}

CaptureGraphInfo BRVRStreamRecords::primaryInfo() const {
    std::lock_guard lock(mutex_);
    // The whole record is copied under the lock, so its fields belong to the same moment; the
    // pointers in it still share their objects.
    return primary_;
}

std::optional<CaptureGraphInfo> BRVRStreamRecords::secondaryInfo(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    if (const auto* info = findSecondaryLocked(deviceId)) return *info;
    return std::nullopt;
}

std::vector<std::string> BRVRStreamRecords::secondaryDeviceIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    // The ids come out in ascending order without duplicates, as the map holds its keys.
    for (const auto& [id, info] : secondaries_) ids.push_back(id);
    return ids;
}
