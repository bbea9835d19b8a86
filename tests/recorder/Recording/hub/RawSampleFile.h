#pragma once

// A reader of raw sample files for the tests, written from the file layout
// (108-byte header, format block, records) rather than from the writer, and
// a decoder that turns a video file's records back into pictures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hubtest {

struct RawRecord {
    uint8_t flags = 0;
    int64_t start = 0;  // HNS from the stream's first sample
    int64_t end = 0;
    std::vector<uint8_t> payload;

    bool relative() const { return (flags & 0x10) != 0; }
    bool syncPoint() const { return (flags & 0x04) != 0; }
};

struct RawSampleFile {
    std::vector<uint8_t> header;  // the 108 header bytes
    std::vector<uint8_t> format;  // cbFormat bytes
    std::vector<RawRecord> records;
    std::string problem;  // empty when the whole file read cleanly

    uint32_t u32(size_t offset) const;
    int64_t i64(size_t offset) const;
};

RawSampleFile readRawSampleFile(const std::filesystem::path& path);

struct DecodedVideo {
    int frames = 0;
    int width = 0;
    int height = 0;
    std::string problem;
};

// Feeds every record's payload (an Annex B access unit) to FFmpeg's H.264
// decoder and counts the pictures that come out.
DecodedVideo decodeVideoRecords(const RawSampleFile& file);

}  // namespace hubtest
