#pragma once

// Sends a stream's live broadcast to the server: registers the ladder levels
// (one segmenter each), announces the broadcast with a start request, groups
// the levels' segments by start time into numbered sets, and lets a pool of
// worker threads send them, the lowest-bitrate level first, dropping what has
// fallen too far behind and retrying what failed. Stopping drains the queue
// and ends the broadcast with one stop request.
//
//   start    PUT    /Brivaro/Services/BroadcastUpload.svc/<id>   JSON body
//   segment  PUT    .../<id>/<stream id>/<set>?format=raw&duration=<HNS>
//   stop     DELETE /Brivaro/Services/BroadcastUpload.svc/<id>
//
// The broadcast never stalls the recording: segment intake only takes short
// locks, the send queue is bounded by the stale window, and every request
// runs on a worker thread. The object outlives its workers: destroying it
// cancels their requests and joins them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BRVRSegmenterDelegate.h"
#include "BRVRSignalingPriorityQueue.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "http/HttpClient.h"

class BRVRDefaults;

struct BRVRBroadcastUploaderEnvironment {
    // Waits, pauses and time-outs; nullptr: brv::Clock::system().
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

    // T in HNS (at least 3 s) and the number of levels. The workers start at
    // once and wait for the levels.
    static std::shared_ptr<BRVRBroadcastUploader> create(int64_t targetSegmentDuration, int32_t hlsStreamCount,
                                                         brv::Error* error, Environment environment = {});
    ~BRVRBroadcastUploader() override;
    BRVRBroadcastUploader(const BRVRBroadcastUploader&) = delete;
    BRVRBroadcastUploader& operator=(const BRVRBroadcastUploader&) = delete;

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

    // Drains the queue, ends the broadcast and waits for the workers, about a
    // minute at most. False with -2 when a worker is still busy then.
    bool stopWithError(brv::Error* error);

    int32_t state() const;
    int32_t countWorkers() const { return countWorkers_; }
    // Segment sets made so far.
    int32_t sequence() const;
    // Segments queued to send.
    int32_t queuedSegments() const;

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
    struct HLSSegment;
    struct SegmentSet;
    using SegmentPtr = std::shared_ptr<HLSSegment>;
    using SendQueue = BRVRSignalingPriorityQueue<SegmentPtr>;
    struct Exchange;

    BRVRBroadcastUploader() = default;
    void workerThreadMain();
    bool sendStartRequest();
    bool processSendQueue();
    void clearStaleSegmentsLocked();
    bool sendSingleSegment(const HLSSegment& segment);
    void sendStopRequest();
    // One request, waited for on this worker; cancelled when the uploader goes.
    brv::http::Result perform(brv::http::Request request);
    brv::http::Request makeRequest(const std::string& method, const std::string& path) const;
    // The error text of a refused request: method, status, path, allowed
    // headers and the start of the body.
    void logRefusal(int64_t code, const brv::http::Response& response, const std::string& path) const;
    void logTransportFailure(const brv::http::Result& result, const std::string& path) const;
    void dropStalePendingSetsLocked(int64_t newestStart);
    bool isStarted() const;
    // Stopping, and nothing more is worth retrying.
    bool stopDrainOver() const;
    bool abandoned() const { return abandoned_.load(); }

    Environment environment_;
    brv::Clock* clock_ = nullptr;

    bool startRequestFailedOnce_ = false;  // under startRequestLock_
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> broadcastRefused_{false};  // 403 to the first start
    bool stopRequested_ = false;                 // under stopRequestLock_
    int32_t sequence_ = 0;                       // under pendingLock_
    int32_t countStreams_ = 0;
    int32_t countWorkers_ = 0;
    int32_t state_ = Created;            // under stateLock_
    int32_t uploadInProgressCount_ = 0;  // under stopRequestLock_
    int32_t finishedWorkers_ = 0;        // under stateLock_
    brv::Clock::TimePoint stopBegan_;    // under stateLock_
    int64_t targetSegmentDuration_ = 0;
    std::map<int32_t, HLSStreamInfo> streams_;          // under streamsLock_
    std::vector<int32_t> streamIds_;                    // fixed once the queue exists
    std::unique_ptr<SendQueue> sendQueue_;              // made once, under streamsLock_ and stateLock_
    std::map<int64_t, SegmentSet> pendingSegmentSets_;  // under pendingLock_
    std::vector<std::thread> threads_;

    mutable std::mutex stateLock_;
    std::condition_variable stateChanged_;
    mutable std::mutex streamsLock_;
    mutable std::mutex pendingLock_;
    std::mutex startRequestLock_;
    std::mutex stopRequestLock_;
    std::condition_variable workersLeft_;

    std::string scheme_;
    std::string serverName_;
    std::string broadcastId_;  // lower-case UUID text
    int64_t hlsBroadcastWindowHNS_ = 0;
    double hlsBroadcastSegmentPutTimeout_ = 0;
    uint64_t connectionGroup_ = 0;

    // Requests in flight, cancelled when the uploader is destroyed.
    std::atomic<bool> abandoned_{false};
    std::mutex exchangesLock_;
    std::condition_variable pause_;  // a failed worker's pause; the destructor cuts it short
    std::set<std::shared_ptr<Exchange>> exchanges_;
};
