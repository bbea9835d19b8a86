// Encodes synthetic 1280x720 30 fps video and 44.1 kHz stereo audio through
// one encoding hub (HighMotion preset, three-level ladder, every file
// written) as fast as it can, then has `ffmpeg` encode the same frames to the
// same three sizes and bitrates with the same libx264 settings plus AAC, and
// prints both CPU and wall times, their ratio and the hub's peak memory.
//
//   encode_ladder [--seconds N] [--keep] [--folder DIR]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "capture/TestPattern.h"
#include "capture/ToneGenerator.h"
#include "codec/H264CompressionSession.h"
#include "log/LogDateFormatter.h"
#include "media/SampleBuffer.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"

namespace {

using brv::media::FormatDescription;
using brv::media::MediaTime;
using brv::media::PixelFormat;
using brv::media::SampleBuffer;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr int kSampleRate = 44100;
// Must match the number of tones listed in toneBytes, since both the hub's PCM format and ffmpeg's
// -ac option are given this count.
constexpr int kChannels = 2;
constexpr int kAudioBitrate = 128000;
// Audio is made in whole buffers, so the last one can run past the requested length: 60 s are
// 2646000 frames, and 2584 buffers carry 2646016. runHub and runFfmpeg step in the same way and so
// encode the same total.
constexpr int kAudioFramesPerBuffer = 1024;
// The feeder keeps at most this many frames between the hub's intake and
// level 0's output, as a camera would that is only ever a little ahead.
constexpr int kFramesInFlight = 8;

// User and system time are added, so kernel work such as file writes and pipe reads counts towards
// the figure as well.
double cpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// CPU time of the calling thread alone. The feeder uses it to time its own picture and tone making
// without catching what encoder threads burn at the same moment, which a process-wide clock would
// include.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The synthetic camera's picture and the synthetic microphone's kind of tone
// (two channels of their own), the same bytes for the hub and for ffmpeg.
class PatternSource {
public:
    PatternSource() : pattern_(kWidth, kHeight) {}

    // Frame index n is stamped n/30 s and lasts 1/30 s, so frame 45 starts at 1.5 s whatever the
    // speed of the run. Returns null if the pattern yields no picture.
    brv::media::SampleBufferPtr frame(int index) const {
        // One format description, built on the first call, is shared by the frames of the whole
        // run.
        static const auto format = FormatDescription::rawVideo(PixelFormat::YUV420P, kWidth, kHeight);
        auto pixels = pattern_.picture(index);
        if (!pixels) return nullptr;
        brv::media::SampleTiming timing;
        timing.presentationTime = MediaTime::make(index, kFps);
        timing.duration = MediaTime::make(1, kFps);
        return SampleBuffer::makeVideo(format, timing, std::move(pixels));
    }

    // The same picture as tightly packed YUV420P bytes, for ffmpeg's pipe.
    void packed(int index, std::vector<uint8_t>* out) const { pattern_.packed(index, out); }

private:
    brv::capture::TestPattern pattern_;
};

// The samples depend on the position passed in and on no running state, so a caller can ask for
// any stretch and two callers asking for the same stretch are served the same tone.
std::vector<uint8_t> toneBytes(int64_t firstFrame, int frames) {
    static const brv::capture::ToneGenerator tone(kSampleRate, {{440.0, 9000.0}, {660.0, 6000.0}});
    return tone.bytes(firstFrame, frames);
}

// Results of one encoder run. CPU and wall are in seconds and peakKB in the kilobytes that Linux
// reports. The feeder and frame counters are filled by runHub alone and stay zero for ffmpeg.
struct Figures {
    double cpu = 0;
    double wall = 0;
    double feederCpu = 0;
    long peakKB = 0;
    int videoIn = 0;
    int videoOut = 0;
    int videoDrops = 0;
    int audioDrops = 0;
};

// Used on the ffmpeg side: runFfmpeg turns these settings into libx264 arguments, so they have to
// follow whatever the hub's encoder asks for, or the two CPU figures stop being comparable.
brv::codec::H264SessionSettings sessionSettingsFor(const BRVRVideoQualityLevel& level) {
    // What BRVRH264Encoder asks of its session with the default settings
    // (key frames forced every 3 s, a fallback interval of ten times that).
    brv::codec::H264SessionSettings s;
    s.width = level.width();
    s.height = level.height();
    s.averageBitRate = level.bitrate();
    s.expectedFrameRate = kFps;
    s.maxKeyFrameIntervalSeconds = 30;
    s.level = BRVRH264Encoder::h264Level();
    return s;
}

// Feeds the hub from this one thread, interleaving audio and video by time, then completes it and
// takes the figures. The levels the hub settled on go out through `levels`, because runFfmpeg
// needs them to encode the same sizes and bitrates. A failed completion still fills the figures
// but returns false.
bool runHub(const std::filesystem::path& folder, int seconds, const BRVRVideoQualitySettings& preset,
            std::vector<BRVRVideoQualityLevel>* levels, Figures* figures) {
    const PatternSource source;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();

    brv::Error error;
    BRVREncoderEnvironment environment;
    environment.clock = &brv::Clock::system();
    auto hub =
        BRVREncoder::create(true, kAudioBitrate, true, preset, kWidth, kHeight, folder.string(), "DV",
                            "5d1c3f4e-2b6a-4c8d-9e0f-a1b2c3d4e5f6", std::nullopt, std::nullopt, &error, environment);
    if (!hub) {
        std::fprintf(stderr, "encode_ladder: the hub could not be made: %s\n", error.message().c_str());
        return false;
    }
    *levels = hub->h264QualityLevels();

    const int frames = seconds * kFps;
    int64_t audioFrame = 0;
    for (int i = 0; i < frames; ++i) {
        // Audio up to the end of this frame's time.
        const int64_t audioUntil = static_cast<int64_t>(i + 1) * kSampleRate / kFps;
        // Audio goes in ahead of the picture it accompanies. For frame 0 the limit is 1470
        // samples, so two buffers are sent and audioFrame becomes 2048; for frame 1 the limit is
        // 2940 and one more buffer is enough.
        while (audioFrame < audioUntil) {
            const double t0 = threadCpuSeconds();
            static const auto pcm = FormatDescription::pcmS16Interleaved(kSampleRate, kChannels);
            // The timestamp counts samples in units of 1/44100 s, so consecutive buffers join
            // without rounding gaps.
            auto buffer = SampleBuffer::makePCM(pcm, MediaTime::make(audioFrame, kSampleRate),
                                                toneBytes(audioFrame, kAudioFramesPerBuffer));
            // Measured up to here, before delivery, so that work the hub does on this thread
            // inside deliverAudioFrame remains charged to the hub.
            figures->feederCpu += threadCpuSeconds() - t0;
            hub->deliverAudioFrame(buffer, nullptr);
            audioFrame += kAudioFramesPerBuffer;
        }
        // Holds the feeder back while eight frames are pending. Without this wait pictures would
        // be handed over as fast as they can be drawn, far ahead of the encoder, and the peak
        // memory and drop counts would describe a backlog no live camera produces.
        while (hub->countVideoIn() - hub->countVideoOut() >= kFramesInFlight) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double t0 = threadCpuSeconds();
        auto frame = source.frame(i);
        figures->feederCpu += threadCpuSeconds() - t0;
        std::optional<brv::Error> alert;
        hub->deliverVideoFrame(frame, &alert, nullptr);
        if (alert) std::fprintf(stderr, "encode_ladder: warning: %s\n", alert->message().c_str());
    }
    const bool completed = hub->completeWithError(&error);
    if (!completed) std::fprintf(stderr, "encode_ladder: completion failed: %s\n", error.message().c_str());
    // The counters have to be read while the hub still exists, and the wall clock is stopped after
    // reset() so that tearing the hub down is part of its time.
    figures->videoIn = hub->countVideoIn();
    figures->videoOut = hub->countVideoOut();
    figures->videoDrops = hub->videoDrops();
    figures->audioDrops = hub->audioDrops();
    hub.reset();

    figures->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Process CPU over the run less what the feeder spent on pictures and tones: 100 s in all with
    // 5 s of feeding gives 95 s. The wall time is not reduced in the same way.
    figures->cpu = cpuSeconds(after) - cpuSeconds(before) - figures->feederCpu;
    // A high-water mark of the whole process since it started, not a difference over the run, so
    // it also covers the pictures the feeder held.
    figures->peakKB = after.ru_maxrss;
    return completed;
}

// Builds one ffmpeg command with an output per level plus the audio, starts it as a child and
// writes the pictures to its standard input. `levels` must be the list runHub filled in, and
// `folder` must already exist.
bool runFfmpeg(const std::filesystem::path& folder, int seconds, const std::vector<BRVRVideoQualityLevel>& levels,
               Figures* figures) {
    // The audio once, as a raw file; the video through a pipe, so that ffmpeg
    // reads the very same pictures without a 2.5 GB file.
    const auto audioPath = folder / "audio.s16le";
    {
        FILE* f = std::fopen(audioPath.c_str(), "wb");
        if (!f) return false;
        const int64_t total = static_cast<int64_t>(seconds) * kSampleRate;
        for (int64_t frame = 0; frame < total; frame += kAudioFramesPerBuffer) {
            const auto bytes = toneBytes(frame, kAudioFramesPerBuffer);
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        }
        std::fclose(f);
    }

    std::vector<std::string> args = {"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-s",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                     "-r",
                                     std::to_string(kFps),
                                     "-i",
                                     "pipe:0",
                                     "-f",
                                     "s16le",
                                     "-ar",
                                     std::to_string(kSampleRate),
                                     "-ac",
                                     std::to_string(kChannels),
                                     "-i",
                                     audioPath.string()};
    // One decode of the input, split into the levels; every level but a
    // full-size one is scaled from the source picture, as in the hub.
    std::string graph = "[0:v]split=" + std::to_string(levels.size());
    // For two levels, the second one smaller, the finished graph reads
    // [0:v]split=2[in0][in1];[in0]null[out0];[in1]scale=W:H:flags=F[out1]. The [outN] labels are
    // what the -map options below refer to.
    for (size_t i = 0; i < levels.size(); ++i) graph += "[in" + std::to_string(i) + "]";
    for (size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        graph += ";[in" + std::to_string(i) + "]";
        if (level.width() == kWidth && level.height() == kHeight) {
            // The null filter passes the picture through untouched, so a full-size level pays no
            // scaling cost.
            graph += "null";
        } else {
            graph += "scale=" + std::to_string(level.width()) + ":" + std::to_string(level.height()) +
                     ":flags=" + brv::codec::H264CompressionSession::scaleFlagsName();
        }
        graph += "[out" + std::to_string(i) + "]";
    }
    args.insert(args.end(), {"-filter_complex", graph});
    for (size_t i = 0; i < levels.size(); ++i) {
        args.insert(args.end(), {"-map", "[out" + std::to_string(i) + "]", "-c:v", "libx264"});
        for (const auto& a : brv::codec::H264CompressionSession::ffmpegArguments(sessionSettingsFor(levels[i]))) {
            args.push_back(a);
        }
        // The hub forces an IDR frame on the first frame more than 3 s after
        // the last forced one.
        args.insert(args.end(), {"-force_key_frames", "expr:gte(n,n_forced*91)", "-f", "h264",
                                 (folder / ("ffmpeg-level" + std::to_string(i) + ".264")).string()});
    }
    // Input 1 is the raw audio file, the second -i above; the video pipe is input 0.
    args.insert(args.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", std::to_string(kAudioBitrate), "-f", "adts",
                             (folder / "ffmpeg-audio.aac").string()});

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    rusage childrenBefore{};
    // Taken before the fork so that the subtraction at the end leaves just this child's CPU time.
    getrusage(RUSAGE_CHILDREN, &childrenBefore);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The pipe's read end becomes standard input, which the arguments name as pipe:0.
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        // The child must drop its copy of the write end. If it kept one, ffmpeg would never see
        // end of file, because a writer would still be open in its own process.
        close(pipeFds[1]);
        std::vector<char*> argv;
        // execvp wants a null-terminated array of pointers. These point into the strings of
        // `args`, which must not change until the call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        // Reached just when ffmpeg could not be started. _exit skips the exit handlers and stdio
        // flushing that belong to the parent, and 127 makes the status check below fail.
        _exit(127);
    }
    // With the parent's read end closed, ffmpeg holds the last one, so its early death turns into
    // a write error here and not a write that blocks for good.
    close(pipeFds[0]);
    // Makes that write return an error, where the default action would kill the benchmark. It is
    // set after the fork because an ignored signal stays ignored across exec, and ffmpeg would
    // inherit it.
    std::signal(SIGPIPE, SIG_IGN);
    const PatternSource source;
    std::vector<uint8_t> picture;
    bool writeFailed = false;
    for (int i = 0; i < seconds * kFps && !writeFailed; ++i) {
        source.packed(i, &picture);
        size_t done = 0;
        // A picture is 1280 * 720 * 3 / 2 = 1382400 bytes, more than a pipe normally holds, so one
        // write may take just a part and the loop continues from there.
        while (done < picture.size()) {
            const ssize_t n = write(pipeFds[1], picture.data() + done, picture.size() - done);
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    // Closing the write end is ffmpeg's end of input. It has to come before waitpid, or each
    // process would wait for the other.
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    figures->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage childrenAfter{};
    // The kernel adds a child to RUSAGE_CHILDREN once it has been waited for, so this must follow
    // waitpid. The pictures drawn in this process are not in the figure, which matches the feeder
    // time taken off the hub's.
    getrusage(RUSAGE_CHILDREN, &childrenAfter);
    figures->cpu = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore);
    figures->peakKB = childrenAfter.ru_maxrss;
    std::filesystem::remove(audioPath);
    // A signal, a nonzero exit or a broken pipe all count as failure. The number printed is the
    // raw wait status, so exit code 1 shows as 256.
    if (writeFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "encode_ladder: ffmpeg failed (status %d)\n", status);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The time of the log lines, as the programs' mains give it; the figures
    // are measured on clocks of their own.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    int seconds = 60;
    bool keep = false;
    std::filesystem::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, so at least 30 frames are
            // encoded. A trailing --seconds without a value falls through to the usage message.
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else {
            std::fprintf(stderr, "usage: encode_ladder [--seconds N] [--keep] [--folder DIR]\n");
            return 2;
        }
    }
    if (folder.empty()) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/encode_ladder-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        folder = pattern;
    }
    std::filesystem::create_directories(folder);

    // The engine's settings with their defaults, from a private file.
    brv::UserDefaults defaults((folder / "defaults.ini").string());
    // The settings object is registered first, so that the instance recreated next is built on it.
    // It is held by address and must outlive the encoding.
    BRVRDefaults::setSharedUserDefaults(&defaults);
    BRVRDefaults::recreateSharedInstance();

    auto table = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(BRVRVideoQualitySettings::HighMotion,
                                                                             BRVRVideoQualityDeviceTypePrimary);
    if (!table) return 1;
    BRVRVideoQualitySettings preset = *table;
    preset.setPixelCount(kWidth * kHeight);
    preset.setMBRCount(3);  // three levels whatever the core count

    Figures hub;
    Figures ffmpeg;
    std::vector<BRVRVideoQualityLevel> levels;
    const auto hubFolder = folder / "hub";
    const auto ffmpegFolder = folder / "ffmpeg";
    std::filesystem::create_directories(ffmpegFolder);
    // The hub goes first because it fills `levels`, which the ffmpeg run takes as input.
    if (!runHub(hubFolder, seconds, preset, &levels, &hub)) return 1;
    if (!runFfmpeg(ffmpegFolder, seconds, levels, &ffmpeg)) return 1;

    std::printf("encode_ladder: %d s of %dx%d %d fps video and %d Hz stereo audio, %zu levels:", seconds, kWidth,
                kHeight, kFps, kSampleRate, levels.size());
    for (const auto& level : levels) std::printf(" %dx%d@%d", level.width(), level.height(), level.bitrate());
    std::printf("\n");
    // The speed is media time over wall time: 60 s encoded in 10 s prints 6.0x.
    std::printf("  hub     cpu %8.2f s  wall %7.2f s  (%.1fx real time)  peak memory %ld MB\n", hub.cpu, hub.wall,
                seconds / hub.wall, hub.peakKB / 1024);
    std::printf("          frames in %d, level-0 frames out %d, dropped video %d, dropped audio %d\n", hub.videoIn,
                hub.videoOut, hub.videoDrops, hub.audioDrops);
    std::printf("          (picture and tone making, %.2f s cpu, not counted)\n", hub.feederCpu);
    std::printf("  ffmpeg  cpu %8.2f s  wall %7.2f s  (%.1fx real time)  peak memory %ld MB\n", ffmpeg.cpu, ffmpeg.wall,
                seconds / ffmpeg.wall, ffmpeg.peakKB / 1024);
    // The targets in the line below are just printed; missing them does not change the exit code.
    const double ratio = ffmpeg.cpu > 0 ? hub.cpu / ffmpeg.cpu : 0;
    std::printf(
        "  cpu ratio hub/ffmpeg %.3f (target <= 1.15)  speed %.1fx real time (target >= 4)  "
        "peak %ld MB (target < 250)\n",
        ratio, seconds / hub.wall, hub.peakKB / 1024);
    for (const auto& entry : std::filesystem::directory_iterator(hubFolder)) {
        std::printf("  wrote %-60s %10ju bytes\n", entry.path().filename().c_str(),
                    static_cast<uintmax_t>(std::filesystem::file_size(entry.path())));
    }
    // Unregisters `defaults`, a local of main, before it is destroyed.
    BRVRDefaults::setSharedUserDefaults(nullptr);
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    } else {
        std::printf("  files kept in %s\n", folder.c_str());
    }
    return 0;
}
