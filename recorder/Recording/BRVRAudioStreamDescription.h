#pragma once

#include <cstdint>

#include "media/SampleBuffer.h"

// Format codes of a PCM stream description.
inline constexpr uint32_t BRVRAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t BRVRAudioFormatMPEG4AAC = 0x61616320;   // 'aac '
inline constexpr uint32_t BRVRAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t BRVRAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t BRVRAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t BRVRAudioFormatFlagIsNonInterleaved = 1u << 5;

// The layout of an audio stream as the writers record it: rate, format and
// the sizes of packets and frames.
struct BRVRAudioStreamDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;

    // Interleaved signed 16-bit PCM, the engine's audio format.
    static BRVRAudioStreamDescription pcmS16Interleaved(double sampleRate, uint32_t channels);
    // The description of a media format (PCM or AAC).
    static BRVRAudioStreamDescription fromFormat(const brv::media::FormatDescription& format);
};
