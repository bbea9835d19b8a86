#include "BRVRCaptureGraph.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "BRVLog.h"
#include "BRVRAudioSampleChecker.h"
#include "BRVRCameraFormatSelection.h"
#include "BRVRDefaults.h"
#include "base/Bundle.h"

using brv::Error;
using brv::capture::CaptureDataOutput;
using brv::capture::CaptureDevicePtr;
using brv::capture::CaptureSession;
using brv::media::MediaTime;
using brv::media::MediaType;
using brv::media::SampleBufferPtr;
using groundwork::BRVLog;

namespace {

std::string queueLabel(const char* suffix) { return std::string(brv::vendorPrefix()) + suffix; }

// The error a failed step gave, or -2 naming the step when it gave none.
Error stepError(const Error& given, const char* step) {
    if (given.code() != 0 || !given.domain().empty()) return given;
    return BRVErrors::errorWithCode(BRVRErrorFalse, step);
}

// Stops the session and takes out what it holds, one entry at a time and
// each named in the log.
void emptySession(CaptureSession& session, const char* kind) {
    session.stopRunning();
    for (auto outputs = session.outputs(); !outputs.empty(); outputs = session.outputs()) {
        BRVLog(" -> removing output from %s session: %p", kind, static_cast<void*>(outputs.front().get()));
        session.removeOutput(outputs.front());
    }
    for (auto inputs = session.inputs(); !inputs.empty(); inputs = session.inputs()) {
        BRVLog(" -> removing input from %s session: %s", kind, inputs.front()->description().c_str());
        session.removeInput(inputs.front());
    }
}

}  // namespace

BRVRCaptureGraph::BRVRCaptureGraph(Environment environment)
    : clock_(environment.clock ? *environment.clock : brv::Clock::system()),
      registry_(environment.registry ? *environment.registry : brv::capture::CaptureDeviceRegistry::shared()),
      environment_(std::move(environment)) {
    if (!environment_.encoder.clock) environment_.encoder.clock = &clock_;
}

std::shared_ptr<BRVRCaptureGraph> BRVRCaptureGraph::create(CaptureDevicePtr audioDevice, int32_t bitrate,
                                                           bool recordSystemAudio, CaptureDevicePtr videoDevice,
                                                           uint32_t screenId,
                                                           const BRVRVideoQualitySettings& qualitySettings,
                                                           bool primary, Error* error, Environment environment) {
    BRVLog("CaptureGraph init audio=%s, video=%s", audioDevice ? audioDevice->description().c_str() : "(null)",
           videoDevice ? videoDevice->description().c_str() : "(null)");
    if (videoDevice && screenId != 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                                             "!videoDevice || screenId == kCGNullDirectDisplay"),
                                    error),
               nullptr;
    }
    // Every graph reads the settings as they are when it is made.
    BRVRDefaults::recreateSharedInstance();
    const auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) {
        BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"), error);
        return nullptr;
    }

    std::shared_ptr<BRVRCaptureGraph> graph(new BRVRCaptureGraph(std::move(environment)));
    graph->videoSubtypePreference_ =
        BRVRCameraFormatSelection::videoSubtypePreference(defaults->useAlternativeVideoFormatList());
    graph->audioDevice_ = std::move(audioDevice);
    graph->audioBitrate_ = bitrate;
    graph->recordSystemAudio_ = recordSystemAudio;
    graph->videoDevice_ = std::move(videoDevice);
    graph->screenId_ = screenId;
    graph->videoQualitySettings_ = qualitySettings;
    graph->primary_ = primary;
    graph->useSeparateGraphs_ = defaults->useSeparateGraphs();
    graph->maxHeight_ = defaults->maxHeight();
    graph->audioSampleGapThreshold_ = defaults->audioSampleGapThreshold();

    // The video queue also carries the session's runtime errors, so every
    // graph has one.
    graph->videoDeliveryQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(queueLabel(".BRVRCaptureGraph.videoDeliveryQueue"));
    graph->videoSession_ = std::make_unique<CaptureSession>();
    if (graph->useSeparateGraphs_) graph->audioSession_ = std::make_unique<CaptureSession>();
    BRVRCaptureGraph* raw = graph.get();
    graph->runtimeErrorToken_ = graph->videoSession_->addRuntimeErrorListener(
        *graph->videoDeliveryQueue_, [raw](const Error& e) { raw->onSessionRuntimeError(e); });

    struct Step {
        bool (BRVRCaptureGraph::*run)(Error*);
        const char* name;
    };
    const Step steps[] = {
        {&BRVRCaptureGraph::setupAudioWithError, "[self setupAudioWithError:error]"},
        {&BRVRCaptureGraph::setupVideoWithError, "[self setupVideoWithError:error]"},
        {&BRVRCaptureGraph::setupScreenWithError, "[self setupScreenWithError:error]"},
        {&BRVRCaptureGraph::startCaptureSessionWithError, "[self startCaptureSessionWithError:error]"},
    };
    for (const auto& step : steps) {
        Error stepFailure;
        if (!(raw->*step.run)(&stepFailure)) {
            const Error e = stepError(stepFailure, step.name);
            if (e.code() == BRVRErrorFalse && stepFailure.code() == 0) BRVR_LOG_ERROR_OBJECT(e);
            brv::assignError(error, e);
            // What was made so far goes with the graph.
            graph->stopAndCleanupCaptureSessionWithError(nullptr);
            return nullptr;
        }
    }
    return graph;
}

void BRVRCaptureGraph::setDelegate(BRVRCaptureGraphDelegate* delegate) {
    std::unique_lock lock(delegateMutex_);
    delegate_ = delegate;
}

BRVRCaptureGraphDelegate* BRVRCaptureGraph::delegate() const {
    std::shared_lock lock(delegateMutex_);
    return delegate_;
}

BRVRCaptureGraph::~BRVRCaptureGraph() {
    BRVLog("BRVRCaptureGraph -dealloc:");
    for (const auto& output : {audioOutput_, systemAudioOutput_, videoOutput_}) {
        if (output) output->setSampleBufferCallback(nullptr, nullptr);
    }
    if (videoSession_) {
        videoSession_->removeRuntimeErrorListener(runtimeErrorToken_);
        videoSession_->stopRunning();
    }
    if (audioSession_) audioSession_->stopRunning();
    // Deliveries already queued run now, while every member is still here.
    audioDeliveryQueue_.reset();
    videoDeliveryQueue_.reset();
    audioMixer_.reset();
    audioValidator_.reset();
    videoValidator_.reset();
}

bool BRVRCaptureGraph::setupAudioWithError(Error* error) {
    CaptureSession* session = useSeparateGraphs_ ? audioSession_.get() : videoSession_.get();
    if (!audioDevice_) return true;
    audioDeliveryQueue_ =
        std::make_unique<brv::dispatch::SerialQueue>(queueLabel(".BRVRCaptureGraph.audioDeliveryQueue"));
    if (!audioDevice_->hasMediaType(MediaType::Audio)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "[self.audioDevice hasMediaType:AVMediaTypeAudio]"),
            error);
    }
    BRVLog("setupAudioWithError: device: %s", audioDevice_->localizedName().c_str());
    const AudioPathNames microphoneNames{"[session canAddInput:audioInput]", "[session canAddOutput:self.audioOutput]",
                                         "[session canAddConnection:connection]"};
    if (!addAudioPath(*session, audioDevice_, audioOutput_, &BRVRCaptureGraph::microphoneSample, microphoneNames,
                      error)) {
        return false;
    }

    if (!recordSystemAudio_) return true;
    Error created;
    const CaptureDevicePtr made = registry_.createSystemSoundDevice(&created);
    if (!made) {
        const Error e =
            created.code() != 0 ? created : BRVErrors::errorWithCode(BRVRErrorValueIsNil, "ACECreateSystemDevice");
        return BRVLogAndAssignError(e, error);
    }
    systemAudioDeviceUID_ = made->uniqueID();
    const CaptureDevicePtr systemDevice = registry_.deviceWithUniqueID(*systemAudioDeviceUID_);
    if (!systemDevice) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[AVCaptureDevice deviceWithUniqueID:systemAudioDeviceUID]"),
            error);
    }
    if (!systemDevice->hasMediaType(MediaType::Audio)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "[systemAudioDevice hasMediaType:AVMediaTypeAudio]"),
            error);
    }
    const AudioPathNames systemNames{"[session canAddInput:systemAudioInput]",
                                     "[session canAddOutput:self.systemAudioOutput]",
                                     "[session canAddConnection:systemAudioConnection]"};
    return addAudioPath(*session, systemDevice, systemAudioOutput_, &BRVRCaptureGraph::systemAudioSample, systemNames,
                        error);
}

bool BRVRCaptureGraph::addAudioPath(CaptureSession& session, const CaptureDevicePtr& device,
                                    brv::capture::CaptureDataOutputPtr& output, SampleHandler deliver,
                                    const AudioPathNames& names, Error* error, brv::SourceLocation where) {
    if (!session.addInput(device)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addInput), error, where);
    }
    output = CaptureDataOutput::audio(BRVRAudioSampleRate, BRVRAudioNumberOfChannels);
    output->setSampleBufferCallback([this, deliver](const SampleBufferPtr& s) { (this->*deliver)(s); },
                                    audioDeliveryQueue_.get());
    if (!session.addOutput(output, false)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addOutput), error, where);
    }
    if (!session.addConnection(device, output)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addConnection), error, where);
    }
    return true;
}

bool BRVRCaptureGraph::setupVideoWithError(Error* error) {
    if (!videoDevice_) return true;
    if (!videoDevice_->hasMediaType(MediaType::Video)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "[_videoDevice hasMediaType:AVMediaTypeVideo]"),
            error);
    }
    BRVLog("setupVideoWithError: device: %s", videoDevice_->localizedName().c_str());
    const BRVRVideoQualitySettings preset = videoQualitySettings();
    const auto choice =
        BRVRCameraFormatSelection::choose(videoDevice_->formats(), videoSubtypePreference_, preset.PixelCount(),
                                          preset.Framerate(), maxHeight_, videoDevice_->localizedName());
    if (!choice) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorNoVideoFormat), error);
    BRVLog("Session preset selected: %s",
           BRVRCameraFormatSelection::sessionPresetForFrameDuration(choice->frameDuration));
    if (!videoSession_->canAddInput(videoDevice_)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "[_videoSession canAddInput:input]"),
                                    error);
    }
    videoSession_->addInput(videoDevice_);
    if (!videoDevice_->lockForConfiguration(nullptr)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorVideoDeviceLockFailed), error);
    }
    videoDevice_->setActiveFormat(choice->format);
    videoDevice_->setActiveFrameDurations(choice->frameDuration, choice->frameDuration);
    outputWidth_ = choice->outputWidth;
    outputHeight_ = choice->outputHeight;
    {
        std::lock_guard lock(presetMutex_);
        videoQualitySettings_.setPixelCount(outputWidth_ * outputHeight_);
    }
    videoDevice_->unlockForConfiguration();

    if (!addVideoOutput(error)) return false;
    const MediaTime d = videoDevice_->activeMinFrameDuration();
    BRVLog("Video configured:\n  Format = %s\n  Size = (%d, %d)\n  Max FR: %d / %lld",
           choice->format.description().c_str(), outputWidth_, outputHeight_, d.timescale,
           static_cast<long long>(d.value));
    const MediaTime dmax = videoDevice_->activeMaxFrameDuration();
    BRVLog("Min FR: %d / %lld", dmax.timescale, static_cast<long long>(dmax.value));
    return true;
}

void BRVRCaptureGraph::screenOutputSize(double width, double height, int32_t pixelCount, int32_t maxHeight,
                                        int32_t* outputWidth, int32_t* outputHeight, double* scale) {
    const double r = std::sqrt(static_cast<double>(pixelCount) / width / height);
    const double h = static_cast<double>(maxHeight) / height;
    const double s = std::min({r, h, 1.0});
    // Planar 4:2:0 pictures come in pairs of lines and columns: an odd size
    // is one a screen may refuse. Rounding down never enlarges the screen
    // nor passes the height limit.
    *outputWidth = static_cast<int32_t>(std::lround(width * s)) / 2 * 2;
    *outputHeight = static_cast<int32_t>(std::lround(height * s)) / 2 * 2;
    if (scale) *scale = s;
}

bool BRVRCaptureGraph::setupScreenWithError(Error* error) {
    if (screenId_ == 0) return true;
    BRVLog("setupScreenWithError: screen: %d", static_cast<int>(screenId_));
    screenDevice_ = registry_.screenWithDisplayID(screenId_);
    if (!screenDevice_ || !screenDevice_->active()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorScreenNotActive), error);
    }
    const auto format = screenDevice_->activeFormat();
    if (!format || format->width <= 0 || format->height <= 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "CGDisplayPixelsWide"), error);
    }
    const double W = format->width;
    const double H = format->height;
    const BRVRVideoQualitySettings preset = videoQualitySettings();
    screenOutputSize(W, H, preset.PixelCount(), maxHeight_, &outputWidth_, &outputHeight_);

    // The minimum frame duration is the screen device's (under its lock); the
    // cursor is the provider's default. Highlighting mouse clicks has no
    // counterpart in X11 capture and is left out.
    const auto timescale = static_cast<int32_t>(preset.Framerate() * 1000);
    const MediaTime minFrameDuration = MediaTime::make(1000, timescale > 0 ? timescale : 30000);
    if (!screenDevice_->lockForConfiguration(nullptr)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorFalse, "[screenDevice lockForConfiguration:&error]"), error);
    }
    MediaTime maxFrameDuration = screenDevice_->activeMaxFrameDuration();
    if (!maxFrameDuration.isValid() || maxFrameDuration < minFrameDuration) maxFrameDuration = minFrameDuration;
    screenDevice_->setActiveFrameDurations(minFrameDuration, maxFrameDuration);
    screenDevice_->unlockForConfiguration();

    if (!videoSession_->canAddInput(screenDevice_)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "[_videoSession canAddInput:input]"),
                                    error);
    }
    videoSession_->addInput(screenDevice_);
    BRVLog("  Size = (%zu, %zu) -> (%d, %d), Framerate = %lf (duration = %lld/%d)", static_cast<size_t>(W),
           static_cast<size_t>(H), outputWidth_, outputHeight_, preset.Framerate(),
           static_cast<long long>(minFrameDuration.value), minFrameDuration.timescale);
    if (!addVideoOutput(error)) return false;
    return true;
}

bool BRVRCaptureGraph::addVideoOutput(Error* error, brv::SourceLocation where) {
    videoOutput_ = CaptureDataOutput::video(outputWidth_, outputHeight_);
    videoOutput_->setSampleBufferCallback([this](const SampleBufferPtr& s) { videoSample(s); },
                                          videoDeliveryQueue_.get());
    if (!videoSession_->canAddOutput(videoOutput_)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "[_videoSession canAddOutput:output]"),
                                    error, where);
    }
    videoSession_->addOutput(videoOutput_);
    return true;
}

bool BRVRCaptureGraph::startCaptureSessionWithError(Error* /*error*/) {
    const bool locked = videoDevice_ && videoDevice_->lockForConfiguration(nullptr);
    videoSession_->startRunning();
    if (locked) videoDevice_->unlockForConfiguration();
    if (audioSession_) audioSession_->startRunning();
    return true;
}

void BRVRCaptureGraph::onSessionRuntimeError(const Error& error) {
    BRVLog("onSessionRuntimeErrorNotification: %s, %s, %s", error.localizedDescription().c_str(),
           error.localizedFailureReason().value_or("(null)").c_str(), "(null)");
    std::shared_lock lock(delegateMutex_);
    if (delegate_) delegate_->sessionRuntimeError(error, this);
}

// ---------------------------------------------------------------------------
// Previews and the audio level

bool BRVRCaptureGraph::getPreviewLayer(brv::capture::PreviewLayerPtr* outPreviewLayer, Error* error) {
    if (!outPreviewLayer) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outPreviewLayer != nil"),
                                    error);
    }
    std::lock_guard lock(previewMutex_);
    if (preview_) {
        BRVLog("why isn't self.preview nilled out?");
        *outPreviewLayer = preview_;
        return true;
    }
    BRVLog("Preview layer preparing: %p", static_cast<void*>(this));
    preview_ = std::make_shared<brv::capture::PreviewLayer>();
    BRVLog("Preview layer ready. Connection: %s", videoOutput_ ? "video output" : "(null)");
    *outPreviewLayer = preview_;
    return true;
}

void BRVRCaptureGraph::releasePreviewLayer() {
    BRVLog("-[BRVRCaptureGraph releasePreviewLayer]");
    std::lock_guard lock(previewMutex_);
    if (!preview_) return;
    BRVLog("Releasing preview layer: %p", static_cast<void*>(this));
    preview_->detach();
    preview_.reset();
}

brv::capture::PreviewLayerPtr BRVRCaptureGraph::previewLayer() const {
    std::lock_guard lock(previewMutex_);
    return preview_;
}

float BRVRCaptureGraph::meanPower(const SampleBufferPtr& sample) {
    if (!sample || !sample->data() || sample->size() < 2) return 0.0f;
    const size_t n = sample->size() / 2;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, sample->data() + 2 * i, 2);
        const double x = v / 32768.0;
        sum += x * x;
    }
    return static_cast<float>(sum / static_cast<double>(n));
}

float BRVRCaptureGraph::getAudioLevel() const {
    const float m = audioOutput_ ? microphonePower_.load() : 0.0f;
    float s = 0.0f;
    if (systemAudioOutput_) {
        const float v = std::max(registry_.systemVolume().value_or(0.0f), BRVRAudioMixerMinimumSystemAudioLevel);
        s = systemPower_.load() * v * v;
    }
    const float level = (10.0f * std::log10(m + s) + 36.0f) / 36.0f;
    if (std::isnan(level) || level >= 1.0f) return 1.0f;
    if (level < 0.0f) return 0.0f;
    return level;
}

BRVRVideoQualitySettings BRVRCaptureGraph::videoQualitySettings() const {
    std::lock_guard lock(presetMutex_);
    return videoQualitySettings_;
}

// ---------------------------------------------------------------------------
// Recording

bool BRVRCaptureGraph::getStreamTag(std::string* outTag, Error* error) const {
    if (!outTag) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outTag != nil"), error);
    }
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
    {
        std::shared_lock lock(routingMutex_);
        if (encoder_) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "!self.encoder"), error);
        }
        if (audioMixer_) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "!self.audioMixer"),
                                        error);
        }
    }
    std::string tag;
    Error tagError;
    if (!getStreamTag(&tag, &tagError)) {
        brv::assignError(error, stepError(tagError, "[self getStreamTag:&tag error:error]"));
        return false;
    }
    BRVRVideoQualitySettings preset;
    {
        std::lock_guard lock(presetMutex_);
        videoQualitySettings_.setPixelCount(outputWidth_ * outputHeight_);
        preset = videoQualitySettings_;
    }
    Error hubError;
    auto encoder = BRVREncoder::create(audioOutput_ != nullptr, audioBitrate_, videoOutput_ != nullptr, preset,
                                       outputWidth_, outputHeight_, folder, tag, streamId, broadcastScheme,
                                       broadcastServerName, &hubError, environment_.encoder);
    {
        std::unique_lock lock(routingMutex_);
        encoder_ = encoder;
    }
    if (!encoder) {
        const Error e = hubError.code() != 0 ? hubError : BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.encoder");
        if (hubError.code() == 0) BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }

    BRVRSampleValidatorEnvironment validatorEnvironment{&clock_, environment_.validatorTimerQueue,
                                                        environment_.defaults};
    std::unique_ptr<BRVRSampleValidator> audioValidator;
    std::unique_ptr<BRVRSampleValidator> videoValidator;
    std::unique_ptr<BRVRAudioMixer> mixer;
    Error failure;
    bool ok = true;
    if (audioDevice_) {
        audioValidator = std::make_unique<BRVRSampleValidator>(std::make_shared<BRVRAudioSampleChecker>(),
                                                               BRVRSampleCheckerInterval, BRVRMissedSampleThreshold,
                                                               audioSampleGapThreshold_, validatorEnvironment);
        audioValidator->setDelegate(this);
        Error e;
        if (!audioValidator->startWithError(&e)) {
            failure = stepError(e, "[self.audioValidator startWithError:error]");
            ok = false;
        }
        if (ok && recordSystemAudio_) {
            BRVRAudioMixerEnvironment mixerEnvironment;
            mixerEnvironment.clock = &clock_;
            mixerEnvironment.defaults = environment_.defaults;
            brv::capture::CaptureDeviceRegistry* registry = &registry_;
            mixerEnvironment.systemVolume = [registry] { return registry->systemVolume().value_or(0.0f); };
            mixer = std::make_unique<BRVRAudioMixer>(this, mixerEnvironment);
        }
    }
    if (ok && (videoDevice_ || screenId_ != 0)) {
        videoValidator = std::make_unique<BRVRSampleValidator>(nullptr, BRVRSampleCheckerInterval,
                                                               BRVRMissedSampleThreshold, 0.0, validatorEnvironment);
        videoValidator->setDelegate(this);
        Error e;
        if (!videoValidator->startWithError(&e)) {
            failure = stepError(e, "[self.videoValidator startWithError:error]");
            ok = false;
        }
    }
    std::unique_lock lock(routingMutex_);
    // Whatever was made stays until the stop, as the hub does.
    audioValidator_ = std::move(audioValidator);
    videoValidator_ = std::move(videoValidator);
    audioValidatorIdentity_ = audioValidator_.get();
    videoValidatorIdentity_ = videoValidator_.get();
    audioMixer_ = std::move(mixer);
    if (!ok) {
        lock.unlock();
        brv::assignError(error, failure);
        return false;
    }
    suppressVideoFrameDropAlert_ = false;
    isRecording_ = true;
    return true;
}

void BRVRCaptureGraph::markRecordingStarted() {
    std::lock_guard lock(timesMutex_);
    if (!recordingStartTime_) recordingStartTime_ = clock_.wallNow();
}

void BRVRCaptureGraph::microphoneSample(const SampleBufferPtr& sample) {
    microphonePower_ = meanPower(sample);
    std::shared_lock lock(routingMutex_);
    if (!isRecording_) return;
    markRecordingStarted();
    if (!initialAudioDelivered_) {
        initialAudioDelivered_ = true;
        if (useSeparateGraphs_) {
            std::lock_guard retiming(retimingMutex_);
            audioRetiming_ = BRVRRetiming::create(sample, videoRetiming_.get(), nullptr, clock_);
        }
        const MediaTime pts = sample->presentationTime();
        const MediaTime duration = sample->duration();
        if (pts.isValid()) {
            BRVLog("Audio (%s) initial sample: %lld / %d, %lld / %d", audioDevice_->localizedName().c_str(),
                   static_cast<long long>(pts.value), pts.timescale, static_cast<long long>(duration.value),
                   duration.timescale);
        }
    }
    const SampleBufferPtr routed = retimed(audioRetiming_, sample);
    if (recordSystemAudio_) {
        if (audioMixer_) audioMixer_->appendPrimaryAudioSampleBuffer(routed);
        return;
    }
    if (encoder_) encoder_->deliverAudioFrame(routed, nullptr);
    if (audioValidator_) audioValidator_->deliverSample(routed, nullptr);
}

SampleBufferPtr BRVRCaptureGraph::retimed(const std::unique_ptr<BRVRRetiming>& retiming,
                                          const SampleBufferPtr& sample) {
    BRVRRetiming* current = nullptr;
    {
        std::lock_guard retimingLock(retimingMutex_);
        current = retiming.get();
    }
    if (current) {
        if (auto copy = current->copySample(sample)) return copy;
    }
    return sample;
}

void BRVRCaptureGraph::systemAudioSample(const SampleBufferPtr& sample) {
    systemPower_ = meanPower(sample);
    std::shared_lock lock(routingMutex_);
    if (!isRecording_ || !recordSystemAudio_) return;
    markRecordingStarted();
    if (audioMixer_) audioMixer_->appendSystemAudioSampleBuffer(sample);
}

// Without the routing lock: the mixer calls here holding its own, which a
// delivery takes inside the routing lock. The members used here are set
// before the mixer gets its first buffer and stay until the mixer is gone.
void BRVRCaptureGraph::audioMixerDidMixSampleBuffer(BRVRAudioMixer* /*mixer*/, const SampleBufferPtr& buffer) {
    if (encoder_) encoder_->deliverAudioFrame(buffer, nullptr);
    if (audioValidator_) audioValidator_->deliverSample(buffer, nullptr);
}

void BRVRCaptureGraph::videoSample(const SampleBufferPtr& sample) {
    if (auto preview = previewLayer()) preview->enqueue(sample);
    std::shared_lock lock(routingMutex_);
    if (!isRecording_) return;
    markRecordingStarted();
    if (!initialVideoDelivered_) {
        initialVideoDelivered_ = true;
        if (useSeparateGraphs_ && videoDevice_) {
            std::lock_guard retiming(retimingMutex_);
            videoRetiming_ = BRVRRetiming::create(sample, audioRetiming_.get(), nullptr, clock_);
        }
        const MediaTime pts = sample->presentationTime();
        const MediaTime duration = sample->duration();
        if (pts.isValid()) {
            const std::string name =
                videoDevice_ ? videoDevice_->localizedName() : std::to_string(static_cast<unsigned>(screenId_));
            BRVLog("Video (%s) initial sample: %lld / %d, %lld / %d", name.c_str(), static_cast<long long>(pts.value),
                   pts.timescale, static_cast<long long>(duration.value), duration.timescale);
            if (!useSeparateGraphs_ && duration.isValid() && duration.value > 0) {
                std::lock_guard presetLock(presetMutex_);
                videoQualitySettings_.setFramerate(static_cast<double>(duration.timescale) /
                                                   static_cast<double>(duration.value));
                BRVLog("Adjust frame rate from the initial sample: %d / %lld fps", duration.timescale,
                       static_cast<long long>(duration.value));
            }
        }
    }
    const SampleBufferPtr routed = retimed(videoRetiming_, sample);
    if (encoder_) {
        std::optional<Error> alert;
        encoder_->deliverVideoFrame(routed, &alert, nullptr);
        if (alert && !suppressVideoFrameDropAlert_.load()) {
            std::shared_lock delegateLock(delegateMutex_);
            if (delegate_) delegate_->sampleValidationFailedWithError(*alert, this, false);
        }
    }
    if (videoValidator_) videoValidator_->deliverSample(routed, nullptr);
}

void BRVRCaptureGraph::sampleValidationFailedWithError(const Error& error, BRVRSampleValidator* validator) {
    // A checker reports from inside a delivery that holds the routing lock,
    // so the validators are told apart without taking it again.
    bool forAudio = false;
    if (validator && validator == audioValidatorIdentity_.load()) {
        forAudio = true;
    } else if (!validator || validator != videoValidatorIdentity_.load()) {
        BRVLog("BRVRCaptureGraph -sampleValidationFailedWithErrro:byValidator: fires with unknown validator");
        return;
    }
    std::shared_lock lock(delegateMutex_);
    if (delegate_) delegate_->sampleValidationFailedWithError(error, this, forAudio);
}

void BRVRCaptureGraph::suppressSampleValidationForError(BRVRErrorCode code, bool forAudio) {
    std::shared_lock lock(routingMutex_);
    if (forAudio) {
        if (audioValidator_) audioValidator_->suppressError(code);
        return;
    }
    if (code == BRVRErrorVideoFramesDropped || code == BRVRErrorSampleDeliveryFailures) {
        suppressVideoFrameDropAlert_ = true;
    } else if (videoValidator_) {
        videoValidator_->suppressError(code);
    }
}

bool BRVRCaptureGraph::stopRecordingSkipStopCaptureGraph(bool skip, Error* error) {
    std::unique_ptr<BRVRAudioMixer> mixer;
    std::unique_ptr<BRVRSampleValidator> audioValidator;
    std::unique_ptr<BRVRSampleValidator> videoValidator;
    std::shared_ptr<BRVREncoder> encoder;
    {
        // No delivery reaches the mixer or a validator after this.
        std::unique_lock lock(routingMutex_);
        isRecording_ = false;
        mixer = std::move(audioMixer_);
        encoder = encoder_;
    }
    if (mixer) {
        mixer->stop();
        mixer.reset();  // waits until what it had queued reached the hub
    }
    {
        std::unique_lock lock(routingMutex_);
        audioValidator = std::move(audioValidator_);
        videoValidator = std::move(videoValidator_);
        audioValidatorIdentity_ = nullptr;
        videoValidatorIdentity_ = nullptr;
    }
    Error failure;
    bool ok = true;
    if (encoder) {
        Error e;
        if (!encoder->completeWithError(&e)) {
            failure = stepError(e, "[self.encoder completeWithError:error]");
            ok = false;
        }
    }
    for (auto* validator : {audioValidator.get(), videoValidator.get()}) {
        if (!validator) continue;
        validator->stop();
        validator->setDelegate(nullptr);
    }
    audioValidator.reset();
    videoValidator.reset();
    if (!skip) stopAndCleanupCaptureSessionWithError(nullptr);
    {
        std::lock_guard lock(timesMutex_);
        if (recordingStartTime_ && !recordingEndTime_) recordingEndTime_ = clock_.wallNow();
    }
    if (!ok) brv::assignError(error, failure);
    return ok;
}

bool BRVRCaptureGraph::stopAndCleanupCaptureSessionWithError(Error* /*error*/) {
    BRVLog("BRVRCpatureGraph -stopAndCleanupCaptureSessionWithError: enter.");
    {
        std::unique_lock lock(routingMutex_);
        isRecording_ = false;
    }
    if (videoSession_) emptySession(*videoSession_, "video");
    if (audioSession_) emptySession(*audioSession_, "audio");
    if (systemAudioDeviceUID_) {
        registry_.releaseSystemSoundDevice(*systemAudioDeviceUID_);
        systemAudioDeviceUID_.reset();
    }
    BRVLog("BRVRCpatureGraph -stopAndCleanupCaptureSessionWithError: success.");
    return true;
}

bool BRVRCaptureGraph::getFileList(std::set<std::string>* outFiles, Error* error) const {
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

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingStartTime() const {
    std::lock_guard lock(timesMutex_);
    return recordingStartTime_;
}

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingStartTimeUntilSet() const {
    for (int i = 0; i < 10; ++i) {
        clock_.sleepFor(std::chrono::milliseconds(500));
        if (auto t = getRecordingStartTime()) return t;
    }
    return std::nullopt;
}

std::optional<BRVRCaptureGraph::WallTime> BRVRCaptureGraph::getRecordingEndTime() const {
    std::lock_guard lock(timesMutex_);
    return recordingEndTime_;
}

bool BRVRCaptureGraph::isRecording() const {
    std::shared_lock lock(routingMutex_);
    return isRecording_;
}

bool BRVRCaptureGraph::hasAudioMixer() const {
    std::shared_lock lock(routingMutex_);
    return audioMixer_ != nullptr;
}

bool BRVRCaptureGraph::hasAudioValidator() const {
    std::shared_lock lock(routingMutex_);
    return audioValidator_ != nullptr;
}

bool BRVRCaptureGraph::hasVideoValidator() const {
    std::shared_lock lock(routingMutex_);
    return videoValidator_ != nullptr;
}

std::shared_ptr<BRVREncoder> BRVRCaptureGraph::encoder() const {
    std::shared_lock lock(routingMutex_);
    return encoder_;
}
