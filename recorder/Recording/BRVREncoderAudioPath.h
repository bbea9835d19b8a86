#pragma once

// The audio of an encoding hub's stream: the AAC encoder, the raw audio file
// its packets are written to and the level file written from the captured
// PCM. All three are made with the stream's first audio buffer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "media/SampleBuffer.h"

namespace brv::dispatch {
class Queue;
}

class BRVRAACEncoder;
class BRVRAACEncoderDelegate;
class BRVRHistWriter;
class BRVRRawSampleFileWriter;
struct BRVRAudioStreamDescription;

class BRVREncoderAudioPath {
public:
    // `bitrate` is the AAC bitrate. The files go into `folder`; one without
    // a name is never made, and setUp() then fails.
    BRVREncoderAudioPath(int32_t bitrate, std::string folder, std::optional<std::string> audioFileName,
                         std::optional<std::string> levelFileName, brv::Clock& clock);
    ~BRVREncoderAudioPath();
    BRVREncoderAudioPath(const BRVREncoderAudioPath&) = delete;
    BRVREncoderAudioPath& operator=(const BRVREncoderAudioPath&) = delete;

    // With the stream's first buffer: starts the encoder (its packets go to
    // `delegate`) and opens the raw audio file and the level file. `format` is
    // the first buffer's; `startWallTime` (HNS) the stream's first sample's.
    bool setUp(const brv::media::FormatDescriptionPtr& format, int64_t startWallTime, BRVRAACEncoderDelegate* delegate,
               brv::Error* error);

    // On the audio encoding queue: one captured buffer to the encoder and to
    // the level file. Completion lets go of them on that queue too, so a task
    // that runs late finds them gone rather than half-freed.
    void encode(const brv::media::SampleBufferPtr& buffer);

    bool isEncoder(const BRVRAACEncoder* encoder) const;

    // One AAC packet into the raw audio file, at `start` for `duration` (HNS,
    // from the stream's first sample). False (logged) when it was not written.
    bool writeAacBuffer(const brv::media::SampleBufferPtr& buffer, int64_t start, int64_t duration);

    // Completion's steps. Stopping drains the encoder into the still open
    // raw audio file.
    void stopEncoder(brv::dispatch::Queue& audioQueue);
    bool closeAudioFile(brv::Error* error);
    void closeLevelFile(brv::dispatch::Queue& audioQueue, brv::Error* error);
    // Stops the encoder and keeps it from calling back, for a hub going away.
    void detachEncoder();

    // Adds the name of each file that was opened; fails when a file has no
    // name.
    bool listFilesWritten(std::set<std::string>* files, brv::Error* error) const;

private:
    bool openFiles(const BRVRAudioStreamDescription& asbd, int64_t startWallTime, brv::Error* error);

    const int32_t bitrate_;
    const std::string folder_;
    const std::optional<std::string> audioFileName_;
    const std::optional<std::string> levelFileName_;
    brv::Clock& clock_;

    std::shared_ptr<BRVRAACEncoder> aacEncoder_;
    std::shared_ptr<BRVRRawSampleFileWriter> brvraWriter_;
    std::shared_ptr<BRVRHistWriter> histWriter_;
    std::atomic<bool> audioFileWritten_{false};
    std::atomic<bool> levelFileWritten_{false};
};
