/*
 * Builds, runs and takes down the capture sessions that feed a recording. The build step stores
 * the handlers, then sets up audio, camera and screen in that order, each skipped when its device
 * is not configured, and starts the sessions last. Camera and screen share the video session, and
 * audio joins it unless separate graphs are used. The chosen picture size passes through
 * outputWidth_ and outputHeight_ to the video output. Call stopAndCleanup to give back the system
 * sound device; the destructor just detaches the callbacks and stops the sessions.
 */
#include "recorder/Recording/BRVRCaptureSessions.h"

#include <algorithm>
#include <cmath>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRAudioMixer.h"
#include "recorder/Recording/BRVRCameraFormatSelection.h"

using brv::Error;
using brv::capture::CaptureDataOutput;
using brv::capture::CaptureDevicePtr;
using brv::capture::CaptureSession;
using brv::media::MediaTime;
using brv::media::MediaType;
using groundwork::BRVLog;

namespace {

// The error a failed step gave, or -2 naming the step when it gave none.
Error sessionsStepError(const Error& given, const char* step) {
    if (given.code() != 0 || !given.domain().empty()) return given;
    return BRVErrors::errorWithCode(BRVRErrorFalse, step);
}

// Stops the session and takes out what it holds, one entry at a time and
// each named in the log.
void emptySession(CaptureSession& session, const char* kind) {
    session.stopRunning();
    // The list is read again after each removal instead of being iterated while it changes. The
    // loop ends when the session reports no outputs, so it relies on each removal shrinking the
    // list.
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

// The audio session exists just for separate graphs, so other methods test it for null or test the
// same setting. The registry is kept by reference and must outlive this object.
BRVRCaptureSessions::BRVRCaptureSessions(Devices devices, Settings settings,
                                         brv::capture::CaptureDeviceRegistry& registry)
    : devices_(std::move(devices)), settings_(std::move(settings)), registry_(registry) {
    videoSession_ = std::make_unique<CaptureSession>();
    if (settings_.useSeparateGraphs) audioSession_ = std::make_unique<CaptureSession>();
}

BRVRCaptureSessions::~BRVRCaptureSessions() {
    // Detaching comes first so that samples and runtime errors raised while the sessions stop no
    // longer reach the handlers.
    detach();
    videoSession_->stopRunning();
    if (audioSession_) audioSession_->stopRunning();
}

// Can be called again, and after a build that failed halfway: outputs not yet made are null and
// skipped, and a token of 0 means no listener is registered.
void BRVRCaptureSessions::detach() {
    for (const auto& output : {audioOutput_, systemAudioOutput_, videoOutput_}) {
        if (output) output->setSampleBufferCallback(nullptr, nullptr);
    }
    if (runtimeErrorToken_ != 0) videoSession_->removeRuntimeErrorListener(runtimeErrorToken_);
    runtimeErrorToken_ = 0;
}

// On failure, what earlier steps added stays in the sessions until stopAndCleanup empties them.
// The handlers must carry a queue, which is dereferenced here.
bool BRVRCaptureSessions::build(BRVRVideoQualitySettings& preset, const Handlers& handlers, Error* error) {
    // Kept as a member because the setup steps read the sample handlers and the queue from it when
    // they make their outputs.
    handlers_ = handlers;
    runtimeErrorToken_ = videoSession_->addRuntimeErrorListener(*handlers_.queue, handlers_.runtimeError);
    struct Step {
        std::function<bool(Error*)> run;
        const char* name;
    };
    // The camera and screen steps take the caller's preset by reference: the camera step writes
    // its real pixel count back, while the screen step just reads it.
    const Step steps[] = {
        {[this](Error* e) { return setupAudio(e); }, "[self setupAudioWithError:error]"},
        {[this, &preset](Error* e) { return setupVideo(preset, e); }, "[self setupVideoWithError:error]"},
        {[this, &preset](Error* e) { return setupScreen(preset, e); }, "[self setupScreenWithError:error]"},
    };
    for (const auto& step : steps) {
        Error stepFailure;
        if (!step.run(&stepFailure)) {
            const Error e = sessionsStepError(stepFailure, step.name);
            // Logs just the fallback error made here. Errors a step assigned itself have already
            // gone through BRVLogAndAssignError.
            if (e.code() == BRVRErrorFalse && stepFailure.code() == 0) BRVR_LOG_ERROR_OBJECT(e);
            brv::assignError(error, e);
            return false;
        }
    }
    startSessions();
    return true;
}

bool BRVRCaptureSessions::setupAudio(Error* error) {
    // No microphone means no audio at all, even if system sound was asked for, since that is set
    // up after the microphone.
    if (!devices_.audio) return true;
    CaptureSession& session = settings_.useSeparateGraphs ? *audioSession_ : *videoSession_;
    if (!devices_.audio->hasMediaType(MediaType::Audio)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "[self.audioDevice hasMediaType:AVMediaTypeAudio]"),
            error);
    }
    BRVLog("setupAudioWithError: device: %s", devices_.audio->localizedName().c_str());
    const AudioPathNames microphoneNames{"[session canAddInput:audioInput]", "[session canAddOutput:self.audioOutput]",
                                         "[session canAddConnection:connection]"};
    if (!addAudioPath(session, devices_.audio, audioOutput_, handlers_.microphone, microphoneNames, error)) {
        return false;
    }
    // Both audio devices go into the same session, each with its own output and handler.
    return !devices_.recordSystemAudio || setupSystemAudio(session, error);
}

bool BRVRCaptureSessions::setupSystemAudio(CaptureSession& session, Error* error) {
    Error created;
    const CaptureDevicePtr made = registry_.createSystemSoundDevice(&created);
    if (!made) {
        const Error e =
            created.code() != 0 ? created : BRVErrors::errorWithCode(BRVRErrorValueIsNil, "ACECreateSystemDevice");
        return BRVLogAndAssignError(e, error);
    }
    // Stored before the checks below, so that if one of them fails stopAndCleanup still knows
    // which device to release.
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
    return addAudioPath(session, systemDevice, systemAudioOutput_, handlers_.systemAudio, systemNames, error);
}

// Adds the device, an output and the connection between them. The output parameter refers to a
// member and is set before the later steps can fail, so detach can clear its callback even after a
// partial setup.
bool BRVRCaptureSessions::addAudioPath(CaptureSession& session, const CaptureDevicePtr& device,
                                       brv::capture::CaptureDataOutputPtr& output, const SampleHandler& deliver,
                                       const AudioPathNames& names, Error* error, brv::SourceLocation where) {
    if (!session.addInput(device)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addInput), error, where);
    }
    output = CaptureDataOutput::audio(BRVRAudioSampleRate, BRVRAudioNumberOfChannels);
    output->setSampleBufferCallback(deliver, handlers_.queue);
    if (!session.addOutput(output, false)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addOutput), error, where);
    }
    // The connection names its device explicitly because one session can hold the microphone, the
    // system sound and a camera, and each output must carry the sound of its own device.
    if (!session.addConnection(device, output)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, names.addConnection), error, where);
    }
    return true;
}

bool BRVRCaptureSessions::setupVideo(BRVRVideoQualitySettings& preset, Error* error) {
    const CaptureDevicePtr& camera = devices_.video;
    if (!camera) return true;
    if (!camera->hasMediaType(MediaType::Video)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "[_videoDevice hasMediaType:AVMediaTypeVideo]"),
            error);
    }
    BRVLog("setupVideoWithError: device: %s", camera->localizedName().c_str());
    const auto choice =
        BRVRCameraFormatSelection::choose(camera->formats(), settings_.videoSubtypePreference, preset.PixelCount(),
                                          preset.Framerate(), settings_.maxHeight, camera->localizedName());
    // An empty choice means no camera format fits the request; nothing has been added to the
    // session yet.
    if (!choice) return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorNoVideoFormat), error);
    BRVLog("Session preset selected: %s",
           BRVRCameraFormatSelection::sessionPresetForFrameDuration(choice->frameDuration));
    if (!videoSession_->canAddInput(camera)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "[_videoSession canAddInput:input]"),
                                    error);
    }
    videoSession_->addInput(camera);
    // Format and frame durations are changed under the device's configuration lock. If the lock
    // fails, the camera is already an input and stays one until cleanup.
    if (!camera->lockForConfiguration(nullptr)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorVideoDeviceLockFailed), error);
    }
    camera->setActiveFormat(choice->format);
    // Equal minimum and maximum durations pin the camera to one rate: with 1/30 s for both, it is
    // asked for 30 frames per second.
    camera->setActiveFrameDurations(choice->frameDuration, choice->frameDuration);
    outputWidth_ = choice->outputWidth;
    outputHeight_ = choice->outputHeight;
    // Tells the caller what the camera will really deliver: a 1280 x 720 output sets the pixel
    // count to 921600, whatever was requested.
    preset.setPixelCount(outputWidth_ * outputHeight_);
    camera->unlockForConfiguration();

    // Comes after the size is stored, because the frame pool and the output are made from it.
    if (!addVideoOutput(error)) return false;
    const MediaTime d = camera->activeMinFrameDuration();
    BRVLog("Video configured:\n  Format = %s\n  Size = (%d, %d)\n  Max FR: %d / %lld",
           choice->format.description().c_str(), outputWidth_, outputHeight_, d.timescale,
           static_cast<long long>(d.value));
    // The longest frame duration gives the lowest rate, hence the minimum rate is logged from the
    // maximum duration.
    const MediaTime dmax = camera->activeMaxFrameDuration();
    BRVLog("Min FR: %d / %lld", dmax.timescale, static_cast<long long>(dmax.value));
    return true;
}

// Fits a screen into a pixel budget and a height limit with one scale for both sides. A 1920 x
// 1200 screen with 921600 pixels and a limit of 1080 gives r = 0.632, h = 0.9 and s = 0.632, so
// 1214 x 759, which becomes 1214 x 758. Width and height must be positive, as they are divisors.
void BRVRCaptureSessions::screenOutputSize(double width, double height, int32_t pixelCount, int32_t maxHeight,
                                           int32_t* outputWidth, int32_t* outputHeight, double* scale) {
    const double r = std::sqrt(static_cast<double>(pixelCount) / width / height);
    const double h = static_cast<double>(maxHeight) / height;
    // The 1.0 keeps a small screen at its own size when the budget and the limit would allow more.
    const double s = std::min({r, h, 1.0});
    // Planar 4:2:0 pictures come in pairs of lines and columns: an odd size
    // is one a screen may refuse. Rounding down never enlarges the screen
    // nor passes the height limit.
    *outputWidth = static_cast<int32_t>(std::lround(width * s)) / 2 * 2;
    *outputHeight = static_cast<int32_t>(std::lround(height * s)) / 2 * 2;
    // The scale is the one before rounding to even sizes, and callers that do not need it pass
    // null.
    if (scale) *scale = s;
}

bool BRVRCaptureSessions::setupScreen(const BRVRVideoQualitySettings& preset, Error* error) {
    // A display id of 0 stands for no screen to record.
    if (devices_.screenId == 0) return true;
    BRVLog("setupScreenWithError: screen: %d", static_cast<int>(devices_.screenId));
    screenDevice_ = registry_.screenWithDisplayID(devices_.screenId);
    if (!screenDevice_ || !screenDevice_->active()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorScreenNotActive), error);
    }
    const auto format = screenDevice_->activeFormat();
    // Rejects empty sizes before screenOutputSize divides by them.
    if (!format || format->width <= 0 || format->height <= 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "CGDisplayPixelsWide"), error);
    }
    const double W = format->width;
    const double H = format->height;
    screenOutputSize(W, H, preset.PixelCount(), settings_.maxHeight, &outputWidth_, &outputHeight_);

    // The minimum frame duration is the screen device's (under its lock); the
    // cursor is the provider's default. Highlighting mouse clicks has no
    // counterpart in X11 capture and is left out.
    const auto timescale = static_cast<int32_t>(preset.Framerate() * 1000);
    // A frame duration of 1000 over the rate times 1000 keeps up to three decimals of the rate:
    // 12.5 frames per second become 1000 / 12500 s. A rate that gives no positive timescale falls
    // back to 1000 / 30000 s, 30 frames per second.
    const MediaTime minFrameDuration = MediaTime::make(1000, timescale > 0 ? timescale : 30000);
    if (!screenDevice_->lockForConfiguration(nullptr)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorFalse, "[screenDevice lockForConfiguration:&error]"), error);
    }
    MediaTime maxFrameDuration = screenDevice_->activeMaxFrameDuration();
    // The maximum must not be shorter than the minimum. With a minimum of 1/30 s, a device maximum
    // of 1/60 s is raised to 1/30 s, while a longer one is kept and lets the screen deliver more
    // slowly.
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
    return addVideoOutput(error);
}

// Shared by camera and screen, and needs outputWidth_ and outputHeight_ set beforehand. The pool
// and the output get the same size and pixel format so that the pooled buffers fit the delivered
// frames.
bool BRVRCaptureSessions::addVideoOutput(Error* error, brv::SourceLocation where) {
    framePool_ = brv::media::PixelBufferPool::create(brv::media::PixelFormat::YUV420P, outputWidth_, outputHeight_,
                                                     settings_.framePoolCapacity);
    videoOutput_ = CaptureDataOutput::video(outputWidth_, outputHeight_, brv::media::PixelFormat::YUV420P, framePool_);
    // Set before the output joins the session, so a handler is in place before the first frame can
    // come.
    videoOutput_->setSampleBufferCallback(handlers_.video, handlers_.queue);
    if (!videoSession_->canAddOutput(videoOutput_)) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "[_videoSession canAddOutput:output]"),
                                    error, where);
    }
    videoSession_->addOutput(videoOutput_);
    return true;
}

void BRVRCaptureSessions::startSessions() {
    // The camera stays locked across the start so that its format and frame durations are not
    // reconfigured by another holder meanwhile. A failed lock does not stop the start; it just
    // means there is nothing to unlock.
    const bool locked = devices_.video && devices_.video->lockForConfiguration(nullptr);
    videoSession_->startRunning();
    if (locked) devices_.video->unlockForConfiguration();
    if (audioSession_) audioSession_->startRunning();
}

void BRVRCaptureSessions::stopAndCleanup() {
    emptySession(*videoSession_, "video");
    if (audioSession_) emptySession(*audioSession_, "audio");
    // The device is released after the sessions have let go of their inputs. Clearing the id keeps
    // a second call from releasing it twice.
    if (systemAudioDeviceUID_) {
        registry_.releaseSystemSoundDevice(*systemAudioDeviceUID_);
        systemAudioDeviceUID_.reset();
    }
}
