/*
 * Encodes each captured frame once per quality level and writes every level's output to a file of
 * its own. initialize() works out the levels and makes one encoder for each, with an empty writer
 * slot and a "file written" flag at the same index; that index is also the cookie given to the
 * encoder. A file is made only when openFileAtLevel() sees a level's first usable frame, and
 * writeAtLevel() then fills it. At the end the encoders are stopped before the files are closed,
 * so that what they flush still finds a writer.
 */
#include "recorder/Recording/BRVREncoderVideoLadder.h"

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRComponentError.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRRawSampleFileWriter.h"
#include "recorder/Recording/BRVRStreamFileNames.h"
#include "recorder/Recording/BRVRVideoQuality.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"

using brv::Error;
using brv::media::SampleBufferPtr;

BRVREncoderVideoLadder::BRVREncoderVideoLadder(std::string folder, std::string sid, std::string tag, brv::Clock& clock,
                                               std::mutex& stateLock)
    : folder_(std::move(folder)), sid_(std::move(sid)), tag_(std::move(tag)), clock_(clock), stateLock_(stateLock) {}

BRVREncoderVideoLadder::~BRVREncoderVideoLadder() = default;

bool BRVREncoderVideoLadder::initialize(const BRVRVideoQualitySettings& qualitySettings, int32_t width, int32_t height,
                                        BRVRH264EncoderDelegate* delegate, Error* error) {
    // Set before makeEncoders(), which reads it for every encoder; the file writers get the same
    // rate later.
    framerate_ = qualitySettings.Framerate();
    Error ladderError;
    if (!BRVRVideoQuality::calculateMBRQualityLevels(&levels_, &qualitySettings, width, height, &ladderError)) {
        return BRVLogAndAssignError(
            BRVRComponentError(ladderError, BRVRErrorFalse,
                               "[BRVRVideoQuality calculateMBRQualityLevels:self.h264QualityLevels "
                               "forVideoQualitySettings:qualitySettings width:width height:height "
                               "error:error]"),
            error);
    }
    Error encoderError;
    if (!makeEncoders(delegate, &encoderError)) {
        return BRVLogAndAssignError(
            BRVRComponentError(encoderError, BRVRErrorFalse, "[self initializeH264EncodersWithError:error]"), error);
    }
    return true;
}

bool BRVREncoderVideoLadder::makeEncoders(BRVRH264EncoderDelegate* delegate, Error* error) {
    // Appending to vectors already filled would break the match between index and level, so this
    // runs once. If level 2 fails, levels 0 and 1 stay in place and a further call is refused
    // here.
    if (!encoders_.empty() || !writers_.empty()) {
        return BRVLogAndAssignError(
            BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition,
                                     "self.h264Encoders.count == 0 && self.brvrvWriters.count == 0"),
            error);
    }
    for (size_t i = 0; i < levels_.size(); ++i) {
        const BRVRVideoQualityLevel& level = levels_[i];
        Error encoderError;
        auto encoder = BRVRH264Encoder::create(level.bitrate(), level.width(), level.height(), framerate_,
                                               static_cast<int32_t>(i), &encoderError);
        if (!encoder) {
            return BRVLogAndAssignError(
                BRVRComponentError(encoderError, BRVRErrorValueIsNil,
                                   "encoder = [[BRVRH264Encoder alloc] initWithBitrate:level.bitrate "
                                   "targetWidth:level.width targetHeight:level.height "
                                   "sourceFramerate:self.videoQualitySettings.Framerate cookie:i "
                                   "error:error]"),
                error);
        }
        encoder->setDelegate(delegate);
        encoders_.push_back(std::move(encoder));
        // A null writer keeps the slot until the level's first frame brings the format its file
        // needs.
        writers_.push_back(nullptr);
        fileWritten_.push_back(false);
    }
    return true;
}

// The name depends on the level's bitrate, not its index, and comes out the same on each call.
// openFileAtLevel() and listFilesWritten() rely on that to agree on a file's name.
std::optional<std::string> BRVREncoderVideoLadder::fileNameAtLevel(int32_t level) const {
    if (level < 0 || level >= static_cast<int32_t>(levels_.size())) return std::nullopt;
    return BRVRStreamFileNames::videoFileName(sid_, tag_, levels_[level].bitrate());
}

void BRVREncoderVideoLadder::encode(const SampleBufferPtr& frame, std::atomic<int32_t>* refusals) {
    // Each encoder scales the frame itself.
    for (auto& encoder : encoders_) {
        // A refusal at one level does not keep the frame from the others. Refusals are counted per
        // encoder, not per frame: a frame that two of three encoders refuse adds 2.
        if (!encoder->encodeSampleBuffer(frame, nullptr)) refusals->fetch_add(1);
    }
}

// Compares identity as well as range, so a level number alone is not enough. Once stopEncoders()
// has emptied the vector, the answer is false for every level.
bool BRVREncoderVideoLadder::isEncoderAtLevel(const BRVRH264Encoder* encoder, int32_t level) const {
    return level >= 0 && level < static_cast<int32_t>(encoders_.size()) && encoders_[level].get() == encoder;
}

bool BRVREncoderVideoLadder::openFileAtLevel(int32_t level, const SampleBufferPtr& buffer,
                                             const std::function<int64_t()>& startWallTime) {
    // A reference into the vector, so that the assignment below fills the level's slot. The level
    // must already have a slot, since it is looked up first.
    std::shared_ptr<BRVRRawSampleFileWriter>& writer = writers_[level];
    if (writer) return true;
    const auto& format = buffer->formatDescription();
    if (!format) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(
            BRVRErrorValueIsNull, "formatDescription = CMSampleBufferGetFormatDescription(buffer)"));
        return false;
    }
    if (level >= static_cast<int32_t>(levels_.size())) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "level = self.h264QualityLevels[cookie]"));
        return false;
    }
    // Asked for only when a file is about to be made, not for every frame. It is called before
    // stateLock_ is taken, so the callback may take that lock itself.
    const int64_t wallTime = startWallTime();
    const auto name = fileNameAtLevel(level);
    Error writerError;
    std::shared_ptr<BRVRRawSampleFileWriter> created;
    if (name) {
        created = BRVRRawSampleFileWriter::initWithH264Source(format, levels_[level].bitrate(), framerate_,
                                                              BRVRStreamFileNames::pathInFolder(folder_, *name),
                                                              wallTime, &writerError, clock_);
    }
    if (!created) {
        // The placeholder stays: the level's next frame tries again.
        BRVR_LOG_ERROR_OBJECT(BRVRComponentError(writerError, BRVRErrorValueIsNil,
                                                 "writer = [[BRVRRawSampleFileWriter alloc] initWithH264Source:"
                                                 "description bitrate:level.bitrate framerate:framerate "
                                                 "filename:filename startWalltime:startWalltime error:error]"));
        return false;
    }
    writer = std::move(created);
    // The lock covers the flag, which listFilesWritten() reads under the same lock. The flag
    // records that the file was made; a later failure to write or close does not clear it.
    std::lock_guard lock(stateLock_);
    fileWritten_[level] = true;
    return true;
}

// Needs a writer in the slot, so openFileAtLevel() must have returned true for this level first. A
// failed write is logged and leaves the writer in place for the next frame.
bool BRVREncoderVideoLadder::writeAtLevel(int32_t level, const SampleBufferPtr& buffer, int64_t start, int64_t duration,
                                          bool keyframe) {
    Error writeError;
    if (!writers_[level]->writeSampleBuffer(buffer, start, duration, keyframe, &writeError)) {
        BRVR_LOG_ERROR_OBJECT(BRVRComponentError(writeError, BRVRErrorFalse,
                                                 "[writer writeSampleBuffer:buffer start:start duration:duration "
                                                 "syncPoint:keyframe error:error]"));
        return false;
    }
    return true;
}

// The encoders stay in the vector while they are stopped, so isEncoderAtLevel() still recognises
// their last output. They are let go in a block on videoQueue, to take turns with the work there,
// and sync returns only once that block has run.
void BRVREncoderVideoLadder::stopEncoders(brv::dispatch::Queue& videoQueue) {
    detachEncoders();
    videoQueue.sync([this] { encoders_.clear(); });
}

// A level that never got a frame has no writer and counts as closed, with *error untouched. The
// writer stays in its slot after closing.
bool BRVREncoderVideoLadder::closeFileAtLevel(size_t level, Error* error) {
    auto& writer = writers_[level];
    return !writer || writer->closeWithError(error);
}

void BRVREncoderVideoLadder::detachEncoders() {
    for (auto& encoder : encoders_) {
        // Stopped while the delegate is still set, so that frames flushed by the stop can reach
        // it; the reverse order would lose them.
        encoder->stop();
        encoder->setDelegate(nullptr);
    }
}

// Needs a successful initialize(), which gives every level its flag. Names are added to what
// *files already holds, and having no file written yet is a success that adds nothing.
bool BRVREncoderVideoLadder::listFilesWritten(std::set<std::string>* files, Error* error) const {
    if (levels_.empty()) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.h264QualityLevels"), error);
    }
    for (int32_t i = 0; i < static_cast<int32_t>(levels_.size()); ++i) {
        const auto name = fileNameAtLevel(i);
        if (!name) {
            return BRVLogAndAssignError(
                BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getVideoFileNameAtLevel:i]"), error);
        }
        // Taken anew for each level and held just for the flag and the insert, after the name has
        // been built.
        std::lock_guard lock(stateLock_);
        if (fileWritten_[i]) files->insert(*name);
    }
    return true;
}
