/*
 * Turns captured frames into H.264 by way of a compression session and rewrites the session's
 * length-prefixed output as Annex B. Initialization checks the settings, creates the session and
 * publishes the key frame interval. Submission then decides whether a frame is due as a forced key
 * frame and notes its presentation time. The session's callback looks that time up to learn
 * whether the parameter sets belong in front, converts the frame and hands both forms to the
 * delegate. Submission, stop and callback may run on different threads, so the session and the
 * noted times have a lock each.
 */
#include "recorder/Recording/BRVRH264Encoder.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Groundwork/BRVLog.h"
#include "codec/H264CompressionSession.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRDefaults.h"

extern "C" {
#include <libavutil/error.h>
}

using namespace groundwork;

using brv::media::MediaTime;
using brv::media::SampleBuffer;
using brv::media::SampleBufferPtr;

namespace {

// The key frame interval shared by every encoder of the process; written by
// each initialization, read for every frame.
std::mutex s_h264GOPIntervalLock;
// Three seconds applies until the first successful initialization replaces it.
MediaTime s_h264GOPInterval = MediaTime::make(3, 1);

// The last encoder initialized decides for all: encoders already running pick up the new interval
// with their next frame.
void setGOPInterval(MediaTime interval) {
    std::lock_guard lock(s_h264GOPIntervalLock);
    s_h264GOPInterval = interval;
}

#if defined(__aarch64__)
// Goes into the session settings and is what h264Level() reports; the log text below must be kept
// in step by hand.
constexpr int kH264Level = 50;
constexpr const char* kProfileLevelLog = "H.264 main profile level 5.0";
#else
constexpr int kH264Level = 42;
constexpr const char* kProfileLevelLog = "H.264 main profile level 4.2";
#endif

// Status given when the format description lacks a parameter set.
constexpr int kMissingParameterSetStatus = AVERROR(EINVAL);

// Four bytes, the same size as the length prefix it replaces, so swapping prefixes leaves the
// frame size unchanged. Growth comes from the parameter sets and the delimiter alone.
constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
// Access unit delimiter: NAL unit type 9, primary picture type 2.
constexpr uint8_t kAccessUnitDelimiter[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x50};

// Hands the error back after logging it, so a check can log and return in one expression. The
// caller passes its own function and line, which keeps the log pointing at the failed check.
brv::Error loggedH264(brv::Error error, const char* function, int line) {
    BRVLogErrorObject(error, __FILE__, line, function);
    return error;
}

// A frame in Annex B form, built within a fixed capacity: each piece must
// stay below it, as the scratch buffer of the conversion allows. Errors are
// logged under the name of the conversion that asked for them.
struct AnnexBOutput {
    std::vector<uint8_t> bytes;
    size_t capacity;
    const char* function;

    // The comparison is strict: with a capacity of 356 and 350 bytes present, a 6-byte piece is
    // refused because 356 is not below 356. A refused piece leaves the bytes as they were.
    bool append(const uint8_t* piece, size_t n) {
        if (!(bytes.size() + n < capacity)) return false;
        bytes.insert(bytes.end(), piece, piece + n);
        return true;
    }
    brv::Error startCodeDoesNotFit() const {
        return loggedH264(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition,
                                                   "outputOffset + sizeof(nalStartCodeWithLeadingZero) < cbOutput"),
                          function, __LINE__);
    }
    brv::Error blockDoesNotFit() const {
        return loggedH264(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "outputOffset + blockSize < cbOutput"),
                          function, __LINE__);
    }
};

// Parameter set 0 and 1 of the description: the SPS, then the PPS.
std::optional<brv::Error> appendParameterSets(const brv::media::FormatDescription& description, AnnexBOutput& output) {
    std::vector<const std::vector<uint8_t>*> sets;
    for (const auto& s : description.sps()) sets.push_back(&s);
    for (const auto& p : description.pps()) sets.push_back(&p);
    // Two separate checks, so that the error text tells which index was missing; the status is the
    // same for both.
    if (sets.size() < 1)
        return loggedH264(
            BRVErrors::errorWithCode(
                BRVRErrorStatus, kMissingParameterSetStatus,
                "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(inputDescription, 0, &sps, &cbSPS, NULL, NULL )"),
            output.function, __LINE__);
    if (sets.size() < 2)
        return loggedH264(
            BRVErrors::errorWithCode(
                BRVRErrorStatus, kMissingParameterSetStatus,
                "CMVideoFormatDescriptionGetH264ParameterSetAtIndex(inputDescription, 1, &pps, &cbPPS, NULL, NULL )"),
            output.function, __LINE__);
    for (int i = 0; i < 2; ++i) {
        if (!output.append(kStartCode, 4)) return output.startCodeDoesNotFit();
        if (!output.append(sets[i]->data(), sets[i]->size())) return output.blockDoesNotFit();
    }
    return std::nullopt;
}

// Each length-prefixed unit becomes a start code and the unit. A length that
// runs past the input is refused; nothing beyond the input is ever read.
std::optional<brv::Error> appendUnits(const uint8_t* input, size_t cbInput, AnnexBOutput& output) {
    // At the top of the loop pos stands on a length prefix and never exceeds cbInput, so the
    // subtractions below cannot wrap around.
    size_t pos = 0;
    while (pos < cbInput) {
        // One to three leftover bytes cannot hold a length, so the whole frame is refused rather
        // than cut short.
        if (cbInput - pos < 4)
            return loggedH264(BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "inputOffset + 4 <= cbInput"),
                              output.function, __LINE__);
        // The length is big-endian: 00 00 01 02 gives 258. Widening each byte to uint32_t before
        // the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
        const uint32_t length = (uint32_t(input[pos]) << 24) | (uint32_t(input[pos + 1]) << 16) |
                                (uint32_t(input[pos + 2]) << 8) | uint32_t(input[pos + 3]);
        // Compares against what remains instead of adding to pos, so a huge length cannot overflow
        // the test. With 10 input bytes and pos 0, a length of 6 passes and 7 is refused.
        if (length > cbInput - pos - 4)
            return loggedH264(
                BRVErrors::errorWithCode(BRVRErrorUnexpectedCondition, "inputOffset + 4 + blockSize <= cbInput"),
                output.function, __LINE__);
        if (!output.append(kStartCode, 4)) return output.startCodeDoesNotFit();
        if (!output.append(input + pos + 4, length)) return output.blockDoesNotFit();
        pos += 4 + static_cast<size_t>(length);
    }
    return std::nullopt;
}

}  // namespace

// A macro, so that __func__ and __LINE__ are those of the failing check and not of a helper.
#define H264_FAIL(...) loggedH264(BRVErrors::errorWithCode(__VA_ARGS__), __func__, __LINE__)

// The encoder is handed out only once its session exists. After a failure the half-built object is
// destroyed here, and its destructor's stop() copes with the absent session.
std::shared_ptr<BRVRH264Encoder> BRVRH264Encoder::create(int32_t bitrate, int32_t targetWidth, int32_t targetHeight,
                                                         double sourceFramerate, int32_t cookie, brv::Error* error) {
    std::shared_ptr<BRVRH264Encoder> encoder(new BRVRH264Encoder);
    if (!encoder->initialize(bitrate, targetWidth, targetHeight, sourceFramerate, cookie, error)) return nullptr;
    return encoder;
}

bool BRVRH264Encoder::initialize(int32_t bitrate, int32_t targetWidth, int32_t targetHeight, double sourceFramerate,
                                 int32_t cookie, brv::Error* error) {
    auto fail = [error](brv::Error e) {
        brv::assignError(error, std::move(e));
        return false;
    };
    // The limits are exclusive, so exactly 100000 is refused. All arguments are checked before any
    // member is written.
    if (!(bitrate > 100000)) return fail(H264_FAIL(BRVRErrorInvalidArgument, "bitrate > 100000"));
    if (!(targetWidth > 0)) return fail(H264_FAIL(BRVRErrorInvalidArgument, "width > 0"));
    if (!(targetHeight > 0)) return fail(H264_FAIL(BRVRErrorInvalidArgument, "height > 0"));
    // Written as a negated comparison, so a NaN frame rate fails too.
    if (!(sourceFramerate > 0.01)) return fail(H264_FAIL(BRVRErrorInvalidArgument, "framerate > 0.01"));

    bitrate_ = bitrate;
    targetWidth_ = targetWidth;
    targetHeight_ = targetHeight;
    cookie_ = cookie;
    sourceFramerate_ = sourceFramerate;
    // Frames per 1000 seconds, rounded to the nearest: 29.97 becomes 29970. The conversion uses it
    // as a timescale when a frame brings no duration.
    sourceFramerate1000_ = static_cast<int32_t>(std::trunc(sourceFramerate * 1000.0 + 0.5));

    const auto defaults = BRVRDefaults::sharedInstance();
    const int32_t gopSeconds = defaults ? defaults->h264GOPIntervalSeconds() : 3;

    brv::codec::H264SessionSettings settings;
    settings.width = targetWidth;
    settings.height = targetHeight;
    settings.averageBitRate = bitrate;
    settings.expectedFrameRate = sourceFramerate;
    // A fallback far above the forced interval; the encoder forces key frames itself.
    settings.maxKeyFrameIntervalSeconds = gopSeconds * 10;
    settings.level = kH264Level;
    int status = 0;
    // The callback holds a bare pointer to this encoder. That works because the destructor stops
    // the session, and so waits for its outputs, before the members go away.
    auto session = brv::codec::H264CompressionSession::create(
        settings, [this](int s, const SampleBufferPtr& buffer) { encoderCallbackWithStatus(s, buffer); }, &status);
    // A null session with status 0 would otherwise pass the status test below as success.
    if (!session && status == 0) status = AVERROR_UNKNOWN;
    if (status != 0) return fail(H264_FAIL(BRVRErrorStatus, status, "status"));
    if (!session) return fail(H264_FAIL(BRVRErrorUnexpectedCondition, "_session"));
    {
        std::lock_guard lock(sessionLock_);
        session_ = std::move(session);
    }
    BRVLog("%s", kProfileLevelLog);
    devDisplayVideoEncoders();
    devDisplaySupportedProerties();

    // Done after the session was created, so a failed initialization leaves the interval of the
    // other encoders alone.
    setGOPInterval(MediaTime::make(gopSeconds, 1));
    // Ten intervals before zero, so a stream starting at time 0 or later begins with a forced key
    // frame: with 3 seconds, 0 - (-30) = 30, which is above 3.
    previousKeyFrameTime_ = MediaTime::make(-10LL * gopSeconds, 1);
    {
        std::lock_guard lock(keyFrameTimesLock_);
        keyFrameTimes_.clear();
    }
    displayProperties();
    return true;
}

// Has to happen in the destructor body: outputs still on their way use the locks, the noted times
// and the delegate slot.
BRVRH264Encoder::~BRVRH264Encoder() { stop(); }

MediaTime BRVRH264Encoder::h264GOPInterval() {
    std::lock_guard lock(s_h264GOPIntervalLock);
    return s_h264GOPInterval;
}

int BRVRH264Encoder::h264Level() { return kH264Level; }

bool BRVRH264Encoder::encodeSampleBuffer(const SampleBufferPtr& buffer, brv::Error* error) {
    auto fail = [error](brv::Error e) {
        brv::assignError(error, std::move(e));
        return false;
    };
    if (!buffer) return fail(H264_FAIL(BRVRErrorInvalidArgument, "buffer != NULL"));
    if (!buffer->pixelBuffer())
        return fail(H264_FAIL(BRVRErrorValueIsNull, "imageBuffer = CMSampleBufferGetImageBuffer(buffer)"));
    const MediaTime sampleTime = buffer->presentationTime();
    // The time must be usable because it is both measured against the last key frame and used to
    // recognize the output later.
    if (!sampleTime.isValid()) return fail(H264_FAIL(BRVRErrorUnexpectedCondition, "CMTIME_IS_VALID( sampleTime )"));

    bool forceKeyFrame = false;
    const MediaTime elapsed = sampleTime - previousKeyFrameTime_;
    // Strictly greater: with a 3 second interval and a key frame at 0, a frame at exactly 3.0 is
    // not forced, while one at 3.5 is, and the next interval counts from 3.5.
    if (elapsed > h264GOPInterval()) {
        previousKeyFrameTime_ = sampleTime;
        forceKeyFrame = true;
        std::lock_guard lock(keyFrameTimesLock_);
        // Noted before the frame is submitted, since its output may arrive on the session's thread
        // before encodeFrame returns and would then be taken for an ordinary frame.
        keyFrameTimes_.insert(sampleTime);
    }

    int status;
    {
        std::lock_guard lock(sessionLock_);
        // The lock is held across the call, so stop() cannot take the session away in the middle
        // of it. After stop() a frame is refused with AVERROR_EOF.
        status = session_ ? session_->encodeFrame(buffer->pixelBuffer(), sampleTime, forceKeyFrame) : AVERROR_EOF;
    }
    if (status != 0) {
        return fail(H264_FAIL(BRVRErrorStatus, status,
                              "VTCompressionSessionEncodeFrame(self.session, imageBuffer, sampleTime, "
                              "kCMTimeInvalid, frameProperties, (void*)self.session, NULL)"));
    }
    return true;
}

// The session is moved out under the lock but drained outside it. Deliveries run during the drain,
// and one that asks hasSession() would deadlock if the lock were still held. The move leaves
// session_ null, so later frames are refused and a repeated call finds nothing to do.
void BRVRH264Encoder::stop() {
    std::unique_ptr<brv::codec::H264CompressionSession> session;
    {
        std::lock_guard lock(sessionLock_);
        session = std::move(session_);
    }
    // The frames already submitted still reach the delegate: the last
    // seconds of a recording must not be lost at stop.
    if (session) session->completeFrames();
}

bool BRVRH264Encoder::hasSession() const {
    std::lock_guard lock(sessionLock_);
    return session_ != nullptr;
}

// Returns a copy taken under the lock, as the set changes on two threads while encoding runs.
std::set<MediaTime> BRVRH264Encoder::keyFrameTimes() const {
    std::lock_guard lock(keyFrameTimesLock_);
    return keyFrameTimes_;
}

BRVRH264EncoderDelegate* BRVRH264Encoder::delegate() const { return delegate_.get(); }

void BRVRH264Encoder::setDelegate(BRVRH264EncoderDelegate* delegate) { delegate_.set(delegate); }

// There is no caller to return an error to, so a failed output is logged and dropped, and the
// delegate hears nothing of that frame.
void BRVRH264Encoder::encoderCallbackWithStatus(int status, const SampleBufferPtr& sampleBuffer) {
    if (status != 0) {
        H264_FAIL(BRVRErrorStatus, status, "status");
        return;
    }
    if (!sampleBuffer || !sampleBuffer->presentationTime().isValid()) {
        H264_FAIL(BRVRErrorUnexpectedCondition, "CMTIME_IS_VALID( sampleTime )");
        return;
    }
    bool keyframe = false;
    {
        std::lock_guard lock(keyFrameTimesLock_);
        // Looking up and removing are one step: erase returns 1 for a noted time and 0 otherwise.
        // A key frame the session chose by itself therefore counts as an ordinary one here and
        // gets no parameter sets.
        keyframe = keyFrameTimes_.erase(sampleBuffer->presentationTime()) > 0;
    }
    SampleBufferPtr annexB;
    brv::Error error;
    if (!convertSampleBuffer(sampleBuffer, keyframe, &annexB, &error) || !annexB) {
        // Fills in a general error when the conversion gave none, so the log entry has a code and
        // a text.
        if (error.code() == 0) {
            error = BRVErrors::errorWithCode(
                BRVRErrorFalse,
                "[self convertSampleBuffer:buffer keyframe:keyframe toAnnexB:&annexBBuffer error:&error]");
        }
        BRVLogErrorObject(error, __FILE__, __LINE__, __func__);
        return;
    }
    // Both forms go out within one call of the slot, so the delegate cannot be exchanged between
    // them.
    delegate_.call([&](BRVRH264EncoderDelegate* delegate) {
        delegate->deliverAnnexBBuffer(annexB, keyframe, this, cookie_);
        delegate->deliverAVCCBuffer(sampleBuffer, this, cookie_);
    });
}

// Builds the output in a fixed order: parameter sets for a key frame, the units, then the
// delimiter. Timing and format description carry over to the new buffer, and a failure before that
// buffer is made leaves *outBuffer untouched.
bool BRVRH264Encoder::convertSampleBuffer(const SampleBufferPtr& buffer, bool keyframe, SampleBufferPtr* outBuffer,
                                          brv::Error* error) const {
    auto fail = [error](brv::Error e) {
        brv::assignError(error, std::move(e));
        return false;
    };
    if (!buffer) return fail(H264_FAIL(BRVRErrorInvalidArgument, "buffer != NULL"));
    if (!outBuffer) return fail(H264_FAIL(BRVRErrorInvalidArgument, "outBuffer != NULL"));

    brv::media::SampleTiming timing{buffer->presentationTime(), buffer->decodeTime(), buffer->duration()};
    // At 29.97 frames per second this gives 1000/29970 of a second.
    if (!timing.duration.isValid() && sourceFramerate1000_ > 0)
        timing.duration = MediaTime::make(1000, sourceFramerate1000_);  // one frame time

    const auto& inputDescription = buffer->formatDescription();
    if (!inputDescription)
        return fail(H264_FAIL(BRVRErrorValueIsNull, "inputDescription = CMSampleBufferGetFormatDescription(buffer)"));
    if (!buffer->hasData())
        return fail(H264_FAIL(BRVRErrorValueIsNull, "inputBlock = CMSampleBufferGetDataBuffer(buffer)"));
    const uint8_t* input = buffer->data();
    const size_t cbInput = buffer->size();
    if (!(cbInput > 0)) return fail(H264_FAIL(BRVRErrorUnexpectedCondition, "cbInput > 0"));

    // The larger of a fifth extra and 256 bytes extra: 100 input bytes give 356, 10000 give 12000,
    // and the two meet at 1280. The fixed part leaves small key frames room for their parameter
    // sets.
    const size_t cbOutput = std::max(cbInput * 6 / 5, cbInput + 256);
    AnnexBOutput output{{}, cbOutput, __func__};
    output.bytes.reserve(cbOutput);
    if (keyframe) {
        if (auto failure = appendParameterSets(*inputDescription, output)) return fail(std::move(*failure));
    }
    if (auto failure = appendUnits(input, cbInput, output)) return fail(std::move(*failure));
    if (!output.append(kAccessUnitDelimiter, sizeof kAccessUnitDelimiter)) return fail(output.blockDoesNotFit());

    *outBuffer = SampleBuffer::makeData(inputDescription, timing, 1, std::move(output.bytes), keyframe);
    if (!*outBuffer) {
        return fail(H264_FAIL(BRVRErrorStatus, AVERROR(ENOMEM),
                              "CMSampleBufferCreate(kCFAllocatorDefault, outputBlock, true, NULL, NULL, "
                              "inputDescription, 1, 1, &timingInfo, 0, NULL, &output)"));
    }
    return true;
}

// Takes the session lock itself, so it must not be called with that lock held; initialization
// releases it first. Once stopped, it logs nothing.
void BRVRH264Encoder::displayProperties() const {
    std::lock_guard lock(sessionLock_);
    if (!session_) return;
    const std::string hw = session_->usingHardwareAcceleratedVideoEncoder() ? "HW" : "SW";
    const std::string bps = std::to_string(session_->averageBitRate());
    BRVLog("H.264, %s, %dx%d, %sbps", hw.c_str(), targetWidth_, targetHeight_, bps.c_str());
    BRVLog("%s", session_->pixelBufferAttributes().c_str());
}
