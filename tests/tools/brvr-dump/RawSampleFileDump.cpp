/*
 * Parses a raw sample file held in memory into a header, an optional format block and timed
 * records, and prints the result as text. A Reader cursor moves on with each read, so the order of
 * reads in parseRawSampleFile is the file layout itself. Parsing stops at the first problem, notes
 * it in error and returns what was complete by then, which the dump shows together with the error.
 * annexBStream joins the payloads of a parsed file, while dumpHistFile works straight on bytes.
 */
#include "tests/tools/brvr-dump/RawSampleFileDump.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace brvr::dump {

namespace {

// A cursor that refuses to read past the end.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    size_t offset() const { return pos_; }
    // Cannot wrap below zero as long as each read is preceded by a has() that covers it.
    size_t remaining() const { return b_.size() - pos_; }
    bool has(size_t n) const { return remaining() >= n; }

    // Reads n bytes, at most 8, lowest byte first: 01 02 gives 0x0201. The length is not checked
    // here, so callers ask has() beforehand. The inner cast to uint8_t stops bytes from 0x80 up
    // being sign-extended over the higher ones.
    uint64_t le(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b_[pos_ + i])) << (8 * i);
        pos_ += static_cast<size_t>(n);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(le(1)); }
    uint16_t u16() { return static_cast<uint16_t>(le(2)); }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(le(8)); }
    // Returns a copy, so the result does not depend on the viewed buffer staying alive.
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return v;
    }
    // The first three fields are little-endian and the last eight bytes stand in order, so a GUID
    // printed as 73647561-... begins with the bytes 61 75 64 73.
    Guid guid() {
        Guid g;
        g.d1 = u32();
        g.d2 = u16();
        g.d3 = u16();
        for (auto& x : g.d4) x = u8();
        return g;
    }

private:
    std::string_view b_;
    size_t pos_ = 0;
};

const char* kAudioMajor = "73647561-0000-0010-8000-00AA00389B71";
const char* kVideoMajor = "73646976-0000-0010-8000-00AA00389B71";

// Names are matched as text, so an entry here must be spelt exactly as Guid::text() prints it, in
// upper-case hex.
std::string guidName(const std::string& text) {
    if (text == kAudioMajor) return "audio";
    if (text == kVideoMajor) return "video";
    if (text == "000000FF-0000-0010-8000-00AA00389B71") return "raw AAC";
    if (text == "8D2D71CB-243F-45E3-B2D8-5FD7967EC09B") return "H.264";
    if (text == "05589F81-C356-11CE-BF01-00AA0055595A") return "wave format";
    if (text == "E06D80E3-DB46-11CF-B4D1-00805F6CBBEA") return "MPEG-2 video info";
    return "unknown";
}

// The limit counts bytes, not characters: 01 02 03 with a limit of 2 gives "01 02 ...".
std::string hex(const std::vector<uint8_t>& bytes, size_t limit) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += ' ';
        out += buf;
    }
    if (bytes.size() > limit) out += " ...";
    return out;
}

void line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& out, const char* format, ...) {
    // Text past 1023 characters is cut off. The longest hex passed in, 256 bytes, takes 256 * 3 -
    // 1 = 767 characters plus " ...", which fits.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    out += buf;
    out += '\n';
}

}  // namespace

std::string Guid::text() const {
    // The text has 36 characters and a terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, d4[0], d4[1], d4[2],
                  d4[3], d4[4], d4[5], d4[6], d4[7]);
    return buf;
}

// Takes 100-nanosecond units since 1601-01-01 and gives UTC text with all seven decimals, so no
// precision is lost.
std::string wallTimeText(int64_t hns) {
    // Days from 1601-01-01 to a civil date, by the proleptic Gregorian rules.
    const int64_t perDay = 864'000'000'000;
    int64_t days = hns / perDay;
    int64_t rest = hns % perDay;
    // Division rounds towards zero, so a time before 1601 leaves a negative rest. For -1 the day
    // becomes -1 and the rest the last unit of that day: 1600-12-31T23:59:59.9999999Z.
    if (rest < 0) {
        rest += perDay;
        --days;
    }
    // Days since 0000-03-01 (1601-01-01 is day 584694 of that count), then
    // the usual civil-from-days conversion.
    const int64_t z = days + 584'694;
    // An era is 400 years, always 146097 days. Subtracting 146096 first makes negative days round
    // down, which keeps doe between 0 and 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days, so that dividing by 365 gives the year within the
    // era, 0 to 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years here begin in March, which puts the leap day last and lets one formula serve all month
    // lengths. For hns = 0, z is 584694, era 4 and doe 306; yoe is 0, doy 306 and mp 10, giving
    // day 1 of month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the next calendar year: the
    // 1600 of that example becomes 1601.
    if (m <= 2) ++y;
    const int64_t secs = rest / 10'000'000;
    const int64_t frac = rest % 10'000'000;
    char buf[64];
    std::snprintf(buf, sizeof buf,
                  "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%07" PRId64 "Z",
                  y, m, d, secs / 3600, secs / 60 % 60, secs % 60, frac);
    return buf;
}

RawSampleFile parseRawSampleFile(std::string_view bytes) {
    RawSampleFile f;
    Reader r(bytes);
    // One check covers all header reads below: 2 * 4 + 4 * 8 + 2 * 16 + 3 * 4 + 16 + 2 * 4 = 108
    // bytes.
    if (!r.has(108)) {
        f.error = "file shorter than the 108-byte header";
        return f;
    }
    Header& h = f.header;
    h.magic = r.u32();
    h.version = r.u32();
    h.rtReserved1 = r.i64();
    h.rtReserved2 = r.i64();
    h.rtStartWallTime = r.i64();
    h.rtEndWallTime = r.i64();
    h.majortype = r.guid();
    h.subtype = r.guid();
    h.fixedSizeSamples = r.u32();
    h.temporalCompression = r.u32();
    h.sampleSize = r.u32();
    h.formattype = r.guid();
    h.maxSampleSize = r.u32();
    h.cbFormat = r.u32();
    // Tested after the whole header is read, so the dump can still show the fields of a file that
    // is refused.
    if (h.magic != 0x42525652 || h.version != 1) {
        f.error = "not a raw sample file (magic or version)";
        return f;
    }
    f.audio = h.majortype.text() == kAudioMajor;
    f.video = h.majortype.text() == kVideoMajor;
    if (!r.has(h.cbFormat)) {
        f.error = "format block runs past the end of the file";
        return f;
    }
    // Both format branches must leave the cursor exactly here, because the first record follows
    // directly.
    const size_t formatEnd = r.offset() + h.cbFormat;
    if (f.audio && h.cbFormat >= 18) {
        AudioFormat a;
        a.formatTag = r.u16();
        a.channels = r.u16();
        a.samplesPerSec = r.u32();
        a.avgBytesPerSec = r.u32();
        a.blockAlign = r.u16();
        a.bitsPerSample = r.u16();
        a.cbSize = r.u16();
        // The fixed fields take 18 bytes and the rest of the block goes here, going by cbFormat
        // and not cbSize: a cbFormat of 20 gives 2 bytes whatever cbSize says.
        a.extra = r.bytes(formatEnd - r.offset());
        f.audioFormat = a;
    } else if (f.video && h.cbFormat >= 132) {
        // The fields up to flags take exactly the 132 bytes tested above, so none of these reads
        // can leave the block.
        VideoFormat v;
        for (auto& x : v.source) x = r.i32();
        for (auto& x : v.target) x = r.i32();
        v.bitRate = r.u32();
        v.bitErrorRate = r.u32();
        v.avgTimePerFrame = r.i64();
        v.interlaceFlags = r.u32();
        v.copyProtectFlags = r.u32();
        v.aspectX = r.u32();
        v.aspectY = r.u32();
        v.controlFlags = r.u32();
        v.reserved = r.u32();
        v.biSize = r.u32();
        v.biWidth = r.i32();
        v.biHeight = r.i32();
        v.biPlanes = r.u16();
        v.biBitCount = r.u16();
        auto fourcc = r.bytes(4);
        v.biCompression.assign(fourcc.begin(), fourcc.end());
        v.biSizeImage = r.u32();
        v.xPelsPerMeter = r.u32();
        v.yPelsPerMeter = r.u32();
        v.clrUsed = r.u32();
        v.clrImportant = r.u32();
        v.startTimeCode = r.u32();
        v.cbSequenceHeader = r.u32();
        v.profile = r.u32();
        v.level = r.u32();
        v.flags = r.u32();
        const size_t left = formatEnd - r.offset();
        // A declared length beyond the block is cut to what is left, and bytes after the header
        // become pad. With cbFormat 160 and cbSequenceHeader 25, 28 bytes are left: 25 for the
        // header and 3 of pad.
        const size_t seq = v.cbSequenceHeader <= left ? v.cbSequenceHeader : left;
        v.sequenceHeader = r.bytes(seq);
        v.pad = r.bytes(formatEnd - r.offset());
        f.videoFormat = v;
    } else {
        // Other types, and blocks too short for their type, are skipped without an error; neither
        // format is set and the records are still read.
        r.bytes(h.cbFormat);
    }

    // Relative times build on the record before, start on start and end on end. After an absolute
    // 1000 to 1400, a relative record storing 400 and 400 runs from 1400 to 1800. A relative
    // record at the very beginning counts from 0.
    int64_t prevStart = 0, prevEnd = 0;
    while (r.remaining() > 0) {
        Record rec;
        rec.offset = r.offset();
        if (!r.has(6)) {
            f.error = "record header cut short at offset " + std::to_string(rec.offset);
            return f;
        }
        const uint8_t marker = r.u8();
        rec.flags = r.u8();
        const uint32_t cbData = r.u32();
        if (marker != 0x9C) {
            f.error = "bad record marker at offset " + std::to_string(rec.offset);
            return f;
        }
        const bool absolute = rec.flags & 0x08;
        rec.relative = rec.flags & 0x10;
        rec.sync = rec.flags & 0x04;
        // Exactly one of the two flags must be set, as it decides the width of the times. 0x14 is
        // relative and sync; 0x04 has neither flag and 0x18 has both, so both are refused.
        if (absolute == rec.relative) {
            f.error = "record at offset " + std::to_string(rec.offset) + " is neither relative nor absolute";
            return f;
        }
        // Relative times are two 32-bit values, absolute ones two 64-bit values.
        if (!r.has(rec.relative ? 8 : 16)) {
            f.error = "record times cut short at offset " + std::to_string(rec.offset);
            return f;
        }
        if (rec.relative) {
            rec.storedStart = r.i32();
            rec.storedEnd = r.i32();
            // A damaged file may carry a time past the 64-bit range: say so
            // rather than wrap.
            if (__builtin_add_overflow(prevStart, rec.storedStart, &rec.start) ||
                __builtin_add_overflow(prevEnd, rec.storedEnd, &rec.end)) {
                f.error = "record time out of range at offset " + std::to_string(rec.offset);
                return f;
            }
        } else {
            // Stored and resolved times are the same here, so an absolute record gives later
            // relative ones a new base.
            rec.storedStart = rec.start = r.i64();
            rec.storedEnd = rec.end = r.i64();
        }
        // Checked before copying, so a damaged size cannot read past the end. The record is added
        // only after this, so records holds complete ones only.
        if (!r.has(cbData)) {
            f.error = "record payload cut short at offset " + std::to_string(rec.offset);
            return f;
        }
        rec.payload = r.bytes(cbData);
        prevStart = rec.start;
        prevEnd = rec.end;
        f.records.push_back(std::move(rec));
    }
    return f;
}

std::string dumpRawSampleFile(const RawSampleFile& file, const DumpOptions& options) {
    std::string out;
    const Header& h = file.header;
    line(out, "magic: 0x%08X", h.magic);
    line(out, "version: %u", h.version);
    line(out, "rtReserved1: %" PRId64, h.rtReserved1);
    line(out, "rtReserved2: %" PRId64, h.rtReserved2);
    line(out, "rtStartWallTime: %" PRId64 " (%s)", h.rtStartWallTime, wallTimeText(h.rtStartWallTime).c_str());
    // -1 marks a file that was not closed and is kept from being printed as a date in 1600.
    if (h.rtEndWallTime == -1) {
        line(out, "rtEndWallTime: -1 (not closed)");
    } else {
        line(out, "rtEndWallTime: %" PRId64 " (%s)", h.rtEndWallTime, wallTimeText(h.rtEndWallTime).c_str());
    }
    line(out, "majortype: %s (%s)", h.majortype.text().c_str(), guidName(h.majortype.text()).c_str());
    line(out, "subtype: %s (%s)", h.subtype.text().c_str(), guidName(h.subtype.text()).c_str());
    line(out, "fixedSizeSamples: %u", h.fixedSizeSamples);
    line(out, "temporalCompression: %u", h.temporalCompression);
    line(out, "sampleSize: %u", h.sampleSize);
    line(out, "formattype: %s (%s)", h.formattype.text().c_str(), guidName(h.formattype.text()).c_str());
    line(out, "maxSampleSize: %u", h.maxSampleSize);
    line(out, "cbFormat: %u", h.cbFormat);
    if (const auto& a = file.audioFormat) {
        line(out,
             "wave format: tag=0x%04X channels=%u samplesPerSec=%u avgBytesPerSec=%u blockAlign=%u "
             "bitsPerSample=%u cbSize=%u config=%s",
             a->formatTag, a->channels, a->samplesPerSec, a->avgBytesPerSec, a->blockAlign, a->bitsPerSample, a->cbSize,
             hex(a->extra, 64).c_str());
    }
    if (const auto& v = file.videoFormat) {
        line(out,
             "video info: source=(%d,%d,%d,%d) target=(%d,%d,%d,%d) bitRate=%u bitErrorRate=%u "
             "avgTimePerFrame=%" PRId64,
             v->source[0], v->source[1], v->source[2], v->source[3], v->target[0], v->target[1], v->target[2],
             v->target[3], v->bitRate, v->bitErrorRate, v->avgTimePerFrame);
        line(out, "video info: interlace=%u copyProtect=%u aspect=%u:%u control=%u reserved=%u", v->interlaceFlags,
             v->copyProtectFlags, v->aspectX, v->aspectY, v->controlFlags, v->reserved);
        line(out,
             "bitmap: size=%u width=%d height=%d planes=%u bitCount=%u compression=%s sizeImage=%u "
             "pelsPerMeter=%u,%u clrUsed=%u clrImportant=%u",
             v->biSize, v->biWidth, v->biHeight, v->biPlanes, v->biBitCount, v->biCompression.c_str(), v->biSizeImage,
             v->xPelsPerMeter, v->yPelsPerMeter, v->clrUsed, v->clrImportant);
        line(out, "mpeg2: startTimeCode=%u cbSequenceHeader=%u profile=%u level=%u flags=%u", v->startTimeCode,
             v->cbSequenceHeader, v->profile, v->level, v->flags);
        line(out, "sequence header: %s", hex(v->sequenceHeader, 256).c_str());
        line(out, "pad: %zu", v->pad.size());
    }
    for (size_t i = 0; i < file.records.size(); ++i) {
        const Record& rec = file.records[i];
        std::string l;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "record %zu: offset=%" PRIu64 " flags=0x%02X %s%s start=%" PRId64 " end=%" PRId64 " size=%zu", i,
                      rec.offset, rec.flags, rec.relative ? "relative" : "absolute", rec.sync ? " sync" : "", rec.start,
                      rec.end, rec.payload.size());
        l = buf;
        // Appended directly, since line() would cut a long payload. A payloadBytes of 0 leaves the
        // data out.
        if (options.payloadBytes) l += " data=" + hex(rec.payload, options.payloadBytes);
        out += l + "\n";
    }
    line(out, "records: %zu", file.records.size());
    // Comes last, after the records read before the problem, so a damaged file still gives a
    // useful dump.
    if (!file.error.empty()) line(out, "error: %s", file.error.c_str());
    return out;
}

// Joins the sequence header and the payloads in file order with nothing in between; start codes
// are not added, so the stream has just those the file carries. Pad bytes are left out. The result
// is empty when no video format was parsed, even if there are records.
std::string annexBStream(const RawSampleFile& file) {
    std::string out;
    if (!file.videoFormat) return out;
    out.append(file.videoFormat->sequenceHeader.begin(), file.videoFormat->sequenceHeader.end());
    for (const Record& rec : file.records) out.append(rec.payload.begin(), rec.payload.end());
    return out;
}

std::string dumpHistFile(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Going through uint8_t prints the byte 0xFF as 255; a signed char cast straight to
        // unsigned would give 4294967295.
        line(out, "level %zu: %u", i, static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
    }
    line(out, "levels: %zu", bytes.size());
    return out;
}

}  // namespace brvr::dump
