/*
 * Turns captured PCM into AAC packets and audio levels, each kept in a file of its own. One
 * successful setUp() makes the encoder and both writers; from then on encode() feeds the encoder
 * and the level writer, while writeAacBuffer() takes finished packets into the raw file. At the
 * end the encoder has to stop before closeAudioFile() runs, because a packet that finds no raw
 * writer is refused. Two atomic flags record which files were opened and outlast the writers, so
 * the file list can still be asked for after everything is closed.
 */
#include "recorder/Recording/BRVREncoderAudioPath.h"

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRAACEncoder.h"
#include "recorder/Recording/BRVRComponentError.h"
#include "recorder/Recording/BRVRHistWriter.h"
#include "recorder/Recording/BRVRRawSampleFileWriter.h"
#include "recorder/Recording/BRVRStreamFileNames.h"

using brv::Error;
using brv::media::SampleBufferPtr;

BRVREncoderAudioPath::BRVREncoderAudioPath(int32_t bitrate, std::string folder,
                                           std::optional<std::string> audioFileName,
                                           std::optional<std::string> levelFileName, brv::Clock& clock)
    : bitrate_(bitrate),
      folder_(std::move(folder)),
      audioFileName_(std::move(audioFileName)),
      levelFileName_(std::move(levelFileName)),
      clock_(clock) {}

BRVREncoderAudioPath::~BRVREncoderAudioPath() = default;

bool BRVREncoderAudioPath::setUp(const brv::media::FormatDescriptionPtr& format, int64_t startWallTime,
                                 BRVRAACEncoderDelegate* delegate, Error* error) {
    // A second call is refused instead of replacing a part that may hold an open file. The encoder
    // is stored before it starts and the raw writer before the level file is opened, so a setUp()
    // that failed at one of those later steps also makes a repeat end here.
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
    // The stream description below is read out of the format, so a null or non-audio format has to
    // end the call before that.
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
    auto aacEncoder = BRVRAACEncoder::create(static_cast<uint32_t>(bitrate_), &asbd, &componentError);
    if (!aacEncoder) {
        return BRVLogAndAssignError(
            BRVRComponentError(componentError, BRVRErrorValueIsNil,
                               "self.aacEncoder = [[BRVRAACEncoder alloc] initWithBitrate:self.audioBitrate "
                               "sourceDescription:asbd error:error]"),
            error);
    }
    // The delegate is in place before the start, so no packet can come out while there is nobody
    // to receive it.
    aacEncoder->setDelegate(delegate);
    aacEncoder_ = aacEncoder;
    if (!aacEncoder->startWithError(&componentError)) {
        return BRVLogAndAssignError(
            BRVRComponentError(componentError, BRVRErrorFalse, "[self.aacEncoder startWithError:error]"), error);
    }
    return openFiles(asbd, startWallTime, error);
}

// Opens the raw file first and the level file second, and stops at the first failure. Only the raw
// file gets the wall-clock start time; the level writer gets just the source description and its
// path.
bool BRVREncoderAudioPath::openFiles(const BRVRAudioStreamDescription& asbd, int64_t startWallTime, Error* error) {
    Error componentError;
    std::shared_ptr<BRVRRawSampleFileWriter> brvraWriter;
    if (audioFileName_) {
        brvraWriter = BRVRRawSampleFileWriter::initWithAACSource(
            &asbd, bitrate_, BRVRStreamFileNames::pathInFolder(folder_, *audioFileName_), startWallTime,
            &componentError, clock_);
    }
    // Reached both when the writer could not be made and when there is no file name; in the second
    // case componentError is still as it was constructed.
    if (!brvraWriter) {
        return BRVLogAndAssignError(
            BRVRComponentError(componentError, BRVRErrorValueIsNil,
                               "self.brvraWriter = [[BRVRRawSampleFileWriter alloc] initWithAACSource:asbd "
                               "bitrate:self.audioBitrate filename:filename startWalltime:startWalltime error:error]"),
            error);
    }
    brvraWriter_ = brvraWriter;
    // Set as soon as the raw file is open. If the level file then fails, this flag stays true and
    // the other false, so listFilesWritten() names the raw file alone.
    audioFileWritten_ = true;

    std::shared_ptr<BRVRHistWriter> histWriter;
    if (levelFileName_) {
        histWriter = BRVRHistWriter::initWithSourceDescription(
            &asbd, BRVRStreamFileNames::pathInFolder(folder_, *levelFileName_), &componentError);
    }
    if (!histWriter) {
        return BRVLogAndAssignError(
            BRVRComponentError(componentError, BRVRErrorValueIsNil,
                               "self.histWriter = [[BRVRHistWriter alloc] initWithSourceDescription:asbd "
                               "filename:filename error:error]"),
            error);
    }
    histWriter_ = histWriter;
    levelFileWritten_ = true;
    return true;
}

// Each part is checked on its own: before setUp() or after completion has released them the buffer
// is simply ignored, and with one part gone the other still gets it. No error slot is passed, so
// failures are not reported from here.
void BRVREncoderAudioPath::encode(const SampleBufferPtr& buffer) {
    if (aacEncoder_) aacEncoder_->encodeSampleBuffer(buffer, nullptr);
    if (histWriter_) histWriter_->processSampleBuffer(buffer, nullptr);
}

// Compares identity, not settings. Once stopEncoder() has released the encoder, a pointer to it no
// longer matches.
bool BRVREncoderAudioPath::isEncoder(const BRVRAACEncoder* encoder) const { return encoder == aacEncoder_.get(); }

bool BRVREncoderAudioPath::writeAacBuffer(const SampleBufferPtr& buffer, int64_t start, int64_t duration) {
    if (!brvraWriter_) {
        BRVR_LOG_ERROR_OBJECT(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "self.brvraWriter"));
        return false;
    }
    Error writeError;
    // The true marks every AAC packet as a sync point.
    if (!brvraWriter_->writeSampleBuffer(buffer, start, duration, true, &writeError)) {
        BRVR_LOG_ERROR_OBJECT(BRVRComponentError(writeError, BRVRErrorFalse,
                                                 "[self.brvraWriter writeSampleBuffer:buffer start:start "
                                                 "duration:duration syncPoint:YES error:error]"));
        return false;
    }
    return true;
}

// The encoder is stopped on the calling thread but released on the audio queue. sync() waits, so
// encode() tasks already queued on that serial queue finish first, and the pointer is null when
// this returns.
void BRVREncoderAudioPath::stopEncoder(brv::dispatch::Queue& audioQueue) {
    if (!aacEncoder_) return;
    detachEncoder();
    audioQueue.sync([this] { aacEncoder_.reset(); });
}

// Without a writer there is nothing to close and the call succeeds, so repeating it after a
// success does no harm. After a failed close the writer is kept, and another call tries the close
// again.
bool BRVREncoderAudioPath::closeAudioFile(Error* error) {
    if (!brvraWriter_) return true;
    Error closeError;
    if (brvraWriter_->closeWithError(&closeError)) {
        brvraWriter_.reset();
        return true;
    }
    return BRVLogAndAssignError(
        BRVRComponentError(closeError, BRVRErrorFalse, "[self.brvraWriter closeWithError:error]"), error);
}

void BRVREncoderAudioPath::closeLevelFile(brv::dispatch::Queue& audioQueue, Error* error) {
    if (!histWriter_) return;
    // The outcome reaches the caller only through error; the writer is released on the audio queue
    // either way.
    histWriter_->closeWithError(error);
    audioQueue.sync([this] { histWriter_.reset(); });
}

// Stops first and clears the delegate second: packets that the stop drains out of the encoder
// still need the delegate to reach the raw file. After stopEncoder() there is no encoder left and
// this does nothing.
void BRVREncoderAudioPath::detachEncoder() {
    if (!aacEncoder_) return;
    aacEncoder_->stop();
    aacEncoder_->setDelegate(static_cast<BRVRAACEncoderDelegate*>(nullptr));
}

// Names are added as the checks go along, so a missing level file name fails the call with the raw
// file's name possibly already in the set. A file that has a name but was never opened is left out
// without an error.
bool BRVREncoderAudioPath::listFilesWritten(std::set<std::string>* files, Error* error) const {
    if (!audioFileName_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getAudioFileName]"), error);
    }
    if (audioFileWritten_) files->insert(*audioFileName_);
    if (!levelFileName_) {
        return BRVLogAndAssignError(BRVErrors::errorWithCode(BRVRErrorValueIsNil, "[self getHistFileName]"), error);
    }
    if (levelFileWritten_) files->insert(*levelFileName_);
    return true;
}
