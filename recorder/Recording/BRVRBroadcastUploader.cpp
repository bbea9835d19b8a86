/*
 * Runs the upload as a group of small state machines that all live on one serial queue. Public
 * calls post or sync onto that queue, segmentSets_ holds what is waiting to be sent, and a worker
 * has at most one request out. A worker's round goes beginCycle, requestStart, awaitSegments,
 * sendNext, cycleEnded and back, moved on by direct calls, replies or timers. The flags for start,
 * refusal and stopping are shared by the workers and need no lock, since after create they are
 * touched in queue turns. Segments are accepted only after startWithScheme, and rounds begin only
 * when the last level registers or a stop begins.
 */
#include "recorder/Recording/BRVRBroadcastUploader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <future>

#include "Groundwork/BRVLog.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRBroadcastRequests.h"
#include "recorder/Recording/BRVRBroadcastSegment.h"
#include "recorder/Recording/BRVRBroadcastSegmentSets.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRStreamFileNames.h"

using namespace groundwork;

using brv::Error;

namespace {

constexpr int32_t kH264MainProfile = 77;
// A worker whose cycle failed starts its next one this long after the last began.
constexpr double kRetryCycleSeconds = 3.0;
// How long a worker waits for segments before it looks at the state again.
constexpr double kQueueWaitSeconds = 1.0;
// stopWithError's wait for the workers.
constexpr double kStopWaitSeconds = 60.0;
// Once stopping, failed segments are retried for this long; after that a
// failure ends the worker, so the stop stays within its minute.
constexpr double kStopDrainSeconds = 30.0;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

double secondsSince(const brv::Clock& clock, brv::Clock::TimePoint then) {
    return std::chrono::duration<double>(clock.now() - then).count();
}

}  // namespace

// phase says what a worker is waiting for. wakeWorkersWaitingForStream and segmentsQueued pick
// workers by it, so a step that leaves a worker waiting has to set the phase first, or the worker
// is woken wrongly or not at all.
struct BRVRBroadcastUploader::Worker {
    enum class Phase { WaitingForStream, Starting, WaitingForSegments, Sending, Pausing, Left };
    Phase phase = Phase::WaitingForStream;
    // Taken before the start request, so time spent waiting counts towards the retry interval.
    brv::Clock::TimePoint cycleBegan;
    // This round's start result as the worker saw it. cycleEnded treats the round as failed when
    // it is false, even if a segment went out.
    bool startSucceeded = false;
    // A wait for segments ended empty while stopping: the next one ends the worker.
    bool sawStopping = false;
    // The wait for segments or the pause after a failed cycle.
    std::unique_ptr<brv::Timer> timer;
};

// One blocked stopWithError call. The promise may be set only once, a second set_value throws, so
// whoever fulfils it must also take the waiter out of reach of the timeout or of stopWaiters_.
struct BRVRBroadcastUploader::StopWaiter {
    std::promise<bool> finished;
    std::unique_ptr<brv::Timer> timeout;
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
    // Has to be checked before construction, because the constructor dereferences the clock to
    // bind clock_.
    if (!environment.clock) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "clock != nil"), error);
        return nullptr;
    }
    if (!environment.defaults) environment.defaults = BRVRDefaults::sharedInstance();
    if (!environment.defaults) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"), error);
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<BRVRBroadcastUploader> uploader(new BRVRBroadcastUploader(std::move(environment)));
    BRVRBroadcastUploader& self = *uploader;
    const auto& defaults = *self.environment_.defaults;
    self.targetSegmentDuration_ = targetSegmentDuration;
    self.countStreams_ = hlsStreamCount;
    const int32_t parallel = defaults.hlsBroadcastParallelUpload();
    // With a parallel setting of 2 and 3 levels there are 6 workers; with 0 or less there is a
    // single worker for all levels.
    self.countWorkers_ = parallel > 0 ? parallel * hlsStreamCount : 1;
    // Counts the workers that have not left yet; leave takes one off for each.
    self.uploadInProgressCount_ = self.countWorkers_;
    self.hlsBroadcastWindowHNS_ = defaults.hlsBroadcastWindowHNS();
    self.hlsBroadcastSegmentPutTimeout_ = defaults.hlsBroadcastSegmentPutTimeout();
    self.workers_.resize(static_cast<size_t>(self.countWorkers_));
    self.segmentSets_ = std::make_unique<BRVRBroadcastSegmentSets>(self.hlsBroadcastWindowHNS_, hlsStreamCount);
    // Made before requests_, which is given a reference to it.
    self.queue_ = std::make_unique<brv::dispatch::SerialQueue>("BRVRBroadcastUploader");
    self.requests_ = std::make_unique<BRVRBroadcastRequests>(
        *self.queue_, self.clock_,
        BRVRBroadcastRequests::Settings{self.environment_.caBundlePath, self.hlsBroadcastSegmentPutTimeout_,
                                        self.countWorkers_});
    return uploader;
}

// clock_ is bound through environment_, not the moved-from parameter, so environment_ must stay
// declared before clock_.
BRVRBroadcastUploader::BRVRBroadcastUploader(Environment environment)
    : environment_(std::move(environment)), clock_(*environment_.clock) {}

BRVRBroadcastUploader::~BRVRBroadcastUploader() {
    // Abandoned or stopped: nothing a worker still does is wanted. Cancelled
    // on the queue, no reply and no timer of the uploader runs any more; the
    // tasks handed to the queue meanwhile find it abandoned as the queue
    // finishes them.
    queue_->sync([this] { abandon(); });
    queue_.reset();
}

// The flag goes up first, so tasks already posted return without acting. A stop that is still
// blocked is answered with false at once instead of sitting out its timeout.
void BRVRBroadcastUploader::abandon() {
    abandoned_ = true;
    requests_->cancelAll();
    for (Worker& worker : workers_) worker.timer.reset();
    stopperTimer_.reset();
    finishStopWaiters(false);
}

// Checks run on the caller's thread and leave the uploader untouched when they fail; only a
// complete, valid target reaches the queue.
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
    auto target = BRVRBroadcastRequests::checkTarget(scheme, serverName, environment_.allowLoopbackHttp, error);
    if (!target) return false;
    // Target, id and state change in one turn, so no worker sees one without the others. As this
    // is a sync, segments are accepted as soon as the call has returned true.
    queue_->sync([&] {
        requests_->setTarget(std::move(*target));
        broadcastId_ = *id;
        state_ = Started;
    });
    return true;
}

// Posts without waiting, so info is copied into the task, which may run after the caller's
// arguments are gone.
void BRVRBroadcastUploader::startWithHlsStreamId(int32_t hlsStreamId, int32_t videoBitrate, int32_t videoWidth,
                                                 int32_t videoHeight, int32_t audioBitrate) {
    const HLSStreamInfo info{audioBitrate, videoBitrate, videoWidth, videoHeight};
    queue_->async([this, hlsStreamId, info] {
        if (!abandoned_) registerLevel(hlsStreamId, info);
    });
}

// Collects levels until the expected number is known. Registering an id again replaces its entry
// and does not count twice: with 3 levels expected, ids 0, 1, 1 still wait, and id 2 completes
// them.
void BRVRBroadcastUploader::registerLevel(int32_t hlsStreamId, const HLSStreamInfo& info) {
    streams_[hlsStreamId] = info;
    if (static_cast<int32_t>(streams_.size()) != countStreams_ || segmentSets_->hasQueue()) return;
    std::vector<int32_t> ids;
    for (const auto& entry : streams_) ids.push_back(entry.first);  // ascending
    if (!segmentSets_->makeQueue(std::move(ids))) return;
    // A level that registers late must not pull the uploader back out of Stopping.
    if (state_ != Stopping) state_ = Streaming;
    wakeWorkersWaitingForStream();
}

// The end of a single level changes nothing here; the broadcast ends through stopWithError alone.
void BRVRBroadcastUploader::stopWithHlsStreamId(int32_t hlsStreamId) { (void)hlsStreamId; }

// Like the other getters, reads in a queue turn of its own, so it cannot fall into the middle of a
// worker's step.
int32_t BRVRBroadcastUploader::state() const {
    int32_t state = Created;
    queue_->sync([&] { state = state_; });
    return state;
}

int32_t BRVRBroadcastUploader::sequence() const {
    int32_t sequence = 0;
    queue_->sync([&] { sequence = segmentSets_->sequence(); });
    return sequence;
}

int32_t BRVRBroadcastUploader::queuedSegments() const {
    int32_t count = 0;
    queue_->sync([&] { count = segmentSets_->queued(); });
    return count;
}

std::size_t BRVRBroadcastUploader::requestsUnderway() const {
    std::size_t count = 0;
    queue_->sync([&] { count = requests_->underway(); });
    return count;
}

// Builds the segment on the caller's thread to keep the queue turn short. False means the segment
// was not taken: it was empty, or the uploader is not started, is stopping or is abandoned.
bool BRVRBroadcastUploader::deliverSegmentWithHlstStreamId(int32_t hlsStreamId, int64_t start, int64_t duration,
                                                           std::string rawSampleBlock) {
    if (rawSampleBlock.empty()) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "size > 0"));
        return false;
    }
    auto segment = std::make_shared<BRVRBroadcastSegment>();
    segment->hlsStreamId = hlsStreamId;
    segment->data = brv::http::RequestBody::fromBytes(std::move(rawSampleBlock));
    segment->start = start;
    segment->duration = duration;
    bool taken = false;
    queue_->sync([&] { taken = takeSegment(segment); });
    return taken;
}

// True means taken, not sendable: the result of add only decides whether waiting workers are
// woken. Segments are accepted from Started on, so they may arrive before every level has
// registered.
bool BRVRBroadcastUploader::takeSegment(const SegmentPtr& segment) {
    if (abandoned_ || (state_ != Started && state_ != Streaming)) return false;
    if (segmentSets_->add(segment, streams_.size())) {
        // The waiting workers go on in a turn of their own, not in the
        // segmenter's wait.
        queue_->async([this] {
            if (!abandoned_) segmentsQueued();
        });
    }
    return true;
}

// Levels appear in ascending id order because the map is sorted.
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
    // Integer division drops the fraction: 30,000,000 gives 3 seconds, and so does 35,000,000.
    const QJsonObject body{{"SegmentSeconds", static_cast<qint64>(targetSegmentDuration / 10'000'000)},
                           {"NumberOfStreams", static_cast<int>(streams.size())},
                           {"Streams", levels}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented).toStdString();
}

// ---------------------------------------------------------------------------
// Workers

void BRVRBroadcastUploader::wakeWorkersWaitingForStream() {
    if (state_ != Streaming && state_ != Stopping) return;
    for (size_t i = 0; i < workers_.size(); ++i) {
        if (workers_[i].phase == Worker::Phase::WaitingForStream) beginCycle(i);
    }
}

void BRVRBroadcastUploader::beginCycle(size_t worker) {
    // Stopping before every level registered: nothing can be sent.
    if (!segmentSets_->hasQueue()) {
        leave(worker);
        return;
    }
    workers_[worker].phase = Worker::Phase::Starting;
    workers_[worker].cycleBegan = clock_.now();
    requestStart(worker);
}

// One start request at a time: a worker that finds one underway takes its
// turn after it, and finds the broadcast started, refused, or still to start.
void BRVRBroadcastUploader::requestStart(size_t worker) {
    // Both outcomes are final, so the worker gets its answer without a request: true when started,
    // false when refused.
    if (startRequested_ || broadcastRefused_) {
        startFinished(worker, startRequested_);
        return;
    }
    if (startUnderway_) {
        // The worker stays in Starting without a timer; the loop in the reply below is what moves
        // it on.
        startWaiters_.push_back(worker);
        return;
    }
    startUnderway_ = true;
    const std::string path = kServicePath + broadcastId_;
    requests_->send("PUT", path, brv::http::RequestBody::fromBytes(startRequestBody(targetSegmentDuration_, streams_)),
                    "application/json", [this, worker, path](brv::http::Result result) {
                        // Cleared before the waiters are served, otherwise requestStart would only
                        // put them back in the list.
                        startUnderway_ = false;
                        startFinished(worker, startReplied(result, path));
                        // Stops as soon as someone sends a new start. If workers 0 to 3 want a
                        // start and worker 0's fails with a 500, worker 1 sends the next one,
                        // while 2 and 3 stay listed until that reply. After a success the whole
                        // list drains in one go.
                        while (!startWaiters_.empty() && !startUnderway_) {
                            const size_t next = startWaiters_.front();
                            startWaiters_.erase(startWaiters_.begin());
                            requestStart(next);
                        }
                    });
}

// Sorts a start reply into started, refused or to be tried again. Any status below 400 counts as
// started.
bool BRVRBroadcastUploader::startReplied(const brv::http::Result& result, const std::string& path) {
    if (!result.ok()) {
        BRVRBroadcastRequests::logTransportFailure(result, "PUT " + path);
        return false;
    }
    if (result.response.status < 400) {
        startRequested_ = true;
        return true;
    }
    BRVRBroadcastRequests::logRefusal(BRVRErrorBroadcastStartFailed, result.response, path);
    // The order of replies decides what a 403 means: 500 and then 403 marks the broadcast as
    // started, while 403 straight away marks it as refused.
    if (result.response.status != 403) {
        startRequestFailedOnce_ = true;
    } else if (startRequestFailedOnce_) {
        // A 403 after a start that failed: the failed one reached the server
        // after all, and the broadcast exists.
        startRequested_ = true;
    } else {
        // A 403 to the first start: the id is someone else's broadcast.
        // Nothing is sent to it, and it is not ended either.
        broadcastRefused_ = true;
        BRVLog("BRVRBroadcastUploader: the server refused broadcast %s at its first start; it is not sent",
               upper(broadcastId_).c_str());
    }
    // Also returned for a 403 that proved the broadcast exists: the worker may send in this round,
    // but the round still ends as failed and is followed by the retry interval.
    return false;
}

// A failed start goes on to the wait as well; sendNext then ends the round before anything is
// sent.
void BRVRBroadcastUploader::startFinished(size_t worker, bool succeeded) {
    workers_[worker].startSucceeded = succeeded;
    workers_[worker].sawStopping = false;
    awaitSegments(worker);
}

// Skips the wait when something is queued already. Otherwise the timer and segmentsQueued compete,
// and the latter drops the timer when it wins.
void BRVRBroadcastUploader::awaitSegments(size_t worker) {
    if (segmentSets_->queued() > 0) {
        segmentsReady(worker);
        return;
    }
    Worker& w = workers_[worker];
    w.phase = Worker::Phase::WaitingForSegments;
    w.timer = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(kQueueWaitSeconds), *queue_,
                                          [this, worker] { segmentWaitEnded(worker); });
}

// A stopping worker leaves only after one more empty wait. If the stop comes 0.4 s into a wait,
// that wait ends at 1.0 s and sets sawStopping, and the next one ends at 2.0 s with the worker
// leaving. Without a stop it keeps renewing the wait.
void BRVRBroadcastUploader::segmentWaitEnded(size_t worker) {
    Worker& w = workers_[worker];
    if (w.sawStopping) {
        leave(worker);
        return;
    }
    if (state_ == Stopping) w.sawStopping = true;
    awaitSegments(worker);
}

void BRVRBroadcastUploader::segmentsQueued() {
    // The count is read again for each worker, since the one just woken may have taken the last
    // segment. Workers in their retry pause are not woken.
    for (size_t i = 0; i < workers_.size() && segmentSets_->queued() > 0; ++i) {
        if (workers_[i].phase != Worker::Phase::WaitingForSegments) continue;
        workers_[i].timer.reset();
        segmentsReady(i);
    }
}

void BRVRBroadcastUploader::segmentsReady(size_t worker) {
    // Segments that come after a wait ended empty while stopping are left to
    // the workers still draining.
    if (workers_[worker].sawStopping) {
        leave(worker);
        return;
    }
    sendNext(worker);
}

void BRVRBroadcastUploader::sendNext(size_t worker) {
    // Asks the shared flag, not the worker's own result, because another worker may have got the
    // start through meanwhile. Passing true is enough here: startSucceeded is false in this case,
    // so the round counts as failed anyway.
    if (!startRequested_) {
        cycleEnded(worker, true);
        return;
    }
    SegmentPtr segment = segmentSets_->next();
    // Nothing to send is no failure, so a started worker begins its next round without a pause.
    if (!segment) {
        cycleEnded(worker, true);
        return;
    }
    workers_[worker].phase = Worker::Phase::Sending;
    // Kept without the query because the logs use it too. Level 2 of set 7 ends in "/2/7".
    const std::string path = kServicePath + broadcastId_ + "/" + std::to_string(segment->hlsStreamId) + "/" +
                             std::to_string(segment->sequence);
    const auto began = clock_.now();
    // The callback shares ownership of the segment, so it is still there to be requeued if the
    // request fails.
    requests_->send("PUT", path + "?format=raw&duration=" + std::to_string(segment->duration), segment->data,
                    std::nullopt, [this, worker, segment, path, began](brv::http::Result result) {
                        segmentReplied(worker, segment, result, path, began);
                    });
}

void BRVRBroadcastUploader::segmentReplied(size_t worker, const SegmentPtr& segment, const brv::http::Result& result,
                                           const std::string& path, brv::Clock::TimePoint began) {
    if (!result.ok()) {
        BRVRBroadcastRequests::logTransportFailure(result, "PUT " + path);
    } else if (result.response.status >= 400) {
        BRVRBroadcastRequests::logRefusal(BRVRErrorBroadcastSegmentFailed, result.response, path);
    } else {
        BRVLog("Success(%.3f): %s", secondsSince(clock_, began), path.c_str());
        cycleEnded(worker, true);
        return;
    }
    BRVLog("BRVRBroadcastUploader -sendSigleSegment failed for stream %s. Pri=%d, Start=%lld",
           upper(broadcastId_).c_str(), segment->hlsStreamId, static_cast<long long>(segment->start));
    // Requeued before the round ends, because cycleEnded may start a new round at once and that
    // round should find the segment.
    segmentSets_->requeue(segment);
    cycleEnded(worker, false);
    // The segment is back for a worker that waits.
    segmentsQueued();
}

// Success leads straight into the next round. After a failure, rounds start at least the retry
// interval apart.
void BRVRBroadcastUploader::cycleEnded(size_t worker, bool succeeded) {
    Worker& w = workers_[worker];
    if (w.startSucceeded && succeeded) {
        beginCycle(worker);
        return;
    }
    BRVLog("BRVRBroadcastUploader -workerThreadMain: process failed for stream %s", upper(broadcastId_).c_str());
    // Once stopping, a start that never succeeded, or segments the server
    // keeps refusing past the drain time, would keep the worker from ever
    // finding the queue empty: it leaves instead.
    if (stopDrainOver()) {
        leave(worker);
        return;
    }
    // A round that began at 10.0 s and failed at 11.2 s pauses for 1.8 s and restarts at 13.0 s.
    // One that failed at 14.0 s restarts immediately.
    const double left = kRetryCycleSeconds - secondsSince(clock_, w.cycleBegan);
    if (left <= 0) {
        beginCycle(worker);
        return;
    }
    w.phase = Worker::Phase::Pausing;
    w.timer =
        brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(left), *queue_, [this, worker] { beginCycle(worker); });
}

// Asked only after a failed round, so a worker whose sends succeed goes on past the drain time. If
// the broadcast never started, the drain is over at once.
bool BRVRBroadcastUploader::stopDrainOver() const {
    if (state_ != Stopping) return false;
    return !startRequested_ || secondsSince(clock_, stopBegan_) >= kStopDrainSeconds;
}

// ---------------------------------------------------------------------------
// Stopping

// The first worker to leave ends the broadcast, once the others have left
// too or a request's time-out has passed.
void BRVRBroadcastUploader::leave(size_t worker) {
    workers_[worker].phase = Worker::Phase::Left;
    workers_[worker].timer.reset();
    --uploadInProgressCount_;
    // Must follow the decrement, so that the last worker cuts the stopper's wait short.
    if (stopperWaiting_ && uploadInProgressCount_ == 0) endBroadcast();
    if (stopRequested_) {
        workerFinished();
        return;
    }
    stopRequested_ = true;
    // With no time-out set, or nobody else left, there is nothing to wait for.
    if (hlsBroadcastSegmentPutTimeout_ > 0 && uploadInProgressCount_ > 0) {
        stopperWaiting_ = true;
        stopperTimer_ = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(hlsBroadcastSegmentPutTimeout_),
                                                    *queue_, [this] { endBroadcast(); });
        return;
    }
    endBroadcast();
}

void BRVRBroadcastUploader::endBroadcast() {
    // Cleared first: when the timer has fired, the last worker to leave must not send a second
    // stop request.
    stopperWaiting_ = false;
    stopperTimer_.reset();
    // Without a target there is no broadcast to end, and a refused one is
    // not ours to end.
    if (!requests_->hasTarget() || broadcastRefused_) {
        workerFinished();
        return;
    }
    const std::string path = kServicePath + broadcastId_;
    // A failed stop request is logged and not repeated, and the worker counts as finished either
    // way.
    requests_->send("DELETE", path, {}, std::nullopt, [this, path](brv::http::Result result) {
        if (!result.ok()) {
            BRVRBroadcastRequests::logTransportFailure(result, "DELETE " + path);
        } else if (result.response.status >= 400) {
            BRVRBroadcastRequests::logRefusal(BRVRErrorBroadcastStopFailed, result.response, path);
        }
        workerFinished();
    });
}

void BRVRBroadcastUploader::workerFinished() {
    ++finishedWorkers_;
    if (finishedWorkers_ == countWorkers_) finishStopWaiters(true);
}

// Blocks the caller until the queue fulfils the promise, so calling it on the queue itself would
// wait forever.
bool BRVRBroadcastUploader::stopWithError(Error* error) {
    auto waiter = std::make_shared<StopWaiter>();
    auto finished = waiter->finished.get_future();
    queue_->async([this, waiter] {
        if (abandoned_) {
            waiter->finished.set_value(false);
            return;
        }
        beginStop(waiter);
    });
    if (!finished.get()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "every worker thread has finished"),
                                    error);
    }
    return true;
}

void BRVRBroadcastUploader::beginStop(const std::shared_ptr<StopWaiter>& waiter) {
    // A repeated stop keeps the first time, so it cannot extend the drain.
    if (state_ != Stopping) stopBegan_ = clock_.now();
    state_ = Stopping;
    wakeWorkersWaitingForStream();
    // Checked after the wake-up, because workers still waiting for levels leave during it. If they
    // all finish there, this waiter is not listed yet and nothing else would answer it.
    if (finishedWorkers_ == countWorkers_) {
        waiter->finished.set_value(true);
        return;
    }
    // The waiter owns the timer and the timer owns the callback; a strong pointer in it would keep
    // all three alive in a circle.
    std::weak_ptr<StopWaiter> weak = waiter;
    waiter->timeout = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(kStopWaitSeconds), *queue_, [this, weak] {
        auto expired = weak.lock();
        if (!expired) return;
        // Unlisted before it is answered, so finishStopWaiters cannot set the promise again. The
        // workers themselves carry on.
        std::erase(stopWaiters_, expired);
        expired->finished.set_value(false);
    });
    stopWaiters_.push_back(waiter);
}

void BRVRBroadcastUploader::finishStopWaiters(bool finished) {
    auto waiters = std::move(stopWaiters_);
    stopWaiters_.clear();
    for (auto& waiter : waiters) {
        // The timeout goes first, so it can no longer answer a waiter that is being answered here.
        waiter->timeout.reset();
        waiter->finished.set_value(finished);
    }
}
