/*
 * Encodes pixel buffers to H.264 with libx264 on a thread of the session's own and delivers
 * samples or errors through a callback on that thread. encodeFrame queues a job; run takes the
 * jobs in order, process has prepare fit the picture to the output size and sends it, and drain
 * turns finished packets into samples. The mutex guards the queue and the busy, ended and quit
 * flags, while the encoder is driven without it. completeFrames encodes what is queued and
 * flushes, invalidate throws the queue away, and after either no frame is accepted.
 */
#include "codec/H264CompressionSession.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "codec/H264Bitstream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace brv::codec {

namespace {

// Real-time use on a small machine: the preset keeps three ladder levels of
// 720p well ahead of real time; zero-latency tuning gives up look-ahead and
// frame reordering so that every frame comes out as soon as it went in.
constexpr const char* kPreset = "veryfast";
constexpr const char* kTune = "zerolatency";
// Key frames only where the caller forces them (or the fallback interval
// runs out): the segmenting downstream relies on knowing where they fall.
constexpr const char* kX264Params = "cabac=1:scenecut=0";
constexpr int kScaleFlags = SWS_BILINEAR;

// Rounds to thousandths so that the rate can be written as a fraction: 29.97 gives 29970, used as
// 29970/1000. The lower limit on the rate in create keeps the result above zero.
int framerate1000(double fps) { return static_cast<int>(std::trunc(fps * 1000.0 + 0.5)); }

// Returns 0 when no interval is set, otherwise at least 1: 2 seconds at 29.97 fps is 59.94, so 60
// frames.
int keyIntervalFrames(const H264SessionSettings& s) {
    if (s.maxKeyFrameIntervalSeconds <= 0) return 0;
    return std::max(1, static_cast<int>(std::lround(s.maxKeyFrameIntervalSeconds * s.expectedFrameRate)));
}

// The level comes in tenths: 31 gives "3.1" and 40 gives "4.0".
std::string levelText(int level) { return std::to_string(level / 10) + "." + std::to_string(level % 10); }

// A flush job has null pixels and an empty time, so flush must be looked at before the other
// members.
struct Job {
    media::PixelBufferPtr pixels;
    media::MediaTime presentationTime;
    bool forceKeyFrame = false;
    bool flush = false;
};

}  // namespace

struct H264CompressionSession::Impl {
    H264SessionSettings settings;
    OutputCallback callback;
    AVCodecContext* ctx = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* scaled = nullptr;  // reused target of the scaler
    AVFrame* passthrough = nullptr;
    AVPacket* packet = nullptr;
    media::FormatDescriptionPtr format;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    // True from the moment a job leaves the queue until its callbacks have returned. An empty
    // queue alone does not mean the thread is idle.
    bool busy = false;
    bool ended = false;  // takes no more frames
    bool quit = false;
    std::thread thread;

    // Frames are numbered for the encoder; the numbers map back to the
    // callers' exact presentation times (compared by value downstream).
    int64_t nextFrameNumber = 0;
    // An entry is added before its frame is sent and removed by its packet, or at once when
    // sending fails.
    std::map<int64_t, media::MediaTime> presentationTimes;

    // By now the session's destructor has joined the thread, if there was one. Each free call
    // accepts null, so this also cleans up after an open() that stopped half-way.
    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&scaled);
        av_frame_free(&passthrough);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    int open();
    void run();
    void process(Job& job);
    int prepare(const Job& job, AVFrame** out);
    void drain();
};

int H264CompressionSession::Impl::open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    ctx = avcodec_alloc_context3(codec);
    scaled = av_frame_alloc();
    passthrough = av_frame_alloc();
    packet = av_packet_alloc();
    if (!ctx || !scaled || !passthrough || !packet) return AVERROR(ENOMEM);

    const int fps1000 = framerate1000(settings.expectedFrameRate);
    ctx->width = settings.width;
    ctx->height = settings.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame at the expected rate, so a plain frame counter serves as pts. The
    // encoder never sees the callers' own times.
    ctx->time_base = AVRational{1000, fps1000};
    ctx->framerate = AVRational{fps1000, 1000};
    ctx->bit_rate = settings.averageBitRate;
    ctx->max_b_frames = 0;
    ctx->thread_count = settings.threads;
    // Puts SPS and PPS into extradata, from which the format description is built below.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int keyint = keyIntervalFrames(settings);
    ctx->gop_size = keyint > 0 ? keyint : 0;
    std::string params = kX264Params;
    // With no interval, key frames after the first come only from forceKeyFrame.
    if (keyint <= 0) params += ":keyint=infinite";

    av_opt_set(ctx->priv_data, "preset", kPreset, 0);
    av_opt_set(ctx->priv_data, "tune", kTune, 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    av_opt_set(ctx->priv_data, "level", levelText(settings.level).c_str(), 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);

    int r = avcodec_open2(ctx, codec, nullptr);
    if (r < 0) return r;

    std::vector<std::vector<uint8_t>> sps, pps;
    for (const auto& unit : splitAnnexB(ctx->extradata, static_cast<size_t>(ctx->extradata_size))) {
        // NAL unit types 7 and 8 are SPS and PPS. The views point into extradata, so the bytes are
        // copied.
        if (nalUnitType(unit) == 7) sps.emplace_back(unit.data, unit.data + unit.size);
        if (nalUnitType(unit) == 8) pps.emplace_back(unit.data, unit.data + unit.size);
    }
    if (sps.empty() || pps.empty()) return AVERROR_INVALIDDATA;
    // The 4 matches the length prefix that appendLengthPrefixed writes in front of each NAL unit
    // in drain.
    format = media::FormatDescription::h264(settings.width, settings.height, std::move(sps), std::move(pps), 4);
    return format ? 0 : AVERROR(EINVAL);
}

// The mutex is released while a job is processed, so callers can go on queueing and a callback can
// call back into the session. Jobs still queued when quit is set are processed before the thread
// returns.
void H264CompressionSession::Impl::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        cv.wait(lock, [this] { return quit || !jobs.empty(); });
        if (jobs.empty()) return;  // quit with nothing left
        Job job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        lock.unlock();
        cv.notify_all();  // room for a waiting encodeFrame
        process(job);
        // The job lets go of the picture before busy is cleared, so this reference is gone when
        // completeFrames or invalidate stops waiting.
        job.pixels.reset();
        lock.lock();
        busy = false;
        cv.notify_all();
    }
}

// On success *out is one of the two frames owned by Impl, not a new one. When it is passthrough,
// the caller has to unreference it after sending.
int H264CompressionSession::Impl::prepare(const Job& job, AVFrame** out) {
    const AVFrame* src = job.pixels->avFrame();
    AVFrame* frame;
    if (src->format == AV_PIX_FMT_YUV420P && src->width == settings.width && src->height == settings.height) {
        // The source already fits: hand the encoder a reference, no copy.
        int r = av_frame_ref(passthrough, src);
        if (r < 0) return r;
        frame = passthrough;
    } else {
        // The context is reused while the source size and format stay the same and rebuilt when
        // they change, so sources may vary mid-stream. The whole source is stretched over the
        // whole output; its aspect ratio is not kept.
        sws =
            sws_getCachedContext(sws, src->width, src->height, static_cast<AVPixelFormat>(src->format), settings.width,
                                 settings.height, AV_PIX_FMT_YUV420P, kScaleFlags, nullptr, nullptr, nullptr);
        if (!sws) return AVERROR(EINVAL);
        if (!scaled->buf[0]) {
            scaled->format = AV_PIX_FMT_YUV420P;
            scaled->width = settings.width;
            scaled->height = settings.height;
            int r = av_frame_get_buffer(scaled, 32);
            if (r < 0) return r;
        }
        // The encoder may still hold the last picture: never write into it.
        int r = av_frame_make_writable(scaled);
        if (r < 0) return r;
        sws_scale(sws, src->data, src->linesize, 0, src->height, scaled->data, scaled->linesize);
        frame = scaled;
    }
    frame->pts = nextFrameNumber;
    // Set for every frame, since the scaled frame is reused and would otherwise carry a forced key
    // frame over to the next picture.
    frame->pict_type = job.forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    *out = frame;
    return 0;
}

void H264CompressionSession::Impl::process(Job& job) {
    int r;
    if (job.flush) {
        // A null frame tells the encoder that no more input follows; drain then receives the
        // remaining packets up to AVERROR_EOF.
        r = avcodec_send_frame(ctx, nullptr);
    } else {
        AVFrame* frame = nullptr;
        r = prepare(job, &frame);
        if (r == 0) {
            presentationTimes[nextFrameNumber++] = job.presentationTime;
            r = avcodec_send_frame(ctx, frame);
            // The encoder has taken what it needs by now, and passthrough must be empty before the
            // next av_frame_ref.
            if (frame == passthrough) av_frame_unref(passthrough);
            if (r < 0) presentationTimes.erase(nextFrameNumber - 1);
        }
    }
    if (r < 0 && r != AVERROR_EOF) {
        callback(r, nullptr);
        return;
    }
    drain();
}

// Stops normally at EAGAIN (the encoder wants more input) or AVERROR_EOF (flushed). Other codes go
// to the callback with a null sample.
void H264CompressionSession::Impl::drain() {
    int r;
    while ((r = avcodec_receive_packet(ctx, packet)) == 0) {
        media::SampleTiming timing;
        // The packet's pts is the frame number set in prepare.
        auto it = presentationTimes.find(packet->pts);
        if (it != presentationTimes.end()) {
            timing.presentationTime = it->second;
            timing.decodeTime = it->second;  // no reordering: decode order is presentation order
            presentationTimes.erase(it);
        }
        std::vector<uint8_t> avcc;
        // Start codes become lengths: 00 00 00 01 before a 5-byte unit turns into 00 00 00 05. The
        // bytes are copied, so the packet can be released before the callback runs.
        appendLengthPrefixed(splitAnnexB(packet->data, static_cast<size_t>(packet->size)), &avcc);
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
        callback(0, media::SampleBuffer::makeData(format, timing, 1, std::move(avcc), key));
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) callback(r, nullptr);
}

H264CompressionSession::H264CompressionSession() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<H264CompressionSession> H264CompressionSession::create(const H264SessionSettings& settings,
                                                                       OutputCallback callback, int* status) {
    auto fail = [status](int r) {
        if (status) *status = r;
        return nullptr;
    };
    // Sizes must be even because 4:2:0 chroma has half the width and height. The negated rate
    // comparison also turns away NaN, which would pass a plain "<= 0.01" test.
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2 ||
        settings.width > 8192 || settings.height > 8192 || settings.averageBitRate <= 0 ||
        !(settings.expectedFrameRate > 0.01) || settings.expectedFrameRate > 1000 || !callback)
        return fail(AVERROR(EINVAL));
    std::unique_ptr<H264CompressionSession> s(new H264CompressionSession);
    s->impl_->settings = settings;
    s->impl_->callback = std::move(callback);
    if (int r = s->impl_->open(); r < 0) return fail(r);
    Impl* impl = s->impl_.get();
    // Started only once the encoder is open, so run never meets a half-built one. It holds the
    // Impl pointer, which stays valid because the destructor joins before impl_ is freed.
    s->impl_->thread = std::thread([impl] { impl->run(); });
    if (status) *status = 0;
    return s;
}

// Frames still queued are encoded and reach the callback before this returns. It must run on a
// thread other than the session's own, which cannot join itself.
H264CompressionSession::~H264CompressionSession() {
    // A session whose encoder never opened has no thread to complete its
    // frames: waiting for one would never end.
    if (!impl_->thread.joinable()) return;
    completeFrames();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->quit = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// 0 means queued, not encoded: encoding errors arrive later through the callback. Returns
// AVERROR_EOF once the session has ended.
int H264CompressionSession::encodeFrame(media::PixelBufferPtr pixels, media::MediaTime presentationTime,
                                        bool forceKeyFrame) {
    if (!pixels || !presentationTime.isValid()) return AVERROR(EINVAL);
    {
        std::unique_lock lock(impl_->mutex);
        // Hold the caller while the encoder is behind, so frames back up in the
        // caller's own bounded queue (which drops) instead of piling up here.
        // The session's own thread never waits for itself.
        if (impl_->thread.get_id() != std::this_thread::get_id()) {
            // The test for ended also releases a caller blocked here when another thread completes
            // or invalidates the session.
            impl_->cv.wait(lock, [this] { return impl_->ended || impl_->jobs.size() < kMaxQueuedFrames; });
        }
        if (impl_->ended) return AVERROR_EOF;
        impl_->jobs.push_back(Job{std::move(pixels), presentationTime, forceKeyFrame, false});
    }
    impl_->cv.notify_all();
    return 0;
}

// The flush job is the last in the queue, since ended is set under the same lock. Further calls
// add no second flush and only wait.
int H264CompressionSession::completeFrames() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->ended) {
        impl_->ended = true;
        impl_->jobs.push_back(Job{nullptr, {}, false, true});
        impl_->cv.notify_all();
    }
    if (impl_->thread.get_id() == std::this_thread::get_id()) return 0;  // from a callback
    impl_->cv.wait(lock, [this] { return impl_->jobs.empty() && !impl_->busy; });
    return 0;
}

// Queued frames, and a queued flush, are dropped without a callback. The job in progress runs to
// its end, so its callbacks may still arrive during the wait, but none follow once this returns on
// another thread.
void H264CompressionSession::invalidate() {
    std::unique_lock lock(impl_->mutex);
    impl_->ended = true;
    impl_->jobs.clear();
    impl_->cv.notify_all();
    if (impl_->thread.get_id() == std::this_thread::get_id()) return;
    impl_->cv.wait(lock, [this] { return !impl_->busy; });
}

const media::FormatDescriptionPtr& H264CompressionSession::formatDescription() const { return impl_->format; }

const H264SessionSettings& H264CompressionSession::settings() const { return impl_->settings; }

int64_t H264CompressionSession::averageBitRate() const { return impl_->ctx->bit_rate; }

std::string H264CompressionSession::pixelBufferAttributes() const {
    return "{\n    PixelFormatType = yuv420p;\n    Width = " + std::to_string(impl_->settings.width) +
           ";\n    Height = " + std::to_string(impl_->settings.height) + ";\n}";
}

// The ffmpeg command-line form of what open() sets, sharing its constants and helpers; a change to
// the encoder options there has to be made here too. A thread count of 0 is left out, leaving the
// choice to ffmpeg.
std::vector<std::string> H264CompressionSession::ffmpegArguments(const H264SessionSettings& s) {
    std::vector<std::string> args = {"-preset",     kPreset,
                                     "-tune",       kTune,
                                     "-profile:v",  "main",
                                     "-level:v",    levelText(s.level),
                                     "-b:v",        std::to_string(s.averageBitRate),
                                     "-bf",         "0",
                                     "-forced-idr", "1"};
    const int keyint = keyIntervalFrames(s);
    std::string params = kX264Params;
    if (keyint > 0) {
        args.insert(args.end(), {"-g", std::to_string(keyint)});
    } else {
        params += ":keyint=infinite";
    }
    args.insert(args.end(), {"-x264-params", params});
    if (s.threads > 0) args.insert(args.end(), {"-threads", std::to_string(s.threads)});
    return args;
}

// Has to agree with kScaleFlags.
const char* H264CompressionSession::scaleFlagsName() { return "bilinear"; }

}  // namespace brv::codec
