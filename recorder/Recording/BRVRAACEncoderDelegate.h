#pragma once

#include "media/SampleBuffer.h"

class BRVRAACEncoder;

// Receives the AAC packets of a BRVRAACEncoder, one buffer per packet, in
// packet order, on the encoder's encode queue.
class BRVRAACEncoderDelegate {
public:
    virtual ~BRVRAACEncoderDelegate() = default;

    virtual void deliverAacBuffer(const brv::media::SampleBufferPtr& buffer, BRVRAACEncoder* encoder) = 0;
};
