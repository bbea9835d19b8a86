#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRAudioStreamDescription.h"
#include "recorder/Recording/BRVRTimeBase.h"

// Writes one raw sample file: a 108-byte header, a format block describing
// the stream, then one record per encoded sample. One file holds a stream's
// AAC audio (".brvra"); one file per ladder level holds H.264 video (".brvrv").
// The server reads these files as they are, so every byte counts.
//
// Records go through the file's user-space buffer; a write the system refuses
// (a full disk) is reported by the write that fills the buffer or by the close
// at the latest, never dropped. The file is complete only after a successful
// closeWithError(), which also stores the closing wall time in the header.
//
// No lock: the owner calls a writer from one thread at a time.
class BRVRRawSampleFileWriter {
public:
    static constexpr uint32_t kMagic = 0x42525652;
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kHeaderSize = 108;
    static constexpr size_t kAudioFormatSize = 20;
    static constexpr uint8_t kRecordMarker = 0x9C;
    static constexpr uint8_t kFlagRelative = 0x10;
    static constexpr uint8_t kFlagAbsolute = 0x08;
    static constexpr uint8_t kFlagSyncPoint = 0x04;
    static constexpr size_t kEndWallTimeOffset = 32;

    enum Mode : uint32_t { ModeVideo = 1, ModeAudio = 2 };

    // An AAC file for a stream made from PCM of the given description (the AAC
    // stream has its rate and channel count).
    static std::shared_ptr<BRVRRawSampleFileWriter> initWithAACSource(const BRVRAudioStreamDescription* pDescription,
                                                                      int32_t bitrate, const std::string& filename,
                                                                      HNS startWalltime, brv::Error* error,
                                                                      brv::Clock& clock);
    // An H.264 file of one ladder level; the description must hold the level's
    // encoded size and at least one SPS and one PPS.
    static std::shared_ptr<BRVRRawSampleFileWriter> initWithH264Source(brv::media::FormatDescriptionPtr description,
                                                                       int32_t bitrate, double framerate,
                                                                       const std::string& filename, HNS startWalltime,
                                                                       brv::Error* error, brv::Clock& clock);

    ~BRVRRawSampleFileWriter();
    BRVRRawSampleFileWriter(const BRVRRawSampleFileWriter&) = delete;
    BRVRRawSampleFileWriter& operator=(const BRVRRawSampleFileWriter&) = delete;

    // Appends one record with the buffer's bytes; start counts from the
    // stream's time base. True only when the whole record was written.
    bool writeSampleBuffer(const brv::media::SampleBufferPtr& buffer, HNS start, HNS duration, bool syncPoint,
                           brv::Error* error = nullptr);
    // The same for bytes at hand.
    bool writeSampleData(const uint8_t* data, size_t size, HNS start, HNS duration, bool syncPoint,
                         brv::Error* error = nullptr);

    // Stores the closing wall time, flushes and closes. The file is closed in
    // every case where it was open.
    bool closeWithError(brv::Error* error = nullptr);

    // The 4-bit MPEG-4 sampling frequency index of a rate; 15 for any other.
    static int8_t getIndexForSampleRate(double sampleRate);

    uint32_t mode() const { return mode_; }
    bool isOpen() const { return fp_ != nullptr; }
    HNS rtPreviousStart() const { return rtPreviousStart_; }
    HNS rtPreviousEnd() const { return rtPreviousEnd_; }
    const brv::media::FormatDescriptionPtr& videoDescription() const { return videoDescription_; }
    const BRVRAudioStreamDescription& audioDescription() const { return audioDescription_; }

private:
    explicit BRVRRawSampleFileWriter(brv::Clock& clock) : clock_(clock) {}
    // Both log a failure with their caller's location, so that the log names
    // the operation that failed.
    bool openFile(const std::string& filename, brv::Error* error,
                  brv::SourceLocation where = brv::SourceLocation::current());
    bool writeBytes(const void* data, size_t size, const char* checkText, brv::Error* error,
                    brv::SourceLocation where = brv::SourceLocation::current());

    brv::Clock& clock_;  // gives the closing wall time
    uint32_t mode_ = 0;
    FILE* fp_ = nullptr;
    std::string filename_;
    brv::media::FormatDescriptionPtr videoDescription_;
    HNS rtPreviousStart_ = BRVRInvalidHNS;
    HNS rtPreviousEnd_ = BRVRInvalidHNS;
    BRVRAudioStreamDescription audioDescription_;
};
