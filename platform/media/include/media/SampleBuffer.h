#pragma once

// Media samples as they travel between capture, encoders and writers: rational
// times, immutable format descriptions and shared, immutable sample buffers.
// Frames and packets are retained, never copied, so a buffer can be handed to
// several queues at no cost.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
struct AVPacket;
}

namespace brv::media {

// A rational time: value / timescale seconds. An invalid time stands for "not
// known" (for example a decode time equal to the presentation time).
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static MediaTime invalid() { return {}; }
    static MediaTime make(int64_t value, int32_t timescale);
    static MediaTime zero() { return make(0, 1); }
    // The nearest time in the given timescale to `seconds`.
    static MediaTime fromSeconds(double seconds, int32_t timescale);

    bool isValid() const { return valid && timescale > 0; }
    double seconds() const;
    // The same time in another timescale, rounded to the nearest value (half
    // away from zero). Invalid stays invalid.
    MediaTime convertScale(int32_t newTimescale) const;

    // Three-way comparison of valid times across timescales; an invalid time
    // sorts before every valid one, two invalid times are equal.
    static int compare(const MediaTime& a, const MediaTime& b);

    friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
    friend bool operator!=(const MediaTime& a, const MediaTime& b) { return compare(a, b) != 0; }
    friend bool operator<(const MediaTime& a, const MediaTime& b) { return compare(a, b) < 0; }
    friend bool operator<=(const MediaTime& a, const MediaTime& b) { return compare(a, b) <= 0; }
    friend bool operator>(const MediaTime& a, const MediaTime& b) { return compare(a, b) > 0; }
    friend bool operator>=(const MediaTime& a, const MediaTime& b) { return compare(a, b) >= 0; }
    // Sum and difference; with different timescales the result takes the
    // larger one. Any invalid operand gives an invalid result.
    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);

    std::string description() const;
};

enum class MediaType { Audio, Video };
enum class AudioFormatId { PCMSigned16Interleaved, AAC };
enum class VideoCodec { RawPixels, H264 };
// YUYV422 and UYVY422 are packed 4:2:2 (Y0 Cb Y1 Cr and Cb Y0 Cr Y1), RGB24
// packed R G B: what cameras deliver besides the planar formats. MJPEG names
// a camera's compressed pictures only; no PixelBuffer holds it, because the
// camera's provider decodes every picture (libavcodec's mjpeg decoder) on its
// capture thread before a sample leaves it.
enum class PixelFormat { YUV420P, NV12, BGRA, YUYV422, UYVY422, RGB24, MJPEG };

// AV_PIX_FMT_NONE for MJPEG, which FFmpeg treats as a codec, not a layout.
AVPixelFormat toAVPixelFormat(PixelFormat format);
// False when FFmpeg's format has no counterpart here.
bool fromAVPixelFormat(AVPixelFormat av, PixelFormat* out);

class FormatDescription;
using FormatDescriptionPtr = std::shared_ptr<const FormatDescription>;

// What a stream of samples holds. Immutable once made; shared by all buffers
// of one stream.
class FormatDescription {
public:
    // Linear PCM, signed 16-bit, channels interleaved.
    static FormatDescriptionPtr pcmS16Interleaved(int sampleRate, int channels);
    // AAC-LC packets of `framesPerPacket` frames; `audioSpecificConfig` is the
    // decoder configuration the encoder gave (its extradata).
    static FormatDescriptionPtr aac(int sampleRate, int channels, std::vector<uint8_t> audioSpecificConfig,
                                    int framesPerPacket = 1024);
    static FormatDescriptionPtr rawVideo(PixelFormat format, int width, int height);
    // H.264 with the parameter sets (NAL units without start codes or length
    // prefixes) and the NAL length size of the access units, 4 for AVCC.
    static FormatDescriptionPtr h264(int width, int height, std::vector<std::vector<uint8_t>> sps,
                                     std::vector<std::vector<uint8_t>> pps, int nalLengthSize = 4);

    MediaType mediaType() const { return mediaType_; }
    bool isAudio() const { return mediaType_ == MediaType::Audio; }
    bool isVideo() const { return mediaType_ == MediaType::Video; }

    // Audio
    AudioFormatId audioFormat() const { return audioFormat_; }
    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    int bitsPerChannel() const { return bitsPerChannel_; }
    // Bytes of one frame (all channels) for PCM, 0 for compressed audio.
    int bytesPerFrame() const { return bytesPerFrame_; }
    // Frames per packet: 1 for PCM, 1024 for AAC-LC.
    int framesPerPacket() const { return framesPerPacket_; }
    const std::vector<uint8_t>& audioSpecificConfig() const { return audioSpecificConfig_; }

    // Video
    VideoCodec videoCodec() const { return videoCodec_; }
    PixelFormat pixelFormat() const { return pixelFormat_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::vector<uint8_t>>& sps() const { return sps_; }
    const std::vector<std::vector<uint8_t>>& pps() const { return pps_; }
    int nalLengthSize() const { return nalLengthSize_; }
    // The avcC decoder configuration record built from the parameter sets
    // (what an MP4 muxer takes as extradata). Empty when not H.264 or when a
    // parameter set is missing.
    std::vector<uint8_t> avcDecoderConfigurationRecord() const;

private:
    FormatDescription() = default;

    MediaType mediaType_ = MediaType::Audio;
    AudioFormatId audioFormat_ = AudioFormatId::PCMSigned16Interleaved;
    int sampleRate_ = 0;
    int channels_ = 0;
    int bitsPerChannel_ = 0;
    int bytesPerFrame_ = 0;
    int framesPerPacket_ = 0;
    std::vector<uint8_t> audioSpecificConfig_;
    VideoCodec videoCodec_ = VideoCodec::RawPixels;
    PixelFormat pixelFormat_ = PixelFormat::YUV420P;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::vector<uint8_t>> sps_;
    std::vector<std::vector<uint8_t>> pps_;
    int nalLengthSize_ = 4;
};

class PixelBuffer;
using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;

// One picture in an AVFrame. The producer fills a new buffer through
// mutableFrame() and then shares it as PixelBufferPtr; from then on nobody
// writes to it.
class PixelBuffer {
public:
    // A new picture with its planes allocated (32-byte aligned lines); null
    // when the size is out of range or memory runs out.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);
    // Takes a new reference on an existing frame (no pixel copy). Null when
    // the frame's format is not one of ours or it has no data.
    static std::shared_ptr<PixelBuffer> wrap(const AVFrame* frame);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat pixelFormat() const { return format_; }
    int width() const { return frame_->width; }
    int height() const { return frame_->height; }
    const AVFrame* avFrame() const { return frame_; }
    AVFrame* mutableFrame() { return frame_; }

private:
    friend class PixelBufferPool;
    PixelBuffer(AVFrame* frame, PixelFormat format) : frame_(frame), format_(format) {}
    // Hands the frame over to the caller; the buffer then frees nothing.
    AVFrame* releaseFrame() { return std::exchange(frame_, nullptr); }
    AVFrame* frame_;
    PixelFormat format_;
};

class SampleBuffer;
using SampleBufferPtr = std::shared_ptr<const SampleBuffer>;

struct SampleTiming {
    MediaTime presentationTime;
    MediaTime decodeTime;  // invalid: same as the presentation time
    MediaTime duration;
};

// One buffer of samples: some audio frames (PCM), one compressed packet (AAC
// or an H.264 access unit), or one picture. Immutable and shared.
class SampleBuffer {
public:
    // Interleaved PCM; the number of frames and the duration follow from the
    // byte count and the format. Null when the bytes are not whole frames.
    static SampleBufferPtr makePCM(FormatDescriptionPtr format, MediaTime presentationTime, std::vector<uint8_t> bytes);
    // A compressed packet (or any byte payload) owning `bytes`.
    static SampleBufferPtr makeData(FormatDescriptionPtr format, SampleTiming timing, int64_t numSamples,
                                    std::vector<uint8_t> bytes, bool keyframe = true);
    // A compressed packet that shares the AVPacket's reference-counted data
    // (the bytes are copied only when the packet is not reference counted).
    static SampleBufferPtr makeData(FormatDescriptionPtr format, SampleTiming timing, int64_t numSamples,
                                    const AVPacket* packet, bool keyframe);
    static SampleBufferPtr makeVideo(FormatDescriptionPtr format, SampleTiming timing, PixelBufferPtr pixels);

    const FormatDescriptionPtr& formatDescription() const { return format_; }
    MediaType mediaType() const { return format_->mediaType(); }
    MediaTime presentationTime() const { return timing_.presentationTime; }
    // The decode time, or the presentation time when none was given.
    MediaTime decodeTime() const;
    MediaTime duration() const { return timing_.duration; }
    const SampleTiming& timing() const { return timing_; }
    // Audio frames for PCM; 1 per compressed packet or picture.
    int64_t numSamples() const { return numSamples_; }

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // A data block, possibly empty (a picture buffer has none).
    bool hasData() const { return owner_ != nullptr; }

    // The picture of an uncompressed video buffer, else null.
    const PixelBufferPtr& pixelBuffer() const { return pixels_; }

    // For compressed video: the access unit can be decoded on its own.
    bool isKeyframe() const { return keyframe_; }

    // The same payload with other times (re-timing without copying).
    SampleBufferPtr withTiming(SampleTiming timing) const;

private:
    SampleBuffer() = default;

    FormatDescriptionPtr format_;
    SampleTiming timing_;
    int64_t numSamples_ = 0;
    std::shared_ptr<const void> owner_;  // keeps data_ alive
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    PixelBufferPtr pixels_;
    bool keyframe_ = true;
};

}  // namespace brv::media
