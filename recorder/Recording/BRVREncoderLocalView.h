#pragma once

// The local view of an encoding hub's stream: the movie file that the person
// recording can play back at once, written from the captured audio and level
// 0's encoded video. Made with the stream's first samples of both media;
// completion stops it before the encoders flush what they still hold.

#include <memory>
#include <mutex>
#include <string>

#include "base/Error.h"
#include "media/SampleBuffer.h"

namespace brv::dispatch {
class Queue;
}

class BRVRLocalViewWriter;

class BRVREncoderLocalView {
public:
    explicit BRVREncoderLocalView(std::string path);
    ~BRVREncoderLocalView();
    BRVREncoderLocalView(const BRVREncoderLocalView&) = delete;
    BRVREncoderLocalView& operator=(const BRVREncoderLocalView&) = delete;

    // Makes the writer and starts it at the stream's first time stamp, unless
    // completion has passed the local view already (true then, and no writer).
    bool start(const brv::media::FormatDescriptionPtr& audioFormat, int32_t audioBitrate,
               const brv::media::FormatDescriptionPtr& videoFormat, const brv::media::MediaTime& initialTimestamp,
               brv::Error* error);

    // Whether the writer has been made (and not yet stopped).
    bool exists() const { return writer() != nullptr; }

    // On the audio encoding queue: one captured PCM buffer, if a writer runs.
    void processPCMBuffer(const brv::media::SampleBufferPtr& buffer);
    // Level 0's encoded frame; true when no writer runs.
    bool processAVCCBuffer(const brv::media::SampleBufferPtr& buffer, brv::Error* error);

    // Completion's step: no writer starts from now on; a running one is
    // stopped and let go on `audioQueue`, where the audio reaches it.
    void stop(brv::dispatch::Queue& audioQueue);

private:
    std::shared_ptr<BRVRLocalViewWriter> writer() const;

    const std::string path_;
    mutable std::mutex lock_;
    std::shared_ptr<BRVRLocalViewWriter> writer_;  // under lock_
    bool closed_ = false;                          // under lock_: completion has passed the local view
};
