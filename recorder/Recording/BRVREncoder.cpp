#include "BRVREncoder.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "BRVErrors.h"
#include "BRVRAACEncoder.h"
#include "BRVRH264Encoder.h"
#include "BRVLog.h"
#include "BRVRDefaults.h"
#include "BRVRHistWriter.h"
#include "BRVRLocalViewWriter.h"
#include "BRVRRawSampleFileWriter.h"
#include "BRVRStreamFileNames.h"
#include "BRVRTimeBase.h"
#include "BRVRVideoQuality.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "dispatch/Dispatch.h"

using brv::Error;
using brv::media::MediaTime;
using brv::media::SampleBufferPtr;

namespace {

// Seconds of video between two checks for dropped frames.
constexpr int32_t BRVRVideoDropAlertIntervalSeconds = 30;
// Completion gives running deliveries this many one-second waits.
constexpr int kMaxRunningCallWaits = 61;

// A component that failed without an error of its own gets the check error.
Error errorOr(const Error& reported, BRVRErrorCode code, const char* checkText) {
    if (reported.code() != 0 || !reported.domain().empty()) return reported;
    return BRVErrors::errorWithCode(code, checkText);
}

bool isSet(const Error& e) { return e.code() != 0 || !e.domain().empty(); }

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
                                                 const BRVRVideoQualitySettings& qualitySettings,
                                                 int32_t width, int32_t height, const std::string& folder,
                                                 const std::string& tag, const std::string& streamId,
                                                 const std::optional<std::string>& broadcastScheme,
                                                 const std::optional<std::string>& broadcastServerName,
                                                 Error* error, Environment environment) {
    (void)broadcastScheme;  // never examined, as before
    auto fail = [error](const Error& e) -> std::shared_ptr<BRVREncoder> {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return nullptr;
    };

    // Live broadcast (segmenters and the uploader) is not part of this build.
    // Refuse at once, before any file or encoder exists, rather than record a
    // stream that silently never reaches the audience.
    if (broadcastServerName) {
        return fail(BRVErrors::errorWithCode(
            BRVRErrorUnexpectedCondition,
            "broadcastServerName == nil (live broadcast is not available in this build)"));
    }

    // The stream id and tag become part of file paths: only a UUID and a plain
    // tag are accepted.
    if (!BRVRStreamFileNames::localViewPath(folder, streamId, tag)) {
        return fail(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "streamId is a UUID and tag is a plain word"));
    }

    std::shared_ptr<BRVREncoder> hub(new BRVREncoder());
    hub->clock_ = environment.clock ? environment.clock : &brv::Clock::system();
    hub->alertHandler_ = std::move(environment.alertHandler);

    hub->audioExists_ = audio;
    hub->audioBitrate_ = bitrate;
    hub->videoExists_ = video;
    hub->videoQualitySettings_ = std::make_unique<BRVRVideoQualitySettings>(qualitySettings);
    hub->width_ = width;
    hub->height_ = height;
    hub->folder_ = folder;
    hub->tag_ = tag;
    hub->sid_ = *BRVRStreamFileNames::sid(streamId);
    hub->streamIdUp_ = upper(hub->sid_);

    auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"));
    hub->maxAudioPendings_ = defaults->encodingAudioMaxPendings();
    hub->maxVideoPendings_ = defaults->encodingVideoMaxPendings();

    // Truncate first, then scale: a 29.97 preset checks every 870 frames.
    hub->videoDropAlertIntervalFrames_ =
        static_cast<int32_t>(qualitySettings.Framerate()) * BRVRVideoDropAlertIntervalSeconds;

    const std::string prefix = brv::vendorPrefix();
    auto makeQueue = [&environment](const std::string& label) -> std::unique_ptr<brv::dispatch::Queue> {
        if (environment.makeQueue) return environment.makeQueue(label);
        return std::make_unique<brv::dispatch::SerialQueue>(label);
    };
    hub->audioEncodingQueue_ = makeQueue(prefix + ".BRVREncoder.audioEncodingQueue");
    hub->videoEncodingQueue_ = makeQueue(prefix + ".BRVREncoder.videoEncodingQueue");
    if (!hub->audioEncodingQueue_ || !hub->videoEncodingQueue_) {
        return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.audioEncodingQueue && self.videoEncodingQueue"));
    }

    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_directory(status)) {
            return fail(BRVErrors::errorWithCode(BRVRErrorFalse, "isDiretroy"));
        }
    } else {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(brv::fileError(ec.value(), folder));
    }

    hub->isRunning_ = true;

    if (video) {
        Error ladderError;
        if (!BRVRVideoQuality::calculateMBRQualityLevels(&hub->h264QualityLevels_, &qualitySettings, width, height,
                                                         &ladderError)) {
            return fail(errorOr(ladderError, BRVRErrorFalse,
                                "[BRVRVideoQuality calculateMBRQualityLevels:self.h264QualityLevels "
                                "forVideoQualitySettings:qualitySettings width:width height:height error:error]"));
        }
        hub->mbrCount_ = static_cast<int32_t>(hub->h264QualityLevels_.size());
        Error encoderError;
        if (!hub->initializeH264EncodersWithError(&encoderError)) {
            return fail(errorOr(encoderError, BRVRErrorFalse, "[self initializeH264EncodersWithError:error]"));
        }
    } else {
        hub->mbrCount_ = 1;
    }
    return hub;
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
        Error e = BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition,
                                           "self.h264Encoders.count == 0 && self.brvrvWriters.count == 0");
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }
    for (int32_t i = 0; i < mbrCount_; ++i) {
        if (i >= static_cast<int32_t>(h264QualityLevels_.size())) {
            Error e = BRVErrors::errorWithCode(BRVRErrorValueIsNil, "level = self.h264QualityLevels[i]");
            BRVR_LOG_ERROR_OBJECT(e);
            brv::assignError(error, e);
            return false;
        }
        const BRVRVideoQualityLevel& level = h264QualityLevels_[i];
        Error encoderError;
        auto encoder = BRVRH264Encoder::create(level.bitrate(), level.width(), level.height(),
                                               videoQualitySettings_->Framerate(), i, &encoderError);
        if (!encoder) {
            Error e = errorOr(encoderError, BRVRErrorValueIsNil,
                              "encoder = [[BRVRH264Encoder alloc] initWithBitrate:level.bitrate "
                              "targetWidth:level.width targetHeight:level.height "
                              "sourceFramerate:self.videoQualitySettings.Framerate cookie:i error:error]");
            BRVR_LOG_ERROR_OBJECT(e);
            brv::assignError(error, e);
            return false;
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

void BRVREncoder::decrementPending(std::atomic<int32_t>& pendings) {
    pendings.fetch_sub(1);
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
    Error e = BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "CMTIME_IS_VALID(presentationTime)");
    BRVR_LOG_ERROR_OBJECT(e);
    brv::assignError(error, e);
    return false;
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
    if (failure) {
        BRVR_LOG_ERROR_OBJECT(*failure);
        brv::assignError(error, *failure);
        return false;
    }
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
                Error e = errorOr(localViewError, BRVRErrorFalse, "[self intializeLocalViewCommonWithError:error]");
                BRVR_LOG_ERROR_OBJECT(e);
                brv::assignError(error, e);
                return false;
            }
        }
    }

    ++countAudioIn_;
    if (countAudioIn_ % 2000 == 1) logProgress("%s Aenc In  : %d (%.1f sec, %.1f sample/sec)", countAudioIn_);

    if (audioPendings_.fetch_add(1) + 1 > maxAudioPendings_) {
        audioPendings_.fetch_sub(1);
        ++audioDrops_;
        if (audioDrops_ < 10 || audioDrops_ % 100 == 0) {
            BRVLog("%s Aenc Drop: %d (thr=%d)", streamIdUp_.c_str(), audioDrops_, maxAudioPendings_);
        }
        return true;
    }
    audioEncodingQueue_->async([this, buffer] {
        // Components are read on this queue only; completion clears them here
        // too, so a task that runs late finds them gone rather than half-freed.
        if (aacEncoder_) aacEncoder_->encodeSampleBuffer(buffer, nullptr);
        if (histWriter_) histWriter_->processSampleBuffer(buffer, nullptr);
        if (auto localView = currentLocalViewWriter()) localView->processPCMBuffer(buffer, nullptr);
        decrementPending(audioPendings_);
    });
    return true;
}

bool BRVREncoder::setUpAudioOutputWithError(Error* error) {
    auto fail = [error](const Error& e) {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    };
    if (aacEncoder_) return fail(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.aacEncoder == nil"));
    if (brvraWriter_) return fail(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.brvraWriter == nil"));
    if (histWriter_) return fail(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.histWriter == nil"));

    brv::media::FormatDescriptionPtr format;
    std::optional<std::chrono::system_clock::time_point> wallTime;
    {
        std::lock_guard lock(stateLock_);
        format = audioFormatDescriptionOnInitialSample_;
        wallTime = initialSampleWallTime_;
    }
    if (!format) {
        return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNull,
                                             "audioFormatDescription = self.audioFormatDescriptionOnInitialSample"));
    }
    if (!format->isAudio()) {
        return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNull,
                                             "asbd = CMAudioFormatDescriptionGetStreamBasicDescription(audioFormatDescription)"));
    }

    const BRVRAudioStreamDescription asbd = BRVRAudioStreamDescription::fromFormat(*format);
    Error componentError;
    auto aacEncoder = BRVRAACEncoder::create(static_cast<uint32_t>(audioBitrate_), &asbd, &componentError);
    if (!aacEncoder) {
        return fail(errorOr(componentError, BRVRErrorValueIsNil,
                            "self.aacEncoder = [[BRVRAACEncoder alloc] initWithBitrate:self.audioBitrate "
                            "sourceDescription:asbd error:error]"));
    }
    aacEncoder->setDelegate(this);
    aacEncoder_ = aacEncoder;
    if (!aacEncoder->startWithError(&componentError)) {
        return fail(errorOr(componentError, BRVRErrorFalse, "[self.aacEncoder startWithError:error]"));
    }

    const HNS startWallTime = wallTime ? ConvertToHNSFromNSDate(toDate(*wallTime)) : BRVRInvalidHNS;
    const auto audioName = getAudioFileName();
    std::shared_ptr<BRVRRawSampleFileWriter> brvraWriter;
    if (audioName) {
        brvraWriter = BRVRRawSampleFileWriter::initWithAACSource(
            &asbd, audioBitrate_, BRVRStreamFileNames::pathInFolder(folder_, *audioName), startWallTime,
            &componentError, *clock_);
    }
    if (!brvraWriter) {
        return fail(errorOr(componentError, BRVRErrorValueIsNil,
                            "self.brvraWriter = [[BRVRRawSampleFileWriter alloc] initWithAACSource:asbd "
                            "bitrate:self.audioBitrate filename:filename startWalltime:startWalltime error:error]"));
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
        return fail(errorOr(componentError, BRVRErrorValueIsNil,
                            "self.histWriter = [[BRVRHistWriter alloc] initWithSourceDescription:asbd "
                            "filename:filename error:error]"));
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
    if (countOut % 1000 == 1) logProgress("%s Aenc Out : %d (%.1f sec, %.1f sample/sec)", countOut);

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
    // Live broadcast would hand the packet to every level's segmenter here.
}

bool BRVREncoder::retrieveStart(int64_t* start, int64_t* duration, const SampleBufferPtr& buffer,
                                Error* error) const {
    auto fail = [error](const Error& e) {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    };
    if (!start || !duration || !buffer) {
        return fail(BRVErrors::errorWithCode(BRVRErrorInvalidArgument,
                                             "outStart != NULL && outDuration != NULL && buffer != NULL"));
    }
    int64_t rtInitial;
    {
        std::lock_guard lock(stateLock_);
        rtInitial = rtInitialTimestamp_;
    }
    if (rtInitial == BRVRInvalidHNS) {
        return fail(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.rtInitialTimestamp != BRVRInvalidHNS"));
    }
    const MediaTime presentationTime = buffer->presentationTime();
    if (!presentationTime.isValid()) {
        return fail(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(presentationTime)"));
    }
    const int64_t relativeStart = toHNS(presentationTime) - rtInitial;
    if (relativeStart < 0) {
        return fail(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "start >= 0"));
    }
    const MediaTime sampleDuration = buffer->duration();
    if (!sampleDuration.isValid()) {
        return fail(BRVErrors::errorWithCode(BRVRErrorFalse, "CMTIME_IS_VALID(duration)"));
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
        Error e = errorOr(writerError, BRVRErrorValueIsNil,
                          "self.localViewWriter = [[BRVRLocalViewWriter alloc] initWithFilePath:path "
                          "audioFormat:audioFormat audioBitrate:self.audioBitrate videoFormat:videoFormat error:error]");
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }
    localViewWriter_ = writer;
    // A writer that failed to start stays in place; it counts what it loses.
    if (!writer->startAtSourceTime(initialTimestamp, &writerError)) {
        Error e = errorOr(writerError, BRVRErrorFalse,
                          "[self.localViewWriter startAtSourceTime:self.initialTimestamp error:error]");
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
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
    if (failure) {
        BRVR_LOG_ERROR_OBJECT(*failure);
        brv::assignError(error, *failure);
        return false;
    }
    if (timeBaseFixedHere) BRVLog("Initial time stamp is stored from video: %lld", static_cast<long long>(rtInitial));

    ++countVideoIn_;
    if (videoDropAlertIntervalFrames_ <= 0) {
        reportVideoDropAlertIntervalFramesZero(kFunction, __LINE__);
    } else if (countVideoIn_ % videoDropAlertIntervalFrames_ == 1) {
        logProgress("%s Venc In  : %d (%.1f sec, %.1f sample/sec)", countVideoIn_);
    }

    if (videoPendings_.fetch_add(1) + 1 > maxVideoPendings_) {
        videoPendings_.fetch_sub(1);
        ++videoDrops_;
        if (videoDrops_ < 10 || videoDrops_ % 100 == 0) {
            BRVLog("%s Venc Drop: %d  (thr=%d)", streamIdUp_.c_str(), videoDrops_, maxVideoPendings_);
        }
    } else {
        videoEncodingQueue_->async([this, buffer] {
            // One frame, shared by every level: each encoder scales it itself.
            for (auto& encoder : h264Encoders_) {
                if (!encoder->encodeSampleBuffer(buffer, nullptr)) sampleDeliveryFailureCount_.fetch_add(1);
            }
            decrementPending(videoPendings_);
        });
    }

    if (videoDropAlertIntervalFrames_ <= 0) {
        reportVideoDropAlertIntervalFramesZero(kFunction, __LINE__);
    } else if (alert && countVideoIn_ % videoDropAlertIntervalFrames_ == 0) {
        auto defaults = BRVRDefaults::sharedInstance();
        const int32_t failures = sampleDeliveryFailureCount_.load();
        if (!defaults) {
            BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"));
        } else if (failures > defaults->sampleDeliveryFailureThreshold()) {
            *alert = BRVErrors::errorWithCode(BRVRErrorSampleDeliveryFailures, failures);
        } else {
            // Both products in 32-bit arithmetic (they wrap only after some
            // 300 hours of video).
            const auto droppedShare = static_cast<int32_t>(static_cast<uint32_t>(videoDrops_) * 100u);
            const auto allowedShare = static_cast<int32_t>(
                static_cast<uint32_t>(defaults->videoFrameDropPercentThreshold()) * static_cast<uint32_t>(countVideoIn_));
            if (droppedShare > allowedShare) {
                *alert = BRVErrors::errorWithCode(BRVRErrorVideoFramesDropped, videoDrops_, countVideoIn_);
            }
        }
    }
    return true;
}

void BRVREncoder::deliverAnnexBBuffer(const SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder* encoder,
                                      int32_t cookie) {
    static constexpr const char* kFunction = "-[BRVREncoder deliverAnnexBBuffer:keyframe:fromH264Encoder:cookie:]";
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    if (cookie < 0 || cookie >= static_cast<int32_t>(h264Encoders_.size()) ||
        h264Encoders_[cookie].get() != encoder) {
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
            BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "level = self.h264QualityLevels[cookie]"));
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
    // Live broadcast would hand the frame to the level's segmenter here.
}

void BRVREncoder::deliverAVCCBuffer(const SampleBufferPtr& buffer, BRVRH264Encoder* encoder, int32_t cookie) {
    if (cookie != 0) return;
    if (h264Encoders_.empty() || h264Encoders_[0].get() != encoder) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.h264Encoders[0]"));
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
    // 1. Close the intake and give running calls 61 one-second waits. The
    //    waits end early when the last call leaves.
    {
        std::unique_lock lock(stateLock_);
        int waits = 0;
        while (true) {
            isRunning_ = false;
            if (numProcessingCount_ == 0) {
                lock.unlock();
                BRVLog("BRVREncoder -completeWithError: no internal process remains. Proceed.");
                std::fflush(stderr);
                break;
            }
            if (waits >= kMaxRunningCallWaits) {
                lock.unlock();
                BRVLog("BRVREncoder -completeWithError: give up after 60 seconds");
                std::fflush(stderr);
                break;
            }
            lock.unlock();
            BRVLog("BRVREncoder -completeWithError: waits for internal process gone for 1 sec.");
            std::fflush(stderr);
            lock.lock();
            ++waits;
            clock_->waitFor(lock, drained_, std::chrono::seconds(1), [this] { return numProcessingCount_ == 0; });
        }
    }

    // 2. Let the queues finish what they hold, however long it takes.
    {
        std::unique_lock lock(stateLock_);
        auto queued = [this] { return audioPendings_.load() > 0 || videoPendings_.load() > 0; };
        while (queued()) {
            lock.unlock();
            BRVLog("BRVREncoder -completeWithError: waits for encoding queues are drained.");
            std::fflush(stderr);
            lock.lock();
            clock_->waitFor(lock, drained_, std::chrono::seconds(1), [&] { return !queued(); });
        }
    }
    BRVLog("BRVREncoder -completeWithError: encoding queues are empty. Proceed.");
    std::fflush(stderr);

    auto fail = [error](const Error& e) {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    };

    // 3. The local view first: it gets none of what the encoders flush.
    std::shared_ptr<BRVRLocalViewWriter> localView;
    {
        std::lock_guard lock(componentLock_);
        localViewClosed_ = true;
        localView = localViewWriter_;
    }
    if (localView) {
        localView->stopWithError(nullptr);
        audioEncodingQueue_->sync([this] {
            std::lock_guard lock(componentLock_);
            localViewWriter_.reset();
        });
    }

    // 4. Stopping the AAC encoder drains it into the still open audio file.
    if (aacEncoder_) {
        aacEncoder_->stop();
        aacEncoder_->setDelegate(static_cast<BRVRAACEncoderDelegate*>(nullptr));
        audioEncodingQueue_->sync([this] { aacEncoder_.reset(); });
    }

    // 5. Raw audio file. A failed close is the call's error, but the level
    //    file and every video file are still drained and closed: one bad
    //    medium must not cost the stream's others.
    std::optional<Error> pending;
    if (brvraWriter_) {
        Error closeError;
        if (brvraWriter_->closeWithError(&closeError)) {
            brvraWriter_.reset();
        } else {
            pending = errorOr(closeError, BRVRErrorFalse, "[self.brvraWriter closeWithError:error]");
            BRVR_LOG_ERROR_OBJECT(*pending);
        }
    }

    // 6. Level file: its error is remembered, the files after it still close.
    if (histWriter_) {
        Error closeError;
        histWriter_->closeWithError(&closeError);
        if (isSet(closeError) && !pending) pending = closeError;
        audioEncodingQueue_->sync([this] { histWriter_.reset(); });
    }

    // 7. H.264 encoders, in level order; stopping drains them into the files.
    for (auto& encoder : h264Encoders_) {
        encoder->stop();
        encoder->setDelegate(nullptr);
    }
    videoEncodingQueue_->sync([this] { h264Encoders_.clear(); });

    // 8. Raw video files, in level order; a level never opened is skipped.
    for (auto& writer : brvrvWriters_) {
        if (!writer) continue;
        Error closeError;
        if (!writer->closeWithError(&closeError)) {
            if (isSet(closeError)) return fail(closeError);
            if (pending) return fail(*pending);
            return fail(BRVErrors::errorWithCode(BRVRErrorFalse, "[writer closeWithError:error]"));
        }
    }
    brvrvWriters_.clear();

    // 9. Live broadcast would end here, after every local file is closed.

    // Pending: the raw audio file's error, else the level file's.
    if (pending) {
        brv::assignError(error, *pending);
        return false;
    }
    return true;
}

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
    auto fail = [error](const Error& e) {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    };
    if (!outFiles) return fail(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outFiles != nil"));
    std::set<std::string> files;
    if (audioExists_) {
        const auto audioName = getAudioFileName();
        if (!audioName) return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getAudioFileName]"));
        if (audioFileWritten_) files.insert(*audioName);
        const auto histName = getHistFileName();
        if (!histName) return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getHistFileName]"));
        if (histFileWritten_) files.insert(*histName);
    }
    if (videoExists_) {
        if (h264QualityLevels_.empty()) {
            return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.h264QualityLevels"));
        }
        for (int32_t i = 0; i < mbrCount_; ++i) {
            const auto name = getVideoFileNameAtLevel(i);
            if (!name) return fail(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getVideoFileNameAtLevel:i]"));
            std::lock_guard lock(stateLock_);
            if (videoFileWritten_[i]) files.insert(*name);
        }
    }
    *outFiles = std::move(files);
    return true;
}
