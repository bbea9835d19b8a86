/*
 * Cuts a stream's encoded audio and video into segments for live broadcast and hands them to one
 * uploader. The position in the segmenter list is the ladder level: start() fills the list, video
 * samples go to the segmenter at their level, and audio packets go to the segmenters in turn.
 * Samples and start() share that list without a lock here, so start() has to be finished before
 * samples arrive. end() flushes the segmenters while the uploader still runs, then stops it. When
 * the segment length is too short, the list stays empty and the sample methods and end() have
 * nothing to do.
 */
#include "recorder/Recording/BRVREncoderBroadcastTap.h"

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVRBroadcastUploader.h"
#include "recorder/Recording/BRVRComponentError.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRSegmenter.h"

using namespace groundwork;

using brv::Error;
using brv::media::SampleBufferPtr;

// The clock is kept by reference and later passed on by address, so it must outlive this object.
BRVREncoderBroadcastTap::BRVREncoderBroadcastTap(brv::Clock& clock, std::optional<std::string> caBundlePath,
                                                 bool allowLoopbackHttp)
    : clock_(clock), caBundlePath_(std::move(caBundlePath)), allowLoopbackHttp_(allowLoopbackHttp) {}

BRVREncoderBroadcastTap::~BRVREncoderBroadcastTap() = default;

// Works in a fixed order: check the segment length, make and configure the segmenters, start the
// uploader, then connect and start the segmenters. True does not prove that a broadcast is
// running, since a segment length that is too short also returns true.
bool BRVREncoderBroadcastTap::start(const std::optional<std::string>& scheme, const std::string& serverName,
                                    const std::string& streamId, int32_t levelCount,
                                    std::optional<int32_t> audioBitrate,
                                    const std::vector<BRVRVideoQualityLevel>* videoLevels, Error* error) {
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
    // The parameters are set in here, before any segmenter is started further down.
    if (!makeSegmenters(target, levelCount, audioBitrate, videoLevels, error)) return false;

    BRVRBroadcastUploader::Environment uploaderEnvironment;
    uploaderEnvironment.clock = &clock_;
    uploaderEnvironment.defaults = defaults;
    uploaderEnvironment.caBundlePath = caBundlePath_;
    uploaderEnvironment.allowLoopbackHttp = allowLoopbackHttp_;
    Error uploaderError;
    uploader_ = BRVRBroadcastUploader::create(target, levelCount, &uploaderError, uploaderEnvironment);
    if (!uploader_) {
        return BRVLogAndAssignError(BRVRComponentError(uploaderError, BRVRErrorValueIsNil,
                                                       "self.broadcastUploader = [[BRVRBroadcastUploader alloc] "
                                                       "initWithTargetSegmentDuraiton:"),
                                    error);
    }
    // The uploader is running before the first segmenter is connected, so a segment never meets an
    // uploader that has not started.
    if (!uploader_->startWithScheme(scheme.value_or(""), serverName, streamId, &uploaderError)) {
        return BRVLogAndAssignError(
            BRVRComponentError(uploaderError, BRVRErrorFalse,
                               "[self.broadcastUploader startWithScheme:ServerName:broadcastId:]"),
            error);
    }
    for (auto& segmenter : segmenters_) {
        // Connected before its own start, so nothing the segmenter produces lacks a receiver.
        segmenter->setDelegate(uploader_);
        Error startError;
        if (!segmenter->startWithError(&startError)) {
            return BRVLogAndAssignError(
                BRVRComponentError(startError, BRVRErrorFalse, "[segmenter startWithError:error]"), error);
        }
    }
    return true;
}

// Makes all segmenters first and configures them in a second pass. With levelCount 3 the list gets
// positions 0, 1 and 2, and position 1 takes its bitrate and size from (*videoLevels)[1]. A given
// videoLevels must therefore hold at least levelCount entries; the index is not checked.
bool BRVREncoderBroadcastTap::makeSegmenters(int64_t target, int32_t levelCount, std::optional<int32_t> audioBitrate,
                                             const std::vector<BRVRVideoQualityLevel>* videoLevels, Error* error) {
    for (int32_t i = 0; i < levelCount; ++i) {
        Error segmenterError;
        auto segmenter = BRVRSegmenter::create(target, clock_, &segmenterError);
        if (!segmenter) {
            return BRVLogAndAssignError(
                BRVRComponentError(segmenterError, BRVRErrorValueIsNil,
                                   "[[BRVRSegmenter alloc] initWithSegmentDuraitonTarget:error:]"),
                error);
        }
        segmenters_.push_back(std::move(segmenter));
    }
    // Sample rate and channel count are the same for every level; only the audio bitrate comes
    // from the caller.
    constexpr int32_t BRVRAudioSampleRate = 44100;
    constexpr int32_t BRVRAudioNumberOfChannels = 2;
    for (int32_t i = 0; i < levelCount; ++i) {
        Error paramsError;
        // Without an audio bitrate the audio parameters are left unset, and without videoLevels
        // the video ones are, so a stream with one medium configures only that one.
        if (audioBitrate && !segmenters_[i]->setAudioParams(*audioBitrate, BRVRAudioNumberOfChannels,
                                                            BRVRAudioSampleRate, &paramsError)) {
            return BRVLogAndAssignError(
                BRVRComponentError(paramsError, BRVRErrorFalse, "[segmenter setAudioParamsWithBitrate:]"), error);
        }
        if (videoLevels) {
            const BRVRVideoQualityLevel& level = (*videoLevels)[i];
            if (!segmenters_[i]->setVideoParams(level.bitrate(), level.width(), level.height(), &paramsError)) {
                return BRVLogAndAssignError(
                    BRVRComponentError(paramsError, BRVRErrorFalse, "[segmenter setVideoParamsWithBitrate:]"), error);
            }
        }
    }
    return true;
}

// The same packet, with the same start and duration, is offered to the levels in order, because
// each level's segments carry the audio too.
void BRVREncoderBroadcastTap::processAudioSample(const SampleBufferPtr& buffer, int64_t start, int64_t duration) {
    for (auto& segmenter : segmenters_) {
        Error segmenterError;
        if (!segmenter->processAudioSample(buffer, start, duration, &segmenterError)) {
            BRVR_LOG_ERROR_OBJECT(BRVRComponentError(segmenterError, BRVRErrorFalse,
                                                     "[segmenter processAudioSample:buffer start:start "
                                                     "duration:duration error:error]"));
            // The first refusal ends the pass for this packet: with three levels and a failure at
            // level 1, level 2 does not get it. The next packet begins at level 0 again.
            break;
        }
    }
}

void BRVREncoderBroadcastTap::processVideoSample(int32_t level, const SampleBufferPtr& buffer, int64_t start,
                                                 int64_t duration, bool keyframe) {
    // Covers a broadcast that is off, where the list is empty and every level is out of range. A
    // negative level is caught as well: -1 becomes the largest size_t value, which is never below
    // the list's size.
    if (static_cast<size_t>(level) >= segmenters_.size()) return;
    Error segmenterError;
    if (!segmenters_[level]->processVideoSample(buffer, start, duration, keyframe, &segmenterError)) {
        BRVR_LOG_ERROR_OBJECT(BRVRComponentError(segmenterError, BRVRErrorFalse,
                                                 "[segmenter processVideoSample:buffer start:start "
                                                 "duration:duration keyframe:keyframe error:error]"));
    }
}

// With no uploader the broadcast was never set up, and ending it succeeds at once.
bool BRVREncoderBroadcastTap::end(Error* error) {
    if (!uploader_) return true;
    // Flushing pushes out the last, unfinished segment of each level, which has to happen while
    // the uploader still accepts segments.
    for (auto& segmenter : segmenters_) {
        Error flushError;
        if (!segmenter->flushOnEndStreamWithError(&flushError)) {
            return BRVLogAndAssignError(
                BRVRComponentError(flushError, BRVRErrorFalse, "[segmenter flushOnEndStreamWithError:error]"), error);
        }
    }
    Error stopError;
    const bool stopped = uploader_->stopWithError(&stopError);
    // The delegates are cleared before the result of the stop is looked at, so the segmenters are
    // disconnected from the uploader even when stopping it failed.
    for (auto& segmenter : segmenters_) segmenter->setDelegate({});
    if (!stopped) {
        return BRVLogAndAssignError(
            BRVRComponentError(stopError, BRVRErrorFalse, "[self.broadcastUploader stopWithError:error]"), error);
    }
    return true;
}
