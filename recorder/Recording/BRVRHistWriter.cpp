#include "recorder/Recording/BRVRHistWriter.h"

#include <cstdlib>

#include "base/SourceLocation.h"
#include "recorder/Recording/BRVErrors.h"

namespace {

// Frame-value divisor of the level byte.
constexpr int64_t kLevelDivisor = 82;

// Logs where the caller failed, not here: the log line must name the step.
void fail(brv::Error* error, brv::Error e, brv::SourceLocation where = brv::SourceLocation::current()) {
    BRVLogErrorObject(e, where.file, where.line, where.function);
    brv::assignError(error, std::move(e));
}

}  // namespace

uint8_t BRVRHistWriter::levelByte(int64_t total, int32_t frames, uint32_t channels) {
    if (frames <= 0 || channels == 0) return 0;
    const int64_t level = total / frames / static_cast<int64_t>(channels) / kLevelDivisor;
    // Saturate: a full-scale stretch must read as loud, not wrap to a low value.
    return level > 255 ? 255 : static_cast<uint8_t>(level);
}

std::shared_ptr<BRVRHistWriter> BRVRHistWriter::initWithSourceDescription(
    const BRVRAudioStreamDescription* pSourceDescription, const std::string& filename, brv::Error* error) {
    const char* failedCheck = nullptr;
    const BRVRAudioStreamDescription* d = pSourceDescription;
    if (!d) {
        failedCheck = "pSourceDescription != NULL";
    } else if (filename.empty()) {
        failedCheck = "[filename length] > 0";
    } else if (d->mFormatID != BRVRAudioFormatLinearPCM) {
        failedCheck = "pSourceDescription->mFormatID == kAudioFormatLinearPCM";
    } else if ((d->mFormatFlags & BRVRAudioFormatFlagIsNonInterleaved) != 0) {
        failedCheck = "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0";
    } else if ((d->mFormatFlags & BRVRAudioFormatFlagIsFloat) != 0) {
        failedCheck = "(pSourceDescription->mFormatFlags & kAudioFormatFlagIsFloat) == 0";
    } else if (d->mBytesPerFrame != 2 * d->mChannelsPerFrame) {
        failedCheck = "pSourceDescription->mBytesPerFrame == 2 * pSourceDescription->mChannelsPerFrame";
    } else if (d->mChannelsPerFrame == 0) {
        // At least one channel: the byte divides by the channel count.
        failedCheck = "pSourceDescription->mChannelsPerFrame > 0";
    }
    if (failedCheck) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorInvalidArgument, failedCheck));
        return nullptr;
    }

    std::shared_ptr<BRVRHistWriter> w(new BRVRHistWriter());
    w->sourceDescription_ = *d;
    const double rate = d->mSampleRate;
    w->targetSampleCount_ = (rate >= 0 && rate < 2147483647.0 ? static_cast<int32_t>(rate) : 0) / 10;
    w->fp_ = std::fopen(filename.c_str(), "wbe");
    if (!w->fp_) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorHistFileCreate, filename));
        return nullptr;
    }
    w->resetData();
    return w;
}

BRVRHistWriter::~BRVRHistWriter() {
    if (fp_) std::fclose(fp_);
}

void BRVRHistWriter::resetData() {
    currentSampleCount_ = 0;
    totalSampleValue_ = 0;
}

bool BRVRHistWriter::emitHistSampleWithError(brv::Error* error) {
    const uint8_t histSample = currentSampleCount_ > 0 ? levelByte(totalSampleValue_, currentSampleCount_,
                                                                   sourceDescription_.mChannelsPerFrame)
                                                       : 0;
    resetData();
    if (!fp_) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.fp != NULL"));
        return false;
    }
    // The stream's error flag also counts: once the system refused buffered
    // bytes, every later byte is reported as lost.
    if (std::fwrite(&histSample, 1, 1, fp_) != 1 || std::ferror(fp_)) {
        fail(error, BRVErrors::errorWithCode(
                        BRVRErrorFalse, "fwrite(&histSample, 1, sizeof(histSample), self.fp) == sizeof(histSample)"));
        return false;
    }
    return true;
}

bool BRVRHistWriter::processSampleBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error) {
    // A picture has no PCM bytes to count; only an empty PCM buffer may
    // come without data.
    if (!buffer || (!buffer->hasData() && (buffer->size() > 0 || buffer->pixelBuffer()))) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(buffer)"));
        return false;
    }
    return processPCMData(buffer->data(), buffer->size(), error);
}

bool BRVRHistWriter::processPCMData(const uint8_t* data, size_t size, brv::Error* error) {
    if (size == 0) return true;
    if (!data) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(buffer)"));
        return false;
    }
    const uint32_t channels = sourceDescription_.mChannelsPerFrame;
    const size_t frameBytes = 2 * static_cast<size_t>(channels);
    const size_t frames = size / frameBytes;
    for (size_t f = 0; f < frames; ++f) {
        const uint8_t* frame = data + f * frameBytes;
        int64_t sum = 0;
        for (uint32_t c = 0; c < channels; ++c) {
            // Little-endian signed 16-bit, read byte-wise (no alignment assumed).
            sum += static_cast<int16_t>(static_cast<uint16_t>(frame[2 * c] | (frame[2 * c + 1] << 8)));
        }
        totalSampleValue_ += sum < 0 ? -sum : sum;
        ++currentSampleCount_;
        if (currentSampleCount_ >= targetSampleCount_) {
            brv::Error emitError;
            if (!emitHistSampleWithError(&emitError)) {
                brv::assignError(error, emitError);
                return false;
            }
        }
    }
    return true;
}

bool BRVRHistWriter::closeWithError(brv::Error* error) {
    if (!fp_) {
        fail(error, BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.fp != NULL"));
        return false;
    }
    brv::Error result;
    bool ok = emitHistSampleWithError(&result);  // logged where it failed
    // The buffered bytes reach the system only now; a refusal here is as much
    // a lost level file as a failed byte.
    if (ok && (std::fflush(fp_) != 0 || std::ferror(fp_))) {
        result = BRVErrors::errorWithCode(BRVRErrorFalse, "fflush(self.fp) == 0");
        BRVR_LOG_ERROR_OBJECT(result);
        ok = false;
    }
    const int closed = std::fclose(fp_);
    fp_ = nullptr;
    if (ok && closed != 0) {
        result = BRVErrors::errorWithCode(BRVRErrorFalse, "fclose(fp) == 0");
        BRVR_LOG_ERROR_OBJECT(result);
        ok = false;
    }
    if (!ok) brv::assignError(error, result);
    return ok;
}
