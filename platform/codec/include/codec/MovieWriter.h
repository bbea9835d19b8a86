#pragma once

// Writes an MP4 movie through libavformat: an audio track encoded to AAC from
// PCM sample buffers, and an H.264 track of length-prefixed access units
// passed through unchanged. Appends from several threads are serialized and
// interleaved by time.

#include <cstdint>
#include <memory>
#include <string>

#include "media/SampleBuffer.h"

namespace brv::codec {

class MovieWriter {
public:
    enum class Status { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

    // A writer for `path`; the file itself is made by startWriting().
    static std::unique_ptr<MovieWriter> create(const std::string& path, int* status);
    // Closes and removes an unfinished file.
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Inputs, before startWriting(). Audio: interleaved s16 PCM in, AAC-LC at
    // `bitrate` in the file; or AAC packets in, written as they are (the
    // bitrate is then only recorded). Video: H.264 with its parameter sets.
    bool canAddAudioInput(const media::FormatDescriptionPtr& audioFormat) const;
    int addAudioInput(const media::FormatDescriptionPtr& audioFormat, int64_t bitrate);
    bool canAddVideoInput(const media::FormatDescriptionPtr& h264Format) const;
    int addVideoInput(const media::FormatDescriptionPtr& h264Format);

    // Makes the file and writes its header. False when that fails (status()
    // is then Failed and lastError() tells why).
    bool startWriting();
    // Times in the file count from this time; earlier samples are dropped.
    void startSessionAtSourceTime(media::MediaTime sourceTime);

    // Whether the medium's input takes data now (it does while writing).
    bool isReadyForMoreMediaData(media::MediaType medium) const;
    // Appends one buffer to the medium's input; false when it was refused.
    bool appendSampleBuffer(media::MediaType medium, const media::SampleBufferPtr& buffer);

    // Encodes the audio still held, writes the index and closes the file.
    // True when the status is then Completed.
    bool finishWriting();

    Status status() const;
    // The FFmpeg status of the failure that set Failed, else 0.
    int lastError() const;
    std::string errorDescription() const;

private:
    MovieWriter();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brv::codec
