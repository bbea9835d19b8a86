#include "recorder/Recording/BRVREncoderLocalView.h"

#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVRComponentError.h"
#include "recorder/Recording/BRVRLocalViewWriter.h"

using brv::Error;

BRVREncoderLocalView::BRVREncoderLocalView(std::string path) : path_(std::move(path)) {}

BRVREncoderLocalView::~BRVREncoderLocalView() = default;

std::shared_ptr<BRVRLocalViewWriter> BRVREncoderLocalView::writer() const {
    std::lock_guard lock(lock_);
    return writer_;
}

bool BRVREncoderLocalView::start(const brv::media::FormatDescriptionPtr& audioFormat, int32_t audioBitrate,
                                 const brv::media::FormatDescriptionPtr& videoFormat,
                                 const brv::media::MediaTime& initialTimestamp, Error* error) {
    // Held from the check to the start, so that completion either finds the
    // writer to stop or keeps it from being made: level 0's first output can
    // come while completion drains the encoders, after the local view's turn.
    std::lock_guard lock(lock_);
    if (closed_) return true;
    Error writerError;
    auto writer = BRVRLocalViewWriter::create(path_, audioFormat, audioBitrate, videoFormat, &writerError);
    if (!writer) {
        return BRVLogAndAssignError(
            BRVRComponentError(writerError, BRVRErrorValueIsNil,
                               "self.localViewWriter = [[BRVRLocalViewWriter alloc] initWithFilePath:path "
                               "audioFormat:audioFormat audioBitrate:self.audioBitrate videoFormat:videoFormat "
                               "error:error]"),
            error);
    }
    writer_ = writer;
    // A writer that failed to start stays in place; it counts what it loses.
    if (!writer->startAtSourceTime(initialTimestamp, &writerError)) {
        return BRVLogAndAssignError(
            BRVRComponentError(writerError, BRVRErrorFalse,
                               "[self.localViewWriter startAtSourceTime:self.initialTimestamp error:error]"),
            error);
    }
    return true;
}

void BRVREncoderLocalView::processPCMBuffer(const brv::media::SampleBufferPtr& buffer) {
    if (auto current = writer()) current->processPCMBuffer(buffer, nullptr);
}

bool BRVREncoderLocalView::processAVCCBuffer(const brv::media::SampleBufferPtr& buffer, Error* error) {
    auto current = writer();
    return !current || current->processAVCCBuffer(buffer, error);
}

void BRVREncoderLocalView::stop(brv::dispatch::Queue& audioQueue) {
    std::shared_ptr<BRVRLocalViewWriter> current;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        current = writer_;
    }
    if (!current) return;
    current->stopWithError(nullptr);
    audioQueue.sync([this] {
        std::lock_guard lock(lock_);
        writer_.reset();
    });
}
