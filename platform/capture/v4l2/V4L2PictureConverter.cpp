/*
 * Converts camera pictures through one of two paths that meet at the scaler. setUp must run first:
 * it creates a decoder for motion JPEG and nothing for raw layouts, and convert picks the path by
 * whether that decoder exists. decode and stageRaw both hand over plane pointers plus a ScalerKey,
 * and scale writes the result into the caller's frame. Decoder, frames and scaler are reused from
 * picture to picture until release.
 */
#include "platform/capture/v4l2/V4L2PictureConverter.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "base/Bundle.h"
#include "capture/CaptureDevice.h"
#include "log/SystemLog.h"

namespace brv::capture::v4l2 {

namespace {

void logDecodeError(const std::string& message) {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".capture", "V4L2");
    log.log(brv::log::Level::Error, message);
}

// The decoder's full-range ("J") layouts are the plain ones with a range flag
// for the scaler, which otherwise warns on every picture.
AVPixelFormat withoutFullRange(AVPixelFormat format, bool* fullRange) {
    *fullRange = true;
    // YUVJ422P becomes YUV422P with the flag left true; a format without a "J" twin takes the flag
    // back in the default case and passes unchanged.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    default: *fullRange = false; return format;
    }
}

}  // namespace

V4L2PictureConverter::~V4L2PictureConverter() { release(); }

bool V4L2PictureConverter::setUp(const Source& source, brv::Error* error) {
    source_ = source;
    if (!source.motionJpeg) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    packet_ = av_packet_alloc();
    decoded_ = av_frame_alloc();
    // The order matters: a missing codec leaves decoder_ null and stops the test before
    // avcodec_open2. Whatever was allocated before a failure stays in the members until release()
    // frees it.
    if (!decoder_ || !packet_ || !decoded_ || avcodec_open2(decoder_, codec, nullptr) < 0) {
        assignError(error, captureError(CaptureErrorDeviceFailed, "No motion JPEG decoder could be set up."));
        return false;
    }
    return true;
}

bool V4L2PictureConverter::convert(const uint8_t* bytes, size_t used, AVFrame* out) {
    Planes planes;
    ScalerKey key;
    const bool read = decoder_ ? decode(bytes, used, &planes, &key) : stageRaw(bytes, used, &planes, &key);
    return read && scale(planes, key, out);
}

bool V4L2PictureConverter::decode(const uint8_t* bytes, size_t used, Planes* planes, ScalerKey* key) {
    av_packet_unref(packet_);
    // The copy is needed because the decoder may read past the packet's end; av_new_packet adds
    // zeroed padding there, which a driver's buffer does not promise.
    if (used == 0 || av_new_packet(packet_, static_cast<int>(used)) < 0) return false;
    std::memcpy(packet_->data, bytes, used);
    if (avcodec_send_packet(decoder_, packet_) < 0 || avcodec_receive_frame(decoder_, decoded_) < 0) {
        // Cameras send a broken picture now and then; the next one counts.
        if (!reportedUndecodable_) logDecodeError("A camera picture could not be decoded; dropping such pictures");
        // Nothing clears this flag, not even release(), so one converter logs the failure once
        // however many pictures it drops.
        reportedUndecodable_ = true;
        return false;
    }
    // Only pointers are passed on. They refer to decoded_ and hold until the next picture is
    // received into it.
    for (int i = 0; i < 4; ++i) {
        planes->data[i] = decoded_->data[i];
        planes->lineSizes[i] = decoded_->linesize[i];
    }
    *key = {decoded_->width, decoded_->height, AV_PIX_FMT_NONE, false};
    key->format = withoutFullRange(static_cast<AVPixelFormat>(decoded_->format), &key->fullRange);
    return true;
}

bool V4L2PictureConverter::stageRaw(const uint8_t* bytes, size_t used, Planes* planes, ScalerKey* key) {
    *key = {source_.width, source_.height, source_.layout, false};
    int lineSizes[4] = {};
    if (av_image_fill_linesizes(lineSizes, key->format, source_.width) < 0) return false;
    // The tight line size is the minimum; a smaller or zero bytesPerLine is ignored. At width 1280
    // with 1344 bytes per line, NV12 gets 1344 for both planes and YUV420P gets 1344, 672 and 672.
    if (source_.bytesPerLine > lineSizes[0]) {
        // Padded lines: the chroma planes follow the padding (half of it for
        // 4:2:0's separate planes).
        const int chroma = key->format == AV_PIX_FMT_YUV420P ? source_.bytesPerLine / 2 : source_.bytesPerLine;
        lineSizes[0] = source_.bytesPerLine;
        if (lineSizes[1]) lineSizes[1] = chroma;
        if (lineSizes[2]) lineSizes[2] = chroma;
    }
    uint8_t* pointers[4] = {};
    const int size =
        av_image_fill_pointers(pointers, key->format, source_.height, const_cast<uint8_t*>(bytes), lineSizes);
    // size is what the whole layout needs. YUV420P at 1280x720 with 1344-byte lines takes 967680 +
    // 2 * 241920 = 1451520 bytes, so a buffer with fewer used bytes is dropped before anything
    // reads past them.
    if (size < 0 || static_cast<size_t>(size) > used) return false;  // a short picture
    // The scaler's vector code reads past the end of its lines, and the
    // driver's buffer may end where its mapping does: it reads from a padded
    // copy instead.
    if (!ensureStaging(key->format)) return false;
    const uint8_t* source[4] = {pointers[0], pointers[1], pointers[2], pointers[3]};
    av_image_copy(staging_->data, staging_->linesize, source, lineSizes, key->format, source_.width, source_.height);
    for (int i = 0; i < 4; ++i) {
        planes->data[i] = staging_->data[i];
        planes->lineSizes[i] = staging_->linesize[i];
    }
    return true;
}

// Allocated at the first raw picture and then kept. Its size and format come from the source given
// to setUp, so a different source needs release() first.
bool V4L2PictureConverter::ensureStaging(AVPixelFormat format) {
    if (staging_) return true;
    staging_ = av_frame_alloc();
    if (!staging_) return false;
    staging_->format = format;
    staging_->width = source_.width;
    staging_->height = source_.height;
    if (av_frame_get_buffer(staging_, 64) < 0) {
        // Freed on failure, so staging_ is either null or has its buffers, and the next picture
        // tries again.
        av_frame_free(&staging_);
        return false;
    }
    return true;
}

bool V4L2PictureConverter::scale(const Planes& planes, const ScalerKey& key, AVFrame* out) {
    const auto target = static_cast<AVPixelFormat>(out->format);
    // Returns the same context while sizes and formats are unchanged; otherwise it frees the old
    // one and makes a new one, so the old pointer must be replaced even by null.
    scaler_ = sws_getCachedContext(scaler_, key.width, key.height, key.format, out->width, out->height, target,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return false;
    if (!(key == scalerKey_)) {
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        const bool rgb = target == AV_PIX_FMT_RGB24 || target == AV_PIX_FMT_BGRA;
        // RGB targets get full-range output and the others limited range. The last three values
        // are neutral: brightness 0, and contrast and saturation of 65536, which is 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(scaler_, coefficients, key.fullRange ? 1 : 0, coefficients, rgb ? 1 : 0, 0, 1 << 16,
                                 1 << 16);
        scalerKey_ = key;
    }
    sws_scale(scaler_, planes.data, planes.lineSizes, 0, key.height, out->data, out->linesize);
    return true;
}

// Can run more than once, as the destructor may follow an explicit call: the libav functions
// accept null and clear the pointer they are given. sws_freeContext takes the pointer by value, so
// scaler_ is cleared by hand, and the key is reset so that a new scaler gets its colour ranges
// again.
void V4L2PictureConverter::release() {
    if (scaler_) sws_freeContext(scaler_);
    scaler_ = nullptr;
    scalerKey_ = {};
    avcodec_free_context(&decoder_);
    av_packet_free(&packet_);
    av_frame_free(&decoded_);
    av_frame_free(&staging_);
}

}  // namespace brv::capture::v4l2
