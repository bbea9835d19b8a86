#pragma once

#include "base/Error.h"
#include "media/SampleBuffer.h"

// Looks inside one captured sample and says whether its content is
// plausible. True when it passes; false with an engine error when it is
// rejected or cannot be examined. A checker is called by one validator at a
// time.
class BRVRSampleChecker {
public:
    virtual ~BRVRSampleChecker() = default;
    virtual bool checkSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) = 0;
};
