/*
 * Routes the captured samples of one recording. A start builds the validators, and the mixer when
 * system sound is recorded, then opens routing_, the gate the three capture entry points check
 * first. Microphone and video samples are re-timed where a retiming exists and go to the encoder
 * and a validator; with system sound, microphone samples enter the mixer instead and come back
 * through mixedSample. The stop closes the gate and takes the mixer before the validators, so the
 * mixer's last buffers still find the audio validator.
 */
#include "recorder/Recording/BRVRCaptureGraphRecording.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVRAudioSampleChecker.h"

using brv::Error;
using brv::media::MediaTime;
using brv::media::SampleBufferPtr;
using groundwork::BRVLog;

namespace {

// The error a failed step gave, or -2 naming the step when it gave none.
Error recordingStepError(const Error& given, const char* step) {
    // A code of 0 with a domain still counts as a given error; the fallback needs both the code
    // and the domain to be unset.
    if (given.code() != 0 || !given.domain().empty()) return given;
    return BRVErrors::errorWithCode(BRVRErrorFalse, step);
}

void logInitialSample(const char* medium, const std::string& name, const SampleBufferPtr& sample) {
    const MediaTime pts = sample->presentationTime();
    const MediaTime duration = sample->duration();
    if (!pts.isValid()) return;
    BRVLog("%s (%s) initial sample: %lld / %d, %lld / %d", medium, name.c_str(), static_cast<long long>(pts.value),
           pts.timescale, static_cast<long long>(duration.value), duration.timescale);
}

}  // namespace

BRVRCaptureGraphRecording::BRVRCaptureGraphRecording(Setup setup, std::shared_ptr<BRVREncoder> encoder, Reports reports,
                                                     BRVRAudioMixerDelegate* mixerDelegate,
                                                     BRVRSampleValidatorDelegate* validatorDelegate)
    : setup_(std::move(setup)),
      encoder_(std::move(encoder)),
      reports_(std::move(reports)),
      mixerDelegate_(mixerDelegate),
      validatorDelegate_(validatorDelegate) {}

// The mixer goes first because its buffers end up in the audio validator through mixedSample. The
// delegate is cleared after stop, so what a validator reports while stopping still arrives.
BRVRCaptureGraphRecording::~BRVRCaptureGraphRecording() {
    // Normally taken out by the stop; a recording dropped without one still
    // ends its reports before it goes.
    if (mixer_) mixer_->stop();
    mixer_.reset();
    // Validators already handed out by the take methods are null here and are skipped; their new
    // owner has to stop them.
    for (auto* validator : {audioValidator_.get(), videoValidator_.get()}) {
        if (!validator) continue;
        validator->stop();
        validator->setDelegate(nullptr);
    }
}

// Routing opens as the last step, so a failed start leaves the gate closed and samples are
// dropped, while validators made so far stay in place for the stop to take out.
bool BRVRCaptureGraphRecording::start(Error* error) {
    if (setup_.hasAudio && !startAudio(error)) return false;
    if (setup_.hasVideo && !startVideo(error)) return false;
    suppressVideoFrameDropAlert_ = false;
    routing_ = true;
    return true;
}

bool BRVRCaptureGraphRecording::startAudio(Error* error) {
    audioValidator_ = std::make_unique<BRVRSampleValidator>(
        std::make_shared<BRVRAudioSampleChecker>(), kSampleCheckerInterval, kMissedSampleThreshold,
        setup_.audioSampleGapThreshold, *setup_.clock, setup_.validators);
    audioValidator_->setDelegate(validatorDelegate_);
    Error e;
    if (!audioValidator_->startWithError(&e)) {
        brv::assignError(error, recordingStepError(e, "[self.audioValidator startWithError:error]"));
        return false;
    }
    // Without system sound there is nothing to mix, and microphoneSample feeds the encoder
    // directly.
    if (!setup_.recordSystemAudio) return true;
    BRVRAudioMixerEnvironment mixerEnvironment;
    mixerEnvironment.defaults = setup_.defaults;
    brv::capture::CaptureDeviceRegistry* registry = setup_.registry;
    // Captures the registry pointer and not this, because endRouting can hand the mixer to an
    // owner that outlives the recording. The registry must outlive the mixer. An unknown volume
    // reads as 0.
    mixerEnvironment.systemVolume = [registry] { return registry->systemVolume().value_or(0.0f); };
    mixer_ = std::make_unique<BRVRAudioMixer>(mixerDelegate_, *setup_.clock, mixerEnvironment);
    return true;
}

bool BRVRCaptureGraphRecording::startVideo(Error* error) {
    videoValidator_ = std::make_unique<BRVRSampleValidator>(nullptr, kSampleCheckerInterval, kMissedSampleThreshold,
                                                            0.0, *setup_.clock, setup_.validators);
    videoValidator_->setDelegate(validatorDelegate_);
    Error e;
    if (!videoValidator_->startWithError(&e)) {
        brv::assignError(error, recordingStepError(e, "[self.videoValidator startWithError:error]"));
        return false;
    }
    return true;
}

void BRVRCaptureGraphRecording::microphoneSample(const SampleBufferPtr& sample) {
    if (!routing_) return;
    // Runs before retimed, so a retiming created from the first sample applies to that sample too.
    if (!initialAudioDelivered_) firstMicrophoneSample(sample);
    const SampleBufferPtr routed = retimed(audioRetiming_, sample);
    if (setup_.recordSystemAudio) {
        if (mixer_) mixer_->appendPrimaryAudioSampleBuffer(routed);
        // Returns even with no mixer: sending the microphone on directly would put unmixed sound
        // next to the mixed buffers in the encoder.
        return;
    }
    if (encoder_) encoder_->deliverAudioFrame(routed, nullptr);
    if (audioValidator_) audioValidator_->deliverSample(routed, nullptr);
}

void BRVRCaptureGraphRecording::firstMicrophoneSample(const SampleBufferPtr& sample) {
    initialAudioDelivered_ = true;
    // The other medium's retiming is handed over as the reference for a common timeline. It is
    // null when audio is the first to arrive or when video is not re-timed; in the first case
    // video later receives the audio retiming instead.
    if (setup_.useSeparateGraphs) {
        audioRetiming_ = BRVRRetiming::create(sample, videoRetiming_.get(), nullptr, *setup_.clock);
    }
    logInitialSample("Audio", setup_.audioName, sample);
}

void BRVRCaptureGraphRecording::systemAudioSample(const SampleBufferPtr& sample) {
    if (!routing_ || !setup_.recordSystemAudio) return;
    if (mixer_) mixer_->appendSystemAudioSampleBuffer(sample);
}

// Does not check routing_, because the mixer is drained after endRouting has closed the gate and
// those last buffers still belong to the recording.
void BRVRCaptureGraphRecording::mixedSample(const SampleBufferPtr& buffer) {
    if (encoder_) encoder_->deliverAudioFrame(buffer, nullptr);
    if (audioValidator_) audioValidator_->deliverSample(buffer, nullptr);
}

void BRVRCaptureGraphRecording::videoSample(const SampleBufferPtr& sample) {
    if (!routing_) return;
    if (!initialVideoDelivered_) firstVideoSample(sample);
    const SampleBufferPtr routed = retimed(videoRetiming_, sample);
    if (encoder_) {
        // The encoder fills the alert when it has a warning about this frame. The frame goes on to
        // the validator either way; suppression silences the report alone.
        std::optional<Error> alert;
        encoder_->deliverVideoFrame(routed, &alert, nullptr);
        if (alert && !suppressVideoFrameDropAlert_ && reports_.videoFramesDropped) reports_.videoFramesDropped(*alert);
    }
    if (videoValidator_) videoValidator_->deliverSample(routed, nullptr);
}

void BRVRCaptureGraphRecording::firstVideoSample(const SampleBufferPtr& sample) {
    initialVideoDelivered_ = true;
    if (setup_.useSeparateGraphs && setup_.retimeVideo) {
        videoRetiming_ = BRVRRetiming::create(sample, audioRetiming_.get(), nullptr, *setup_.clock);
    }
    logInitialSample("Video", setup_.videoName, sample);
    const MediaTime duration = sample->duration();
    // The rate is measured just for a shared session and a sample with a valid time and a positive
    // duration, which also keeps the division below from a zero divisor.
    if (!sample->presentationTime().isValid() || setup_.useSeparateGraphs || !duration.isValid() ||
        duration.value <= 0) {
        return;
    }
    if (reports_.framerateMeasured) {
        // Frames per second are the inverse of the frame duration: a duration of 1001 / 30000 s
        // gives 30000 / 1001, about 29.97.
        reports_.framerateMeasured(static_cast<double>(duration.timescale) / static_cast<double>(duration.value));
    }
    BRVLog("Adjust frame rate from the initial sample: %d / %lld fps", duration.timescale,
           static_cast<long long>(duration.value));
}

SampleBufferPtr BRVRCaptureGraphRecording::retimed(const std::unique_ptr<BRVRRetiming>& retiming,
                                                   const SampleBufferPtr& sample) {
    if (retiming) {
        // A retiming that yields no copy falls back to the sample with its own times, so the frame
        // is not lost.
        if (auto copy = retiming->copySample(sample)) return copy;
    }
    return sample;
}

std::optional<bool> BRVRCaptureGraphRecording::validatorKind(const BRVRSampleValidator* validator) const {
    // Needed before the comparisons: once a validator is taken out its pointer is null, and a null
    // argument would match it.
    if (!validator) return std::nullopt;
    if (validator == audioValidator_.get()) return true;
    if (validator == videoValidator_.get()) return false;
    return std::nullopt;
}

void BRVRCaptureGraphRecording::suppress(BRVRErrorCode code, bool forAudio) {
    if (forAudio) {
        if (audioValidator_) audioValidator_->suppressError(code);
        return;
    }
    // These two codes concern the encoder's alert, which videoSample reports itself, so they set a
    // flag here and do not reach the video validator. The next start clears the flag.
    if (code == BRVRErrorVideoFramesDropped || code == BRVRErrorSampleDeliveryFailures) {
        suppressVideoFrameDropAlert_ = true;
    } else if (videoValidator_) {
        videoValidator_->suppressError(code);
    }
}

// After this hasMixer is false, and the caller owns the mixer and has to drain it while the audio
// validator is still in place.
std::unique_ptr<BRVRAudioMixer> BRVRCaptureGraphRecording::endRouting() {
    routing_ = false;
    return std::move(mixer_);
}
