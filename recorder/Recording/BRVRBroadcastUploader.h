#pragma once

// Sends a stream's live broadcast to the server: registers the ladder levels
// (one segmenter each), announces the broadcast with a start request, groups
// the levels' segments by start time into numbered sets, and lets a number of
// workers send them, the lowest-bitrate level first, dropping what has fallen
// too far behind and retrying what failed. Stopping drains the queue and ends
// the broadcast with one stop request.
//
//   start    PUT    /Brivaro/Services/BroadcastUpload.svc/<id>   JSON body
//   segment  PUT    .../<id>/<stream id>/<set>?format=raw&duration=<HNS>
//   stop     DELETE /Brivaro/Services/BroadcastUpload.svc/<id>
//
// Everything the uploader holds belongs to one serial queue of its own; the
// public calls hand their work to it. A worker is a sequence of steps on that
// queue, not a thread: its requests go to the shared HTTP engine and their
// replies come back to the queue, and its waits (for segments, a failed
// cycle's pause, the stop's patience) are timers on the injected clock. So
// the broadcast never stalls the recording: segment intake waits only for the
// queue's short turn, and the send queue is bounded by the stale window.
// Destroying the uploader cancels its requests and timers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "recorder/Recording/BRVRSegmenterDelegate.h"

class BRVRDefaults;
class BRVRBroadcastRequests;
class BRVRBroadcastSegmentSets;
struct BRVRBroadcastSegment;

namespace brv::dispatch {
class SerialQueue;
}
namespace brv::http {
struct Result;
}

struct BRVRBroadcastUploaderEnvironment {
    // Waits, pauses and time-outs. Required.
    brv::Clock* clock = nullptr;
    // The engine settings to read; null: BRVRDefaults::sharedInstance().
    std::shared_ptr<const BRVRDefaults> defaults;
    // Certificates of the server's authority; nothing: the client's default.
    std::optional<std::string> caBundlePath;
    // A test setting: plain http to a loopback server. Never set otherwise.
    bool allowLoopbackHttp = false;
};

class BRVRBroadcastUploader final : public BRVRSegmenterDelegate {
public:
    using Environment = BRVRBroadcastUploaderEnvironment;

    enum State : int32_t { Created = 1, Started = 2, Streaming = 3, Stopping = 4 };

    static constexpr int64_t kMinimumTargetSegmentDuration = 30'000'000;
    static constexpr const char* kServicePath = "/Brivaro/Services/BroadcastUpload.svc/";

    // T in HNS (at least 3 s) and the number of levels. The workers wait for
    // the levels.
    static std::shared_ptr<BRVRBroadcastUploader> create(int64_t targetSegmentDuration, int32_t hlsStreamCount,
                                                         brv::Error* error, Environment environment);
    ~BRVRBroadcastUploader() override;
    BRVRBroadcastUploader(const BRVRBroadcastUploader&) = delete;
    BRVRBroadcastUploader& operator=(const BRVRBroadcastUploader&) = delete;

    // Any thread but the uploader's own; the calls below as well.

    // The target: "https" (or, with the test setting, "http" to a loopback
    // host), a host with an optional port, and the broadcast id (a UUID).
    bool startWithScheme(const std::string& scheme, const std::string& serverName, const std::string& broadcastId,
                         brv::Error* error);

    // BRVRSegmenterDelegate
    void startWithHlsStreamId(int32_t hlsStreamId, int32_t videoBitrate, int32_t videoWidth, int32_t videoHeight,
                              int32_t audioBitrate) override;
    bool deliverSegmentWithHlstStreamId(int32_t hlsStreamId, int64_t start, int64_t duration,
                                        std::string rawSampleBlock) override;
    void stopWithHlsStreamId(int32_t hlsStreamId) override;

    // Drains the queue, ends the broadcast and waits for the workers, a
    // minute on the clock at most. False with -2 when a worker is still busy
    // then.
    bool stopWithError(brv::Error* error);

    int32_t state() const;
    int32_t countWorkers() const { return countWorkers_; }
    // Segment sets made so far.
    int32_t sequence() const;
    // Segments queued to send.
    int32_t queuedSegments() const;
    // Requests sent whose replies the uploader has not taken yet: with none,
    // all it does next waits for the clock or for segments.
    std::size_t requestsUnderway() const;

    // The JSON body of the start request for these levels (stream id to
    // audio bitrate, video bitrate, width, height).
    struct HLSStreamInfo {
        int32_t audioBitrate = 0;
        int32_t videoBitrate = 0;
        int32_t videoWidth = 0;
        int32_t videoHeight = 0;
    };
    static std::string startRequestBody(int64_t targetSegmentDuration, const std::map<int32_t, HLSStreamInfo>& streams);

private:
    using SegmentPtr = std::shared_ptr<BRVRBroadcastSegment>;
    struct Worker;
    struct StopWaiter;

    explicit BRVRBroadcastUploader(Environment environment);

    // All below run on queue_.
    void abandon();
    void registerLevel(int32_t hlsStreamId, const HLSStreamInfo& info);
    bool takeSegment(const SegmentPtr& segment);
    void beginStop(const std::shared_ptr<StopWaiter>& waiter);
    void finishStopWaiters(bool finished);

    // A worker's cycle: the start request (once for all), a wait for
    // segments, one segment sent, and after a failure a pause.
    void wakeWorkersWaitingForStream();
    void beginCycle(std::size_t worker);
    void requestStart(std::size_t worker);
    bool startReplied(const brv::http::Result& result, const std::string& path);
    void startFinished(std::size_t worker, bool succeeded);
    void awaitSegments(std::size_t worker);
    void segmentWaitEnded(std::size_t worker);
    void segmentsQueued();
    void segmentsReady(std::size_t worker);
    void sendNext(std::size_t worker);
    void segmentReplied(std::size_t worker, const SegmentPtr& segment, const brv::http::Result& result,
                        const std::string& path, brv::Clock::TimePoint began);
    void cycleEnded(std::size_t worker, bool succeeded);
    // Stopping, and nothing more is worth retrying.
    bool stopDrainOver() const;
    void leave(std::size_t worker);
    void endBroadcast();
    void workerFinished();

    Environment environment_;
    brv::Clock& clock_;
    int32_t countStreams_ = 0;
    int32_t countWorkers_ = 0;
    int64_t targetSegmentDuration_ = 0;
    int64_t hlsBroadcastWindowHNS_ = 0;
    double hlsBroadcastSegmentPutTimeout_ = 0;

    // Owned by queue_.
    bool abandoned_ = false;
    int32_t state_ = Created;
    std::string broadcastId_;  // lower-case UUID text
    std::map<int32_t, HLSStreamInfo> streams_;
    std::unique_ptr<BRVRBroadcastSegmentSets> segmentSets_;
    std::unique_ptr<BRVRBroadcastRequests> requests_;
    std::vector<Worker> workers_;
    bool startUnderway_ = false;
    bool startRequested_ = false;
    bool startRequestFailedOnce_ = false;
    bool broadcastRefused_ = false;  // 403 to the first start
    std::vector<std::size_t> startWaiters_;
    brv::Clock::TimePoint stopBegan_;
    bool stopRequested_ = false;
    int32_t uploadInProgressCount_ = 0;
    int32_t finishedWorkers_ = 0;
    // The first worker to leave waits this long for the others before it
    // ends the broadcast.
    bool stopperWaiting_ = false;
    std::unique_ptr<brv::Timer> stopperTimer_;
    std::vector<std::shared_ptr<StopWaiter>> stopWaiters_;

    // Declared last: destroyed first, while what its tasks touch still exists.
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
};
