#pragma once

// Pictures, tones and decoders for tests of encoded media: what an encoder
// made is checked by decoding it back with libavcodec.

#include <cstdint>
#include <string>
#include <vector>

#include "media/SampleBuffer.h"

namespace brv::test {

// A picture with a pattern that moves with `index`, so that the encoder has
// something to code.
media::PixelBufferPtr makeTestPicture(media::PixelFormat format, int width, int height, int index);
media::SampleBufferPtr makeVideoFrame(media::PixelFormat format, int width, int height, int index,
                                      media::MediaTime presentationTime);

// Interleaved s16 stereo-or-more sine, starting at frame `startFrame`.
std::vector<uint8_t> makeTone(int frames, int channels, int sampleRate, int64_t startFrame, double frequency = 440.0);

struct DecodedVideo {
    int frames = 0;
    int width = 0;
    int height = 0;
    int errors = 0;
};

// Decodes H.264 access units: length-prefixed ones with the avcC record as
// `extradata`, or Annex B ones with `extradata` empty.
DecodedVideo decodeH264(const std::vector<uint8_t>& extradata, const std::vector<std::vector<uint8_t>>& accessUnits);

struct DecodedAudio {
    int64_t samples = 0;  // per channel
    int channels = 0;
    int sampleRate = 0;
    int errors = 0;
    double peak = 0;  // largest absolute sample value, 0..1
};

// Decodes raw AAC packets with the AudioSpecificConfig as extradata.
DecodedAudio decodeAAC(const std::vector<uint8_t>& audioSpecificConfig,
                       const std::vector<std::vector<uint8_t>>& packets);

// Runs ffprobe on a file; its JSON output (streams and format), or "".
std::string ffprobeJson(const std::string& path);

}  // namespace brv::test
