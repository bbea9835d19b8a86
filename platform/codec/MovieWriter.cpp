/*
 * Muxes one audio and one video track into an MP4 through libavformat. Inputs are registered while
 * the status is Unknown, startWriting() opens the file and writes the header, and buffers are then
 * accepted until finishWriting() drains the encoder, writes the trailer and closes the file.
 * Buffer times are taken relative to the session start, which must be set before the first append.
 * PCM collects in a byte queue, is cut into encoder frames and leaves as AAC packets, while
 * ready-made AAC and H.264 are copied straight into packets. One mutex guards this state, and an
 * FFmpeg failure while writing moves the writer to Failed, after which appends are refused.
 */
#include "codec/MovieWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "codec/AACEncoderSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace brv::codec {

namespace {
constexpr AVRational kVideoTimeBase{1, 90000};
// Longest stretch of silence put in for audio missing between two buffers;
// the rest of a longer hole (a stalled device, a clock jump) is closed up.
constexpr int kMaxSilenceSeconds = 10;

bool isPCM(const media::FormatDescriptionPtr& f) {
    return f && f->isAudio() && f->audioFormat() == media::AudioFormatId::PCMSigned16Interleaved;
}
// The AudioSpecificConfig must be present because it becomes the track's extradata. appendAAC()
// uses this test too, so a passed-through buffer whose format lacks the config is refused.
bool isAAC(const media::FormatDescriptionPtr& f) {
    return f && f->isAudio() && f->audioFormat() == media::AudioFormatId::AAC && !f->audioSpecificConfig().empty();
}
bool isH264(const media::FormatDescriptionPtr& f) {
    return f && f->isVideo() && f->videoCodec() == media::VideoCodec::H264;
}

// Gives `par` its own copy of the codec configuration. It must come from FFmpeg's allocator
// because libavformat frees it with the stream. The zeroed padding lets FFmpeg's bitstream readers
// run past the end, and extradata_size leaves that padding out. Returns 0 or AVERROR(ENOMEM).
int copyExtradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return AVERROR(ENOMEM);
    if (!bytes.empty()) std::memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = static_cast<int>(bytes.size());
    return 0;
}
}  // namespace

// The methods in here take no lock themselves: the public methods hold `mutex` around them.
// Locking again inside would deadlock, since std::mutex is not recursive.
struct MovieWriter::Impl {
    std::string path;
    AVFormatContext* fmt = nullptr;
    // One packet reused for both tracks, which works because writes happen under the mutex and
    // each write leaves it blank.
    AVPacket* packet = nullptr;
    mutable std::mutex mutex;
    Status status = Status::Unknown;
    int lastError = 0;
    // True from a successful avio_open until finishWriting() closes the file; tells the destructor
    // whether there is still something to close.
    bool fileOpen = false;

    media::MediaTime sessionStart;

    // Audio: PCM gathered into whole encoder frames, or AAC passed through.
    AVStream* audioStream = nullptr;
    // Set only when the input is PCM. After a successful addAudioInput() exactly one of `aac` and
    // `aacFormat` is set, and that decides the path a buffer takes.
    std::unique_ptr<AACEncoderSession> aac;
    media::FormatDescriptionPtr pcmFormat;
    media::FormatDescriptionPtr aacFormat;  // set when AAC is passed through
    // Used by the pass-through path only. INT64_MIN lets the first packet pass the "must move
    // forward" test.
    int64_t lastAudioDts = INT64_MIN;
    // PCM bytes not yet sent to the encoder, including inserted silence.
    std::vector<uint8_t> pending;
    // Bytes of `pending` already sent. It moves only within encodePending() and is back at 0 when
    // that succeeds.
    size_t pendingOffset = 0;
    bool audioStarted = false;
    int64_t audioStartSamples = 0;  // first PCM sample's place on the file's timeline
    int64_t audioFramesIn = 0;      // PCM frames put on the track since then, silence included
    int64_t audioClosedUp = 0;      // frames of holes too long to fill, left out of the track

    AVStream* videoStream = nullptr;
    int64_t lastVideoDts = INT64_MIN;

    ~Impl() {
        av_packet_free(&packet);
        if (fmt) {
            // avformat_free_context() does not close the file, so this has to come first.
            if (fileOpen) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }

    void fail(int r) {
        status = Status::Failed;
        lastError = r;
    }

    // Takes out what the encoder has ready and hands it to the muxer. EAGAIN (more input needed)
    // and EOF (fully drained) are the normal ends of the loop and count as success.
    int writeAudioPackets() {
        int r;
        while ((r = aac->receivePacket(packet)) == 0) {
            // The encoder counts from the first sample it was sent, less its priming; this moves
            // the packet to the track's place in the file. With a start of 4800 and a priming of
            // 1024, the first packet lands at 3776.
            packet->pts += audioStartSamples;
            packet->dts += audioStartSamples;
            av_packet_rescale_ts(packet, AVRational{1, aac->sampleRate()}, audioStream->time_base);
            packet->stream_index = audioStream->index;
            // Takes over the packet's data and leaves the packet blank, so the loop can reuse it
            // without an unref.
            r = av_interleaved_write_frame(fmt, packet);
            if (r < 0) return r;
        }
        return (r == AVERROR(EAGAIN) || r == AVERROR_EOF) ? 0 : r;
    }

    // Sends whole encoder frames from `pending`. With `all` the short remainder goes too, which
    // the encoder accepts only as its last frame, so that is for finishWriting() alone. Example:
    // 10000 bytes at 4 bytes per frame and 1024 frames per packet give two sends of 4096 bytes;
    // the other 1808 wait, or with `all` go out as 452 frames.
    int encodePending(bool all) {
        const size_t bpf = static_cast<size_t>(pcmFormat->bytesPerFrame());
        const size_t frameBytes = static_cast<size_t>(aac->frameSize()) * bpf;
        while (pending.size() - pendingOffset >= frameBytes || (all && pending.size() > pendingOffset)) {
            const size_t n = std::min(frameBytes, pending.size() - pendingOffset);
            int r = aac->sendFrame(pending.data() + pendingOffset, static_cast<int>(n / bpf));
            if (r < 0) return r;
            pendingOffset += n;
            // Drained after each send, because an encoder whose output is not collected may refuse
            // further input.
            if ((r = writeAudioPackets()) < 0) return r;
        }
        // Keep the partial frame at the front for the next buffer.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingOffset));
        // The sent bytes were just erased in one go after the loop, which avoids shifting the
        // queue once per frame.
        pendingOffset = 0;
        return 0;
    }

    // Writes a copy of the buffer's bytes as one packet of `stream`, with times
    // given in `timeBase`. False, and the writer Failed, when that fails.
    bool writeCopy(AVStream* stream, const media::SampleBufferPtr& b, AVRational timeBase, int64_t pts,
                   int64_t duration, bool key) {
        int r = av_new_packet(packet, static_cast<int>(b->size()));
        if (r < 0) {
            fail(r);
            return false;
        }
        std::memcpy(packet->data, b->data(), b->size());
        // Decode time equals presentation time, so callers must append in decode order without
        // frame reordering.
        packet->pts = packet->dts = pts;
        packet->duration = duration;
        // The stream's time base is read here because the muxer may replace the requested one when
        // it writes the header.
        av_packet_rescale_ts(packet, timeBase, stream->time_base);
        if (key) packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = stream->index;
        r = av_interleaved_write_frame(fmt, packet);
        av_packet_unref(packet);
        if (r < 0) {
            fail(r);
            return false;
        }
        return true;
    }

    // Pass-through audio: the format must match the one registered. Unlike the PCM path, holes are
    // not filled and overlaps are not trimmed; the packet keeps its own time.
    bool appendAAC(const media::SampleBufferPtr& b) {
        const auto& f = b->formatDescription();
        if (!isAAC(f) || f->sampleRate() != aacFormat->sampleRate() || f->channels() != aacFormat->channels() ||
            !b->hasData() || b->size() == 0 || b->size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
            !b->presentationTime().isValid())
            return false;
        const int sr = aacFormat->sampleRate();
        const int64_t pts = (b->presentationTime() - sessionStart).convertScale(sr).value;
        if (pts < 0) return true;  // before the file's start: left out
        // The muxer needs increasing times within a track, so a repeated or backward time is
        // refused without failing the writer.
        if (pts <= lastAudioDts) return false;
        const int64_t duration =
            b->duration().isValid() ? b->duration().convertScale(sr).value : aacFormat->framesPerPacket();
        if (!writeCopy(audioStream, b, AVRational{1, sr}, pts, duration, true)) return false;
        lastAudioDts = pts;
        return true;
    }

    // Places PCM on the track by its presentation time. True can also mean that the whole buffer
    // was skipped as too early or already covered; false is a refused buffer or, with the status
    // Failed, an encoding or writing error.
    bool appendAudio(const media::SampleBufferPtr& b) {
        if (aacFormat) return appendAAC(b);
        if (!isPCM(b->formatDescription()) || !b->hasData() ||
            b->formatDescription()->sampleRate() != pcmFormat->sampleRate() ||
            b->formatDescription()->channels() != pcmFormat->channels() || !b->presentationTime().isValid())
            return false;
        const int sr = pcmFormat->sampleRate();
        const size_t bpf = static_cast<size_t>(pcmFormat->bytesPerFrame());
        const uint8_t* data = b->data();
        // Cuts off an incomplete trailing frame, which would shift the channels of everything
        // queued after it.
        size_t size = b->size() - b->size() % bpf;
        const int64_t offset = (b->presentationTime() - sessionStart).convertScale(sr).value;
        // Frames at the front of this buffer that are already on the track.
        int64_t skipFrames = 0;
        if (!audioStarted) {
            // Audio from before the file's start: keep only what follows it.
            skipFrames = offset < 0 ? -offset : 0;
        } else {
            // The track follows the buffers' times: a buffer lost upstream
            // becomes silence, an overlap is not played twice. The difference
            // is measured from the start, so it never grows past the
            // tolerance (20 ms, well inside what lip sync forgives), and
            // capture jitter below it causes no clicks.
            const int64_t gap = offset - (audioStartSamples + audioFramesIn + audioClosedUp);
            // In frames: 960 at 48 kHz.
            const int64_t tolerance = sr / 50;
            if (gap > tolerance) {
                // At 48 kHz, a buffer at 50400 when 48000 was expected gets 2400 frames of
                // silence. A 15 s hole (720000 frames) gets 480000, and the other 240000 go to
                // audioClosedUp.
                const int64_t silence = std::min<int64_t>(gap, int64_t(kMaxSilenceSeconds) * sr);
                pending.insert(pending.end(), static_cast<size_t>(silence) * bpf, 0);
                audioFramesIn += silence;
                // Counted in the expected position, so that the next buffer does not see the same
                // hole again.
                audioClosedUp += gap - silence;
            } else if (gap < -tolerance) {
                skipFrames = -gap;
            }
        }
        if (skipFrames > 0) {
            // Nothing new in this buffer. If audio has not started it stays so, and a later buffer
            // sets the start.
            if (static_cast<uint64_t>(skipFrames) >= size / bpf) return true;
            data += static_cast<size_t>(skipFrames) * bpf;
            size -= static_cast<size_t>(skipFrames) * bpf;
        }
        if (!audioStarted) {
            // A late first buffer makes the track start late instead of being preceded by silence.
            audioStartSamples = offset > 0 ? offset : 0;
            audioStarted = true;
        }
        audioFramesIn += static_cast<int64_t>(size / bpf);
        pending.insert(pending.end(), data, data + size);
        int r = encodePending(false);
        if (r < 0) {
            fail(r);
            return false;
        }
        return true;
    }

    bool appendVideo(const media::SampleBufferPtr& b) {
        if (!isH264(b->formatDescription()) || !b->hasData() || b->size() == 0 ||
            b->size() > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE || !b->presentationTime().isValid())
            return false;
        // Kept in the source's timescale until the single rounding below, so rounding errors do
        // not add up from frame to frame.
        const media::MediaTime rel = b->presentationTime() - sessionStart;
        if (rel.value < 0) return false;  // before the file's start
        // For example, 20 at a timescale of 600 becomes 3000 in a 1/90000 time base.
        const int64_t pts =
            av_rescale_q_rnd(rel.value, AVRational{1, rel.timescale}, videoStream->time_base, AV_ROUND_NEAR_INF);
        // Without frame reordering decode order is presentation order; a
        // time that does not move forward cannot be stored.
        if (pts <= lastVideoDts) return false;
        int64_t duration = 0;
        if (b->duration().isValid() && b->duration().value > 0) {
            duration = av_rescale_q_rnd(b->duration().value, AVRational{1, b->duration().timescale},
                                        videoStream->time_base, AV_ROUND_NEAR_INF);
        } else if (lastVideoDts != INT64_MIN) {
            // Encoder output carries no duration. The file takes every frame's
            // length from the next frame's time, except the last one's: give
            // each the length of the step before it, so the last frame is not
            // cut to nothing.
            duration = pts - lastVideoDts;
        }
        if (!writeCopy(videoStream, b, videoStream->time_base, pts, duration, b->isKeyframe())) return false;
        lastVideoDts = pts;
        return true;
    }
};

MovieWriter::MovieWriter() : impl_(std::make_unique<Impl>()) {}

MovieWriter::~MovieWriter() {
    const bool unfinished = impl_->status == Status::Writing || impl_->status == Status::Failed;
    const std::string path = impl_->path;
    const bool made = impl_->fileOpen || impl_->status == Status::Failed;
    // Closes the file before it is removed; the path and the flags were copied above because they
    // go away with impl_.
    impl_.reset();
    if (unfinished && made) std::remove(path.c_str());
}

std::unique_ptr<MovieWriter> MovieWriter::create(const std::string& path, int* status) {
    std::unique_ptr<MovieWriter> w(new MovieWriter);
    w->impl_->path = path;
    int r = avformat_alloc_output_context2(&w->impl_->fmt, nullptr, "mp4", path.c_str());
    if (r >= 0 && !(w->impl_->packet = av_packet_alloc())) r = AVERROR(ENOMEM);
    if (status) *status = r < 0 ? r : 0;
    return r < 0 ? nullptr : std::move(w);
}

bool MovieWriter::canAddAudioInput(const media::FormatDescriptionPtr& audioFormat) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status == Status::Unknown && !impl_->audioStream && (isPCM(audioFormat) || isAAC(audioFormat));
}

int MovieWriter::addAudioInput(const media::FormatDescriptionPtr& audioFormat, int64_t bitrate) {
    // Called before locking, since the check takes the same mutex.
    if (!canAddAudioInput(audioFormat)) return AVERROR(EINVAL);
    std::lock_guard lock(impl_->mutex);
    int r = 0;
    std::unique_ptr<AACEncoderSession> aac;
    media::FormatDescriptionPtr aacFormat = audioFormat;
    if (isPCM(audioFormat)) {
        // The encoder is opened before the stream is made, so a failure here leaves no
        // half-described track in the context.
        aac = AACEncoderSession::create(audioFormat->sampleRate(), audioFormat->channels(), bitrate, &r);
        if (!aac) return r;
        // The track is described by what the encoder puts out, not by the PCM that goes in.
        aacFormat = aac->formatDescription();
    }
    AVStream* st = avformat_new_stream(impl_->fmt, nullptr);
    if (!st) return AVERROR(ENOMEM);
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = aacFormat->sampleRate();
    av_channel_layout_default(&par->ch_layout, aacFormat->channels());
    par->bit_rate = bitrate;
    par->frame_size = aacFormat->framesPerPacket();
    // Encoded here: the encoder's priming is known and trimmed on playback.
    if (aac) par->initial_padding = aac->initialPadding();
    if ((r = copyExtradata(par, aacFormat->audioSpecificConfig())) < 0) return r;
    st->time_base = AVRational{1, aacFormat->sampleRate()};
    impl_->audioStream = st;
    if (aac) {
        impl_->aac = std::move(aac);
        impl_->pcmFormat = audioFormat;
    } else {
        impl_->aacFormat = audioFormat;
    }
    return 0;
}

bool MovieWriter::canAddVideoInput(const media::FormatDescriptionPtr& h264Format) const {
    std::lock_guard lock(impl_->mutex);
    // Stricter than the per-buffer check: the decoder configuration record is needed here as the
    // track's extradata, while appended buffers need only be H.264.
    return impl_->status == Status::Unknown && !impl_->videoStream && isH264(h264Format) &&
           !h264Format->avcDecoderConfigurationRecord().empty();
}

int MovieWriter::addVideoInput(const media::FormatDescriptionPtr& h264Format) {
    if (!canAddVideoInput(h264Format)) return AVERROR(EINVAL);
    std::lock_guard lock(impl_->mutex);
    AVStream* st = avformat_new_stream(impl_->fmt, nullptr);
    if (!st) return AVERROR(ENOMEM);
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = h264Format->width();
    par->height = h264Format->height();
    par->format = AV_PIX_FMT_YUV420P;
    if (int r = copyExtradata(par, h264Format->avcDecoderConfigurationRecord()); r < 0) return r;
    st->time_base = kVideoTimeBase;
    impl_->videoStream = st;
    return 0;
}

bool MovieWriter::startWriting() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status != Status::Unknown) return false;
    int r = avio_open(&impl_->fmt->pb, impl_->path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        impl_->fail(r);
        return false;
    }
    impl_->fileOpen = true;
    // The header fixes the set of tracks, which is why inputs are accepted only while the status
    // is Unknown. On failure the file stays open and the destructor closes and removes it.
    if ((r = avformat_write_header(impl_->fmt, nullptr)) < 0) {
        impl_->fail(r);
        return false;
    }
    impl_->status = Status::Writing;
    return true;
}

// Call it before the first append. A later call shifts only the buffers that follow, not what is
// already on the tracks.
void MovieWriter::startSessionAtSourceTime(media::MediaTime sourceTime) {
    std::lock_guard lock(impl_->mutex);
    impl_->sessionStart = sourceTime;
}

bool MovieWriter::isReadyForMoreMediaData(media::MediaType medium) const {
    std::lock_guard lock(impl_->mutex);
    const bool has = medium == media::MediaType::Audio ? impl_->audioStream != nullptr : impl_->videoStream != nullptr;
    return has && impl_->status == Status::Writing;
}

bool MovieWriter::appendSampleBuffer(media::MediaType medium, const media::SampleBufferPtr& buffer) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status != Status::Writing || !buffer || !impl_->sessionStart.isValid()) return false;
    if (medium == media::MediaType::Audio) {
        return impl_->audioStream && impl_->appendAudio(buffer);
    }
    return impl_->videoStream && impl_->appendVideo(buffer);
}

// A repeated call does no work and reports whether the first one completed.
bool MovieWriter::finishWriting() {
    std::lock_guard lock(impl_->mutex);
    Impl& m = *impl_;
    if (m.status != Status::Writing) return m.status == Status::Completed;
    int r = 0;
    if (m.aac && m.audioStarted) {
        // The order matters: the remaining PCM, then the end signal, then the packets the encoder
        // held back, and only then the trailer, after which no packet can be added.
        r = m.encodePending(true);
        if (r >= 0) r = m.aac->sendEnd();
        if (r >= 0) r = m.writeAudioPackets();
    }
    if (r >= 0) r = av_write_trailer(m.fmt);
    // Closed even after an error. A close error counts only if nothing failed earlier, so
    // lastError() keeps the first cause.
    const int closed = avio_closep(&m.fmt->pb);
    m.fileOpen = false;
    if (r >= 0) r = closed;
    if (r < 0) {
        m.fail(r);
        return false;
    }
    m.status = Status::Completed;
    return true;
}

MovieWriter::Status MovieWriter::status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

int MovieWriter::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

std::string MovieWriter::errorDescription() const {
    // lastError() does the locking, so this method must not hold the mutex.
    const int e = lastError();
    if (e == 0) return {};
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, buf, sizeof buf);
    return buf;
}

}  // namespace brv::codec
