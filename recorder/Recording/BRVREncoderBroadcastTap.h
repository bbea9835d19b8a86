#pragma once

// The live broadcast of an encoding hub's stream: one segmenter per ladder
// level, fed by that level's encoded frames and by every AAC packet, all
// delivering to the one uploader. Off unless started.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRVideoQualityLevel.h"

class BRVRBroadcastUploader;
class BRVRSegmenter;

class BRVREncoderBroadcastTap {
public:
    // `caBundlePath`: the authority that signs the server's certificate
    // (nothing: the HTTP client's default); `allowLoopbackHttp`: a test
    // setting that allows plain http to a server on this machine.
    BRVREncoderBroadcastTap(brv::Clock& clock, std::optional<std::string> caBundlePath, bool allowLoopbackHttp);
    ~BRVREncoderBroadcastTap();
    BRVREncoderBroadcastTap(const BRVREncoderBroadcastTap&) = delete;
    BRVREncoderBroadcastTap& operator=(const BRVREncoderBroadcastTap&) = delete;

    // Starts the broadcast of `levelCount` streams: with the stream's audio
    // at `audioBitrate` when there is audio, and with each level's video when
    // `videoLevels` (one per stream) are given. A segment length the uploader
    // cannot take leaves the broadcast off and is no failure.
    bool start(const std::optional<std::string>& scheme, const std::string& serverName, const std::string& streamId,
               int32_t levelCount, std::optional<int32_t> audioBitrate,
               const std::vector<BRVRVideoQualityLevel>* videoLevels, brv::Error* error);

    // One AAC packet for every level's segmenter; one encoded frame for its
    // level's. Times in HNS from the stream's first sample; failures are logged.
    void processAudioSample(const brv::media::SampleBufferPtr& buffer, int64_t start, int64_t duration);
    void processVideoSample(int32_t level, const brv::media::SampleBufferPtr& buffer, int64_t start, int64_t duration,
                            bool keyframe);

    // Flushes every level's segmenter and stops the uploader, after the files.
    bool end(brv::Error* error);

private:
    bool makeSegmenters(int64_t target, int32_t levelCount, std::optional<int32_t> audioBitrate,
                        const std::vector<BRVRVideoQualityLevel>* videoLevels, brv::Error* error);

    brv::Clock& clock_;
    const std::optional<std::string> caBundlePath_;
    const bool allowLoopbackHttp_;

    std::vector<std::unique_ptr<BRVRSegmenter>> segmenters_;
    std::shared_ptr<BRVRBroadcastUploader> uploader_;
};
