/*
 * Wires one stream's capture sessions to a recording through a serial queue. create() builds and
 * starts the sessions, whose handlers bring samples to that queue; each sample updates the level
 * or the preview and, once startRecordingWithFolder() has set up routing, goes on to the
 * recording. The mixer and the validators report by posting to the same queue, so their results
 * take turns with the samples. Starting and stopping do their slow work on the calling thread and
 * enter the queue only for short steps. A graph that has made its hub keeps it after the stop and
 * accepts no second start.
 */
#include "recorder/Recording/BRVRCaptureGraph.h"

#include <cmath>
#include <cstring>
#include <future>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "recorder/Recording/BRVRCameraFormatSelection.h"
#include "recorder/Recording/BRVRDefaults.h"

using brv::Error;
using brv::capture::CaptureDevicePtr;
using brv::media::SampleBufferPtr;
using groundwork::BRVLog;

// One wait for the first sample: where its answer goes, and the time-out.
struct BRVRCaptureGraph::StartTimeWaiter {
    // The time-out looks its waiter up by this number rather than by pointer, because the waiter
    // may have been answered and destroyed before the time-out gets its turn.
    uint64_t id = 0;
    // Non-owning; the handler is posted here and not run on the graph's queue.
    brv::dispatch::Queue* queue = nullptr;
    StartTimeHandler handler;
    std::unique_ptr<brv::dispatch::Timer> timeout;
};

namespace {

// The error a failed step gave, or -2 naming the step when it gave none.
Error stepError(const Error& given, const char* step) {
    // A code of 0 with an empty domain counts as no error given; a code of 0 with a domain is
    // still passed on as it is.
    if (given.code() != 0 || !given.domain().empty()) return given;
    return BRVErrors::errorWithCode(BRVRErrorFalse, step);
}

// How many pictures of the video output may be out at once: what the hub and
// the local view may hold back, and a few on their way.
size_t framePoolCapacity(const BRVRDefaults& defaults) {
    // Each limit is raised to zero on its own, so a negative one cannot eat into the other or wrap
    // around in the cast: limits of 5 and -1 give 5 + 0 + 8 = 13 pictures.
    const auto held = std::max(defaults.encodingVideoMaxPendings(), 0) + std::max(defaults.localViewMaxPendings(), 0);
    return static_cast<size_t>(held) + BRVRCaptureGraph::kFramePoolSlack;
}

}  // namespace

// The clock is dereferenced without a test, so create() must have refused a null one before. The
// clock and registry references are taken before the environment is moved from, which holds
// because those members are declared ahead of environment_.
BRVRCaptureGraph::BRVRCaptureGraph(Environment environment)
    : clock_(*environment.clock),
      registry_(environment.registry ? *environment.registry : brv::capture::CaptureDeviceRegistry::shared()),
      environment_(std::move(environment)),
      queue_(std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".BRVRCaptureGraph")) {
    // An encoder environment without a clock of its own shares the graph's, so that a test which
    // drives one clock drives the hub too.
    if (!environment_.encoder.clock) environment_.encoder.clock = &clock_;
}

std::shared_ptr<BRVRCaptureGraph> BRVRCaptureGraph::create(CaptureDevicePtr audioDevice, int32_t bitrate,
                                                           bool recordSystemAudio, CaptureDevicePtr videoDevice,
                                                           uint32_t screenId,
                                                           const BRVRVideoQualitySettings& qualitySettings,
                                                           bool primary, Error* error, Environment environment) {
    BRVLog("CaptureGraph init audio=%s, video=%s", audioDevice ? audioDevice->description().c_str() : "(null)",
           videoDevice ? videoDevice->description().c_str() : "(null)");
    if (!environment.clock) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "environment.clock != nil"), error);
        return nullptr;
    }
    if (videoDevice && screenId != 0) {
        BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "!videoDevice || screenId == kCGNullDirectDisplay"),
            error);
        return nullptr;
    }
    // The constructor is private, which rules out make_shared. The environment is moved from here,
    // so the checks on it have to come earlier.
    std::shared_ptr<BRVRCaptureGraph> graph(new BRVRCaptureGraph(std::move(environment)));
    graph->audioDevice_ = std::move(audioDevice);
    graph->audioBitrate_ = bitrate;
    graph->recordSystemAudio_ = recordSystemAudio;
    graph->videoDevice_ = std::move(videoDevice);
    graph->screenId_ = screenId;
    graph->primary_ = primary;
    // The build runs as one block on the queue, so samples from sessions that have already started
    // wait until it is done. When it fails, the graph is destroyed on the calling thread as this
    // function returns, not on its own queue.
    const bool built = graph->onQueue([&] { return graph->build(qualitySettings, error); });
    return built ? graph : nullptr;
}

bool BRVRCaptureGraph::build(const BRVRVideoQualitySettings& qualitySettings, Error* error) {
    // Every graph reads the settings as they are when it is made.
    BRVRDefaults::recreateSharedInstance();
    // Holding the instance in a local keeps all the settings below from the same reading.
    const auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"),
                                    error);
    }
    videoQualitySettings_ = qualitySettings;
    useSeparateGraphs_ = defaults->useSeparateGraphs();
    audioSampleGapThreshold_ = defaults->audioSampleGapThreshold();
    BRVRCaptureSessions::Settings settings;
    settings.useSeparateGraphs = useSeparateGraphs_;
    settings.maxHeight = defaults->maxHeight();
    settings.videoSubtypePreference =
        BRVRCameraFormatSelection::videoSubtypePreference(defaults->useAlternativeVideoFormatList());
    settings.framePoolCapacity = framePoolCapacity(*defaults);
    sessions_ = std::make_unique<BRVRCaptureSessions>(
        BRVRCaptureSessions::Devices{audioDevice_, recordSystemAudio_, videoDevice_, screenId_}, std::move(settings),
        registry_);

    // The handlers capture a bare `this`, so they are valid only until detach(); both the failure
    // path below and the destructor call it before the members go.
    BRVRCaptureSessions::Handlers handlers;
    handlers.queue = queue_.get();
    handlers.microphone = [this](const SampleBufferPtr& s) { microphoneSample(s); };
    handlers.systemAudio = [this](const SampleBufferPtr& s) { systemAudioSample(s); };
    handlers.video = [this](const SampleBufferPtr& s) { videoSample(s); };
    handlers.runtimeError = [this](const Error& e) { onSessionRuntimeError(e); };
    if (!sessions_->build(videoQualitySettings_, handlers, error)) {
        // What was made so far goes with the graph.
        sessions_->stopAndCleanup();
        // Detaching also matters on failure, since the handlers point to a graph that is about to
        // be destroyed.
        sessions_->detach();
        return false;
    }
    return true;
}

// The order of teardown is the point here: first the sources of new work, then the queue with what
// it still holds, then the sessions that such work may use. It must run on another thread than the
// queue's.
BRVRCaptureGraph::~BRVRCaptureGraph() {
    BRVLog("BRVRCaptureGraph -dealloc:");
    // The mixer and the validators post to the queue: they end first.
    std::unique_ptr<BRVRCaptureGraphRecording> recording = onQueue([this] {
        if (sessions_) sessions_->detach();
        // Waiters are answered with nothing while the queue still exists, so a thread blocked in
        // getRecordingStartTimeUntilSet() is not left waiting.
        answerWaiters(std::nullopt);
        return std::move(recording_);
    });
    // The recording was moved out so that it ends here on the calling thread, with the queue still
    // alive to take what its mixer and validators post meanwhile.
    recording.reset();
    // Deliveries already queued run now, while every member is still here.
    queue_.reset();
    sessions_.reset();
}

void BRVRCaptureGraph::setDelegate(BRVRCaptureGraphDelegate* delegate) {
    // Waiting for the queue means that a report already running has finished with the old delegate
    // when this returns.
    onQueue([this, delegate] { delegate_ = delegate; });
}

BRVRCaptureGraphDelegate* BRVRCaptureGraph::delegate() const {
    return onQueue([this] { return delegate_; });
}

void BRVRCaptureGraph::onSessionRuntimeError(const Error& error) {
    BRVLog("onSessionRuntimeErrorNotification: %s, %s, %s", error.localizedDescription().c_str(),
           error.localizedFailureReason().value_or("(null)").c_str(), "(null)");
    if (delegate_) delegate_->sessionRuntimeError(error, this);
}

// ---------------------------------------------------------------------------
// Deliveries, on the queue

void BRVRCaptureGraph::microphoneSample(const SampleBufferPtr& sample) {
    // The level is stored before the routing test, so it moves before and after a recording as
    // well.
    microphonePower_ = meanPower(sample);
    if (!recording_ || !recording_->routing()) return;
    // Called for each routed sample, but only the first one of the graph sets the time. It is the
    // wall time at delivery, not the sample's own time stamp.
    recordingStarted(clock_.wallNow());
    recording_->microphoneSample(sample);
}

void BRVRCaptureGraph::systemAudioSample(const SampleBufferPtr& sample) {
    systemPower_ = meanPower(sample);
    // The power is kept even when the computer's sound is not to be recorded; only routing depends
    // on the flag.
    if (!recording_ || !recording_->routing() || !recordSystemAudio_) return;
    recordingStarted(clock_.wallNow());
    recording_->systemAudioSample(sample);
}

void BRVRCaptureGraph::videoSample(const SampleBufferPtr& sample) {
    // The preview comes first and does not depend on routing, so it shows pictures without a
    // recording.
    if (preview_) preview_->enqueue(sample);
    if (!recording_ || !recording_->routing()) return;
    recordingStarted(clock_.wallNow());
    recording_->videoSample(sample);
}

void BRVRCaptureGraph::audioMixerDidMixSampleBuffer(BRVRAudioMixer* /*mixer*/, const SampleBufferPtr& buffer) {
    // The block holds its own reference to the buffer. By the time it runs the recording may be
    // gone, and the buffer is then dropped.
    queue_->async([this, buffer] {
        if (recording_) recording_->mixedSample(buffer);
    });
}

void BRVRCaptureGraph::sampleValidationFailedWithError(const Error& error, BRVRSampleValidator* validator) {
    // A checker reports from inside a delivery, a time-out from the timer's
    // queue: either way the report waits its turn on the graph's queue.
    queue_->async([this, error, validator] {
        // The stop takes the validators and drops the recording in one block, so a report that was
        // posted earlier but runs later finds no recording, is logged and goes no further.
        const std::optional<bool> forAudio = recording_ ? recording_->validatorKind(validator) : std::nullopt;
        if (!forAudio) {
            BRVLog("BRVRCaptureGraph -sampleValidationFailedWithErrro:byValidator: fires with unknown validator");
            return;
        }
        reportValidation(error, *forAudio);
    });
}

void BRVRCaptureGraph::reportValidation(const Error& error, bool forAudio) {
    if (delegate_) delegate_->sampleValidationFailedWithError(error, this, forAudio);
}

void BRVRCaptureGraph::suppressSampleValidationForError(BRVRErrorCode code, bool forAudio) {
    onQueue([&] {
        if (recording_) recording_->suppress(code, forAudio);
    });
}

// ---------------------------------------------------------------------------
// The start time

void BRVRCaptureGraph::recordingStarted(WallTime time) {
    // Nothing clears the start time again, so later samples leave it alone and waiters that come
    // afterwards are answered at once.
    if (recordingStartTime_) return;
    recordingStartTime_ = time;
    answerWaiters(time);
}

// Answers every waiter with the same value. A time-out that was already queued behind this call
// finds its id gone and does nothing, so a handler is called only once.
void BRVRCaptureGraph::answerWaiters(std::optional<WallTime> time) {
    for (auto& waiter : startTimeWaiters_) {
        waiter->timeout->stop();
        waiter->queue->async([handler = std::move(waiter->handler), time] { handler(time); });
    }
    startTimeWaiters_.clear();
}

// Runs on the graph's queue, as do the samples, so either the first sample or the time-out gets to
// a waiter first and removes it.
void BRVRCaptureGraph::waiterTimedOut(uint64_t id) {
    for (auto it = startTimeWaiters_.begin(); it != startTimeWaiters_.end(); ++it) {
        if ((*it)->id != id) continue;
        (*it)->queue->async([handler = std::move((*it)->handler)] { handler(std::nullopt); });
        // The erase invalidates the iterator, hence the return right after it; ids are unique, so
        // there is nothing more to find.
        startTimeWaiters_.erase(it);
        return;
    }
}

void BRVRCaptureGraph::notifyRecordingStartTime(brv::dispatch::Queue& queue, StartTimeHandler handler) {
    // Testing for the start time and adding the waiter happen in one block, so no first sample can
    // slip in between and leave the waiter unanswered. `queue` is captured by reference and must
    // outlive the answer.
    queue_->async([this, &queue, handler = std::move(handler)]() mutable {
        if (recordingStartTime_) {
            queue.async([handler = std::move(handler), time = *recordingStartTime_] { handler(time); });
            return;
        }
        auto waiter = std::make_unique<StartTimeWaiter>();
        waiter->id = ++lastWaiterId_;
        waiter->queue = &queue;
        waiter->handler = std::move(handler);
        // The timer fires on the graph's queue, where the waiter list may be touched without a
        // lock. It is set before the waiter joins the list because answerWaiters() stops it
        // without a null test.
        waiter->timeout = brv::dispatch::scheduleOnce(clock_, brv::Clock::Seconds(kStartTimeWaitSeconds), *queue_,
                                                      [this, id = waiter->id] { waiterTimedOut(id); });
        startTimeWaiters_.push_back(std::move(waiter));
    });
}

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingStartTimeUntilSet() {
    // The answer comes on the graph's own queue, which must not be the one
    // waiting for it.
    if (queue_->isCurrent()) return recordingStartTime_;
    // A std::function must be copyable and a promise is not, so the handler shares it through a
    // pointer.
    auto answer = std::make_shared<std::promise<std::optional<WallTime>>>();
    notifyRecordingStartTime(*queue_, [answer](std::optional<WallTime> time) { answer->set_value(time); });
    // Blocks the calling thread until the first sample comes or the wait of 5 seconds on the
    // graph's clock runs out. With a clock that is driven by hand, another thread has to advance
    // it.
    return answer->get_future().get();
}

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingStartTime() const {
    return onQueue([this] { return recordingStartTime_; });
}

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingEndTime() const {
    return onQueue([this] { return recordingEndTime_; });
}

// ---------------------------------------------------------------------------
// Previews and the audio level

bool BRVRCaptureGraph::getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, Error* error) {
    if (!outPreviewLayer) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outPreviewLayer != nil"),
                                    error);
    }
    *outPreviewLayer = onQueue([this] {
        // A second request gets the layer that exists, so all callers share one until
        // releasePreviewLayer().
        if (preview_) {
            BRVLog("why isn't self.preview nilled out?");
            return preview_;
        }
        BRVLog("Preview layer preparing: %p", static_cast<void*>(this));
        preview_ = std::make_shared<brv::capture::PreviewLayer>();
        // The presence of a video output changes only the log; the layer is made either way and
        // stays without pictures if no video sample comes.
        BRVLog("Preview layer ready. Connection: %s", sessions_->hasVideoOutput() ? "video output" : "(null)");
        return preview_;
    });
    return true;
}

void BRVRCaptureGraph::releasePreviewLayer() {
    BRVLog("-[BRVRCaptureGraph releasePreviewLayer]");
    onQueue([this] {
        if (!preview_) return;
        BRVLog("Releasing preview layer: %p", static_cast<void*>(this));
        // A caller may still hold a reference to the layer, so dropping the graph's own is not
        // enough to end it; it is detached first.
        preview_->detach();
        preview_.reset();
    });
}

brv::capture::PreviewLayerPtr BRVRCaptureGraph::previewLayer() const {
    return onQueue([this] { return preview_; });
}

// Mean of the squared samples, read as signed 16-bit values, from 0.0 for silence to 1.0 for full
// scale. Samples of 16384 and -16384 are 0.5 and -0.5, giving 0.25. Null or empty data gives 0.0,
// and an odd last byte is left out: 5 bytes count as 2 samples.
float BRVRCaptureGraph::meanPower(const SampleBufferPtr& sample) {
    if (!sample || !sample->data() || sample->size() < 2) return 0.0f;
    const size_t n = sample->size() / 2;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t v;
        // Copying the bytes avoids reading an int16_t through a pointer that may not be aligned
        // for it.
        std::memcpy(&v, sample->data() + 2 * i, 2);
        const double x = v / 32768.0;
        sum += x * x;
    }
    return static_cast<float>(sum / static_cast<double>(n));
}

// Adds the microphone's and the system sound's power and maps the sum from decibels to 0.0 to 1.0.
// It reads the published atomics instead of entering the queue, so a meter that polls it does not
// wait for deliveries.
float BRVRCaptureGraph::getAudioLevel() const {
    const float m = sessions_->hasAudioOutput() ? microphonePower_.load() : 0.0f;
    float s = 0.0f;
    if (sessions_->hasSystemAudioOutput()) {
        // The volume scales amplitude, so it is squared to scale power: at volume 0.5 a quarter of
        // the power counts. The floor keeps the sound visible in the level when the volume is zero
        // or unknown.
        const float v = std::max(registry_.systemVolume().value_or(0.0f), BRVRAudioMixerMinimumSystemAudioLevel);
        s = systemPower_.load() * v * v;
    }
    // A power of 0.25 is about -6 dB, so (-6 + 36) / 36 gives about 0.83; a power of 0.001 is -30
    // dB and gives about 0.17. Silence makes the logarithm minus infinity, which the lower clamp
    // turns into 0.0.
    const float level = (10.0f * std::log10(m + s) + 36.0f) / 36.0f;
    // NaN fails every comparison and would otherwise fall through to the last return, so it is
    // tested by name and reads as full level.
    if (std::isnan(level) || level >= 1.0f) return 1.0f;
    if (level < 0.0f) return 0.0f;
    return level;
}

BRVRVideoQualitySettings BRVRCaptureGraph::videoQualitySettings() const {
    return onQueue([this] { return videoQualitySettings_; });
}

// ---------------------------------------------------------------------------
// Recording

bool BRVRCaptureGraph::getStreamTag(std::string* outTag, Error* error) const {
    if (!outTag) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outTag != nil"), error);
    }
    // With this, the tag follows from the devices alone: a primary stream is "DV" with video and
    // "AUDIO" without, a secondary one is "OBJECT" for a camera and "SCREEN" for a screen. Other
    // combinations are errors and leave outTag unchanged.
    const bool hasVideo = videoDevice_ || screenId_ != 0;
    if (primary_) {
        if (!audioDevice_)
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorPrimaryAudioDeviceMissing), error);
        *outTag = hasVideo ? "DV" : "AUDIO";
        return true;
    }
    if (!hasVideo) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition,
                                     "self.videoDevice || self.screenId != kCGNullDirectDisplay"),
            error);
    }
    if (audioDevice_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "!self.audioDevice"), error);
    }
    *outTag = videoDevice_ ? "OBJECT" : "SCREEN";
    return true;
}

bool BRVRCaptureGraph::startRecordingWithFolder(const std::string& folder, const std::string& streamId,
                                                const std::optional<std::string>& broadcastScheme,
                                                const std::optional<std::string>& broadcastServerName, Error* error) {
    // The checks and the copy of the settings are made in one block, so the hub below is made from
    // a consistent copy while the graph's own may go on changing.
    std::optional<BRVRVideoQualitySettings> preset = onQueue([&]() -> std::optional<BRVRVideoQualitySettings> {
        // The hub stays after a stop for its file list, so this also turns away a second recording
        // on the same graph.
        if (encoder_) {
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "!self.encoder"), error);
            return std::nullopt;
        }
        if (recording_ && recording_->hasMixer()) {
            BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "!self.audioMixer"), error);
            return std::nullopt;
        }
        // The pixel count asked for gives way to the size the sessions really put out, so an
        // output of 1280 by 720 hands the hub 921600.
        videoQualitySettings_.setPixelCount(outputWidth() * outputHeight());
        return videoQualitySettings_;
    });
    if (!preset) return false;
    std::string tag;
    // Collected in a local so that stepError() can tell whether the step gave an error of its own.
    Error tagError;
    if (!getStreamTag(&tag, &tagError)) {
        brv::assignError(error, stepError(tagError, "[self getStreamTag:&tag error:error]"));
        return false;
    }
    // The hub is made here, off the graph's queue: its files and encoders
    // take their time, and the devices go on delivering meanwhile.
    Error hubError;
    auto encoder = BRVREncoder::create(sessions_->hasAudioOutput(), audioBitrate_, sessions_->hasVideoOutput(), *preset,
                                       outputWidth(), outputHeight(), folder, tag, streamId, broadcastScheme,
                                       broadcastServerName, &hubError, environment_.encoder);
    return onQueue([&] {
        encoder_ = encoder;
        if (!encoder_) {
            const Error e =
                hubError.code() != 0 ? hubError : BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.encoder");
            // Only the error made up here is logged; one that came from the hub is passed on
            // without a second entry.
            if (hubError.code() == 0) BRVR_LOG_ERROR_OBJECT(e);
            brv::assignError(error, e);
            return false;
        }
        return startRouting(error);
    });
}

// Fills in what the recording needs from the graph's fixed state and starts it. After a failed
// start both the hub and the recording stay in place, so the caller still has to stop the
// recording to complete the hub.
bool BRVRCaptureGraph::startRouting(Error* error) {
    BRVRCaptureGraphRecording::Setup setup;
    setup.clock = &clock_;
    setup.registry = &registry_;
    setup.validators = {environment_.validatorTimerQueue, environment_.defaults};
    setup.defaults = environment_.defaults;
    setup.hasAudio = audioDevice_ != nullptr;
    setup.recordSystemAudio = recordSystemAudio_;
    setup.hasVideo = videoDevice_ || screenId_ != 0;
    // Only a camera's pictures are re-timed; a screen's keep the times they come with.
    setup.retimeVideo = videoDevice_ != nullptr;
    setup.useSeparateGraphs = useSeparateGraphs_;
    setup.audioSampleGapThreshold = audioSampleGapThreshold_;
    setup.audioName = audioDevice_ ? audioDevice_->localizedName() : std::string();
    // A screen has no device name here, so its display id stands in, in decimal.
    setup.videoName = videoDevice_ ? videoDevice_->localizedName() : std::to_string(static_cast<unsigned>(screenId_));
    BRVRCaptureGraphRecording::Reports reports;
    // Both reports touch the queue's own state directly, without posting, so they have to be
    // called on the graph's queue.
    reports.videoFramesDropped = [this](const Error& alert) { reportValidation(alert, false); };
    reports.framerateMeasured = [this](double fps) { videoQualitySettings_.setFramerate(fps); };
    // Whatever was made stays until the stop, as the hub does.
    recording_ =
        std::make_unique<BRVRCaptureGraphRecording>(std::move(setup), encoder_, std::move(reports), this, this);
    return recording_->start(error);
}

// Works in short turns on the queue, with the blocking calls on the calling thread between them,
// so that what those calls post can still run. A hub that fails to complete does not cut the stop
// short: validators, sessions and end time are still dealt with, and the error is handed over
// last.
bool BRVRCaptureGraph::stopRecordingSkipStopCaptureGraph(bool skip, Error* error) {
    // No captured sample is routed after this; the mixer's last buffers are
    // posted to the queue while it drains, ahead of the next step.
    std::unique_ptr<BRVRAudioMixer> mixer =
        onQueue([this] { return recording_ ? recording_->endRouting() : std::unique_ptr<BRVRAudioMixer>(); });
    if (mixer) {
        // The recording must still exist at this point, because the buffers the mixer posts while
        // it stops are handed to it. The queue runs them before the block below, which takes the
        // recording away.
        mixer->stop();
        mixer.reset();
    }
    struct Taken {
        std::unique_ptr<BRVRSampleValidator> audioValidator;
        std::unique_ptr<BRVRSampleValidator> videoValidator;
        std::shared_ptr<BRVREncoder> encoder;
    };
    Taken taken = onQueue([this] {
        Taken t;
        if (recording_) {
            t.audioValidator = recording_->takeAudioValidator();
            t.videoValidator = recording_->takeVideoValidator();
        }
        // From here on a validator's report is treated as unknown and dropped, although the
        // validators themselves run until the hub is complete.
        recording_.reset();
        // Copied, not moved: the graph keeps the hub for getFileList().
        t.encoder = encoder_;
        return t;
    });
    Error failure;
    bool ok = true;
    if (taken.encoder) {
        Error e;
        if (!taken.encoder->completeWithError(&e)) {
            failure = stepError(e, "[self.encoder completeWithError:error]");
            ok = false;
        }
    }
    for (auto* validator : {taken.audioValidator.get(), taken.videoValidator.get()}) {
        if (!validator) continue;
        validator->stop();
        validator->setDelegate(nullptr);
    }
    // Lets go of the validators and of this call's share in the hub before the sessions are
    // cleaned up.
    taken = {};
    // With `skip` the sessions go on running, so the preview and the level stay alive after the
    // recording.
    if (!skip) stopAndCleanupCaptureSessionWithError(nullptr);
    onQueue([this] {
        // Without a first sample there is no end time either, and a repeated stop keeps the first
        // one. It is taken after the hub is complete, so it includes the time that took.
        if (recordingStartTime_ && !recordingEndTime_) recordingEndTime_ = clock_.wallNow();
    });
    if (!ok) brv::assignError(error, failure);
    return ok;
}

bool BRVRCaptureGraph::stopAndCleanupCaptureSessionWithError(Error* /*error*/) {
    BRVLog("BRVRCpatureGraph -stopAndCleanupCaptureSessionWithError: enter.");
    // Routing ends and the sessions stop in the same turn of the queue, so no delivery can run
    // between the two.
    onQueue([this] {
        if (recording_) recording_->stopRouting();
        sessions_->stopAndCleanup();
    });
    BRVLog("BRVRCpatureGraph -stopAndCleanupCaptureSessionWithError: success.");
    return true;
}

bool BRVRCaptureGraph::getFileList(std::set<std::string>* outFiles, Error* error) const {
    // A shared reference is taken on the queue and the hub is asked off it, so listing files does
    // not hold up deliveries. It works after a stop as well.
    const auto hub = encoder();
    if (!hub) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.encoder != nil"),
                                    error);
    }
    Error e;
    if (!hub->getFileList(outFiles, &e)) {
        brv::assignError(error, stepError(e, "[self.encoder getFileList:outFiles error:error]"));
        return false;
    }
    return true;
}

bool BRVRCaptureGraph::isRecording() const {
    // A recording that exists but no longer routes counts as not recording, which is the state
    // while a stop drains the mixer.
    return onQueue([this] { return recording_ && recording_->routing(); });
}

bool BRVRCaptureGraph::hasAudioMixer() const {
    return onQueue([this] { return recording_ && recording_->hasMixer(); });
}

bool BRVRCaptureGraph::hasAudioValidator() const {
    return onQueue([this] { return recording_ && recording_->hasAudioValidator(); });
}

bool BRVRCaptureGraph::hasVideoValidator() const {
    return onQueue([this] { return recording_ && recording_->hasVideoValidator(); });
}

std::shared_ptr<BRVREncoder> BRVRCaptureGraph::encoder() const {
    return onQueue([this] { return encoder_; });
}

std::optional<std::string> BRVRCaptureGraph::systemAudioDeviceUID() const {
    return onQueue([this] { return sessions_->systemAudioDeviceUID(); });
}
