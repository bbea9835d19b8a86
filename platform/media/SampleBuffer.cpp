/*
 * Builds the values that media samples are made of: rational times, format descriptions, pixel
 * buffers and the sample buffers that tie them together. The factories check their arguments first
 * and answer null, or an invalid time, instead of a half-built object. Encoded or PCM bytes stay
 * alive through a type-erased owner, either a vector or an FFmpeg buffer reference, while pictures
 * travel as a shared PixelBuffer. Changing or comparing time scales goes through 128-bit products,
 * so the multiplication itself cannot overflow.
 */
#include "media/SampleBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace brv::media {

namespace {

using i128 = __int128;

// Rounds num/den to the nearest integer, halves away from zero.
int64_t roundedDivide(i128 num, i128 den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const i128 half = den / 2;
    // Division truncates toward zero, so half the divisor is added to the magnitude and the sign
    // put back after. 5/2 gives (5+1)/2 = 3, -5/2 gives -3, and 7/3 gives (7+1)/3 = 2.
    i128 q = num >= 0 ? (num + half) / den : -((-num + half) / den);
    // Out-of-range quotients stick at the nearest limit instead of wrapping in the cast below.
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

// Largest dimension accepted for a picture; keeps size arithmetic far from overflow.
constexpr int kMaxDimension = 16384;

}  // namespace

MediaTime MediaTime::make(int64_t value, int32_t timescale) {
    // Refusing a scale of zero or less here keeps the divisions in seconds() and convertScale()
    // defined for times made by this function.
    if (timescale <= 0) return invalid();
    return MediaTime{value, timescale, true};
}

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
    if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
    // Rounded, not truncated: 0.0333 s at scale 600 is 19.98 and becomes 20 ticks.
    return make(static_cast<int64_t>(std::llround(seconds * timescale)), timescale);
}

double MediaTime::seconds() const {
    if (!isValid()) return std::nan("");
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(int32_t newTimescale) const {
    if (!isValid() || newTimescale <= 0) return invalid();
    if (newTimescale == timescale) return *this;
    // Changing the scale can lose precision: 1001/30000 at scale 600 is 20.02 and becomes 20, and
    // converting that back gives 1000/30000.
    return make(roundedDivide(static_cast<i128>(value) * newTimescale, timescale), newTimescale);
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
    const bool av = a.isValid(), bv = b.isValid();
    // Two invalid times compare equal, and an invalid one sorts before a valid one, so sorting
    // stays consistent.
    if (!av || !bv) return av == bv ? 0 : (av ? 1 : -1);
    // Cross-multiplying avoids the rounding of convertScale(): for 1/3 against 333/1000 it
    // compares 1000 with 999, so the first is later.
    const i128 l = static_cast<i128>(a.value) * b.timescale;
    const i128 r = static_cast<i128>(b.value) * a.timescale;
    return l < r ? -1 : (l > r ? 1 : 0);
}

namespace {
MediaTime combine(const MediaTime& a, const MediaTime& b, int sign) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    // The finer scale is kept, but the coarser operand may still be rounded: 1/3 + 1/4 uses scale
    // 4, turns 1/3 into 1/4 and gives 2/4.
    const int32_t ts = std::max(a.timescale, b.timescale);
    const MediaTime ca = a.convertScale(ts), cb = b.convertScale(ts);
    return MediaTime::make(ca.value + sign * cb.value, ts);
}
}  // namespace

MediaTime operator+(const MediaTime& a, const MediaTime& b) { return combine(a, b, 1); }
MediaTime operator-(const MediaTime& a, const MediaTime& b) { return combine(a, b, -1); }

std::string MediaTime::description() const {
    if (!isValid()) return "{INVALID}";
    char buf[96];
    std::snprintf(buf, sizeof buf, "{%lld/%d = %.3f}", static_cast<long long>(value), timescale, seconds());
    return buf;
}

AVPixelFormat toAVPixelFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::YUV420P: return AV_PIX_FMT_YUV420P;
    case PixelFormat::NV12: return AV_PIX_FMT_NV12;
    case PixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case PixelFormat::YUYV422: return AV_PIX_FMT_YUYV422;
    case PixelFormat::UYVY422: return AV_PIX_FMT_UYVY422;
    case PixelFormat::RGB24: return AV_PIX_FMT_RGB24;
    // MJPEG is compressed data, so no raw pixel layout matches it.
    case PixelFormat::MJPEG: return AV_PIX_FMT_NONE;
    }
    return AV_PIX_FMT_NONE;
}

// On false *out is left untouched, so the result must be tested before the format is used, as
// wrap() does.
bool fromAVPixelFormat(AVPixelFormat av, PixelFormat* out) {
    switch (av) {
    case AV_PIX_FMT_YUV420P: *out = PixelFormat::YUV420P; return true;
    case AV_PIX_FMT_NV12: *out = PixelFormat::NV12; return true;
    case AV_PIX_FMT_BGRA: *out = PixelFormat::BGRA; return true;
    case AV_PIX_FMT_YUYV422: *out = PixelFormat::YUYV422; return true;
    case AV_PIX_FMT_UYVY422: *out = PixelFormat::UYVY422; return true;
    case AV_PIX_FMT_RGB24: *out = PixelFormat::RGB24; return true;
    default: return false;
    }
}

FormatDescriptionPtr FormatDescription::pcmS16Interleaved(int sampleRate, int channels) {
    if (sampleRate <= 0 || channels <= 0 || channels > 64) return nullptr;
    std::shared_ptr<FormatDescription> d(new FormatDescription);
    d->mediaType_ = MediaType::Audio;
    d->audioFormat_ = AudioFormatId::PCMSigned16Interleaved;
    d->sampleRate_ = sampleRate;
    d->channels_ = channels;
    d->bitsPerChannel_ = 16;
    // Two bytes per sample for each channel, so stereo gives 4; makePCM() divides by this to count
    // frames.
    d->bytesPerFrame_ = 2 * channels;
    d->framesPerPacket_ = 1;
    return d;
}

FormatDescriptionPtr FormatDescription::aac(int sampleRate, int channels, std::vector<uint8_t> audioSpecificConfig,
                                            int framesPerPacket) {
    if (sampleRate <= 0 || channels <= 0 || channels > 64 || framesPerPacket <= 0) return nullptr;
    std::shared_ptr<FormatDescription> d(new FormatDescription);
    d->mediaType_ = MediaType::Audio;
    d->audioFormat_ = AudioFormatId::AAC;
    d->sampleRate_ = sampleRate;
    d->channels_ = channels;
    // Compressed audio has no fixed number of bits or bytes per frame, hence the zeros here and
    // below.
    d->bitsPerChannel_ = 0;
    d->bytesPerFrame_ = 0;
    d->framesPerPacket_ = framesPerPacket;
    d->audioSpecificConfig_ = std::move(audioSpecificConfig);
    return d;
}

FormatDescriptionPtr FormatDescription::rawVideo(PixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    std::shared_ptr<FormatDescription> d(new FormatDescription);
    d->mediaType_ = MediaType::Video;
    d->videoCodec_ = VideoCodec::RawPixels;
    d->pixelFormat_ = format;
    d->width_ = width;
    d->height_ = height;
    return d;
}

FormatDescriptionPtr FormatDescription::h264(int width, int height, std::vector<std::vector<uint8_t>> sps,
                                             std::vector<std::vector<uint8_t>> pps, int nalLengthSize) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    // The configuration record stores this size minus one in two bits, and H.264 allows just the
    // lengths 1, 2 and 4.
    if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return nullptr;
    std::shared_ptr<FormatDescription> d(new FormatDescription);
    d->mediaType_ = MediaType::Video;
    d->videoCodec_ = VideoCodec::H264;
    d->width_ = width;
    d->height_ = height;
    d->sps_ = std::move(sps);
    d->pps_ = std::move(pps);
    d->nalLengthSize_ = nalLengthSize;
    return d;
}

std::vector<uint8_t> FormatDescription::avcDecoderConfigurationRecord() const {
    if (videoCodec_ != VideoCodec::H264 || sps_.empty() || pps_.empty()) return {};
    // Bytes 1 to 3 of the first SPS are read below, so it needs at least four. The record counts
    // SPS in five bits and PPS in eight, hence the limits 31 and 255.
    if (sps_[0].size() < 4 || sps_.size() > 31 || pps_.size() > 255) return {};
    std::vector<uint8_t> r;
    r.push_back(1);           // configurationVersion
    r.push_back(sps_[0][1]);  // AVCProfileIndication
    r.push_back(sps_[0][2]);  // profile_compatibility
    r.push_back(sps_[0][3]);  // AVCLevelIndication
    // The upper six bits are reserved ones and the lower two hold the length size minus one: a
    // size of 4 gives 0xFF.
    r.push_back(static_cast<uint8_t>(0xFC | (nalLengthSize_ - 1)));
    // Three reserved one bits, then the five-bit count: a single SPS gives 0xE1.
    r.push_back(static_cast<uint8_t>(0xE0 | sps_.size()));
    auto put = [&r](const std::vector<uint8_t>& ps) {
        // The length goes first, as 16 bits with the high byte leading: 300 bytes are written as
        // 0x01 0x2C.
        r.push_back(static_cast<uint8_t>(ps.size() >> 8));
        r.push_back(static_cast<uint8_t>(ps.size()));
        r.insert(r.end(), ps.begin(), ps.end());
    };
    for (const auto& s : sps_) {
        // A set too long for the 16-bit length voids the whole record, since a cut length would
        // misplace everything after it.
        if (s.size() > 0xFFFF) return {};
        put(s);
    }
    r.push_back(static_cast<uint8_t>(pps_.size()));
    for (const auto& p : pps_) {
        if (p.size() > 0xFFFF) return {};
        put(p);
    }
    return r;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = toAVPixelFormat(format);
    f->width = width;
    f->height = height;
    // Rows are padded for alignment, so step between them by the frame's linesize, not by the
    // width. MJPEG arrives here as AV_PIX_FMT_NONE, which fails, so no buffer is made for it.
    if (av_frame_get_buffer(f, 32) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(f, format));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(const AVFrame* frame) {
    if (!frame || !frame->data[0] || frame->width <= 0 || frame->height <= 0) return nullptr;
    PixelFormat format;
    if (!fromAVPixelFormat(static_cast<AVPixelFormat>(frame->format), &format)) return nullptr;
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    // Takes a reference of its own, so the caller may release its frame afterwards. The planes of
    // a reference-counted frame are shared, not copied, and a write through one frame shows in the
    // other.
    if (av_frame_ref(f, frame) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(f, format));
}

PixelBuffer::~PixelBuffer() { av_frame_free(&frame_); }

SampleBufferPtr SampleBuffer::makePCM(FormatDescriptionPtr format, MediaTime presentationTime,
                                      std::vector<uint8_t> bytes) {
    if (!format || !format->isAudio() || format->audioFormat() != AudioFormatId::PCMSigned16Interleaved) return nullptr;
    const size_t bpf = static_cast<size_t>(format->bytesPerFrame());
    // A partial frame is refused: 10 bytes of stereo leave a remainder of 2. Empty input passes
    // and makes a sample of zero frames.
    if (bpf == 0 || bytes.size() % bpf != 0) return nullptr;
    const int64_t frames = static_cast<int64_t>(bytes.size() / bpf);
    // The duration follows from the byte count: 4096 stereo bytes are 1024 frames, or 1024/48000 s
    // at 48 kHz. The sample rate must be read before format is moved away below.
    SampleTiming timing{presentationTime, MediaTime::invalid(), MediaTime::make(frames, format->sampleRate())};
    return makeData(std::move(format), timing, frames, std::move(bytes), true);
}

SampleBufferPtr SampleBuffer::makeData(FormatDescriptionPtr format, SampleTiming timing, int64_t numSamples,
                                       std::vector<uint8_t> bytes, bool keyframe) {
    if (!format || numSamples < 0) return nullptr;
    std::shared_ptr<SampleBuffer> b(new SampleBuffer);
    // The vector moves to the heap before its address is taken, so data_ stays valid for as long
    // as owner_ holds it.
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    b->format_ = std::move(format);
    b->timing_ = timing;
    b->numSamples_ = numSamples;
    b->data_ = owner->data();
    b->size_ = owner->size();
    b->owner_ = std::move(owner);
    b->keyframe_ = keyframe;
    return b;
}

SampleBufferPtr SampleBuffer::makeData(FormatDescriptionPtr format, SampleTiming timing, int64_t numSamples,
                                       const AVPacket* packet, bool keyframe) {
    if (!format || !packet || numSamples < 0 || packet->size < 0) return nullptr;
    // Without a buffer reference the packet does not own its bytes and they may vanish after the
    // call, so they are copied.
    if (!packet->buf) {
        std::vector<uint8_t> copy(packet->data, packet->data + packet->size);
        return makeData(std::move(format), timing, numSamples, std::move(copy), keyframe);
    }
    AVBufferRef* ref = av_buffer_ref(packet->buf);
    if (!ref) return nullptr;
    std::shared_ptr<SampleBuffer> b(new SampleBuffer);
    b->format_ = std::move(format);
    b->timing_ = timing;
    b->numSamples_ = numSamples;
    // The packet's data may start inside the buffer and cover just part of it, so pointer and size
    // come from the packet, not from the reference.
    b->data_ = packet->data;
    b->size_ = static_cast<size_t>(packet->size);
    // The deleter restores the erased type and drops this sample's reference; FFmpeg frees the
    // bytes when the last one goes.
    b->owner_ = std::shared_ptr<const void>(ref, [](const void* p) {
        auto* r = static_cast<AVBufferRef*>(const_cast<void*>(p));
        av_buffer_unref(&r);
    });
    b->keyframe_ = keyframe;
    return b;
}

SampleBufferPtr SampleBuffer::makeVideo(FormatDescriptionPtr format, SampleTiming timing, PixelBufferPtr pixels) {
    if (!format || !format->isVideo() || !pixels) return nullptr;
    std::shared_ptr<SampleBuffer> b(new SampleBuffer);
    b->format_ = std::move(format);
    b->timing_ = timing;
    b->numSamples_ = 1;
    b->pixels_ = std::move(pixels);
    return b;
}

MediaTime SampleBuffer::decodeTime() const {
    // Samples that are not reordered may leave the decode time invalid, as makePCM() does; the
    // presentation time then serves for both.
    return timing_.decodeTime.isValid() ? timing_.decodeTime : timing_.presentationTime;
}

SampleBufferPtr SampleBuffer::withTiming(SampleTiming timing) const {
    // Copies the handles, not the payload: both samples share the same bytes or picture, and this
    // one keeps its timing.
    std::shared_ptr<SampleBuffer> b(new SampleBuffer(*this));
    b->timing_ = timing;
    return b;
}

}  // namespace brv::media
