/*
 * Encodes interleaved 16-bit PCM to AAC-LC packets with FFmpeg's "aac" encoder. sendFrame converts
 * each block to planar float in one reused frame and hands it to the encoder; receivePacket takes
 * out what is ready, and sendEnd starts the final drain. The encoder, converter and frame are
 * built together by open(), which create and reset both call. There is no lock, so calls on one
 * session must not overlap.
 */
#include "codec/AACEncoderSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace brv::codec {

struct AACEncoderSession::Impl {
    int sampleRate = 0;
    int channels = 0;
    int64_t bitrate = 0;
    AVCodecContext* ctx = nullptr;
    SwrContext* swr = nullptr;
    AVFrame* frame = nullptr;
    int64_t samplesSent = 0;
    media::FormatDescriptionPtr format;

    ~Impl() { close(); }

    // Works in any state: the FFmpeg free functions accept null and set the pointer to null, so a
    // partly finished open() can be closed, or closed twice.
    void close() {
        swr_free(&swr);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }

    int open() {
        close();
        samplesSent = 0;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        if (!ctx || !frame) return AVERROR(ENOMEM);
        ctx->sample_rate = sampleRate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->bit_rate = bitrate;
        ctx->profile = FF_PROFILE_AAC_LOW;
        // One tick is one sample, so a pts is simply the count of samples sent before the frame.
        ctx->time_base = AVRational{1, sampleRate};
        // The AudioSpecificConfig goes into the format description, never
        // into the packets (no ADTS headers).
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(ctx, codec, nullptr);
        if (r < 0) return r;

        // Rate and layout are the same on both sides, so only the sample format and interleaving
        // change: n frames in give n frames out, with no resampling delay.
        r = swr_alloc_set_opts2(&swr, &ctx->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate, &ctx->ch_layout,
                                AV_SAMPLE_FMT_S16, sampleRate, 0, nullptr);
        if (r < 0) return r;
        if ((r = swr_init(swr)) < 0) return r;

        frame->format = AV_SAMPLE_FMT_FLTP;
        // frame_size is known only once the encoder is open. The buffer allocated below holds one
        // full frame, which is why sendFrame refuses more.
        frame->nb_samples = ctx->frame_size;
        frame->sample_rate = sampleRate;
        if ((r = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout)) < 0) return r;
        if ((r = av_frame_get_buffer(frame, 0)) < 0) return r;

        std::vector<uint8_t> asc(ctx->extradata, ctx->extradata + ctx->extradata_size);
        format = media::FormatDescription::aac(sampleRate, channels, std::move(asc), ctx->frame_size);
        return format ? 0 : AVERROR(EINVAL);
    }
};

AACEncoderSession::AACEncoderSession() : impl_(std::make_unique<Impl>()) {}
AACEncoderSession::~AACEncoderSession() = default;

std::unique_ptr<AACEncoderSession> AACEncoderSession::create(int sampleRate, int channels, int64_t bitrate,
                                                             int* status) {
    auto fail = [status](int r) {
        if (status) *status = r;
        return nullptr;
    };
    if (sampleRate < 8000 || sampleRate > 96000 || channels < 1 || channels > 8 || bitrate <= 0)
        return fail(AVERROR(EINVAL));
    std::unique_ptr<AACEncoderSession> s(new AACEncoderSession);
    s->impl_->sampleRate = sampleRate;
    s->impl_->channels = channels;
    s->impl_->bitrate = bitrate;
    if (int r = s->impl_->open(); r < 0) return fail(r);
    if (status) *status = 0;
    return s;
}

int AACEncoderSession::frameSize() const { return impl_->ctx->frame_size; }
int AACEncoderSession::sampleRate() const { return impl_->sampleRate; }
int AACEncoderSession::channels() const { return impl_->channels; }
int64_t AACEncoderSession::bitrate() const { return impl_->bitrate; }
int AACEncoderSession::initialPadding() const { return impl_->ctx->initial_padding; }
const media::FormatDescriptionPtr& AACEncoderSession::formatDescription() const { return impl_->format; }

int AACEncoderSession::sendFrame(const uint8_t* pcm, int frames) {
    if (!pcm || frames <= 0 || frames > impl_->ctx->frame_size) return AVERROR(EINVAL);
    AVFrame* f = impl_->frame;
    // The encoder may still reference the previous frame's buffers.
    int r = av_frame_make_writable(f);
    if (r < 0) return r;
    // A block may be shorter than frame_size, but FFmpeg takes a short one only as the last before
    // the end.
    f->nb_samples = frames;
    const uint8_t* in[1] = {pcm};
    r = swr_convert(impl_->swr, f->data, frames, in, frames);
    if (r < 0) return r;
    f->pts = impl_->samplesSent;
    impl_->samplesSent += frames;
    r = avcodec_send_frame(impl_->ctx, f);
    // Back to the full size, because av_frame_make_writable sizes a replacement buffer by
    // nb_samples; after a short block the next full one would not fit.
    f->nb_samples = impl_->ctx->frame_size;
    return r;
}

// A second call gets AVERROR_EOF from the encoder and still returns 0.
int AACEncoderSession::sendEnd() {
    int r = avcodec_send_frame(impl_->ctx, nullptr);
    return r == AVERROR_EOF ? 0 : r;
}

int AACEncoderSession::receivePacket(AVPacket* packet) { return avcodec_receive_packet(impl_->ctx, packet); }

// An encoder that was sent the end takes no more frames, so a new one is opened with the same
// settings. Packets not yet received are dropped, pts starts at 0 again and the format description
// is replaced.
int AACEncoderSession::reset() { return impl_->open(); }

}  // namespace brv::codec
