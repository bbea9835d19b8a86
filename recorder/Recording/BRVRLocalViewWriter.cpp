/*
 * Moves posted buffers into a MovieWriter. create sets up one input and one serial queue per
 * medium, and startAtSourceTime opens the timeline. process then does the admission check on the
 * caller's thread and the append on the medium's queue, and stopWithError drains both queues
 * before it finishes the file. The pending and failure counters are touched by callers and queue
 * tasks alike, so they are atomic. A lost buffer is reported through failureWithReason, not
 * through the return value of the process calls.
 */
#include "recorder/Recording/BRVRLocalViewWriter.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "codec/MovieWriter.h"
#include "dispatch/Dispatch.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"

using namespace groundwork;

using brv::media::MediaType;
using brv::media::SampleBufferPtr;

namespace {

// Hands the error back after logging it, so a failing branch can log, store and return in one
// expression.
brv::Error loggedLocalView(brv::Error error, const char* function, int line) {
    BRVLogErrorObject(error, __FILE__, line, function);
    return error;
}

}  // namespace

// A macro and not a function, because __func__ and __LINE__ have to expand where the failure is
// found.
#define LV_FAIL(...) loggedLocalView(BRVErrors::errorWithCode(__VA_ARGS__), __func__, __LINE__)

std::shared_ptr<BRVRLocalViewWriter> BRVRLocalViewWriter::create(const std::string& filePath,
                                                                 brv::media::FormatDescriptionPtr audioFormat,
                                                                 int32_t audioBitrate,
                                                                 brv::media::FormatDescriptionPtr videoFormat,
                                                                 brv::Error* error) {
    // The constructor is private, which rules out make_shared. When initialize fails, dropping
    // this pointer destroys the half-built writer; the destructor copes with queues that were
    // never made.
    std::shared_ptr<BRVRLocalViewWriter> writer(new BRVRLocalViewWriter);
    if (!writer->initialize(filePath, std::move(audioFormat), audioBitrate, std::move(videoFormat), error))
        return nullptr;
    return writer;
}

bool BRVRLocalViewWriter::initialize(const std::string& filePath, brv::media::FormatDescriptionPtr audioFormat,
                                     int32_t audioBitrate, brv::media::FormatDescriptionPtr videoFormat,
                                     brv::Error* error) {
    // Returns false in every case, so "return fail(...)" both stores the error and leaves
    // initialize.
    auto fail = [error](brv::Error e) {
        brv::assignError(error, std::move(e));
        return false;
    };
    audioPendings_ = 0;
    videoPendings_ = 0;
    const auto defaults = BRVRDefaults::sharedInstance();
    maxPendings_ = defaults ? defaults->localViewMaxPendings() : 8;

    // A file left from an earlier run would make the writer fail.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the path also counts as
    // existing, and the link itself is removed, not its target.
    if (std::filesystem::exists(std::filesystem::symlink_status(filePath, ec))) {
        const bool removed = std::filesystem::remove(filePath, ec);
        if (ec) {
            brv::Error e = brv::fileError(ec.value(), filePath);
            BRVLogErrorObject(e, __FILE__, __LINE__, __func__);
            return fail(e);
        }
        // remove reports false without an error code when nothing was there to delete, for example
        // because the file vanished after the check above.
        if (!removed) {
            return fail(
                LV_FAIL(BRVRErrorFalse, "[[NSFileManager defaultManager] removeItemAtPath:filePath error:&error]"));
        }
    }

    int status = 0;
    writer_ = brv::codec::MovieWriter::create(filePath, &status);
    if (!writer_) return fail(LV_FAIL(BRVRErrorValueIsNil, "_writer"));

    // The flag and the queue are set only once the input has been added. A non-null queue
    // therefore means that the medium has an input, which process relies on.
    if (audioFormat) {
        if (!audioFormat->isAudio() || audioFormat->sampleRate() <= 0)
            return fail(LV_FAIL(BRVRErrorValueIsNull, "audioStreamDescription"));
        if (!writer_->canAddAudioInput(audioFormat))
            return fail(LV_FAIL(BRVRErrorFalse, "[_writer canAddInput:_audioInput]"));
        if (writer_->addAudioInput(audioFormat, audioBitrate) != 0)
            return fail(LV_FAIL(BRVRErrorValueIsNil, "_audioInput"));
        hasAudioInput_ = true;
        audioDeliveryQueue_ = std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) +
                                                                           ".BRVRLocalViewWriter.audioDeliveryQueue");
    }
    if (videoFormat) {
        if (!writer_->canAddVideoInput(videoFormat))
            return fail(LV_FAIL(BRVRErrorFalse, "[_writer canAddInput:_videoInput]"));
        if (writer_->addVideoInput(videoFormat) != 0) return fail(LV_FAIL(BRVRErrorValueIsNil, "_videoInput"));
        hasVideoInput_ = true;
        videoDeliveryQueue_ = std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) +
                                                                           ".BRVRLocalViewWriter.videoDeliveryQueue");
    }
    return true;
}

BRVRLocalViewWriter::~BRVRLocalViewWriter() {
    // The queues finish their tasks (which use the writer) before it goes.
    audioDeliveryQueue_.reset();
    // Either pointer may be null here, for a medium without input or after a failed initialize;
    // reset then does nothing.
    videoDeliveryQueue_.reset();
}

bool BRVRLocalViewWriter::startAtSourceTime(brv::media::MediaTime sourceTime, brv::Error* error) {
    if (!writer_ || !writer_->startWriting()) {
        brv::assignError(error, LV_FAIL(BRVRErrorFalse, "[self.writer startWriting]"));
        return false;
    }
    // The session is opened only after startWriting has succeeded; on failure the timeline is left
    // unset.
    writer_->startSessionAtSourceTime(sourceTime);
    return true;
}

bool BRVRLocalViewWriter::processPCMBuffer(const SampleBufferPtr& buffer, brv::Error* error) {
    // The error argument stays untouched, as a loss shows only in the counters and the log.
    process(true, buffer);
    return true;
}

bool BRVRLocalViewWriter::processAVCCBuffer(const SampleBufferPtr& buffer, brv::Error* error) {
    process(false, buffer);
    return true;
}

void BRVRLocalViewWriter::process(bool audio, const SampleBufferPtr& buffer) {
    brv::dispatch::SerialQueue* queue = audio ? audioDeliveryQueue_.get() : videoDeliveryQueue_.get();
    std::atomic<int32_t>& pendings = audio ? audioPendings_ : videoPendings_;
    if (!queue || !buffer) {
        // No input for this medium: the buffer cannot be taken.
        failureWithReason(audio, FailureReasonNotReady);
        return;
    }
    // The slot is reserved before it is checked, so two callers cannot both take the last one.
    // With a limit of 8, the eighth buffer gives 8 > 8 and is posted; the ninth gives 9 > 8, is
    // undone and counted as an overflow.
    if (pendings.fetch_add(1) + 1 > maxPendings_) {
        pendings.fetch_sub(1);
        failureWithReason(audio, FailureReasonBufferOverflow);
        return;
    }
    // The task holds its own reference to the buffer but only a plain pointer to this object, so
    // the object must outlive its queued tasks.
    queue->async([this, audio, buffer] {
        std::atomic<int32_t>& p = audio ? audioPendings_ : videoPendings_;
        const MediaType medium = audio ? MediaType::Audio : MediaType::Video;
        // Readiness is asked when the task runs, not when the buffer was posted, since earlier
        // appends may have changed it by then.
        if (writer_->isReadyForMoreMediaData(medium)) {
            // Nothing thrown while appending may reach the hub's threads.
            try {
                if (!writer_->appendSampleBuffer(medium, buffer)) failureWithReason(audio, FailureReasonAppendFailed);
            } catch (const std::exception& e) {
                if (audio) {
                    BRVLog("Local view appending audio sample threw: %s", e.what());
                } else {
                    BRVLog("Local view appending video sample threw: %s", e.what());
                }
            }
        } else {
            failureWithReason(audio, FailureReasonNotReady);
        }
        // The slot is released after the append attempt, so the pending count includes the buffer
        // being appended as well as those waiting.
        p.fetch_sub(1);
    });
}

void BRVRLocalViewWriter::audioFailureWithReason(int32_t reason) { failureWithReason(true, reason); }
void BRVRLocalViewWriter::videoFailureWithReason(int32_t reason) { failureWithReason(false, reason); }

void BRVRLocalViewWriter::failureWithReason(bool audio, int32_t reason) {
    // Counting comes before the log filter, so audioFailures and videoFailures stay exact while
    // the log is thinned: after loss 9 the next line is for loss 100, then 200.
    const int32_t count = (audio ? audioFailures_ : videoFailures_).fetch_add(1) + 1;
    // Only losses 1 to 9 and every hundredth are logged.
    if (count >= 10 && count % 100 != 0) return;
    const char* medium = audio ? "Audio" : "Video";
    switch (reason) {
    case FailureReasonBufferOverflow: BRVLog("LocalView %s dropped (%d): buffer overflow.", medium, count); break;
    case FailureReasonAppendFailed: {
        const long status = writer_ ? static_cast<long>(writer_->status()) : 0L;
        const std::string description = writer_ ? writer_->errorDescription() : std::string();
        const char* d = description.empty() ? "(null)" : description.c_str();
        BRVLog("LocalView %s dropped (%d): AVAssetWriterInput failed. Status = %ld, Error = %s, %s", medium, count,
               status, d, "(null)");
        break;
    }
    case FailureReasonNotReady:
        BRVLog("LocalView %s dropped (%d): AVAssetWriterInput is not ready.", medium, count);
        break;
    default: break;
    }
}

bool BRVRLocalViewWriter::stopWithError(brv::Error* error) {
    // Let what was already handed in reach the file before it is finished:
    // the last frames of a recording must not be lost.
    if (audioDeliveryQueue_) audioDeliveryQueue_->sync([] {});
    // A serial queue runs the empty task after those posted before it, so when sync returns they
    // are done. Buffers posted later are not waited for.
    if (videoDeliveryQueue_) videoDeliveryQueue_->sync([] {});
    if (!writer_) {
        brv::assignError(error, LV_FAIL(BRVRErrorLocalViewFinishFailed, 0));
        return false;
    }
    writer_->finishWriting();
    // Success is judged by the writer's status after finishing, which also reveals an append that
    // failed earlier and left the writer in a failed state.
    const auto status = writer_->status();
    if (status != brv::codec::MovieWriter::Status::Completed) {
        // The failed writer stays: it refuses what is still posted, which is
        // then counted as lost.
        brv::assignError(error, LV_FAIL(BRVRErrorLocalViewFinishFailed, static_cast<int>(status)));
        return false;
    }
    return true;
}
