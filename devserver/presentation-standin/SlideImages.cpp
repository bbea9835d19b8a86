/*
 * Draws one slide's picture in memory and encodes it with libavcodec's MJPEG encoder, whose output
 * for a single frame is a complete JPEG file. Data runs one way: the settings open the encoder,
 * the frame's planes are filled by arithmetic on the slide number, and the resulting packets are
 * copied into a string. The three deleters tie the library's objects to scope, so the early
 * returns release whatever exists by then.
 */
#include "devserver/presentation-standin/SlideImages.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace standin {

namespace {

// The library's free functions take the address of a pointer and null it, so each deleter passes
// its own by-value copy.
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

std::string slideImageJpeg(int64_t slideNumber, int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return {};
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context) return {};
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = AVRational{1, 25};
    // Fixed-quality mode: the scale of 4 goes in lambda units here and again on the frame below,
    // which is where the encoder looks for it per picture.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 4;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return {};

    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame) return {};
    frame->format = context->pix_fmt;
    frame->width = width;
    frame->height = height;
    frame->quality = context->global_quality;
    // Format and size must be set before this call, because it derives the plane sizes from them.
    // Rows may be padded, hence the addressing through linesize below.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
    // As many bright bars as the slide's number, on a background whose tint
    // follows it too, so that two slides never give the same picture.
    const int bars = static_cast<int>(slideNumber % 16) + 1;
    // Brightness depends on x alone. Slide 1 gives bars = 2, so at width 320 a row splits into
    // four bands of 80 pixels: dark, bright, dark, bright.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame->data[0][y * frame->linesize[0] + x] = ((x * bars * 2 / width) % 2) ? 220 : 40;
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            // The bar count repeats after 16 slides, and the tint tells those apart: slide 1 gets
            // 101 and 169, slide 17 gets 181 and 185. The colour planes have half the width and
            // height in 4:2:0.
            frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(64 + (slideNumber * 37) % 128);
            frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(192 - (slideNumber * 23) % 128);
        }
    frame->pts = 0;

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) return {};
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return {};
    // A null frame starts draining, so the loop below receives everything still held and ends when
    // the encoder reports its end.
    if (avcodec_send_frame(context.get(), nullptr) < 0) return {};
    std::string bytes;
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
        bytes.append(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
        av_packet_unref(packet.get());
    }
    return bytes;
}

}  // namespace standin
