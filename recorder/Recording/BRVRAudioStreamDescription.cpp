/*
 * Builds stream descriptions from a rate and channel count or from a media format, and leaves at
 * zero what the format does not settle.
 */
#include "recorder/Recording/BRVRAudioStreamDescription.h"

BRVRAudioStreamDescription BRVRAudioStreamDescription::pcmS16Interleaved(double sampleRate, uint32_t channels) {
    BRVRAudioStreamDescription d;
    d.mSampleRate = sampleRate;
    d.mFormatID = BRVRAudioFormatLinearPCM;
    d.mFormatFlags = BRVRAudioFormatFlagIsSignedInteger | BRVRAudioFormatFlagIsPacked;
    // Two bytes per sample, interleaved: stereo gives 4 bytes per frame, and per packet too, as a
    // packet is one frame.
    d.mBytesPerPacket = 2 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 2 * channels;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 16;
    return d;
}

BRVRAudioStreamDescription BRVRAudioStreamDescription::fromFormat(const brv::media::FormatDescription& format) {
    // A negative count would wrap to a huge unsigned number, so it becomes 0.
    const uint32_t channels = format.channels() > 0 ? static_cast<uint32_t>(format.channels()) : 0;
    if (format.isAudio() && format.audioFormat() == brv::media::AudioFormatId::PCMSigned16Interleaved) {
        return pcmS16Interleaved(format.sampleRate(), channels);
    }
    BRVRAudioStreamDescription d;
    d.mSampleRate = format.sampleRate();
    d.mChannelsPerFrame = channels;
    // Byte sizes and bits stay 0 for compressed audio, whose packets vary in length.
    if (format.isAudio()) {
        d.mFormatID = BRVRAudioFormatMPEG4AAC;
        d.mFramesPerPacket = static_cast<uint32_t>(format.framesPerPacket());
    }
    return d;
}
