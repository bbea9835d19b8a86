#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Error.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRAudioStreamDescription.h"

// Writes the audio level file: one unsigned byte per tenth of a second of
// captured PCM (interleaved signed 16-bit), measuring how loud that stretch
// was, and one last byte at close for the frames since the last full period.
// The byte is the mean over the period of |sum of the frame's channels|,
// divided by the channel count and by 82, saturating at 255 so that a loud
// stretch never reads as a quiet one.
//
// No lock: the owner calls it from one serial queue.
class BRVRHistWriter {
public:
    static std::shared_ptr<BRVRHistWriter> initWithSourceDescription(
        const BRVRAudioStreamDescription* pSourceDescription, const std::string& filename, brv::Error* error = nullptr);
    ~BRVRHistWriter();
    BRVRHistWriter(const BRVRHistWriter&) = delete;
    BRVRHistWriter& operator=(const BRVRHistWriter&) = delete;

    // Counts the buffer's frames, writing a byte whenever a period is full.
    // Fails with the first failed byte write (the rest is then not counted).
    bool processSampleBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error = nullptr);
    // The same for PCM bytes at hand (a trailing partial frame is ignored).
    bool processPCMData(const uint8_t* data, size_t size, brv::Error* error = nullptr);
    // Writes the current period's byte and starts a new period.
    bool emitHistSampleWithError(brv::Error* error = nullptr);
    void resetData();
    // Writes the final byte, flushes and closes.
    bool closeWithError(brv::Error* error = nullptr);

    int32_t targetSampleCount() const { return targetSampleCount_; }
    int32_t currentSampleCount() const { return currentSampleCount_; }
    int64_t totalSampleValue() const { return totalSampleValue_; }
    bool isOpen() const { return fp_ != nullptr; }
    const BRVRAudioStreamDescription& sourceDescription() const { return sourceDescription_; }

    // The byte of a period: n frames whose |channel sums| add up to total.
    static uint8_t levelByte(int64_t total, int32_t frames, uint32_t channels);

private:
    BRVRHistWriter() = default;

    int32_t targetSampleCount_ = 0;
    int32_t currentSampleCount_ = 0;
    FILE* fp_ = nullptr;
    int64_t totalSampleValue_ = 0;
    BRVRAudioStreamDescription sourceDescription_;
};
