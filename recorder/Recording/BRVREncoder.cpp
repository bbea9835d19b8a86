#include "BRVREncoder.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "BRVErrors.h"
#include "BRVLog.h"
#include "BRVRAACEncoder.h"
#include "BRVRBroadcastUploader.h"
#include "BRVRDefaults.h"
#include "BRVRH264Encoder.h"
#include "BRVRHistWriter.h"
#include "BRVRLocalViewWriter.h"
#include "BRVRRawSampleFileWriter.h"
#include "BRVRSegmenter.h"
#include "BRVRStreamFileNames.h"
#include "BRVRTimeBase.h"
#include "BRVRVideoQuality.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "dispatch/Dispatch.h"

using namespace groundwork;

using brv::Error;
using brv::media::MediaTime;
using brv::media::SampleBufferPtr;

namespace {

// Seconds of video between two checks for dropped frames. The video progress
// lines share the interval: a drop warning then always has the rates beside it.
constexpr int32_t BRVRVideoDropAlertIntervalSeconds = 30;
// Audio progress lines, every this many captured buffers (the first one logs
// at once, which shows the medium started): 20 s of 10 ms buffers, some 46 s
// of 1024-frame ones at 44.1 kHz. A line about every half-minute, near the
// video's, and no line per buffer in a long recording's log.
constexpr int32_t kAudioInLogEvery = 2000;
// Every this many AAC packets: 1024 frames each, some 23 seconds at 44.1 kHz,
// close to the input lines' cadence so that in and out can be compared.
constexpr int32_t kAudioOutLogEvery = 1000;

// A component that failed without an error of its own gets the check error.
Error errorOr(const Error& reported, BRVRErrorCode code, const char* checkText) {
    if (reported.code() != 0 || !reported.domain().empty()) return reported;
    return BRVErrors::errorWithCode(code, checkText);
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

BRVRDate toDate(std::chrono::system_clock::time_point t) {
    return BRVRDate(std::chrono::duration<double>(t.time_since_epoch()));
}

HNS toHNS(const MediaTime& t) { return ConvertToHNS(t.value, t.timescale); }

}  // namespace

const char* const BRVREncoder::droppedVideoFramesCheckFailureAlertTitle = "Unable to check for dropped video frames";
const char* const BRVREncoder::droppedVideoFramesCheckFailureAlertMessageFormatString =
    "%1$@ %2$@ %3$@ self.videoDropAlertIntervalFrames <= 0, skipping check";

// Counts a delivery or callback in numProcessingCount for exactly its run, so
// that completion can wait until none is running.
class BRVREncoderProcessingScope {
public:
    explicit BRVREncoderProcessingScope(BRVREncoder* hub) : hub_(hub) {}
    ~BRVREncoderProcessingScope() { hub_->leaveProcessing(); }

private:
    BRVREncoder* hub_;
};

std::shared_ptr<BRVREncoder> BRVREncoder::create(bool audio, int32_t bitrate, bool video,
                                                 const BRVRVideoQualitySettings& qualitySettings, int32_t width,
                                                 int32_t height, const std::string& folder, const std::string& tag,
                                                 const std::string& streamId,
                                                 const std::optional<std::string>& broadcastScheme,
                                                 const std::optional<std::string>& broadcastServerName, Error* error,
                                                 Environment environment) {
    std::shared_ptr<BRVREncoder> hub(new BRVREncoder());
    if (!hub->initialize(audio, bitrate, video, qualitySettings, width, height, folder, tag, streamId, broadcastScheme,
                         broadcastServerName, std::move(environment), error)) {
        return nullptr;
    }
    return hub;
}

bool BRVREncoder::initialize(bool audio, int32_t bitrate, bool video, const BRVRVideoQualitySettings& qualitySettings,
                             int32_t width, int32_t height, const std::string& folder, const std::string& tag,
                             const std::string& streamId, const std::optional<std::string>& broadcastScheme,
                             const std::optional<std::string>& broadcastServerName, Environment environment,
                             Error* error) {
    // The stream id and tag become part of file paths: only a UUID and a plain
    // tag are accepted.
    if (!BRVRStreamFileNames::localViewPath(folder, streamId, tag)) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "streamId is a UUID and tag is a plain word"), error);
    }

    clock_ = environment.clock ? environment.clock : &brv::Clock::system();
    alertHandler_ = std::move(environment.alertHandler);

    audioExists_ = audio;
    audioBitrate_ = bitrate;
    videoExists_ = video;
    videoQualitySettings_ = std::make_unique<BRVRVideoQualitySettings>(qualitySettings);
    width_ = width;
    height_ = height;
    folder_ = folder;
    tag_ = tag;
    sid_ = *BRVRStreamFileNames::sid(streamId);
    streamIdUp_ = upper(sid_);

    auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"),
                                    error);
    }
    audioIntake_.emplace(BRVREncoderDropAccounting::Medium::Audio, streamIdUp_, defaults->encodingAudioMaxPendings());
    videoIntake_.emplace(BRVREncoderDropAccounting::Medium::Video, streamIdUp_, defaults->encodingVideoMaxPendings());

    // Truncate first, then scale: a 29.97 preset checks every 870 frames.
    videoDropAlertIntervalFrames_ =
        static_cast<int32_t>(qualitySettings.Framerate()) * BRVRVideoDropAlertIntervalSeconds;

    const std::string prefix = brv::vendorPrefix();
    auto makeQueue = [&environment](const std::string& label) -> std::unique_ptr<brv::dispatch::Queue> {
        if (environment.makeQueue) return environment.makeQueue(label);
        return std::make_unique<brv::dispatch::SerialQueue>(label);
    };
    audioEncodingQueue_ = makeQueue(prefix + ".BRVREncoder.audioEncodingQueue");
    videoEncodingQueue_ = makeQueue(prefix + ".BRVREncoder.videoEncodingQueue");
    if (!audioEncodingQueue_ || !videoEncodingQueue_) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.audioEncodingQueue && self.videoEncodingQueue"), error);
    }

    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_directory(status)) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "isDiretroy"), error);
        }
    } else {
        std::filesystem::create_directories(folder, ec);
        if (ec) return BRVLogAndAssignError(brv::fileError(ec.value(), folder), error);
    }

    isRunning_ = true;

    if (!video) {
        mbrCount_ = 1;
    } else if (!initializeVideo(qualitySettings, width, height, error)) {
        return false;
    }
    if (!broadcastServerName) return true;
    return initializeBroadcast(broadcastScheme, *broadcastServerName, streamId, environment, error);
}

bool BRVREncoder::initializeVideo(const BRVRVideoQualitySettings& qualitySettings, int32_t width, int32_t height,
                                  Error* error) {
    Error ladderError;
    if (!BRVRVideoQuality::calculateMBRQualityLevels(&h264QualityLevels_, &qualitySettings, width, height,
                                                     &ladderError)) {
        return BRVLogAndAssignError(errorOr(ladderError, BRVRErrorFalse,
                                            "[BRVRVideoQuality calculateMBRQualityLevels:self.h264QualityLevels "
                                            "forVideoQualitySettings:qualitySettings width:width height:height "
                                            "error:error]"),
                                    error);
    }
    mbrCount_ = static_cast<int32_t>(h264QualityLevels_.size());
    Error encoderError;
    if (!initializeH264EncodersWithError(&encoderError)) {
        return BRVLogAndAssignError(
            errorOr(encoderError, BRVRErrorFalse, "[self initializeH264EncodersWithError:error]"), error);
    }
    return true;
}

bool BRVREncoder::initializeBroadcast(const std::optional<std::string>& scheme, const std::string& serverName,
                                      const std::string& streamId, const Environment& environment, Error* error) {
    auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"),
                                    error);
    }
    const int64_t target = defaults->hlsSegmentHNS();
    // The segment length comes from the server at sign-in. One the uploader
    // cannot take costs the audience the broadcast, not the recording.
    if (target < BRVRBroadcastUploader::kMinimumTargetSegmentDuration) {
        BRVLog(
            "BRVREncoder: live broadcast is off for this stream: the segment duration %lld HNS is below the "
            "%lld HNS the uploader takes",
            static_cast<long long>(target),
            static_cast<long long>(BRVRBroadcastUploader::kMinimumTargetSegmentDuration));
        return true;
    }
    for (int32_t i = 0; i < mbrCount_; ++i) {
        Error segmenterError;
        auto segmenter = BRVRSegmenter::create(target, &segmenterError);
        if (!segmenter) {
            return BRVLogAndAssignError(errorOr(segmenterError, BRVRErrorValueIsNil,
                                                "[[BRVRSegmenter alloc] initWithSegmentDuraitonTarget:error:]"),
                                        error);
        }
        hlsSegmenters_.push_back(std::move(segmenter));
    }
    constexpr int32_t BRVRAudioSampleRate = 44100;
    constexpr int32_t BRVRAudioNumberOfChannels = 2;
    for (int32_t i = 0; i < mbrCount_; ++i) {
        Error paramsError;
        if (audioExists_ && !hlsSegmenters_[i]->setAudioParams(audioBitrate_, BRVRAudioNumberOfChannels,
                                                               BRVRAudioSampleRate, &paramsError)) {
            return BRVLogAndAssignError(errorOr(paramsError, BRVRErrorFalse, "[segmenter setAudioParamsWithBitrate:]"),
                                        error);
        }
        if (videoExists_) {
            const BRVRVideoQualityLevel& level = h264QualityLevels_[i];
            if (!hlsSegmenters_[i]->setVideoParams(level.bitrate(), level.width(), level.height(), &paramsError)) {
                return BRVLogAndAssignError(
                    errorOr(paramsError, BRVRErrorFalse, "[segmenter setVideoParamsWithBitrate:]"), error);
            }
        }
    }
    BRVRBroadcastUploader::Environment uploaderEnvironment;
    uploaderEnvironment.clock = clock_;
    uploaderEnvironment.defaults = defaults;
    uploaderEnvironment.caBundlePath = environment.broadcastCaBundlePath;
    uploaderEnvironment.allowLoopbackHttp = environment.allowLoopbackHttpBroadcast;
    Error uploaderError;
    broadcastUploader_ = BRVRBroadcastUploader::create(target, mbrCount_, &uploaderError, uploaderEnvironment);
    if (!broadcastUploader_) {
        return BRVLogAndAssignError(
            errorOr(uploaderError, BRVRErrorValueIsNil,
                    "self.broadcastUploader = [[BRVRBroadcastUploader alloc] initWithTargetSegmentDuraiton:"),
            error);
    }
    if (!broadcastUploader_->startWithScheme(scheme.value_or(""), serverName, streamId, &uploaderError)) {
        return BRVLogAndAssignError(
            errorOr(uploaderError, BRVRErrorFalse, "[self.broadcastUploader startWithScheme:ServerName:broadcastId:]"),
            error);
    }
    for (auto& segmenter : hlsSegmenters_) {
        segmenter->setDelegate(broadcastUploader_);
        Error startError;
        if (!segmenter->startWithError(&startError)) {
            return BRVLogAndAssignError(errorOr(startError, BRVRErrorFalse, "[segmenter startWithError:error]"), error);
        }
    }
    return true;
}

bool BRVREncoder::endBroadcast(Error* error) {
    if (!broadcastUploader_) return true;
    for (auto& segmenter : hlsSegmenters_) {
        Error flushError;
        if (!segmenter->flushOnEndStreamWithError(&flushError)) {
            return BRVLogAndAssignError(
                errorOr(flushError, BRVRErrorFalse, "[segmenter flushOnEndStreamWithError:error]"), error);
        }
    }
    Error stopError;
    const bool stopped = broadcastUploader_->stopWithError(&stopError);
    for (auto& segmenter : hlsSegmenters_) segmenter->setDelegate({});
    if (!stopped) {
        return BRVLogAndAssignError(errorOr(stopError, BRVRErrorFalse, "[self.broadcastUploader stopWithError:error]"),
                                    error);
    }
    return true;
}

BRVREncoder::~BRVREncoder() {
    // Finish the queued work while every component is still in place, then
    // make sure no encoder calls back into a hub that is going away.
    audioEncodingQueue_.reset();
    videoEncodingQueue_.reset();
    if (aacEncoder_) {
        aacEncoder_->stop();
        aacEncoder_->setDelegate(static_cast<BRVRAACEncoderDelegate*>(nullptr));
    }
    for (auto& encoder : h264Encoders_) {
        encoder->stop();
        encoder->setDelegate(nullptr);
    }
}

bool BRVREncoder::initializeH264EncodersWithError(Error* error) {
    if (!h264Encoders_.empty() || !brvrvWriters_.empty()) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition,
                                     "self.h264Encoders.count == 0 && self.brvrvWriters.count == 0"),
            error);
    }
    for (int32_t i = 0; i < mbrCount_; ++i) {
        if (i >= static_cast<int32_t>(h264QualityLevels_.size())) {
            return BRVLogAndAssignError(
                BRVErrors::errorWithCode(BRVRErrorValueIsNil, "level = self.h264QualityLevels[i]"), error);
        }
        const BRVRVideoQualityLevel& level = h264QualityLevels_[i];
        Error encoderError;
        auto encoder = BRVRH264Encoder::create(level.bitrate(), level.width(), level.height(),
                                               videoQualitySettings_->Framerate(), i, &encoderError);
        if (!encoder) {
            return BRVLogAndAssignError(errorOr(encoderError, BRVRErrorValueIsNil,
                                                "encoder = [[BRVRH264Encoder alloc] initWithBitrate:level.bitrate "
                                                "targetWidth:level.width targetHeight:level.height "
                                                "sourceFramerate:self.videoQualitySettings.Framerate cookie:i "
                                                "error:error]"),
                                        error);
        }
        encoder->setDelegate(this);
        h264Encoders_.push_back(std::move(encoder));
        brvrvWriters_.push_back(nullptr);
        videoFileWritten_.push_back(false);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Bookkeeping

void BRVREncoder::enterProcessing() {
    std::lock_guard lock(stateLock_);
    ++numProcessingCount_;
}

void BRVREncoder::leaveProcessing() {
    {
        std::lock_guard lock(stateLock_);
        --numProcessingCount_;
    }
    drained_.notify_all();
}

void BRVREncoder::handedOver(BRVREncoderDropAccounting& intake) {
    intake.handedOver();
    // Taking the lock orders the change with completion's check of the count.
    { std::lock_guard lock(stateLock_); }
    drained_.notify_all();
}

double BRVREncoder::secondsSinceInitialSample() const {
    std::optional<std::chrono::system_clock::time_point> start;
    {
        std::lock_guard lock(stateLock_);
        start = initialSampleWallTime_;
    }
    if (!start) return 0;
    return std::chrono::duration<double>(clock_->wallNow() - *start).count();
}

void BRVREncoder::logProgress(const char* format, int32_t count) const {
    const double seconds = secondsSinceInitialSample();
    BRVLog(format, streamIdUp_.c_str(), count, seconds, seconds > 0 ? count / seconds : 0.0);
}

std::shared_ptr<BRVRLocalViewWriter> BRVREncoder::currentLocalViewWriter() const {
    std::lock_guard lock(componentLock_);
    return localViewWriter_;
}

bool BRVREncoder::hasLocalView() const { return currentLocalViewWriter() != nullptr; }

bool BRVREncoder::isRunning() const {
    std::lock_guard lock(stateLock_);
    return isRunning_;
}

int64_t BRVREncoder::rtInitialTimestamp() const {
    std::lock_guard lock(stateLock_);
    return rtInitialTimestamp_;
}

bool BRVREncoder::hasValidTime(const SampleBufferPtr& buffer, Error* error) {
    if (buffer && buffer->presentationTime().isValid()) return true;
    // Capture never delivers such a buffer; it cannot be placed in time.
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "CMTIME_IS_VALID(presentationTime)"),
                                error);
}

bool BRVREncoder::fixTimeBaseLocked(const MediaTime& presentationTime, int64_t* rtInitial,
                                    std::optional<Error>* failure) {
    if (initialSampleWallTime_) {
        *failure = BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.initialSampleWallTime == nil");
        return false;
    }
    initialSampleWallTime_ = clock_->wallNow();
    initialTimestamp_ = presentationTime;
    rtInitialTimestamp_ = toHNS(presentationTime);
    *rtInitial = rtInitialTimestamp_;
    return true;
}

// ---------------------------------------------------------------------------
// Audio path

bool BRVREncoder::deliverAudioFrame(const SampleBufferPtr& buffer, Error* error) {
    if (!hasValidTime(buffer, error)) return false;
    const MediaTime presentationTime = buffer->presentationTime();

    bool firstBuffer = false;
    bool timeBaseFixedHere = false;
    bool makesLocalView = false;
    std::optional<Error> failure;
    int64_t rtInitial = BRVRInvalidHNS;

    enterProcessing();
    BRVREncoderProcessingScope scope(this);
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_) return true;
        if (!initialAudioSampleDelivered_) {
            if (initialTimestamp_.isValid() && presentationTime < initialTimestamp_) return true;
            initialAudioSampleDelivered_ = true;
            firstBuffer = true;
            audioFormatDescriptionOnInitialSample_ = buffer->formatDescription();
            if (!(videoExists_ && initialVideoSampleDelivered_)) {
                timeBaseFixedHere = fixTimeBaseLocked(presentationTime, &rtInitial, &failure);
            }
            makesLocalView = !videoExists_ || initialBestQualityEncodedVideoSampleDelivered_;
        }
    }
    if (failure) return BRVLogAndAssignError(*failure, error);
    if (timeBaseFixedHere) BRVLog("Initial time stamp is stored from audio: %lld", static_cast<long long>(rtInitial));

    if (firstBuffer) {
        Error setupError;
        if (!setUpAudioOutputWithError(&setupError)) {
            brv::assignError(error, setupError);
            return false;
        }
        if (makesLocalView) {
            Error localViewError;
            if (!intializeLocalViewCommonWithError(&localViewError)) {
                return BRVLogAndAssignError(
                    errorOr(localViewError, BRVRErrorFalse, "[self intializeLocalViewCommonWithError:error]"), error);
            }
        }
    }

    ++countAudioIn_;
    if (countAudioIn_ % kAudioInLogEvery == 1) {
        logProgress("%s Aenc In  : %d (%.1f sec, %.1f sample/sec)", countAudioIn_);
    }

    if (!audioIntake_->admit()) return true;
    audioEncodingQueue_->async([this, buffer] {
        // Components are read on this queue only; completion clears them here
        // too, so a task that runs late finds them gone rather than half-freed.
        if (aacEncoder_) aacEncoder_->encodeSampleBuffer(buffer, nullptr);
        if (histWriter_) histWriter_->processSampleBuffer(buffer, nullptr);
        if (auto localView = currentLocalViewWriter()) localView->processPCMBuffer(buffer, nullptr);
        handedOver(*audioIntake_);
    });
    return true;
}

bool BRVREncoder::setUpAudioOutputWithError(Error* error) {
    if (aacEncoder_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.aacEncoder == nil"),
                                    error);
    }
    if (brvraWriter_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.brvraWriter == nil"),
                                    error);
    }
    if (histWriter_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.histWriter == nil"),
                                    error);
    }

    brv::media::FormatDescriptionPtr format;
    std::optional<std::chrono::system_clock::time_point> wallTime;
    {
        std::lock_guard lock(stateLock_);
        format = audioFormatDescriptionOnInitialSample_;
        wallTime = initialSampleWallTime_;
    }
    if (!format) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorValueIsNull,
                                     "audioFormatDescription = self.audioFormatDescriptionOnInitialSample"),
            error);
    }
    if (!format->isAudio()) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(
                BRVRErrorValueIsNull,
                "asbd = CMAudioFormatDescriptionGetStreamBasicDescription(audioFormatDescription)"),
            error);
    }

    const BRVRAudioStreamDescription asbd = BRVRAudioStreamDescription::fromFormat(*format);
    Error componentError;
    auto aacEncoder = BRVRAACEncoder::create(static_cast<uint32_t>(audioBitrate_), &asbd, &componentError);
    if (!aacEncoder) {
        return BRVLogAndAssignError(
            errorOr(componentError, BRVRErrorValueIsNil,
                    "self.aacEncoder = [[BRVRAACEncoder alloc] initWithBitrate:self.audioBitrate "
                    "sourceDescription:asbd error:error]"),
            error);
    }
    aacEncoder->setDelegate(this);
    aacEncoder_ = aacEncoder;
    if (!aacEncoder->startWithError(&componentError)) {
        return BRVLogAndAssignError(errorOr(componentError, BRVRErrorFalse, "[self.aacEncoder startWithError:error]"),
                                    error);
    }

    const HNS startWallTime = wallTime ? ConvertToHNSFromNSDate(toDate(*wallTime)) : BRVRInvalidHNS;
    const auto audioName = getAudioFileName();
    std::shared_ptr<BRVRRawSampleFileWriter> brvraWriter;
    if (audioName) {
        brvraWriter = BRVRRawSampleFileWriter::initWithAACSource(&asbd, audioBitrate_,
                                                                 BRVRStreamFileNames::pathInFolder(folder_, *audioName),
                                                                 startWallTime, &componentError, *clock_);
    }
    if (!brvraWriter) {
        return BRVLogAndAssignError(
            errorOr(componentError, BRVRErrorValueIsNil,
                    "self.brvraWriter = [[BRVRRawSampleFileWriter alloc] initWithAACSource:asbd "
                    "bitrate:self.audioBitrate filename:filename startWalltime:startWalltime error:error]"),
            error);
    }
    brvraWriter_ = brvraWriter;
    audioFileWritten_ = true;

    const auto histName = getHistFileName();
    std::shared_ptr<BRVRHistWriter> histWriter;
    if (histName) {
        histWriter = BRVRHistWriter::initWithSourceDescription(
            &asbd, BRVRStreamFileNames::pathInFolder(folder_, *histName), &componentError);
    }
    if (!histWriter) {
        return BRVLogAndAssignError(errorOr(componentError, BRVRErrorValueIsNil,
                                            "self.histWriter = [[BRVRHistWriter alloc] initWithSourceDescription:asbd "
                                            "filename:filename error:error]"),
                                    error);
    }
    histWriter_ = histWriter;
    histFileWritten_ = true;
    return true;
}

void BRVREncoder::deliverAacBuffer(const SampleBufferPtr& buffer, BRVRAACEncoder* encoder) {
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    if (!encoder || encoder != aacEncoder_.get()) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.aacEncoder"));
        return;
    }
    if (!buffer) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "buffer"));
        return;
    }
    const int32_t countOut = countAudioOut_.fetch_add(1) + 1;
    if (countOut % kAudioOutLogEvery == 1) logProgress("%s Aenc Out : %d (%.1f sec, %.1f sample/sec)", countOut);

    int64_t start = 0;
    int64_t duration = 0;
    if (!retrieveStart(&start, &duration, buffer, nullptr)) return;

    if (!brvraWriter_) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.brvraWriter"));
        return;
    }
    Error writeError;
    if (!brvraWriter_->writeSampleBuffer(buffer, start, duration, true, &writeError)) {
        BRVR_LOG_ERROR_OBJECT(errorOr(writeError, BRVRErrorFalse,
                                      "[self.brvraWriter writeSampleBuffer:buffer start:start duration:duration "
                                      "syncPoint:YES error:error]"));
        return;
    }
    for (auto& segmenter : hlsSegmenters_) {
        Error segmenterError;
        if (!segmenter->processAudioSample(buffer, start, duration, &segmenterError)) {
            BRVR_LOG_ERROR_OBJECT(errorOr(segmenterError, BRVRErrorFalse,
                                          "[segmenter processAudioSample:buffer start:start duration:duration "
                                          "error:error]"));
            break;
        }
    }
}

bool BRVREncoder::retrieveStart(int64_t* start, int64_t* duration, const SampleBufferPtr& buffer, Error* error) const {
    if (!start || !duration || !buffer) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                     "outStart != NULL && outDuration != NULL && buffer != NULL"),
            error);
    }
    int64_t rtInitial;
    {
        std::lock_guard lock(stateLock_);
        rtInitial = rtInitialTimestamp_;
    }
    if (rtInitial == BRVRInvalidHNS) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.rtInitialTimestamp != BRVRInvalidHNS"), error);
    }
    const MediaTime presentationTime = buffer->presentationTime();
    if (!presentationTime.isValid()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(presentationTime)"),
                                    error);
    }
    const int64_t relativeStart = toHNS(presentationTime) - rtInitial;
    if (relativeStart < 0) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "start >= 0"), error);
    }
    const MediaTime sampleDuration = buffer->duration();
    if (!sampleDuration.isValid()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(duration)"), error);
    }
    *start = relativeStart;
    *duration = toHNS(sampleDuration);
    return true;
}

bool BRVREncoder::intializeLocalViewCommonWithError(Error* error) {
    brv::media::FormatDescriptionPtr audioFormat;
    brv::media::FormatDescriptionPtr videoFormat;
    MediaTime initialTimestamp;
    {
        std::lock_guard lock(stateLock_);
        audioFormat = audioFormatDescriptionOnInitialSample_;
        videoFormat = videoFormatDescriptionOnInitialBestQualityEncodedSample_;
        initialTimestamp = initialTimestamp_;
    }
    // Held from the check to the start, so that completion either finds the
    // writer to stop or keeps it from being made: level 0's first output can
    // come while completion drains the encoders, after the local view's turn.
    std::lock_guard componentLock(componentLock_);
    if (localViewClosed_) return true;
    Error writerError;
    auto writer = BRVRLocalViewWriter::create(localViewPath(), audioFormat, audioBitrate_, videoFormat, &writerError);
    if (!writer) {
        return BRVLogAndAssignError(
            errorOr(writerError, BRVRErrorValueIsNil,
                    "self.localViewWriter = [[BRVRLocalViewWriter alloc] initWithFilePath:path "
                    "audioFormat:audioFormat audioBitrate:self.audioBitrate videoFormat:videoFormat error:error]"),
            error);
    }
    localViewWriter_ = writer;
    // A writer that failed to start stays in place; it counts what it loses.
    if (!writer->startAtSourceTime(initialTimestamp, &writerError)) {
        return BRVLogAndAssignError(
            errorOr(writerError, BRVRErrorFalse,
                    "[self.localViewWriter startAtSourceTime:self.initialTimestamp error:error]"),
            error);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Video path

void BRVREncoder::reportVideoDropAlertIntervalFramesZero(const char* function, long line) {
    char identity[64];
    std::snprintf(identity, sizeof identity, "<BRVREncoder: %p>", static_cast<void*>(this));
    const std::string message = std::string(function) + " " + std::to_string(line) + " " + identity +
                                " self.videoDropAlertIntervalFrames <= 0, skipping check";
    BRVLog("%s", message.c_str());
    if (alertHandler_) alertHandler_(droppedVideoFramesCheckFailureAlertTitle, message);
}

bool BRVREncoder::deliverVideoFrame(const SampleBufferPtr& buffer, std::optional<Error>* alert, Error* error) {
    static constexpr const char* kFunction = "-[BRVREncoder deliverVideoFrame:alert:error:]";
    if (!hasValidTime(buffer, error)) return false;
    const MediaTime presentationTime = buffer->presentationTime();
    bool timeBaseFixedHere = false;
    int64_t rtInitial = BRVRInvalidHNS;
    std::optional<Error> failure;

    enterProcessing();
    BRVREncoderProcessingScope scope(this);
    {
        std::lock_guard lock(stateLock_);
        if (!isRunning_) return true;
        if (!initialVideoSampleDelivered_) {
            if (initialTimestamp_.isValid() && presentationTime < initialTimestamp_) return true;
            initialVideoSampleDelivered_ = true;
            if (!(audioExists_ && initialAudioSampleDelivered_)) {
                timeBaseFixedHere = fixTimeBaseLocked(presentationTime, &rtInitial, &failure);
            }
        }
    }
    if (failure) return BRVLogAndAssignError(*failure, error);
    if (timeBaseFixedHere) BRVLog("Initial time stamp is stored from video: %lld", static_cast<long long>(rtInitial));

    ++countVideoIn_;
    if (videoDropAlertIntervalFrames_ <= 0) {
        reportVideoDropAlertIntervalFramesZero(kFunction, __LINE__);
    } else if (countVideoIn_ % videoDropAlertIntervalFrames_ == 1) {
        logProgress("%s Venc In  : %d (%.1f sec, %.1f sample/sec)", countVideoIn_);
    }

    if (videoIntake_->admit()) {
        videoEncodingQueue_->async([this, buffer] {
            // One frame, shared by every level: each encoder scales it itself.
            for (auto& encoder : h264Encoders_) {
                if (!encoder->encodeSampleBuffer(buffer, nullptr)) sampleDeliveryFailureCount_.fetch_add(1);
            }
            handedOver(*videoIntake_);
        });
    }

    if (videoDropAlertIntervalFrames_ <= 0) {
        reportVideoDropAlertIntervalFramesZero(kFunction, __LINE__);
    } else if (alert && countVideoIn_ % videoDropAlertIntervalFrames_ == 0) {
        checkVideoDrops(alert);
    }
    return true;
}

void BRVREncoder::checkVideoDrops(std::optional<Error>* alert) {
    auto defaults = BRVRDefaults::sharedInstance();
    const int32_t failures = sampleDeliveryFailureCount_.load();
    if (!defaults) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"));
        return;
    }
    if (auto warning = videoIntake_->checkInterval(countVideoIn_, failures, defaults->sampleDeliveryFailureThreshold(),
                                                   defaults->videoFrameDropPercentThreshold())) {
        *alert = std::move(*warning);
    }
}

void BRVREncoder::deliverAnnexBBuffer(const SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder* encoder,
                                      int32_t cookie) {
    static constexpr const char* kFunction = "-[BRVREncoder deliverAnnexBBuffer:keyframe:fromH264Encoder:cookie:]";
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    if (cookie < 0 || cookie >= static_cast<int32_t>(h264Encoders_.size()) || h264Encoders_[cookie].get() != encoder) {
        BRVR_LOG_ERROR_OBJECT(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.h264Encoders[cookie]"));
        return;
    }
    if (cookie == 0) {
        const int32_t countOut = countVideoOut_.fetch_add(1) + 1;
        if (videoDropAlertIntervalFrames_ <= 0) {
            reportVideoDropAlertIntervalFramesZero(kFunction, __LINE__);
        } else if (countOut % videoDropAlertIntervalFrames_ == 1) {
            logProgress("%s Venc Out : %d (%.1f sec, %.1f sample/sec)", countOut);
        }
    }
    if (!buffer) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "buffer"));
        return;
    }

    std::shared_ptr<BRVRRawSampleFileWriter>& writer = brvrvWriters_[cookie];
    if (!writer) {
        const auto& format = buffer->formatDescription();
        if (!format) {
            BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(
                BRVRErrorValueIsNull, "formatDescription = CMSampleBufferGetFormatDescription(buffer)"));
            return;
        }
        if (cookie >= static_cast<int32_t>(h264QualityLevels_.size())) {
            BRVR_LOG_ERROR_OBJECT(
                BRVErrors::errorWithCode(BRVRErrorValueIsNil, "level = self.h264QualityLevels[cookie]"));
            return;
        }
        std::optional<std::chrono::system_clock::time_point> wallTime;
        {
            std::lock_guard lock(stateLock_);
            wallTime = initialSampleWallTime_;
        }
        const HNS startWallTime = wallTime ? ConvertToHNSFromNSDate(toDate(*wallTime)) : BRVRInvalidHNS;
        const auto name = getVideoFileNameAtLevel(cookie);
        Error writerError;
        std::shared_ptr<BRVRRawSampleFileWriter> created;
        if (name) {
            created = BRVRRawSampleFileWriter::initWithH264Source(
                format, h264QualityLevels_[cookie].bitrate(), videoQualitySettings_->Framerate(),
                BRVRStreamFileNames::pathInFolder(folder_, *name), startWallTime, &writerError, *clock_);
        }
        if (!created) {
            // The placeholder stays: the level's next frame tries again.
            BRVR_LOG_ERROR_OBJECT(errorOr(writerError, BRVRErrorValueIsNil,
                                          "writer = [[BRVRRawSampleFileWriter alloc] initWithH264Source:description "
                                          "bitrate:level.bitrate framerate:framerate filename:filename "
                                          "startWalltime:startWalltime error:error]"));
            return;
        }
        writer = std::move(created);
        std::lock_guard lock(stateLock_);
        videoFileWritten_[cookie] = true;
    }

    int64_t start = 0;
    int64_t duration = 0;
    if (!retrieveStart(&start, &duration, buffer, nullptr)) return;

    Error writeError;
    if (!writer->writeSampleBuffer(buffer, start, duration, keyframe, &writeError)) {
        BRVR_LOG_ERROR_OBJECT(errorOr(writeError, BRVRErrorFalse,
                                      "[writer writeSampleBuffer:buffer start:start duration:duration "
                                      "syncPoint:keyframe error:error]"));
        return;
    }
    if (static_cast<size_t>(cookie) < hlsSegmenters_.size()) {
        Error segmenterError;
        if (!hlsSegmenters_[cookie]->processVideoSample(buffer, start, duration, keyframe, &segmenterError)) {
            BRVR_LOG_ERROR_OBJECT(errorOr(segmenterError, BRVRErrorFalse,
                                          "[segmenter processVideoSample:buffer start:start duration:duration "
                                          "keyframe:keyframe error:error]"));
        }
    }
}

void BRVREncoder::deliverAVCCBuffer(const SampleBufferPtr& buffer, BRVRH264Encoder* encoder, int32_t cookie) {
    if (cookie != 0) return;
    if (h264Encoders_.empty() || h264Encoders_[0].get() != encoder) {
        BRVR_LOG_ERROR_OBJECT(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.h264Encoders[0]"));
        return;
    }
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    bool firstFrame = false;
    bool makesLocalView = false;
    {
        std::lock_guard lock(stateLock_);
        if (!initialBestQualityEncodedVideoSampleDelivered_) {
            initialBestQualityEncodedVideoSampleDelivered_ = true;
            firstFrame = true;
            videoFormatDescriptionOnInitialBestQualityEncodedSample_ = buffer ? buffer->formatDescription() : nullptr;
            makesLocalView = !audioExists_ || initialAudioSampleDelivered_;
        }
    }
    if (firstFrame && (!buffer || !buffer->formatDescription())) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(
            BRVRErrorValueIsNull, "formatDescription = CMSampleBufferGetFormatDescription(buffer)"));
        return;
    }
    if (makesLocalView) {
        Error localViewError;
        if (!intializeLocalViewCommonWithError(&localViewError)) {
            BRVR_LOG_ERROR_OBJECT(
                errorOr(localViewError, BRVRErrorFalse, "[self intializeLocalViewCommonWithError:error]"));
            return;
        }
    }
    if (auto localView = currentLocalViewWriter()) {
        Error localViewError;
        if (!localView->processAVCCBuffer(buffer, &localViewError)) {
            BRVR_LOG_ERROR_OBJECT(
                errorOr(localViewError, BRVRErrorFalse, "[self.localViewWriter processAVCCBuffer:buffer error:error]"));
        }
    }
}

// ---------------------------------------------------------------------------
// Completion and file list

bool BRVREncoder::completeWithError(Error* error) {
    Error filesError;
    const bool filesClosed = BRVREncoderCompletion(*this, *clock_, stateLock_, drained_).run(&filesError);
    // The broadcast ends after every local file is closed, and it ends even
    // when a file failed: its workers and the server's broadcast must not
    // outlive the recording. A broadcast that ends badly is logged; it says
    // nothing about the recording, whose files are complete.
    endBroadcast(nullptr);
    if (!filesClosed) {
        brv::assignError(error, filesError);
        return false;
    }
    return true;
}

void BRVREncoder::closeIntakeLocked() { isRunning_ = false; }

bool BRVREncoder::callsRunningLocked() const { return numProcessingCount_ != 0; }

bool BRVREncoder::buffersQueuedLocked() const { return audioIntake_->pendings() > 0 || videoIntake_->pendings() > 0; }

void BRVREncoder::stopLocalView() {
    std::shared_ptr<BRVRLocalViewWriter> localView;
    {
        std::lock_guard lock(componentLock_);
        localViewClosed_ = true;
        localView = localViewWriter_;
    }
    if (!localView) return;
    localView->stopWithError(nullptr);
    audioEncodingQueue_->sync([this] {
        std::lock_guard lock(componentLock_);
        localViewWriter_.reset();
    });
}

void BRVREncoder::stopAudioEncoder() {
    // Stopping drains the encoder into the still open audio file.
    if (!aacEncoder_) return;
    aacEncoder_->stop();
    aacEncoder_->setDelegate(static_cast<BRVRAACEncoderDelegate*>(nullptr));
    audioEncodingQueue_->sync([this] { aacEncoder_.reset(); });
}

bool BRVREncoder::closeAudioFile(Error* error) {
    if (!brvraWriter_) return true;
    Error closeError;
    if (brvraWriter_->closeWithError(&closeError)) {
        brvraWriter_.reset();
        return true;
    }
    return BRVLogAndAssignError(errorOr(closeError, BRVRErrorFalse, "[self.brvraWriter closeWithError:error]"), error);
}

void BRVREncoder::closeLevelFile(Error* error) {
    if (!histWriter_) return;
    histWriter_->closeWithError(error);
    audioEncodingQueue_->sync([this] { histWriter_.reset(); });
}

void BRVREncoder::stopVideoEncoders() {
    // In level order; stopping drains each encoder into its file.
    for (auto& encoder : h264Encoders_) {
        encoder->stop();
        encoder->setDelegate(nullptr);
    }
    videoEncodingQueue_->sync([this] { h264Encoders_.clear(); });
}

size_t BRVREncoder::videoLevelCount() const { return brvrvWriters_.size(); }

bool BRVREncoder::closeVideoFile(size_t level, Error* error) {
    auto& writer = brvrvWriters_[level];
    return !writer || writer->closeWithError(error);
}

void BRVREncoder::releaseVideoFiles() { brvrvWriters_.clear(); }

std::optional<std::string> BRVREncoder::getAudioFileName() const {
    if (!audioExists_) return std::nullopt;
    return BRVRStreamFileNames::audioFileName(sid_, tag_, audioBitrate_);
}

std::optional<std::string> BRVREncoder::getHistFileName() const {
    if (!audioExists_) return std::nullopt;
    return BRVRStreamFileNames::histFileName(sid_);
}

std::optional<std::string> BRVREncoder::getVideoFileNameAtLevel(int32_t level) const {
    if (!videoExists_ || level < 0 || level >= mbrCount_ || level >= static_cast<int32_t>(h264QualityLevels_.size())) {
        return std::nullopt;
    }
    return BRVRStreamFileNames::videoFileName(sid_, tag_, h264QualityLevels_[level].bitrate());
}

std::string BRVREncoder::localViewPath() const {
    return BRVRStreamFileNames::localViewPath(folder_, sid_, tag_).value_or(std::string());
}

bool BRVREncoder::getFileList(std::set<std::string>* outFiles, Error* error) const {
    if (!outFiles) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outFiles != nil"), error);
    }
    std::set<std::string> files;
    if (audioExists_) {
        const auto audioName = getAudioFileName();
        if (!audioName) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getAudioFileName]"),
                                        error);
        }
        if (audioFileWritten_) files.insert(*audioName);
        const auto histName = getHistFileName();
        if (!histName) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getHistFileName]"), error);
        }
        if (histFileWritten_) files.insert(*histName);
    }
    if (videoExists_) {
        if (h264QualityLevels_.empty()) {
            return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.h264QualityLevels"), error);
        }
        for (int32_t i = 0; i < mbrCount_; ++i) {
            const auto name = getVideoFileNameAtLevel(i);
            if (!name) {
                return BRVLogAndAssignError(
                    BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getVideoFileNameAtLevel:i]"), error);
            }
            std::lock_guard lock(stateLock_);
            if (videoFileWritten_[i]) files.insert(*name);
        }
    }
    *outFiles = std::move(files);
    return true;
}
