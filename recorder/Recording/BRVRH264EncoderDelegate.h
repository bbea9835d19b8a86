#pragma once

#include <cstdint>

#include "media/SampleBuffer.h"

class BRVRH264Encoder;

// Receives every encoded frame of a BRVRH264Encoder twice, on the encoder's
// session thread, in submission order: first as an Annex B byte stream, then
// in the session's own length-prefixed (AVCC) form. The buffers are shared;
// keeping the pointer keeps the buffer.
class BRVRH264EncoderDelegate {
public:
    virtual ~BRVRH264EncoderDelegate() = default;

    virtual void deliverAnnexBBuffer(const brv::media::SampleBufferPtr& buffer, bool keyframe, BRVRH264Encoder* encoder,
                                     int32_t cookie) = 0;
    virtual void deliverAVCCBuffer(const brv::media::SampleBufferPtr& buffer, BRVRH264Encoder* encoder,
                                   int32_t cookie) = 0;
};
