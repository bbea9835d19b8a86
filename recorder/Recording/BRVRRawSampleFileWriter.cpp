/*
 * Stores AAC or H.264 samples in a raw file: a media type header, a format block, then one record
 * per sample. The two init functions write the header and format block and return a writer only if
 * that succeeded; writeSampleBuffer passes its payload to writeSampleData, which appends a record.
 * Times are stored relative to the previous record where they fit, so the writer remembers the
 * last start and end, and a reader has to follow the records in order. closeWithError finally goes
 * back into the header to store the end wall time.
 */
#include "recorder/Recording/BRVRRawSampleFileWriter.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "recorder/Recording/BRVErrors.h"

namespace {

// Little-endian byte assembly: the file's layout is defined byte by byte, so
// it is built that way rather than by dumping structs.
class Bytes {
public:
    void u8(uint8_t v) { b_.push_back(v); }
    // The lowest byte goes first whatever the host's byte order: 0x1234 is stored as 34 12.
    void u16(uint16_t v) {
        for (int i = 0; i < 2; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The cast keeps the two's complement bits, so -1 is stored as FF FF FF FF.
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) {
        const auto u = static_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i) b_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    // A GUID in its standard layout: first group 32-bit LE, then two 16-bit
    // LE groups, then eight bytes as written.
    void guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
        u32(d1);
        u16(d2);
        u16(d3);
        for (uint8_t x : d4) u8(x);
    }
    void raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
    const std::vector<uint8_t>& data() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

// The last eight bytes shared by those media type GUIDs that differ only in their first 32-bit
// group.
constexpr std::array<uint8_t, 8> kMediaTypeTail = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Builds the 108 bytes that start both kinds of file. The fields must keep this order and these
// widths, because readers and closeWithError find them by offset.
void mediaTypeHeader(Bytes& h, HNS startWalltime, bool audio, uint32_t maxSampleSize, uint32_t cbFormat) {
    h.u32(BRVRRawSampleFileWriter::kMagic);
    h.u32(BRVRRawSampleFileWriter::kVersion);
    h.i64(BRVRInvalidHNS);  // rtReserved1
    h.i64(BRVRInvalidHNS);  // rtReserved2
    h.i64(startWalltime);
    // Two 32-bit and three 64-bit fields come before this one, which puts it at byte 32.
    // kEndWallTimeOffset has to name the same place, or closing would overwrite another field.
    h.i64(BRVRInvalidHNS);  // rtEndWallTime, stored at close
    // Both branches write two GUIDs and one 32-bit value, 36 bytes, so the fields after them have
    // the same offsets for audio and video.
    if (audio) {
        h.guid(0x73647561, 0x0000, 0x0010, kMediaTypeTail);  // audio
        h.guid(0x000000FF, 0x0000, 0x0010, kMediaTypeTail);  // raw AAC
        h.u32(0);                                            // fixed-size samples
    } else {
        h.guid(0x73646976, 0x0000, 0x0010, kMediaTypeTail);                                    // video
        h.guid(0x8D2D71CB, 0x243F, 0x45E3, {0xB2, 0xD8, 0x5F, 0xD7, 0x96, 0x7E, 0xC0, 0x9B});  // H.264
        h.u32(1);
    }
    h.u32(1);  // temporal compression
    h.u32(0);  // sample size
    if (audio) {
        h.guid(0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A});  // wave format
    } else {
        h.guid(0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA});  // MPEG-2 video info
    }
    h.u32(maxSampleSize);
    // The length of the format block that follows. The first record starts at 108 + cbFormat, so
    // this must equal the bytes written after the header, padding included.
    h.u32(cbFormat);
}

// A rate's position is the value that goes into the AAC configuration, so entries must not be
// reordered or inserted: 96000 is 0, 44100 is 4 and 7350 is 12.
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

// The status a failed parameter-set lookup reports (there is no platform
// status behind it here).
constexpr int kParameterSetMissing = -1;

// The MPEG-2 video info block that describes an H.264 stream: its size,
// rate and bitmap header, as readers of the raw file expect it.
Bytes videoInfoHeader(int32_t width, int32_t height, int32_t bitrate, double framerate, uint32_t parameterSetsSize) {
    // The block comes to 132 bytes: 72 up to the bitmap header, 40 for that header and 20 after
    // it. The 140 in initWithH264Source counts on this size.
    Bytes vi;
    // Time per frame in units of 100 ns: 30 frames a second give 333333 after the fraction is cut.
    // A rate of zero, below zero or NaN gives 0.
    const double perFrame = framerate > 0 ? 10'000'000.0 / framerate : 0.0;
    // Converting a double outside the int64_t range is undefined, and a tiny frame rate can
    // produce one, so such values become 0. The bound lies just below 2^63.
    const int64_t avgTimePerFrame = std::isfinite(perFrame) && perFrame < 9.2e18 ? static_cast<int64_t>(perFrame) : 0;
    const int32_t gcd = SInt32GCD(width, height);

    // Each rectangle is left, top, right, bottom, with its origin at zero.
    for (int rect = 0; rect < 2; ++rect) {  // source and target rectangles
        vi.i32(0);
        vi.i32(0);
        vi.i32(width);
        vi.i32(height);
    }
    vi.u32(static_cast<uint32_t>(bitrate));
    vi.u32(0);  // bit error rate
    vi.i64(avgTimePerFrame);
    vi.u32(0);  // interlace flags
    vi.u32(0);  // copy protect flags
    // The aspect ratio in lowest terms: 1280x720 has the divisor 80 and gives 16 and 9. A zero
    // divisor gives zeros instead of a division by zero.
    vi.u32(gcd ? static_cast<uint32_t>(width / gcd) : 0);
    vi.u32(gcd ? static_cast<uint32_t>(height / gcd) : 0);
    vi.u32(0);   // control flags
    vi.u32(0);   // reserved
    vi.u32(40);  // bitmap header size
    vi.i32(width);
    vi.i32(height);
    vi.u16(1);   // planes
    vi.u16(12);  // bit count
    vi.raw(reinterpret_cast<const uint8_t*>("H264"), 4);
    vi.u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(width) * height / 12 * 8)));
    vi.u32(3765);
    vi.u32(3765);
    vi.u32(0);  // colours used
    vi.u32(0);  // colours important
    vi.u32(0);  // start time code
    // The 8 stands for the two four-byte start codes in front of the parameter sets. The pad
    // behind them is not included here, though cbFormat does include it.
    vi.u32(parameterSetsSize + 8);
    vi.u32(0);  // profile
    vi.u32(0);  // level
    vi.u32(0);  // flags
    return vi;
}

// Logs under the caller's position, so a failure in a shared helper points to the step that asked
// for it.
void logAt(const brv::Error& e, const brv::SourceLocation& where) {
    BRVLogErrorObject(e, where.file, where.line, where.function);
}

}  // namespace

int8_t BRVRRawSampleFileWriter::getIndexForSampleRate(double sampleRate) {
    // Rounding lets a rate that is slightly off still match: 44099.6 becomes 44100 and gives 4.
    const double rounded = std::round(sampleRate);
    // Written as a negated range test so that NaN fails it too. The bound also keeps the
    // conversion to int defined. 15 lies outside the table's indices 0 to 12 and marks a rate
    // without an entry.
    if (!(rounded >= 0 && rounded <= 1e9)) return 15;
    const int rate = static_cast<int>(rounded);
    for (int8_t i = 0; i < static_cast<int8_t>(std::size(kSampleRates)); ++i) {
        if (kSampleRates[i] == rate) return i;
    }
    return 15;
}

BRVRRawSampleFileWriter::~BRVRRawSampleFileWriter() {
    // Without a close the end wall time keeps -1: the file says it was not
    // finished.
    if (fp_) std::fclose(fp_);
}

bool BRVRRawSampleFileWriter::openFile(const std::string& filename, brv::Error* error, brv::SourceLocation where) {
    // Mode w empties a file already at this path; e closes the descriptor in programs started by
    // exec.
    fp_ = std::fopen(filename.c_str(), "wbe");
    if (!fp_) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorRawSampleFileCreate, filename);
        logAt(e, where);
        brv::assignError(error, e);
        return false;
    }
    filename_ = filename;
    return true;
}

// One checked write. The stream's error flag is checked too: a failure the
// system reported while draining the buffer earlier makes every later write
// fail, so a file can never end up silently shorter than what was accepted.
bool BRVRRawSampleFileWriter::writeBytes(const void* data, size_t size, const char* checkText, brv::Error* error,
                                         brv::SourceLocation where) {
    if (std::fwrite(data, 1, size, fp_) == size && !std::ferror(fp_)) return true;
    // Part of the data may already be in the file at this point; nothing is rolled back.
    brv::Error e = BRVErrors::errorWithCode(BRVRErrorFalse, checkText);
    logAt(e, where);
    brv::assignError(error, e);
    return false;
}

std::shared_ptr<BRVRRawSampleFileWriter> BRVRRawSampleFileWriter::initWithAACSource(
    const BRVRAudioStreamDescription* pDescription, int32_t bitrate, const std::string& filename, HNS startWalltime,
    brv::Error* error, brv::Clock& clock) {
    // The arguments are checked before the file is opened, so a bad call does not empty an
    // existing file.
    const char* failedCheck = nullptr;
    if (!pDescription) {
        failedCheck = "pDescription != NULL";
    } else if (filename.empty()) {
        failedCheck = "[filename length] > 0";
    } else if (pDescription->mChannelsPerFrame == 0) {
        // The bits per sample divide by it.
        failedCheck = "pDescription->mChannelsPerFrame > 0";
    }
    if (failedCheck) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorInvalidArgument, failedCheck);
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return nullptr;
    }

    std::shared_ptr<BRVRRawSampleFileWriter> w(new BRVRRawSampleFileWriter(clock));
    w->mode_ = ModeAudio;
    w->audioDescription_ = *pDescription;
    // From here on a failing return drops w, whose destructor closes the stream. What was written
    // so far stays on disk.
    if (!w->openFile(filename, error)) return nullptr;

    const BRVRAudioStreamDescription& d = w->audioDescription_;
    Bytes header;
    mediaTypeHeader(header, startWalltime, true, 4096, kAudioFormatSize);

    // The wave format block: tag, channels, rate, bytes per second, block alignment, bits per
    // sample and size of the extra data, 18 bytes in all. With the two configuration bytes after
    // it the format block has 20, which kAudioFormatSize must match.
    Bytes wfx;
    wfx.u16(0x00FF);
    wfx.u16(static_cast<uint16_t>(d.mChannelsPerFrame));
    // A rate that is negative, NaN or too large for 32 bits is stored as 0, because converting it
    // would be undefined.
    wfx.u32(d.mSampleRate >= 0 && d.mSampleRate < 4294967296.0 ? static_cast<uint32_t>(d.mSampleRate) : 0);
    // Bits to bytes per second: 64000 becomes 8000.
    wfx.u32(static_cast<uint32_t>(bitrate / 8));
    wfx.u16(1);
    // Taken from the source description: 4 bytes per packet with 2 channels give 4 * 8 / 2 = 16
    // bits. The check for zero channels above protects this division.
    wfx.u16(static_cast<uint16_t>(d.mBytesPerPacket * 8 / d.mChannelsPerFrame));
    // The size of the extra data, which is the two bytes of ascBE.
    wfx.u16(2);

    // The AAC configuration, packed from the top: object type, four bits of rate index, four bits
    // of channel count. Stereo at 44100 gives 0x1000 + 4 * 128 + 2 * 8 = 0x1210. The index is at
    // most 15 and the channels are reduced modulo 16, so no field spills into the next.
    const uint16_t asc =
        static_cast<uint16_t>(0x1000 + getIndexForSampleRate(d.mSampleRate) * 128 + (d.mChannelsPerFrame % 16) * 8);
    // Unlike the file's integers this goes high byte first, since the configuration is a bit
    // string read from its top bit: 0x1210 is stored as 12 10.
    const uint8_t ascBE[2] = {static_cast<uint8_t>(asc >> 8), static_cast<uint8_t>(asc & 0xFF)};

    // The || chain writes the parts in file order and stops at the first failure.
    if (!w->writeBytes(header.data().data(), header.size(), "fwrite(&header, 1, sizeof(header), _fp) == sizeof(header)",
                       error) ||
        !w->writeBytes(wfx.data().data(), wfx.size(), "fwrite(&wfx, 1, sizeof(wfx), _fp) == sizeof(wfx)", error) ||
        !w->writeBytes(ascBE, sizeof ascBE, "fwrite(&ascBE, 1, sizeof(ascBE), _fp) == sizeof(ascBE)", error)) {
        return nullptr;
    }
    // With no valid previous start, the first record gets absolute times, on which the relative
    // ones then build.
    w->rtPreviousStart_ = BRVRInvalidHNS;
    w->rtPreviousEnd_ = BRVRInvalidHNS;
    return w;
}

std::shared_ptr<BRVRRawSampleFileWriter> BRVRRawSampleFileWriter::initWithH264Source(
    brv::media::FormatDescriptionPtr description, int32_t bitrate, double framerate, const std::string& filename,
    HNS startWalltime, brv::Error* error, brv::Clock& clock) {
    const char* failedCheck = nullptr;
    if (!description) {
        failedCheck = "description != NULL";
    } else if (filename.empty()) {
        failedCheck = "[filename length] > 0";
    }
    if (failedCheck) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorInvalidArgument, failedCheck);
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return nullptr;
    }

    std::shared_ptr<BRVRRawSampleFileWriter> w(new BRVRRawSampleFileWriter(clock));
    w->mode_ = ModeVideo;
    w->videoDescription_ = description;
    if (!w->openFile(filename, error)) return nullptr;

    const int32_t width = description->width();
    const int32_t height = description->height();
    const char* lookupFailure = nullptr;
    // Only the first parameter set of each kind goes into the file, and both must be present and
    // non-empty.
    if (description->sps().empty() || description->sps()[0].empty()) {
        lookupFailure =
            "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(_videoDescription, 0, &sps, &cbSPS, NULL, NULL)";
    } else if (description->pps().empty() || description->pps()[0].empty()) {
        lookupFailure =
            "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(_videoDescription, 1, &pps, &cbPPS, NULL, NULL)";
    }
    if (lookupFailure) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorStatus, kParameterSetMissing, lookupFailure);
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return nullptr;
    }
    const std::vector<uint8_t>& sps = description->sps()[0];
    const std::vector<uint8_t>& pps = description->pps()[0];
    const uint32_t cbSPS = static_cast<uint32_t>(sps.size());
    const uint32_t cbPPS = static_cast<uint32_t>(pps.size());
    // The pad is (sequence header size) mod 4, as readers expect, not the
    // count that would round it up to a multiple of four.
    const uint32_t pad = (cbSPS + cbPPS + 8) % 4;
    // 140 is the 132-byte video info block plus two start codes. With an SPS of 25 bytes and a PPS
    // of 4, the pad is 37 % 4 = 1 and cbFormat is 140 + 29 + 1 = 170.
    const uint32_t cbFormat = 140 + cbSPS + cbPPS + pad;

    // One and a half bytes per pixel, so 1280x720 gives 1382400. The product is formed in 64 bits
    // because width * height * 3 could overflow an int.
    const auto maxSampleSize =
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(width) * height * 3 / 2));
    Bytes header;
    mediaTypeHeader(header, startWalltime, false, maxSampleSize, cbFormat);

    const Bytes vi = videoInfoHeader(width, height, bitrate, framerate, cbSPS + cbPPS);

    // Each parameter set gets this start code in front, so a reader can tell where one ends and
    // the next begins.
    static const uint8_t startCode[4] = {0, 0, 0, 1};
    if (!w->writeBytes(header.data().data(), header.size(), "fwrite(&header, 1, sizeof(header), _fp) == sizeof(header)",
                       error) ||
        !w->writeBytes(vi.data().data(), vi.size(), "fwrite(&mp2vi, 1, sizeof(mp2vi), _fp) == sizeof(mp2vi)", error) ||
        !w->writeBytes(startCode, sizeof startCode,
                       "fwrite(&nalStartCodeWithLeadingZero, 1, sizeof(nalStartCodeWithLeadingZero), _fp) == "
                       "sizeof(nalStartCodeWithLeadingZero)",
                       error) ||
        !w->writeBytes(sps.data(), cbSPS, "fwrite(sps, 1, cbSPS, _fp) == cbSPS", error) ||
        !w->writeBytes(startCode, sizeof startCode,
                       "fwrite(&nalStartCodeWithLeadingZero, 1, sizeof(nalStartCodeWithLeadingZero), _fp) == "
                       "sizeof(nalStartCodeWithLeadingZero)",
                       error) ||
        !w->writeBytes(pps.data(), cbPPS, "fwrite(pps, 1, cbPPS, _fp) == cbPPS", error)) {
        return nullptr;
    }
    // The pad bytes go through the same checked path: a pad that did not
    // reach the file would shift every record.
    static const uint8_t zeros[3] = {0, 0, 0};
    // The pad is a remainder of 4, so it is at most 3 and the array covers it.
    if (pad && !w->writeBytes(zeros, pad, "fwrite(&zero, 1, 1, _fp) == 1", error)) return nullptr;

    w->rtPreviousStart_ = BRVRInvalidHNS;
    w->rtPreviousEnd_ = BRVRInvalidHNS;
    return w;
}

bool BRVRRawSampleFileWriter::writeSampleBuffer(const brv::media::SampleBufferPtr& buffer, HNS start, HNS duration,
                                                bool syncPoint, brv::Error* error) {
    // A closed writer skips this check even when the buffer is missing, so that writeSampleData
    // reports the closed file as the error.
    if (fp_ && (!buffer || !buffer->hasData())) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(buffer)");
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }
    return writeSampleData(buffer ? buffer->data() : nullptr, buffer ? buffer->size() : 0, start, duration, syncPoint,
                           error);
}

bool BRVRRawSampleFileWriter::writeSampleData(const uint8_t* data, size_t size, HNS start, HNS duration, bool syncPoint,
                                              brv::Error* error) {
    // A default error has code 0, which the test below reads as no failure. A null pointer with
    // size 0 passes: it gives a record with times and no payload.
    brv::Error e;
    if (!fp_) {
        e = BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.fp != NULL");
    } else if (!data && size > 0) {
        e = BRVErrors::errorWithCode(BRVRErrorValueIsNull, "block = CMSampleBufferGetDataBuffer(buffer)");
    } else if (size > std::numeric_limits<uint32_t>::max()) {
        // cbData is 32 bits; a longer payload cannot be recorded.
        e = BRVErrors::errorWithCode(BRVRErrorInvalidArgument, "cbData <= UINT32_MAX");
    }
    if (e.code() != 0) {
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }

    const HNS end = start + duration;
    // The start is compared with the previous start and the end with the previous end. For the
    // first record these differences mean nothing, and the test for a valid previous start keeps
    // them from being used.
    const int64_t startDelta = start - rtPreviousStart_;
    const int64_t endDelta = end - rtPreviousEnd_;
    // 2^31, the first value too large for a signed 32-bit field; its negative still fits.
    constexpr int64_t kLimit = int64_t{1} << 31;
    // The relative form is chosen by the start difference; a difference that
    // does not fit 32 bits (an end difference, or a start far in the past)
    // falls back to the absolute form instead of storing wrong times.
    const bool relative = rtPreviousStart_ >= 1 && startDelta < kLimit && startDelta >= -kLimit && endDelta < kLimit &&
                          endDelta >= -kLimit;

    // Six bytes open each record: the marker, the flags and the payload size, low byte first. The
    // flags tell a reader whether 8 or 16 bytes of times follow.
    uint8_t header[6];
    header[0] = kRecordMarker;
    header[1] = static_cast<uint8_t>((relative ? kFlagRelative : kFlagAbsolute) | (syncPoint ? kFlagSyncPoint : 0));
    const auto cbData = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(cbData >> (8 * i));
    if (!writeBytes(header, sizeof header, "fwrite(&header, 1, sizeof(header), self.fp) == sizeof(header)", error))
        return false;

    // After a record from 1000 to 1200, one from 1200 to 1400 stores 200 and 200. A negative
    // difference keeps its two's complement bits, so -5 becomes FB FF FF FF.
    if (relative) {
        uint8_t t[4];
        const auto rs = static_cast<uint32_t>(startDelta);
        for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(rs >> (8 * i));
        if (!writeBytes(t, 4,
                        "fwrite(&rtRelativeStart, 1, sizeof(rtRelativeStart), self.fp) == sizeof(rtRelativeStart)",
                        error))
            return false;
        const auto re = static_cast<uint32_t>(endDelta);
        for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(re >> (8 * i));
        if (!writeBytes(t, 4, "fwrite(&rtRelativeEnd, 1, sizeof(rtRelativeEnd), self.fp) == sizeof(rtRelativeEnd)",
                        error))
            return false;
    } else {
        // The absolute form stores start and end as full 64-bit values and needs no earlier record
        // to be read.
        uint8_t t[8];
        auto put = [&t](int64_t v) {
            const auto u = static_cast<uint64_t>(v);
            for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(u >> (8 * i));
        };
        put(start);
        if (!writeBytes(t, 8, "fwrite(&rtStart, 1, sizeof(rtStart), self.fp) == sizeof(rtStart)", error)) return false;
        put(end);
        if (!writeBytes(t, 8, "fwrite(&rtEnd, 1, sizeof(rtEnd), self.fp) == sizeof(rtEnd)", error)) return false;
    }
    // An empty payload is skipped, as its data pointer may be null.
    if (size > 0 && !writeBytes(data, size, "fwrite(pData, 1, cbData, self.fp) == cbData", error)) return false;

    // Updated only once the whole record has been accepted, so a failed write leaves both times at
    // the last complete record.
    rtPreviousStart_ = start;
    rtPreviousEnd_ = end;
    return true;
}

bool BRVRRawSampleFileWriter::closeWithError(brv::Error* error) {
    // The clock is read first, so the stored end time does not include the time spent draining the
    // stream.
    const HNS nowHNS = ConvertToHNSFromNSDate(clock_.wallNow());
    if (!fp_) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "self.fp != NULL");
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }
    // Failures are noted here instead of returned at once, so that the stream is closed on every
    // path below. The first one found is the one reported.
    const char* failedCheck = nullptr;
    uint8_t t[8];
    // Low byte first, like the header's other fields.
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(static_cast<uint64_t>(nowHNS) >> (8 * i));
    // Seeking drains the buffer first, so a failure to store earlier records
    // shows up here at the latest; so do the flush and the close.
    if (::fseeko(fp_, static_cast<off_t>(kEndWallTimeOffset), SEEK_SET) != 0 || std::ferror(fp_)) {
        failedCheck = "fseeko(self.fp, offsetof(RawSampleFileHeader, rtEndWallTime), SEEK_SET) == 0";
    } else if (std::fwrite(t, 1, sizeof t, fp_) != sizeof t) {
        failedCheck = "fwrite(&nowHNS, 1, sizeof(nowHNS), self.fp) == sizeof(nowHNS)";
    } else if (std::fflush(fp_) != 0 || std::ferror(fp_)) {
        failedCheck = "fflush(self.fp) == 0";
    }
    // fclose ends the stream even when it fails, so the pointer is cleared either way. The
    // destructor then cannot close it twice, and later writes or closes fail with an error.
    const int closed = std::fclose(fp_);
    fp_ = nullptr;
    // A failed close is reported only if nothing failed before it, which keeps the earlier cause.
    if (!failedCheck && closed != 0) failedCheck = "fclose(fp) == 0";
    if (failedCheck) {
        brv::Error e = BRVErrors::errorWithCode(BRVRErrorFalse, failedCheck);
        BRVR_LOG_ERROR_OBJECT(e);
        brv::assignError(error, e);
        return false;
    }
    return true;
}
