/*
 * Makes predictable pictures and tones for encoder tests and measures what comes back. Both decode
 * functions follow the same path: openDecoder sets up libavcodec with the codec's configuration
 * bytes, decodeAll feeds the units and drains the decoder, and a callback gathers sizes and
 * counts. A decoder that cannot be opened shows as a result with zero counts, so callers have to
 * compare the counts and not just the errors.
 */
#include "tests/platform/codec/support/CodecTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace brv::test {

media::PixelBufferPtr makeTestPicture(media::PixelFormat format, int width, int height, int index) {
    auto pb = media::PixelBuffer::create(format, width, height);
    if (!pb) return nullptr;
    AVFrame* f = pb->mutableFrame();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A diagonal ramp that wraps at 256 and moves by 4 per index: x = 10, y = 20, index =
            // 3 gives 42.
            const uint8_t v = static_cast<uint8_t>((x + y + 4 * index) & 0xFF);
            switch (format) {
            case media::PixelFormat::BGRA: {
                uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
                p[0] = v;
                p[1] = static_cast<uint8_t>(255 - v);
                p[2] = static_cast<uint8_t>((x * 3 + index) & 0xFF);
                p[3] = 255;
                break;
            }
            default: f->data[0][y * f->linesize[0] + x] = v; break;
            }
        }
    }
    if (format == media::PixelFormat::YUV420P) {
        // Each chroma plane is flat and changes with the index: for index 5, plane 1 holds 96 + 32
        // + 5 = 133 and plane 2 holds 165. The largest value, 175, fits a byte.
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < height / 2; ++y)
                std::memset(f->data[p] + y * f->linesize[p], 96 + 32 * p + index % 16, width / 2);
    } else if (format == media::PixelFormat::NV12) {
        // NV12 interleaves both chroma components in one plane, so a row takes width bytes at half
        // the height; 128 is neutral colour.
        for (int y = 0; y < height / 2; ++y) std::memset(f->data[1] + y * f->linesize[1], 128, width);
    }
    return pb;
}

media::SampleBufferPtr makeVideoFrame(media::PixelFormat format, int width, int height, int index,
                                      media::MediaTime presentationTime) {
    auto pixels = makeTestPicture(format, width, height, index);
    auto fd = media::FormatDescription::rawVideo(format, width, height);
    return media::SampleBuffer::makeVideo(fd, {presentationTime, {}, {}}, pixels);
}

std::vector<uint8_t> makeTone(int frames, int channels, int sampleRate, int64_t startFrame, double frequency) {
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * 2);
    for (int i = 0; i < frames; ++i) {
        // Time counts from startFrame, so buffers made for consecutive positions join without a
        // jump in phase.
        const double t = double(startFrame + i) / sampleRate;
        // Half of full scale, so the peak is 16384 and stays inside 16 bits.
        const auto s = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(2 * M_PI * frequency * t)));
        for (int c = 0; c < channels; ++c) {
            const size_t o = (size_t(i) * channels + c) * 2;
            // Low byte first, whatever the host's byte order.
            bytes[o] = static_cast<uint8_t>(s & 0xFF);
            bytes[o + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
    }
    return bytes;
}

namespace {
AVCodecContext* openDecoder(AVCodecID id, const std::vector<uint8_t>& extradata) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!extradata.empty()) {
        // The context frees this memory together with itself, so it has to come from libavutil's
        // allocator. The zeroed padding is required because bitstream readers may read past the
        // end of the data.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    // avcodec_free_context also sets ctx to null, so a failed open returns null.
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

template <typename OnFrame>
int decodeAll(AVCodecContext* ctx, const std::vector<std::vector<uint8_t>>& units, OnFrame onFrame) {
    int errors = 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        // One packet may yield no frame or several, so frames are taken until the decoder has none
        // ready.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            onFrame(frame);
            av_frame_unref(frame);
        }
    };
    for (const auto& u : units) {
        if (av_new_packet(pkt, static_cast<int>(u.size())) < 0) return -1;
        std::memcpy(pkt->data, u.data(), u.size());
        if (avcodec_send_packet(ctx, pkt) < 0) ++errors;
        av_packet_unref(pkt);
        receive();
    }
    // A null packet starts draining; without it, frames the decoder still holds would be lost.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return errors;
}
}  // namespace

DecodedVideo decodeH264(const std::vector<uint8_t>& extradata, const std::vector<std::vector<uint8_t>>& accessUnits) {
    DecodedVideo out;
    AVCodecContext* ctx = openDecoder(AV_CODEC_ID_H264, extradata);
    if (!ctx) return out;
    // Asks the decoder to fail on damaged data rather than conceal it and carry on.
    ctx->err_recognition |= AV_EF_EXPLODE;
    out.errors = decodeAll(ctx, accessUnits, [&](AVFrame* f) {
        ++out.frames;
        out.width = f->width;
        out.height = f->height;
        if (f->decode_error_flags) ++out.errors;
    });
    avcodec_free_context(&ctx);
    return out;
}

DecodedAudio decodeAAC(const std::vector<uint8_t>& asc, const std::vector<std::vector<uint8_t>>& packets) {
    DecodedAudio out;
    AVCodecContext* ctx = openDecoder(AV_CODEC_ID_AAC, asc);
    if (!ctx) return out;
    out.errors = decodeAll(ctx, packets, [&](AVFrame* f) {
        out.samples += f->nb_samples;
        out.channels = f->ch_layout.nb_channels;
        out.sampleRate = f->sample_rate;
        // Planar float has one plane per channel. Another sample format would leave peak at 0.
        if (f->format == AV_SAMPLE_FMT_FLTP) {
            for (int c = 0; c < out.channels; ++c) {
                const float* s = reinterpret_cast<const float*>(f->extended_data[c]);
                for (int i = 0; i < f->nb_samples; ++i) out.peak = std::max(out.peak, double(std::fabs(s[i])));
            }
        }
    });
    avcodec_free_context(&ctx);
    return out;
}

std::string ffprobeJson(const std::string& path) {
    // The path comes from the test's own temporary folder; quote it anyway.
    std::string quoted = "'";
    // A quote in the path closes the string, adds an escaped quote and opens it again: a'b becomes
    // 'a'\''b'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string cmd = "ffprobe -v error -show_streams -show_format -of json " + quoted;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace brv::test
