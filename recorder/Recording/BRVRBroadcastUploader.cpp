#include "BRVRBroadcastUploader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <climits>
#include <system_error>

#include "BRVErrors.h"
#include "BRVLog.h"
#include "BRVRDefaults.h"
#include "BRVRH264Encoder.h"
#include "BRVRStreamFileNames.h"

using namespace groundwork;

using brv::Error;

namespace {

constexpr int32_t kH264MainProfile = 77;
// A worker whose cycle failed starts its next one this long after the last began.
constexpr double kRetryCycleSeconds = 3.0;
// How long a worker waits for segments before it looks at the state again.
constexpr double kQueueWaitSeconds = 1.0;
// stopWithError's wait for the workers: 12 rounds of 5 s.
constexpr double kStopWaitSeconds = 60.0;
// Once stopping, failed segments are retried for this long; after that a
// failure ends the worker, so the stop stays within its minute.
constexpr double kStopDrainSeconds = 30.0;
// Error texts carry at most this much of a refusal's body.
constexpr size_t kLoggedBodyBytes = 256;

// Response headers an error text may show: none of them can carry a
// credential or a cookie.
bool isLoggableHeader(const std::string& name) {
    for (const char* allowed : {"Content-Type", "Content-Length", "Date", "Retry-After", "Server"}) {
        if (brv::http::Headers::namesEqual(name, allowed)) return true;
    }
    return false;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A host name or address with an optional port: nothing that could change
// the URL's path, add a user or end the authority.
bool isPlainServerName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return false;
    }
    return true;
}

bool isLoopbackServer(const std::string& serverName) {
    std::string host = lower(serverName);
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

struct BRVRBroadcastUploader::HLSSegment {
    int32_t hlsStreamId = 0;
    int32_t sequence = INT32_MIN;
    brv::http::RequestBody data;  // the block, shared and never copied
    int64_t start = 0;
    int64_t duration = 0;
};

struct BRVRBroadcastUploader::SegmentSet {
    int32_t sequence = 0;
    int64_t start = 0;
    int64_t duraiton = 0;
    std::map<int32_t, SegmentPtr> dict;
};

struct BRVRBroadcastUploader::Exchange {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool cancelled = false;
    brv::http::Result result;
    std::shared_ptr<brv::http::Transfer> transfer;
};

std::shared_ptr<BRVRBroadcastUploader> BRVRBroadcastUploader::create(int64_t targetSegmentDuration,
                                                                     int32_t hlsStreamCount, Error* error,
                                                                     Environment environment) {
    if (targetSegmentDuration < kMinimumTargetSegmentDuration) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "targetSegmentDuration >= 30000000"),
                             error);
        return nullptr;
    }
    if (hlsStreamCount <= 0) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "countStreams > 0"), error);
        return nullptr;
    }
    auto defaults = environment.defaults ? environment.defaults : BRVRDefaults::sharedInstance();
    if (!defaults) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"), error);
        return nullptr;
    }

    std::shared_ptr<BRVRBroadcastUploader> uploader(new BRVRBroadcastUploader());
    uploader->environment_ = std::move(environment);
    uploader->clock_ = uploader->environment_.clock ? uploader->environment_.clock : &brv::Clock::system();
    uploader->targetSegmentDuration_ = targetSegmentDuration;
    uploader->countStreams_ = hlsStreamCount;
    const int32_t parallel = defaults->hlsBroadcastParallelUpload();
    uploader->countWorkers_ = parallel > 0 ? parallel * hlsStreamCount : 1;
    uploader->uploadInProgressCount_ = uploader->countWorkers_;
    uploader->hlsBroadcastWindowHNS_ = defaults->hlsBroadcastWindowHNS();
    uploader->hlsBroadcastSegmentPutTimeout_ = defaults->hlsBroadcastSegmentPutTimeout();
    uploader->connectionGroup_ = brv::http::newConnectionGroup();

    try {
        for (int32_t i = 0; i < uploader->countWorkers_; ++i) {
            uploader->threads_.emplace_back([raw = uploader.get()] { raw->workerThreadMain(); });
        }
    } catch (const std::system_error&) {
        // The destructor ends the workers already running.
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "thread"), error);
        return nullptr;
    }
    return uploader;
}

BRVRBroadcastUploader::~BRVRBroadcastUploader() {
    // Abandoned or stopped: nothing a worker still does is wanted. Cut its
    // request and its pause short, then wait for it, so no worker ever
    // outlives the object it runs on.
    abandoned_ = true;
    { std::lock_guard guard(stateLock_); }
    stateChanged_.notify_all();
    std::vector<std::shared_ptr<Exchange>> exchanges;
    {
        std::lock_guard guard(exchangesLock_);
        exchanges.assign(exchanges_.begin(), exchanges_.end());
    }
    pause_.notify_all();
    {
        std::lock_guard guard(stateLock_);
        if (sendQueue_) sendQueue_->lock().interruptWaiters();
    }
    for (auto& exchange : exchanges) {
        std::shared_ptr<brv::http::Transfer> transfer;
        {
            std::lock_guard guard(exchange->mutex);
            exchange->cancelled = true;
            transfer = exchange->transfer;
        }
        if (transfer) transfer->cancel();
        exchange->finished.notify_all();
    }
    { std::lock_guard guard(stopRequestLock_); }
    workersLeft_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

bool BRVRBroadcastUploader::startWithScheme(const std::string& scheme, const std::string& serverName,
                                            const std::string& broadcastId, Error* error) {
    if (serverName.empty()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "serverName.length != 0"),
                                    error);
    }
    const auto id = BRVRStreamFileNames::sid(broadcastId);
    if (!id) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "broadcastId != nil"), error);
    }
    if (!isPlainServerName(serverName)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "serverName is a host with an optional port"), error);
    }
    // Segments are the recording itself: they go encrypted and to a verified
    // server only. Plain http is a test setting, and only to this machine.
    const std::string lowerScheme = lower(scheme);
    const bool secure = lowerScheme == "https";
    const bool loopbackHttp = lowerScheme == "http" && environment_.allowLoopbackHttp && isLoopbackServer(serverName);
    if (!secure && !loopbackHttp) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                     "scheme is https (live broadcast is never sent unencrypted)"),
            error);
    }
    scheme_ = lowerScheme;
    serverName_ = serverName;
    broadcastId_ = *id;
    {
        std::lock_guard guard(stateLock_);
        state_ = Started;
    }
    stateChanged_.notify_all();
    return true;
}

void BRVRBroadcastUploader::startWithHlsStreamId(int32_t hlsStreamId, int32_t videoBitrate, int32_t videoWidth,
                                                 int32_t videoHeight, int32_t audioBitrate) {
    std::lock_guard guard(streamsLock_);
    streams_[hlsStreamId] = HLSStreamInfo{audioBitrate, videoBitrate, videoWidth, videoHeight};
    if (static_cast<int32_t>(streams_.size()) != countStreams_) return;
    std::vector<int32_t> ids;
    for (const auto& entry : streams_) ids.push_back(entry.first);  // ascending
    Error queueError;
    auto queue = SendQueue::create(ids, &queueError);
    if (!queue) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.sendQueue"));
        return;
    }
    {
        std::lock_guard stateGuard(stateLock_);
        if (sendQueue_) return;
        streamIds_ = std::move(ids);
        sendQueue_ = std::move(queue);
        if (state_ != Stopping) state_ = Streaming;
    }
    stateChanged_.notify_all();
}

void BRVRBroadcastUploader::stopWithHlsStreamId(int32_t hlsStreamId) { (void)hlsStreamId; }

int32_t BRVRBroadcastUploader::state() const {
    std::lock_guard guard(stateLock_);
    return state_;
}

int32_t BRVRBroadcastUploader::sequence() const {
    std::lock_guard guard(pendingLock_);
    return sequence_;
}

int32_t BRVRBroadcastUploader::queuedSegments() const {
    SendQueue* queue = nullptr;
    {
        std::lock_guard guard(stateLock_);
        queue = sendQueue_.get();
    }
    if (!queue) return 0;
    queue->lock().lock();
    const int32_t count = queue->totalCount();
    queue->lock().unlockWithCondition(queue->getCurrentCondition());
    return count;
}

bool BRVRBroadcastUploader::isStarted() const { return startRequested_.load(); }

void BRVRBroadcastUploader::dropStalePendingSetsLocked(int64_t newestStart) {
    // A set whose levels never all arrive (their cuts fell apart) would wait
    // for ever; once it is a whole window behind, it could only be dropped as
    // stale anyway.
    for (auto it = pendingSegmentSets_.begin(); it != pendingSegmentSets_.end();) {
        if (it->first >= newestStart - hlsBroadcastWindowHNS_) break;
        BRVLog("BRVRBroadcastUploader: drop incomplete segment set %d (start=%lld, %zu of %d levels)",
               it->second.sequence, static_cast<long long>(it->first), it->second.dict.size(), countStreams_);
        it = pendingSegmentSets_.erase(it);
    }
}

bool BRVRBroadcastUploader::deliverSegmentWithHlstStreamId(int32_t hlsStreamId, int64_t start, int64_t duration,
                                                           std::string rawSampleBlock) {
    if (rawSampleBlock.empty()) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "size > 0"));
        return false;
    }
    SendQueue* queue = nullptr;
    {
        std::lock_guard guard(stateLock_);
        if (state_ != Started && state_ != Streaming) return false;
        queue = sendQueue_.get();
    }
    auto segment = std::make_shared<HLSSegment>();
    segment->hlsStreamId = hlsStreamId;
    segment->data = brv::http::RequestBody::fromBytes(std::move(rawSampleBlock));
    segment->start = start;
    segment->duration = duration;

    size_t levels = 0;
    {
        std::lock_guard guard(streamsLock_);
        levels = streams_.size();
    }
    std::vector<SegmentPtr> complete;
    {
        std::lock_guard guard(pendingLock_);
        dropStalePendingSetsLocked(start);
        auto found = pendingSegmentSets_.find(start);
        if (found == pendingSegmentSets_.end()) {
            SegmentSet set;
            set.sequence = sequence_++;
            set.start = start;
            set.duraiton = duration;
            found = pendingSegmentSets_.emplace(start, std::move(set)).first;
        }
        segment->sequence = found->second.sequence;
        found->second.dict[hlsStreamId] = segment;
        if (found->second.dict.size() >= levels) {
            for (auto& entry : found->second.dict) complete.push_back(entry.second);
            pendingSegmentSets_.erase(found);
        }
    }
    // Before the levels are all registered there is no queue: a set that
    // completes then has nowhere to go.
    if (!complete.empty() && queue) {
        queue->lock().lock();
        for (auto& member : complete) queue->enqueueItem(member, member->hlsStreamId, member->start);
        // Dropping stale segments here too keeps the queue bounded while the
        // start has not succeeded.
        clearStaleSegmentsLocked();
        queue->lock().unlockWithCondition(queue->getCurrentCondition());
    }
    return true;
}

void BRVRBroadcastUploader::clearStaleSegmentsLocked() {
    if (streamIds_.empty()) return;
    const int32_t lowest = streamIds_.front();
    int64_t newest = 0;
    if (!sendQueue_->peekLastKeyAtPriority(lowest, &newest)) return;
    sendQueue_->removeItemsAtPriority(lowest, newest - hlsBroadcastWindowHNS_);
    for (size_t i = 1; i < streamIds_.size(); ++i) sendQueue_->removeItemsAtPriority(streamIds_[i], newest);
}

void BRVRBroadcastUploader::workerThreadMain() {
    while (!abandoned()) {
        SendQueue* queue = nullptr;
        {
            std::unique_lock guard(stateLock_);
            stateChanged_.wait(guard, [this] { return state_ == Streaming || state_ == Stopping || abandoned(); });
            queue = sendQueue_.get();
        }
        // Stopping before every level registered: nothing can be sent.
        if (abandoned() || !queue) break;

        const auto t0 = clock_->now();
        const bool ok1 = sendStartRequest();
        bool stoppingMark = false;
        bool leave = false;
        while (!abandoned()) {
            if (!queue->lock().lockWhenCondition(1, *clock_, brv::Clock::Seconds(kQueueWaitSeconds))) {
                if (stoppingMark) {
                    leave = true;
                    break;
                }
                if (state() == Stopping) stoppingMark = true;
                continue;
            }
            queue->lock().unlockWithCondition(queue->getCurrentCondition());
            leave = stoppingMark;
            break;
        }
        if (leave || abandoned()) break;

        const bool ok2 = processSendQueue();
        if (ok1 && ok2) continue;
        BRVLog("BRVRBroadcastUploader -workerThreadMain: process failed for stream %s", upper(broadcastId_).c_str());
        // Once stopping, a start that never succeeded, or segments the server
        // keeps refusing past the drain time, would keep the worker from ever
        // finding the queue empty: it leaves instead.
        if (stopDrainOver()) break;
        const brv::Clock::Seconds left =
            brv::Clock::Seconds(kRetryCycleSeconds) - std::chrono::duration<double>(clock_->now() - t0);
        if (left.count() > 0) {
            std::unique_lock guard(exchangesLock_);
            clock_->waitFor(guard, pause_, left, [this] { return abandoned(); });
        }
    }
    {
        std::lock_guard guard(stopRequestLock_);
        --uploadInProgressCount_;
    }
    workersLeft_.notify_all();
    if (!abandoned()) sendStopRequest();
    {
        std::lock_guard guard(stateLock_);
        ++finishedWorkers_;
    }
    stateChanged_.notify_all();
}

brv::http::Request BRVRBroadcastUploader::makeRequest(const std::string& method, const std::string& path) const {
    brv::http::Request request;
    request.method = method;
    request.url = scheme_ + "://" + serverName_ + path;
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(hlsBroadcastSegmentPutTimeout_ * 1000));
    if (timeout.count() > 0) {
        request.idleTimeout = timeout;
        request.totalTimeout = timeout;
    }
    request.caBundlePath = environment_.caBundlePath;
    request.connectionGroup = connectionGroup_;
    request.maxConnectionsPerHost = countWorkers_;
    // Replies carry nothing the uploader reads.
    request.maxResponseBytes = 64 * 1024;
    return request;
}

brv::http::Result BRVRBroadcastUploader::perform(brv::http::Request request) {
    auto exchange = std::make_shared<Exchange>();
    {
        std::lock_guard guard(exchangesLock_);
        if (abandoned()) {
            brv::http::Result cancelled;
            cancelled.error = BRVErrors::errorWithCode(BRVRErrorFalse, "the uploader is going away");
            return cancelled;
        }
        exchanges_.insert(exchange);
    }
    auto transfer = brv::http::start(
        std::move(request), [](std::function<void()> task) { task(); },
        [exchange](brv::http::Result result) {
            {
                std::lock_guard guard(exchange->mutex);
                exchange->result = std::move(result);
                exchange->done = true;
            }
            exchange->finished.notify_all();
        });
    bool cancelNow = false;
    {
        std::lock_guard guard(exchange->mutex);
        exchange->transfer = transfer;
        cancelNow = exchange->cancelled;
    }
    if (cancelNow) transfer->cancel();
    brv::http::Result result;
    {
        std::unique_lock guard(exchange->mutex);
        exchange->finished.wait(guard, [&] { return exchange->done || exchange->cancelled; });
        if (exchange->done) {
            result = std::move(exchange->result);
        } else {
            result.error = BRVErrors::errorWithCode(BRVRErrorFalse, "the uploader is going away");
        }
    }
    {
        std::lock_guard guard(exchangesLock_);
        exchanges_.erase(exchange);
    }
    return result;
}

void BRVRBroadcastUploader::logTransportFailure(const brv::http::Result& result, const std::string& path) const {
    // The transport's own error, without the URL's host or query.
    const Error& failure = *result.error;
    BRVLog("BRVRBroadcastUploader: %s failed without a reply: %s %ld %s", path.c_str(), failure.domain().c_str(),
           failure.code(), failure.localizedDescription().c_str());
}

void BRVRBroadcastUploader::logRefusal(int64_t code, const brv::http::Response& response,
                                       const std::string& path) const {
    std::string headers;
    for (const auto& [name, value] : response.headers.fields()) {
        if (!isLoggableHeader(name)) continue;
        headers += (headers.empty() ? "{" : ", ") + name + ": " + value;
    }
    headers = headers.empty() ? "(no header info)" : headers + "}";
    std::string body = response.body.substr(0, kLoggedBodyBytes);
    for (char& c : body) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
    }
    if (response.body.size() > kLoggedBodyBytes) body += "...";
    BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(code, static_cast<int>(response.status), path, headers, body));
}

std::string BRVRBroadcastUploader::startRequestBody(int64_t targetSegmentDuration,
                                                    const std::map<int32_t, HLSStreamInfo>& streams) {
    QJsonArray levels;
    for (const auto& [id, info] : streams) {
        levels.append(QJsonObject{{"Id", id},
                                  {"AudioBitrate", info.audioBitrate},
                                  {"VideoBitrate", info.videoBitrate},
                                  {"VideoWidth", info.videoWidth},
                                  {"VideoHeight", info.videoHeight},
                                  {"H264Profile", kH264MainProfile},
                                  {"H264Level", BRVRH264Encoder::h264Level()}});
    }
    const QJsonObject body{{"SegmentSeconds", static_cast<qint64>(targetSegmentDuration / 10'000'000)},
                           {"NumberOfStreams", static_cast<int>(streams.size())},
                           {"Streams", levels}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented).toStdString();
}

bool BRVRBroadcastUploader::sendStartRequest() {
    std::lock_guard guard(startRequestLock_);
    if (isStarted()) return true;
    if (broadcastRefused_) return false;
    std::map<int32_t, HLSStreamInfo> streams;
    {
        std::lock_guard streamsGuard(streamsLock_);
        streams = streams_;
    }
    const std::string path = kServicePath + broadcastId_;
    brv::http::Request request = makeRequest("PUT", path);
    request.headers.set("Content-Type", "application/json");
    request.body = brv::http::RequestBody::fromBytes(startRequestBody(targetSegmentDuration_, streams));
    const brv::http::Result result = perform(std::move(request));
    if (!result.ok()) {
        logTransportFailure(result, "PUT " + path);
        return false;
    }
    if (result.response.status >= 400) {
        logRefusal(BRVRErrorBroadcastStartFailed, result.response, path);
        if (result.response.status != 403) {
            startRequestFailedOnce_ = true;
        } else if (startRequestFailedOnce_) {
            // A 403 after a start that failed: the failed one reached the
            // server after all, and the broadcast exists.
            startRequested_ = true;
        } else {
            // A 403 to the first start: the id is someone else's broadcast.
            // Nothing is sent to it, and it is not ended either.
            broadcastRefused_ = true;
            BRVLog("BRVRBroadcastUploader: the server refused broadcast %s at its first start; it is not sent",
                   upper(broadcastId_).c_str());
        }
        return false;
    }
    startRequested_ = true;
    return true;
}

bool BRVRBroadcastUploader::processSendQueue() {
    if (!isStarted()) return true;
    SendQueue& queue = *sendQueue_;
    queue.lock().lock();
    clearStaleSegmentsLocked();
    SegmentPtr segment = queue.dequeue();
    queue.lock().unlockWithCondition(queue.getCurrentCondition());
    if (!segment) return true;
    if (sendSingleSegment(*segment)) return true;
    BRVLog("BRVRBroadcastUploader -sendSigleSegment failed for stream %s. Pri=%d, Start=%lld",
           upper(broadcastId_).c_str(), segment->hlsStreamId, static_cast<long long>(segment->start));
    queue.lock().lock();
    queue.enqueueItem(segment, segment->hlsStreamId, segment->start);
    queue.lock().unlockWithCondition(queue.getCurrentCondition());
    return false;
}

bool BRVRBroadcastUploader::sendSingleSegment(const HLSSegment& segment) {
    const std::string path = kServicePath + broadcastId_ + "/" + std::to_string(segment.hlsStreamId) + "/" +
                             std::to_string(segment.sequence);
    brv::http::Request request = makeRequest("PUT", path + "?format=raw&duration=" + std::to_string(segment.duration));
    request.body = segment.data;
    const auto began = clock_->now();
    const brv::http::Result result = perform(std::move(request));
    if (!result.ok()) {
        logTransportFailure(result, "PUT " + path);
        return false;
    }
    if (result.response.status >= 400) {
        logRefusal(BRVRErrorBroadcastSegmentFailed, result.response, path);
        return false;
    }
    BRVLog("Success(%.3f): %s", std::chrono::duration<double>(clock_->now() - began).count(), path.c_str());
    return true;
}

void BRVRBroadcastUploader::sendStopRequest() {
    {
        std::lock_guard guard(stopRequestLock_);
        if (stopRequested_) return;
        stopRequested_ = true;
    }
    if (hlsBroadcastSegmentPutTimeout_ > 0) {
        std::unique_lock guard(stopRequestLock_);
        clock_->waitFor(guard, workersLeft_, brv::Clock::Seconds(hlsBroadcastSegmentPutTimeout_),
                        [this] { return uploadInProgressCount_ == 0 || abandoned(); });
    }
    // Without a target there is no broadcast to end, and a refused one is
    // not ours to end.
    if (abandoned() || serverName_.empty() || broadcastRefused_) return;
    const std::string path = kServicePath + broadcastId_;
    const brv::http::Result result = perform(makeRequest("DELETE", path));
    if (!result.ok()) {
        logTransportFailure(result, "DELETE " + path);
    } else if (result.response.status >= 400) {
        logRefusal(BRVRErrorBroadcastStopFailed, result.response, path);
    }
}

bool BRVRBroadcastUploader::stopDrainOver() const {
    std::lock_guard guard(stateLock_);
    if (state_ != Stopping) return false;
    return !isStarted() || std::chrono::duration<double>(clock_->now() - stopBegan_).count() >= kStopDrainSeconds;
}

bool BRVRBroadcastUploader::stopWithError(Error* error) {
    std::unique_lock guard(stateLock_);
    if (state_ != Stopping) stopBegan_ = clock_->now();
    state_ = Stopping;
    stateChanged_.notify_all();
    const bool finished = clock_->waitFor(guard, stateChanged_, brv::Clock::Seconds(kStopWaitSeconds),
                                          [this] { return finishedWorkers_ == countWorkers_; });
    if (!finished) {
        guard.unlock();
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "every worker thread has finished"),
                                    error);
    }
    return true;
}
