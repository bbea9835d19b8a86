/*
 * Takes captured audio and video for one stream and turns them into audio, level and local view
 * files, plus an optional broadcast. Deliveries pass an intake that limits the backlog, then an
 * encoding queue; the encoders call back with their output, which is placed on the shared time
 * base, written to file and then offered to the broadcast. The first buffer of either medium fixes
 * that time base, under stateLock_, which also guards the running flag and the first-sample flags.
 * Completion closes the intake, waits on the count of running calls and the queued buffers, and
 * closes the files through the small hooks near the end.
 */
#include "recorder/Recording/BRVREncoder.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRComponentError.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVREncoderAudioPath.h"
#include "recorder/Recording/BRVREncoderBroadcastTap.h"
#include "recorder/Recording/BRVREncoderLocalView.h"
#include "recorder/Recording/BRVREncoderProgress.h"
#include "recorder/Recording/BRVREncoderTimeBase.h"
#include "recorder/Recording/BRVREncoderVideoLadder.h"
#include "recorder/Recording/BRVRStreamFileNames.h"
#include "recorder/Recording/BRVRTimeBase.h"

using namespace groundwork;

using brv::Error;
using brv::media::MediaTime;
using brv::media::SampleBufferPtr;

namespace {

// Converts ASCII letters only and does not depend on the locale, which is enough for the
// hexadecimal digits of a UUID; digits and hyphens pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

const char* const BRVREncoder::droppedVideoFramesCheckFailureAlertTitle = "Unable to check for dropped video frames";
const char* const BRVREncoder::droppedVideoFramesCheckFailureAlertMessageFormatString =
    "%1$@ %2$@ %3$@ self.videoDropAlertIntervalFrames <= 0, skipping check";

// Counts a delivery or callback in numProcessingCount for exactly its run, so
// that completion can wait until none is running.
class BRVREncoderProcessingScope {
public:
    // The constructor does not raise the count. The caller must have called enterProcessing just
    // before, or the destructor's decrement leaves numProcessingCount_ one too low and
    // completion's wait on it goes wrong.
    explicit BRVREncoderProcessingScope(BRVREncoder* hub) : hub_(hub) {}
    ~BRVREncoderProcessingScope() { hub_->leaveProcessing(); }

private:
    BRVREncoder* hub_;
};

// Construction and setup are separate so that a failed setup can be reported through error. The
// half-built hub is then destroyed here, which is why the destructor has to cope with components
// that were not made yet.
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

    if (!environment.clock) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "environment.clock"), error);
    }
    clock_ = environment.clock;

    audioExists_ = audio;
    audioBitrate_ = bitrate;
    videoExists_ = video;
    width_ = width;
    height_ = height;
    folder_ = folder;
    tag_ = tag;
    // The optional is dereferenced without a check of its own; this relies on the localViewPath
    // test at the top having accepted the stream id.
    sid_ = *BRVRStreamFileNames::sid(streamId);
    streamIdUp_ = upper(sid_);

    // The components below are built from the fields set above: the file name getters read
    // audioExists_, sid_, tag_ and audioBitrate_, and the clock is passed from clock_. Moving any
    // of those assignments below this point would give the components unset values.
    audioPath_ =
        std::make_unique<BRVREncoderAudioPath>(audioBitrate_, folder_, getAudioFileName(), getHistFileName(), *clock_);
    localView_ = std::make_unique<BRVREncoderLocalView>(localViewPath());
    videoLadder_ = std::make_unique<BRVREncoderVideoLadder>(folder_, sid_, tag_, *clock_, stateLock_);
    broadcastTap_ = std::make_unique<BRVREncoderBroadcastTap>(*clock_, environment.broadcastCaBundlePath,
                                                              environment.allowLoopbackHttpBroadcast);

    auto defaults = BRVRDefaults::sharedInstance();
    if (!defaults) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"),
                                    error);
    }
    // Each medium has its own limit on buffers waiting to be encoded, so a backlog of video does
    // not use up the room for audio.
    audioIntake_.emplace(BRVREncoderDropAccounting::Medium::Audio, streamIdUp_, defaults->encodingAudioMaxPendings());
    videoIntake_.emplace(BRVREncoderDropAccounting::Medium::Video, streamIdUp_, defaults->encodingVideoMaxPendings());

    progress_ = std::make_unique<BRVREncoderProgress>(this, streamIdUp_, qualitySettings.Framerate(), timeBase_,
                                                      *clock_, std::move(environment.alertHandler));

    if (!makeEncodingQueues(environment, error)) return false;

    std::error_code ec;
    // The error_code overload does not throw. When the status cannot be read, exists() is false
    // and the code goes on to create_directories, whose own error is the one reported.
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
        // An audio-only stream counts as one level, which is the count the broadcast is started
        // with. With video, the count is the number of levels the ladder set up.
        mbrCount_ = 1;
    } else if (!initializeVideo(qualitySettings, width, height, error)) {
        return false;
    }
    // Without a server name the stream is recorded locally only. Otherwise the broadcast starts
    // last, since it needs the final level count and the ladder's levels; a missing medium is
    // passed as nullopt or a null pointer.
    if (!broadcastServerName) return true;
    return broadcastTap_->start(broadcastScheme, *broadcastServerName, streamId, mbrCount_,
                                audioExists_ ? std::optional<int32_t>(audioBitrate_) : std::nullopt,
                                videoExists_ ? &videoLadder_->levels() : nullptr, error);
}

bool BRVREncoder::makeEncodingQueues(const Environment& environment, Error* error) {
    const std::string prefix = brv::vendorPrefix();
    // The environment may supply its own queues. Its factory can return null, so both results are
    // checked before setup continues.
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
    return true;
}

bool BRVREncoder::initializeVideo(const BRVRVideoQualitySettings& qualitySettings, int32_t width, int32_t height,
                                  Error* error) {
    if (!videoLadder_->initialize(qualitySettings, width, height, this, error)) return false;
    mbrCount_ = static_cast<int32_t>(videoLadder_->levels().size());
    return true;
}

BRVREncoder::~BRVREncoder() {
    // Finish the queued work while every component is still in place, then
    // make sure no encoder calls back into a hub that is going away.
    audioEncodingQueue_.reset();
    videoEncodingQueue_.reset();
    // The null checks are for a hub whose initialize failed before these components were made.
    if (audioPath_) audioPath_->detachEncoder();
    if (videoLadder_) videoLadder_->detachEncoders();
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
    // Notified after the lock is released, so that a woken completion can take stateLock_ without
    // first waiting for this thread. The waiter checks the counts again itself, so a notification
    // while other calls still run does no harm.
    drained_.notify_all();
}

// Runs at the end of each queued job and pairs with the admit() that let the buffer in. Without
// the empty lock below, completion could read a pending count of 1, this thread could drop it to 0
// and notify, and completion would start waiting only afterwards, having missed the wake-up.
void BRVREncoder::handedOver(BRVREncoderDropAccounting& intake) {
    intake.handedOver();
    // Taking the lock orders the change with completion's check of the count.
    { std::lock_guard lock(stateLock_); }
    drained_.notify_all();
}

int32_t BRVREncoder::videoDropAlertIntervalFrames() const { return progress_->videoIntervalFrames(); }
int32_t BRVREncoder::countAudioIn() const { return progress_->audioInCount(); }
int32_t BRVREncoder::countAudioOut() const { return progress_->audioOutCount(); }
int32_t BRVREncoder::countVideoIn() const { return progress_->videoInCount(); }
int32_t BRVREncoder::countVideoOut() const { return progress_->videoOutCount(); }

bool BRVREncoder::hasLocalView() const { return localView_->exists(); }

bool BRVREncoder::isRunning() const {
    std::lock_guard lock(stateLock_);
    return isRunning_;
}

int64_t BRVREncoder::rtInitialTimestamp() const { return timeBase_.rtInitialTimestamp(); }

bool BRVREncoder::hasValidTime(const SampleBufferPtr& buffer, Error* error) {
    if (buffer && buffer->presentationTime().isValid()) return true;
    // Capture never delivers such a buffer; it cannot be placed in time.
    return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "CMTIME_IS_VALID(presentationTime)"),
                                error);
}

// ---------------------------------------------------------------------------
// Audio: the captured buffers in, the AAC packets out

bool BRVREncoder::deliverAudioFrame(const SampleBufferPtr& buffer, Error* error) {
    // Tested before the call is counted, so a null buffer or one without a valid time changes no
    // state and fails only this delivery.
    if (!hasValidTime(buffer, error)) return false;
    const MediaTime presentationTime = buffer->presentationTime();

    bool firstBuffer = false;
    bool timeBaseFixedHere = false;
    bool makesLocalView = false;
    std::optional<Error> failure;
    int64_t rtInitial = BRVRInvalidHNS;

    // The call is counted before isRunning_ is read. Completion therefore either closes the intake
    // first, and this delivery turns back, or finds the count above zero and waits for it.
    enterProcessing();
    BRVREncoderProcessingScope scope(this);
    {
        std::lock_guard lock(stateLock_);
        // A buffer that arrives after the intake has closed is dropped and reported as success,
        // since late capture output is normal at the end of a recording.
        if (!isRunning_) return true;
        if (!initialAudioSampleDelivered_) {
            // A buffer that precedes the time base is dropped with the first-sample flag still
            // unset, so the next buffer takes the same test until one is accepted as the first.
            if (timeBase_.precedesLocked(presentationTime)) return true;
            initialAudioSampleDelivered_ = true;
            firstBuffer = true;
            audioFormatDescriptionOnInitialSample_ = buffer->formatDescription();
            // Whichever medium delivers first fixes the time base. If audio starts at 10.00 s and
            // video at 10.03 s, audio fixes it at 10.00 s and the video delivery, seeing the audio
            // flag set, leaves it alone.
            if (!(videoExists_ && initialVideoSampleDelivered_)) {
                timeBaseFixedHere = timeBase_.fixLocked(presentationTime, *clock_, &rtInitial, &failure);
            }
            // The local view needs the format of every medium the stream has, so the later of the
            // first audio buffer and the first best-quality encoded frame starts it. Both sides
            // set their flag and read the other's under stateLock_, so exactly one of them finds
            // the other already set, and the view is started once.
            makesLocalView = !videoExists_ || initialBestQualityEncodedVideoSampleDelivered_;
        }
    }
    if (failure) return BRVLogAndAssignError(*failure, error);
    if (timeBaseFixedHere) BRVLog("Initial time stamp is stored from audio: %lld", static_cast<long long>(rtInitial));

    // Setup runs on the delivering thread, before this buffer is queued, so the encoding job finds
    // the audio output ready. It also comes after the locked block, because both setup methods
    // take stateLock_ themselves.
    if (firstBuffer) {
        Error setupError;
        if (!setUpAudioOutputWithError(&setupError)) {
            brv::assignError(error, setupError);
            return false;
        }
        if (makesLocalView) {
            Error localViewError;
            if (!intializeLocalViewCommonWithError(&localViewError)) {
                return BRVLogAndAssignError(BRVRComponentError(localViewError, BRVRErrorFalse,
                                                               "[self intializeLocalViewCommonWithError:error]"),
                                            error);
            }
        }
    }

    // Counted before the intake decides, so the count covers refused buffers as well as encoded
    // ones.
    progress_->audioIn();

    // A refused buffer is dropped without an error, so capture goes on when encoding falls behind.
    // An admitted one must reach handedOver, or its pending count stays up and completion keeps
    // waiting for it.
    if (!audioIntake_->admit()) return true;
    // The job holds its own reference to the buffer but only a plain pointer to the hub, which is
    // why the destructor finishes the queues before anything else goes.
    audioEncodingQueue_->async([this, buffer] {
        audioPath_->encode(buffer);
        localView_->processPCMBuffer(buffer);
        handedOver(*audioIntake_);
    });
    return true;
}

bool BRVREncoder::setUpAudioOutputWithError(Error* error) {
    brv::media::FormatDescriptionPtr format;
    int64_t startWallTime = BRVRInvalidHNS;
    {
        // The format and the start time are copied under the lock and used after it is released,
        // so the lock is not held while the output is set up.
        std::lock_guard lock(stateLock_);
        format = audioFormatDescriptionOnInitialSample_;
        startWallTime = timeBase_.wallTimeHNSLocked();
    }
    return audioPath_->setUp(format, startWallTime, this, error);
}

// The audio encoder's callback. It does not look at isRunning_, so packets that come out after the
// intake has closed, from buffers taken in earlier, are still written.
void BRVREncoder::deliverAacBuffer(const SampleBufferPtr& buffer, BRVRAACEncoder* encoder) {
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    if (!encoder || !audioPath_->isEncoder(encoder)) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.aacEncoder"));
        return;
    }
    if (!buffer) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "buffer"));
        return;
    }
    progress_->audioOut();

    int64_t start = 0;
    int64_t duration = 0;
    // Without a place on the time base the packet can be neither written nor broadcast, so it is
    // skipped. The null error argument means the caller takes no details.
    if (!timeBase_.retrieveStart(&start, &duration, buffer, nullptr)) return;
    // The broadcast is given only packets that the file accepted.
    if (!audioPath_->writeAacBuffer(buffer, start, duration)) return;
    broadcastTap_->processAudioSample(buffer, start, duration);
}

bool BRVREncoder::intializeLocalViewCommonWithError(Error* error) {
    brv::media::FormatDescriptionPtr audioFormat;
    brv::media::FormatDescriptionPtr videoFormat;
    MediaTime initialTimestamp;
    {
        // The two formats and the initial time are read in one locked block, so they belong
        // together. For a stream without audio or without video, the format of the absent medium
        // has not been stored.
        std::lock_guard lock(stateLock_);
        audioFormat = audioFormatDescriptionOnInitialSample_;
        videoFormat = videoFormatDescriptionOnInitialBestQualityEncodedSample_;
        initialTimestamp = timeBase_.initialTimestampLocked();
    }
    return localView_->start(audioFormat, audioBitrate_, videoFormat, initialTimestamp, error);
}

// ---------------------------------------------------------------------------
// Video: the captured frames in, every level's output out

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
        // Mirrors the audio side, except that nothing is set up here: the level files open with
        // the first encoded output, and the local view waits for the first best-quality frame.
        if (!initialVideoSampleDelivered_) {
            if (timeBase_.precedesLocked(presentationTime)) return true;
            initialVideoSampleDelivered_ = true;
            if (!(audioExists_ && initialAudioSampleDelivered_)) {
                timeBaseFixedHere = timeBase_.fixLocked(presentationTime, *clock_, &rtInitial, &failure);
            }
        }
    }
    if (failure) return BRVLogAndAssignError(*failure, error);
    if (timeBaseFixedHere) BRVLog("Initial time stamp is stored from video: %lld", static_cast<long long>(rtInitial));

    progress_->videoIn({kFunction, __LINE__});

    // A refused frame does not end the call, because the drop check below has to run for dropped
    // frames too; that is what it reports on.
    if (videoIntake_->admit()) {
        videoEncodingQueue_->async([this, buffer] {
            videoLadder_->encode(buffer, &sampleDeliveryFailureCount_);
            handedOver(*videoIntake_);
        });
    }

    // The check is asked whether it is due even when the caller passed no alert, so the order of
    // the two conditions matters if videoDropCheckDue keeps state.
    if (progress_->videoDropCheckDue({kFunction, __LINE__}) && alert) checkVideoDrops(alert);
    return true;
}

// Drops are a warning and not a failure: the result goes into alert while deliverVideoFrame still
// returns true. When there is nothing to warn about, alert is left as the caller passed it.
void BRVREncoder::checkVideoDrops(std::optional<Error>* alert) {
    auto defaults = BRVRDefaults::sharedInstance();
    const int32_t failures = sampleDeliveryFailureCount_.load();
    if (!defaults) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[BRVRDefaults sharedInstance]"));
        return;
    }
    // The interval is judged from the frames delivered so far and the encoder's delivery failures
    // so far, against two thresholds read from the defaults at each check.
    if (auto warning =
            videoIntake_->checkInterval(progress_->videoInCount(), failures, defaults->sampleDeliveryFailureThreshold(),
                                        defaults->videoFrameDropPercentThreshold())) {
        *alert = std::move(*warning);
    }
}

// Called for every level's encoder, with the level's index as cookie. Like the audio callback it
// does not look at isRunning_, so output that follows the closing of the intake still reaches the
// files.
void BRVREncoder::deliverAnnexBBuffer(const SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder* encoder,
                                      int32_t cookie) {
    static constexpr const char* kFunction = "-[BRVREncoder deliverAnnexBBuffer:keyframe:fromH264Encoder:cookie:]";
    enterProcessing();
    BRVREncoderProcessingScope scope(this);

    // The encoder must be the one now held at that level; output from any other is logged and
    // dropped, so it cannot end up in the wrong level's file.
    if (!videoLadder_->isEncoderAtLevel(encoder, cookie)) {
        BRVR_LOG_ERROR_OBJECT(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "encoder == self.h264Encoders[cookie]"));
        return;
    }
    // Only level 0 counts, so that one captured frame counts once: with three levels a frame can
    // cause three callbacks but adds 1. The count comes before the null check, so a callback
    // without a buffer is counted too.
    if (cookie == 0) progress_->videoOut({kFunction, __LINE__});
    if (!buffer) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNull, "buffer"));
        return;
    }

    // The file is opened from the encoder's output and not during setup, since it takes the
    // encoded buffer as an argument. The wall time is passed as a function using the variant
    // without the Locked suffix, as stateLock_ is not held here.
    if (!videoLadder_->openFileAtLevel(cookie, buffer, [this] { return timeBase_.wallTimeHNS(); })) return;

    int64_t start = 0;
    int64_t duration = 0;
    if (!timeBase_.retrieveStart(&start, &duration, buffer, nullptr)) return;
    // As with audio, the broadcast gets only what was written to the level's file.
    if (!videoLadder_->writeAtLevel(cookie, buffer, start, duration, keyframe)) return;
    broadcastTap_->processVideoSample(cookie, buffer, start, duration, keyframe);
}

// Feeds the local view, which shows the best quality only. Other levels return at once, before
// they are checked or counted as running.
void BRVREncoder::deliverAVCCBuffer(const SampleBufferPtr& buffer, BRVRH264Encoder* encoder, int32_t cookie) {
    if (cookie != 0) return;
    if (!videoLadder_->isEncoderAtLevel(encoder, 0)) {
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
            // The format is stored in the same locked block as the flag, so an audio delivery that
            // sees the flag set and starts the local view also finds the video format.
            videoFormatDescriptionOnInitialBestQualityEncodedSample_ = buffer ? buffer->formatDescription() : nullptr;
            makesLocalView = !audioExists_ || initialAudioSampleDelivered_;
        }
    }
    if (firstFrame && (!buffer || !buffer->formatDescription())) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(
            BRVRErrorValueIsNull, "formatDescription = CMSampleBufferGetFormatDescription(buffer)"));
        return;
    }
    // True only on the first frame, and only when audio is absent or has already begun. If audio
    // has yet to begin, its first buffer starts the view instead.
    if (makesLocalView) {
        Error localViewError;
        if (!intializeLocalViewCommonWithError(&localViewError)) {
            // An encoder callback has no caller to hand an error to, so failures here are logged
            // and the frame goes no further.
            BRVR_LOG_ERROR_OBJECT(
                BRVRComponentError(localViewError, BRVRErrorFalse, "[self intializeLocalViewCommonWithError:error]"));
            return;
        }
    }
    Error localViewError;
    if (!localView_->processAVCCBuffer(buffer, &localViewError)) {
        BRVR_LOG_ERROR_OBJECT(BRVRComponentError(localViewError, BRVRErrorFalse,
                                                 "[self.localViewWriter processAVCCBuffer:buffer error:error]"));
    }
}

// ---------------------------------------------------------------------------
// Completion and file list

bool BRVREncoder::completeWithError(Error* error) {
    // The completion object drives the hooks below and shares the hub's lock and condition
    // variable, so it waits on the same counts that leaveProcessing and handedOver change. Its
    // error is kept aside until the broadcast has ended too.
    Error filesError;
    const bool filesClosed = BRVREncoderCompletion(*this, *clock_, stateLock_, drained_).run(&filesError);
    // The broadcast ends after every local file is closed, and it ends even
    // when a file failed: its workers and the server's broadcast must not
    // outlive the recording. A broadcast that ends badly is logged; it says
    // nothing about the recording, whose files are complete.
    broadcastTap_->end(nullptr);
    if (!filesClosed) {
        brv::assignError(error, filesError);
        return false;
    }
    return true;
}

// Called with stateLock_ held. From then on new deliveries return early, while calls already
// counted and buffers already queued run to their end.
void BRVREncoder::closeIntakeLocked() { isRunning_ = false; }

bool BRVREncoder::callsRunningLocked() const { return numProcessingCount_ != 0; }

// Checked apart from the running calls because a delivery returns as soon as its buffer is queued.
// With two audio buffers still waiting, numProcessingCount_ can be 0 while this is still true.
bool BRVREncoder::buffersQueuedLocked() const { return audioIntake_->pendings() > 0 || videoIntake_->pendings() > 0; }

// The local view is given the audio queue because its PCM input is processed there, in the same
// job as the audio encoding.
void BRVREncoder::stopLocalView() { localView_->stop(*audioEncodingQueue_); }

void BRVREncoder::stopAudioEncoder() { audioPath_->stopEncoder(*audioEncodingQueue_); }

bool BRVREncoder::closeAudioFile(Error* error) { return audioPath_->closeAudioFile(error); }

// Unlike closeAudioFile it returns nothing, so a failure shows only in error.
void BRVREncoder::closeLevelFile(Error* error) { audioPath_->closeLevelFile(*audioEncodingQueue_, error); }

void BRVREncoder::stopVideoEncoders() { videoLadder_->stopEncoders(*videoEncodingQueue_); }

size_t BRVREncoder::videoLevelCount() const { return videoLadder_->fileCount(); }

bool BRVREncoder::closeVideoFile(size_t level, Error* error) { return videoLadder_->closeFileAtLevel(level, error); }

void BRVREncoder::releaseVideoFiles() { videoLadder_->releaseFiles(); }

const std::vector<BRVRVideoQualityLevel>& BRVREncoder::h264QualityLevels() const { return videoLadder_->levels(); }

// Also called while initialize builds the audio path, so it may rely only on fields set before
// that. A stream without audio has no audio file name, and likewise no hist file name.
std::optional<std::string> BRVREncoder::getAudioFileName() const {
    if (!audioExists_) return std::nullopt;
    return BRVRStreamFileNames::audioFileName(sid_, tag_, audioBitrate_);
}

std::optional<std::string> BRVREncoder::getHistFileName() const {
    if (!audioExists_) return std::nullopt;
    return BRVRStreamFileNames::histFileName(sid_);
}

std::optional<std::string> BRVREncoder::getVideoFileNameAtLevel(int32_t level) const {
    // With three levels, level 2 has a name and level 3 gives nullopt. The videoExists_ test is
    // needed besides the range, because mbrCount_ is 1 for an audio-only stream.
    if (!videoExists_ || level >= mbrCount_) return std::nullopt;
    return videoLadder_->fileNameAtLevel(level);
}

std::string BRVREncoder::localViewPath() const {
    return BRVRStreamFileNames::localViewPath(folder_, sid_, tag_).value_or(std::string());
}

bool BRVREncoder::getFileList(std::set<std::string>* outFiles, Error* error) const {
    if (!outFiles) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "outFiles != nil"), error);
    }
    // Names are gathered in a local set and moved out at the end, so a failure in either part
    // leaves the caller's set unchanged. On success the set is replaced, not added to.
    std::set<std::string> files;
    if (audioExists_ && !audioPath_->listFilesWritten(&files, error)) return false;
    if (videoExists_ && !videoLadder_->listFilesWritten(&files, error)) return false;
    *outFiles = std::move(files);
    return true;
}
