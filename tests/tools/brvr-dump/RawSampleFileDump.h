#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads raw sample files (".brvra", ".brvrv") and audio level files
// (".hist.dat") the way the server does, and prints them as text. Every read
// is bounds-checked: a damaged file gives an error text, never a crash.
namespace brvr::dump {

struct Guid {
    uint32_t d1 = 0;
    uint16_t d2 = 0, d3 = 0;
    uint8_t d4[8] = {};
    std::string text() const;  // upper-case 8-4-4-4-12
};

struct Header {
    uint32_t magic = 0, version = 0;
    int64_t rtReserved1 = 0, rtReserved2 = 0, rtStartWallTime = 0, rtEndWallTime = 0;
    Guid majortype, subtype;
    uint32_t fixedSizeSamples = 0, temporalCompression = 0, sampleSize = 0;
    Guid formattype;
    uint32_t maxSampleSize = 0, cbFormat = 0;
};

struct AudioFormat {
    uint16_t formatTag = 0, channels = 0;
    uint32_t samplesPerSec = 0, avgBytesPerSec = 0;
    uint16_t blockAlign = 0, bitsPerSample = 0, cbSize = 0;
    std::vector<uint8_t> extra;  // the AudioSpecificConfig
};

struct VideoFormat {
    int32_t source[4] = {}, target[4] = {};
    uint32_t bitRate = 0, bitErrorRate = 0;
    int64_t avgTimePerFrame = 0;
    uint32_t interlaceFlags = 0, copyProtectFlags = 0, aspectX = 0, aspectY = 0, controlFlags = 0, reserved = 0;
    uint32_t biSize = 0;
    int32_t biWidth = 0, biHeight = 0;
    uint16_t biPlanes = 0, biBitCount = 0;
    std::string biCompression;
    uint32_t biSizeImage = 0, xPelsPerMeter = 0, yPelsPerMeter = 0, clrUsed = 0, clrImportant = 0;
    uint32_t startTimeCode = 0, cbSequenceHeader = 0, profile = 0, level = 0, flags = 0;
    std::vector<uint8_t> sequenceHeader;
    std::vector<uint8_t> pad;
};

struct Record {
    uint64_t offset = 0;
    uint8_t flags = 0;
    bool relative = false, sync = false;
    int64_t start = 0, end = 0;              // resolved absolute times
    int64_t storedStart = 0, storedEnd = 0;  // as stored (differences when relative)
    std::vector<uint8_t> payload;
};

struct RawSampleFile {
    Header header;
    bool audio = false, video = false;
    std::optional<AudioFormat> audioFormat;
    std::optional<VideoFormat> videoFormat;
    std::vector<Record> records;
    std::string error;  // empty when the whole file was read
};

// Parses a whole file's bytes.
RawSampleFile parseRawSampleFile(std::string_view bytes);

struct DumpOptions {
    // Payload bytes shown per record as hex (0: none).
    size_t payloadBytes = 0;
};

// The file as text: header fields, format block, one line per record.
std::string dumpRawSampleFile(const RawSampleFile& file, const DumpOptions& options = {});
// A video file's H.264 as one Annex B byte stream: the sequence header of
// the format block, then every record's payload (already Annex B), so that
// FFmpeg tools can decode it. Empty for a file without a video format.
std::string annexBStream(const RawSampleFile& file);

// An audio level file as text: one line per byte.
std::string dumpHistFile(std::string_view bytes);

// "1601-01-01T00:00:00.0000000Z" style text of a wall-clock tick count.
std::string wallTimeText(int64_t hns);

}  // namespace brvr::dump
