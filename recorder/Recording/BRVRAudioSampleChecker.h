#pragma once

#include "recorder/Recording/BRVRSampleChecker.h"

// Rejects audio buffers that are entirely silent (every byte zero), which is
// what a muted or dead input delivers.
class BRVRAudioSampleChecker final : public BRVRSampleChecker {
public:
    bool checkSample(const brv::media::SampleBufferPtr& sample, brv::Error* error) override;
};
