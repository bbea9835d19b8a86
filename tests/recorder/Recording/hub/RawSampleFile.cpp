/*
 * Parses a whole sample file from memory, checking sizes before each part is copied, and runs the
 * record payloads through an H.264 decoder to count pictures. The reader walks header, format
 * block and records with one running position. Relative times build on the record before, so
 * records are read strictly in file order. When reading stops early, the parts read so far stay in
 * the result.
 */
#include "tests/recorder/Recording/hub/RawSampleFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace hubtest {

namespace {

// Puts the lowest byte first whatever the host's byte order: 01 02 00 00 gives 0x0201, or 513.
// Each byte is widened to 64 bits before the shift, because shifting a promoted int by 32 or more
// is undefined. The caller must ensure sizeof(T) readable bytes at p.
template <typename T>
T little(const uint8_t* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<uint64_t>(p[i]) << (8 * i));
    return value;
}

}  // namespace

// Unchecked: offset + 4 must lie within the header, which stays empty if the file held under 108
// bytes.
uint32_t RawSampleFile::u32(size_t offset) const { return little<uint32_t>(header.data() + offset); }
int64_t RawSampleFile::i64(size_t offset) const {
    return static_cast<int64_t>(little<uint64_t>(header.data() + offset));
}

RawSampleFile readRawSampleFile(const std::filesystem::path& path) {
    RawSampleFile file;
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened yields no bytes and so ends in the size check below.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 108) {
        file.problem = "shorter than the header";
        return file;
    }
    file.header.assign(bytes.begin(), bytes.begin() + 108);
    if (file.u32(0) != 0x42525652 || file.u32(4) != 1) {
        file.problem = "bad magic or version";
        return file;
    }
    const size_t cbFormat = file.u32(104);
    if (bytes.size() < 108 + cbFormat) {
        file.problem = "format block cut short";
        return file;
    }
    file.format.assign(bytes.begin() + 108, bytes.begin() + 108 + static_cast<ptrdiff_t>(cbFormat));

    size_t pos = 108 + cbFormat;
    int64_t previousStart = 0;
    int64_t previousEnd = 0;
    while (pos < bytes.size()) {
        // The size test comes first so that bytes[pos] and the six bytes of marker, flags and
        // length can be read.
        if (bytes.size() - pos < 6 || bytes[pos] != 0x9C) {
            file.problem = "bad record header at " + std::to_string(pos);
            return file;
        }
        RawRecord record;
        record.flags = bytes[pos + 1];
        const uint32_t cbData = little<uint32_t>(&bytes[pos + 2]);
        pos += 6;
        // Absolute times win if both flag bits are set; the record then takes 16 bytes of times,
        // not 8.
        if (record.flags & 0x08) {
            if (bytes.size() - pos < 16) break;
            record.start = little<int64_t>(&bytes[pos]);
            record.end = little<int64_t>(&bytes[pos + 8]);
            pos += 16;
        } else if (record.flags & 0x10) {
            if (bytes.size() - pos < 8) break;
            // The cast to int32_t lets a delta be negative: after a start of 1000, 0xFFFFFFF6 is
            // -10 and gives 990. Start and end each have their own delta, counted from zero for a
            // first record.
            record.start = previousStart + static_cast<int32_t>(little<uint32_t>(&bytes[pos]));
            record.end = previousEnd + static_cast<int32_t>(little<uint32_t>(&bytes[pos + 4]));
            pos += 8;
        } else {
            file.problem = "record with neither time form";
            return file;
        }
        if (bytes.size() - pos < cbData) {
            file.problem = "payload cut short";
            return file;
        }
        record.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(pos),
                              bytes.begin() + static_cast<ptrdiff_t>(pos + cbData));
        pos += cbData;
        previousStart = record.start;
        previousEnd = record.end;
        file.records.push_back(std::move(record));
    }
    if (pos != bytes.size()) file.problem = "record times cut short";
    return file;
}

DecodedVideo decodeVideoRecords(const RawSampleFile& file) {
    DecodedVideo result;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context || avcodec_open2(context, codec, nullptr) < 0) {
        result.problem = "no H.264 decoder";
        avcodec_free_context(&context);
        return result;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes pictures until the decoder has none ready. The size kept is that of the last picture.
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            ++result.frames;
            result.width = frame->width;
            result.height = frame->height;
            av_frame_unref(frame);
        }
    };
    for (const RawRecord& record : file.records) {
        if (av_new_packet(packet, static_cast<int>(record.payload.size())) < 0) break;
        // The copy is needed because FFmpeg wants padding after the data, which av_new_packet
        // allocates and the payload vector lacks.
        std::memcpy(packet->data, record.payload.data(), record.payload.size());
        if (avcodec_send_packet(context, packet) < 0) result.problem = "decoder refused a record";
        av_packet_unref(packet);
        drain();
    }
    // A null packet starts the flush, which releases pictures the decoder still holds back for
    // reordering; without it they would go uncounted.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

}  // namespace hubtest
