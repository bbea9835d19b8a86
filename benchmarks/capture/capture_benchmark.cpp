// Records through the recorder facade as the recording window does and has
// `ffmpeg` do the same work in the same run:
//
// - a private Xvfb of 1920x1080x24 with a client drawing motion on it at
//   30 fps;
// - the engine: a primary stream of the synthetic 1280x720 30 fps camera, the
//   tone microphone and the tone system sound mixed, and a secondary stream of
//   the Xvfb screen through the X11 provider, each with the ladder of the
//   preset the application chooses on first run;
// - ffmpeg: x11grab of the same screen and, for the camera, which has no
//   counterpart in ffmpeg, its own testsrc at 1280x720 30 fps and two sines
//   mixed; both encoded to the engine's ladder with the engine's libx264
//   settings, AAC for the stream's audio and for its playback copy.
//
// It prints both CPU times, their ratio, the dropped frames of each stream,
// the engine's peak memory and whether the engine kept real time.
//
// With --synthetic-screen the secondary stream is the synthetic 1920x1080
// screen, no X server or ffmpeg is started, and the figures are the engine's
// own (the long run without drops).
//
//   capture_benchmark [--seconds N | --minutes N] [--synthetic-screen] [--keep] [--folder DIR]

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "benchmarks/capture/MotionClient.h"
#include "benchmarks/upload/Processes.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/SyntheticDeviceProvider.h"
#include "capture/x11/X11ScreenProvider.h"
#include "codec/H264CompressionSession.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRDeviceManager.h"
#include "recorder/Recording/BRVREncoder.h"
#include "recorder/Recording/BRVRH264Encoder.h"
#include "recorder/Recording/BRVRRecorder.h"
#include "recorder/Recording/BRVRStateMachine.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/support/PrivateXvfb.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using brv::capture::SyntheticDeviceProvider;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kCameraWidth = 1280;
constexpr int kCameraHeight = 720;
constexpr int kCameraFps = 30;
// What the recording window asks for.
constexpr int32_t kAudioBitrate = 96000;
constexpr int kSampleRate = 44100;
// The presets the application stores on first run.
constexpr const char* kPrimaryPreset = BRVRVideoQualitySettings::StandardMotion;
constexpr const char* kSecondaryPreset = BRVRVideoQualitySettings::StandardResolution;
constexpr const char* kPrimaryStreamId = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr const char* kSecondaryStreamId = "1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
// Targets printed beside the figures.
constexpr double kCpuRatioTarget = 1.10;
constexpr long kPeakMemoryTargetMB = 400;
// A stream keeps real time when its last frames are encoded this soon after
// the stop and it took (nearly) every frame its device offered.
constexpr double kDrainLimitSeconds = 2.0;
constexpr double kFramesTakenShare = 0.97;

double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double seconds(std::chrono::system_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
    int seconds = 60;
    bool syntheticScreen = false;
    bool keep = false;
    std::filesystem::path folder;
};

struct StreamFigures {
    bool present = false;
    int32_t inputWidth = 0;
    int32_t inputHeight = 0;
    double framerate = 0;
    std::vector<BRVRVideoQualityLevel> levels;
    double recordedSeconds = 0;
    int32_t videoIn = 0;
    int32_t videoOut = 0;
    int32_t videoDrops = 0;
    int32_t audioDrops = 0;

    int expectedFrames() const { return static_cast<int>(std::floor(recordedSeconds * framerate)); }
    bool tookEveryFrame() const { return videoIn >= expectedFrames() * kFramesTakenShare; }
};

struct EngineFigures {
    double cpu = 0;
    double wall = 0;
    double stopSeconds = 0;
    long peakKB = 0;
    StreamFigures primary;
    StreamFigures secondary;

    bool keptRealTime() const {
        const auto ok = [](const StreamFigures& s) {
            return s.present && s.videoDrops == 0 && s.audioDrops == 0 && s.tookEveryFrame();
        };
        return ok(primary) && ok(secondary) && stopSeconds < kDrainLimitSeconds;
    }
};

struct FfmpegFigures {
    double cpu = 0;
    double wall = 0;
    long peakKB = 0;
};

using Outcome = std::pair<bool, std::optional<brv::Error>>;

// Runs one of the recorder's asynchronous operations and waits for its handler.
template <class Op>
Outcome await(Op op) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    op([promise](bool ok, const std::optional<brv::Error>& error) { promise->set_value({ok, error}); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, std::nullopt};
    return future.get();
}

bool check(const Outcome& outcome, const char* step) {
    if (outcome.first) return true;
    std::fprintf(stderr, "capture_benchmark: %s failed: %s\n", step,
                 outcome.second ? outcome.second->message().c_str() : "no answer");
    return false;
}

void collectStream(const std::shared_ptr<BRVRCaptureGraph>& graph, std::chrono::system_clock::time_point start,
                   std::chrono::system_clock::time_point stopBegan, StreamFigures* figures) {
    const auto hub = graph ? graph->encoder() : nullptr;
    if (!hub) return;
    figures->present = true;
    figures->inputWidth = graph->outputWidth();
    figures->inputHeight = graph->outputHeight();
    figures->framerate = graph->videoQualitySettings().Framerate();
    figures->levels = hub->h264QualityLevels();
    figures->recordedSeconds = seconds(stopBegan - start);
    figures->videoIn = hub->countVideoIn();
    figures->videoOut = hub->countVideoOut();
    figures->videoDrops = hub->videoDrops();
    figures->audioDrops = hub->audioDrops();
}

// The engine's run: everything from the start of the recording to the end of
// its stop, in this process (the devices included, as ffmpeg's sources are in
// its own).
bool runEngine(const Options& options, const std::string& displayName, const std::filesystem::path& folder,
               EngineFigures* figures) {
    brv::capture::CaptureDeviceRegistry registry;
    auto synthetic = std::make_shared<SyntheticDeviceProvider>(brv::Clock::system());
    registry.addProvider(synthetic);
    std::string screenId = "SCREEN_" + std::to_string(SyntheticDeviceProvider::kScreenDisplayID);
    std::shared_ptr<brv::capture::x11::X11ScreenProvider> x11;
    if (!options.syntheticScreen) {
        x11 = std::make_shared<brv::capture::x11::X11ScreenProvider>(brv::Clock::system(), displayName);
        const auto screen = x11->defaultDevice(brv::capture::DeviceKind::Screen);
        if (!x11->isConnected() || !screen) {
            std::fprintf(stderr, "capture_benchmark: no screen on %s\n", displayName.c_str());
            return false;
        }
        screenId = "SCREEN_" + std::to_string(screen->displayID());
        registry.addProvider(x11);
    }

    brv::Error error;
    auto manager = BRVRDeviceManager::create(registry, &error);
    if (!manager) {
        std::fprintf(stderr, "capture_benchmark: no device manager: %s\n", error.message().c_str());
        return false;
    }
    BRVRStateMachine machine;
    brv::dispatch::SerialQueue timerQueue("capture-benchmark.validator-timers");
    BRVRRecorderEnvironment environment;
    environment.deviceManager = manager.get();
    environment.stateMachine = &machine;
    environment.graph.registry = &registry;
    environment.graph.clock = &brv::Clock::system();
    environment.graph.validatorTimerQueue = &timerQueue;
    auto recorder = BRVRRecorder::create(environment, &error);
    if (!recorder) {
        std::fprintf(stderr, "capture_benchmark: no recorder: %s\n", error.message().c_str());
        return false;
    }

    const auto primaryPreset =
        BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(kPrimaryPreset, BRVRVideoQualityDeviceTypePrimary);
    const auto secondaryPreset = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
        kSecondaryPreset, BRVRVideoQualityDeviceTypeSecondary);
    if (!primaryPreset || !secondaryPreset) return false;
    BRVRRecorder& r = *recorder;
    const std::string recordingFolder = (folder / "engine").string();
    std::filesystem::create_directories(recordingFolder);
    if (!check(
            await([&](auto h) { r.addPrimaryAudioDevice(SyntheticDeviceProvider::kMicrophoneID, kAudioBitrate, h); }),
            "adding the microphone") ||
        !check(
            await([&](auto h) { r.addPrimaryVideoDevice(SyntheticDeviceProvider::k720pCameraID, *primaryPreset, h); }),
            "adding the camera") ||
        !check(await([&](auto h) { r.addSystemAudioDeviceWithCompletionHandler(h); }), "adding the system sound") ||
        !check(await([&](auto h) { r.addSecondaryVideoDevice(screenId, *secondaryPreset, h); }), "adding the screen") ||
        !check(await([&](auto h) { r.setRecordingFolder(recordingFolder, h); }), "setting the folder") ||
        !check(await([&](auto h) { r.setPrimaryStreamId(kPrimaryStreamId, h); }), "setting the primary stream") ||
        !check(await([&](auto h) { r.setSecondaryStreamId(kSecondaryStreamId, screenId, h); }),
               "setting the secondary stream")) {
        return false;
    }

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto wallStart = std::chrono::steady_clock::now();
    if (!check(await([&](auto h) { r.startRecordingWithCompletionHandler(h); }), "starting")) return false;
    BRVRRecorder::WallTime primaryStart, secondaryStart;
    if (!r.getPrimaryRecordingStartTime(&primaryStart, &error) ||
        !r.getSecondaryRecordingStartTime(&secondaryStart, screenId, &error)) {
        std::fprintf(stderr, "capture_benchmark: no first sample: %s\n", error.message().c_str());
        return false;
    }
    const auto primaryGraph = r.primaryInfo().captureGraph;
    const auto secondaryInfo = r.secondaryInfo(screenId);
    const auto secondaryGraph = secondaryInfo ? secondaryInfo->captureGraph : nullptr;

    const auto end = primaryStart + std::chrono::seconds(options.seconds);
    for (int minute = 1; std::chrono::system_clock::now() < end; ++minute) {
        std::this_thread::sleep_until(std::min(end, primaryStart + std::chrono::minutes(minute)));
        if (options.seconds > 60 && std::chrono::system_clock::now() < end) {
            std::fprintf(stderr, "capture_benchmark: %d min recorded\n", minute);
        }
    }
    const auto stopBegan = std::chrono::system_clock::now();
    const bool stopped = check(await([&](auto h) { r.stopRecordingWithCompletionHandler(h); }), "stopping");
    const auto stopEnded = std::chrono::system_clock::now();
    figures->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    figures->cpu = cpuSeconds(after) - cpuSeconds(before);
    figures->peakKB = after.ru_maxrss;
    figures->stopSeconds = seconds(stopEnded - stopBegan);
    collectStream(primaryGraph, primaryStart, stopBegan, &figures->primary);
    collectStream(secondaryGraph, secondaryStart, stopBegan, &figures->secondary);
    return stopped;
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

brv::codec::H264SessionSettings sessionSettingsFor(const BRVRVideoQualityLevel& level, double framerate) {
    // What BRVRH264Encoder asks of its session with the default settings
    // (key frames forced every 3 s, a fallback interval of ten times that).
    brv::codec::H264SessionSettings s;
    s.width = level.width();
    s.height = level.height();
    s.averageBitRate = level.bitrate();
    s.expectedFrameRate = framerate;
    s.maxKeyFrameIntervalSeconds = 30;
    s.level = BRVRH264Encoder::h264Level();
    return s;
}

// The ladder of one stream from `input` (a filter-graph label): the filters
// into *graph, the outputs into *args. Level 0 also goes, with `viewAudio`
// when there is one, into the stream's playback copy.
void addLadder(const std::string& input, const std::string& prefix, const StreamFigures& stream,
               const std::optional<std::string>& viewAudio, const std::filesystem::path& folder, std::string* graph,
               std::vector<std::string>* args) {
    *graph += ";" + input + "split=" + std::to_string(stream.levels.size());
    for (size_t i = 0; i < stream.levels.size(); ++i) *graph += "[" + prefix + "in" + std::to_string(i) + "]";
    for (size_t i = 0; i < stream.levels.size(); ++i) {
        const auto& level = stream.levels[i];
        *graph += ";[" + prefix + "in" + std::to_string(i) + "]scale=" + std::to_string(level.width()) + ":" +
                  std::to_string(level.height()) + ":flags=" + brv::codec::H264CompressionSession::scaleFlagsName() +
                  ",format=yuv420p[" + prefix + std::to_string(i) + "]";
    }
    // The engine forces an IDR frame on the first frame more than 3 s after
    // the last forced one.
    const int keyEvery = static_cast<int>(std::lround(stream.framerate * 3)) + 1;
    for (size_t i = 0; i < stream.levels.size(); ++i) {
        args->insert(args->end(), {"-map", "[" + prefix + std::to_string(i) + "]", "-c:v", "libx264"});
        for (const auto& a : brv::codec::H264CompressionSession::ffmpegArguments(
                 sessionSettingsFor(stream.levels[i], stream.framerate))) {
            args->push_back(a);
        }
        args->insert(args->end(), {"-force_key_frames", "expr:gte(n,n_forced*" + std::to_string(keyEvery) + ")"});
        const auto levelFile = (folder / (prefix + "-level" + std::to_string(i) + ".264")).string();
        if (i != 0) {
            args->insert(args->end(), {"-f", "h264", levelFile});
            continue;
        }
        if (viewAudio) {
            args->insert(args->end(), {"-map", *viewAudio, "-c:a", "aac", "-b:a", std::to_string(kAudioBitrate)});
        }
        const auto viewFile = (folder / (prefix + "-view.mp4")).string();
        args->insert(args->end(), {"-f", "tee", "[select=v:f=h264]" + levelFile + "|[f=mp4]" + viewFile});
    }
}

bool runFfmpeg(const Options& options, const std::string& displayName, const EngineFigures& engine,
               const std::filesystem::path& folder, FfmpegFigures* figures) {
    std::filesystem::create_directories(folder);
    const std::string duration = std::to_string(options.seconds);
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
        // The camera's stand-in and the two tones, paced like devices.
        "-re", "-t", duration, "-f", "lavfi", "-i",
        "testsrc=size=" + sizeText(kCameraWidth, kCameraHeight) + ":rate=" + std::to_string(kCameraFps), "-re", "-t",
        duration, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(kSampleRate), "-re", "-t",
        duration, "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=" + std::to_string(kSampleRate),
        // The screen, at the rate the engine captures it.
        "-t", duration, "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(engine.secondary.framerate),
        "-video_size", sizeText(kScreenWidth, kScreenHeight), "-i", displayName};
    std::string graph = "[1:a][2:a]amix=inputs=2,aformat=sample_fmts=fltp:channel_layouts=stereo,asplit=2[araw][aview]";
    std::vector<std::string> outputs;
    addLadder("[0:v]", "primary", engine.primary, "[aview]", folder, &graph, &outputs);
    addLadder("[3:v]", "secondary", engine.secondary, std::nullopt, folder, &graph, &outputs);
    args.insert(args.end(), {"-filter_complex", graph});
    args.insert(args.end(), outputs.begin(), outputs.end());
    args.insert(args.end(), {"-map", "[araw]", "-c:a", "aac", "-b:a", std::to_string(kAudioBitrate), "-f", "adts",
                             (folder / "primary-audio.aac").string()});

    upload_bench::SpawnOptions spawnOptions;
    spawnOptions.stderrPath = (folder / "ffmpeg.log").string();
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = upload_bench::spawn(args, spawnOptions, &error);
    if (pid < 0) {
        std::fprintf(stderr, "capture_benchmark: cannot start ffmpeg: %s\n", error.c_str());
        return false;
    }
    // wait4's peak would include this process's own: a spawned child counts
    // its parent's memory until its exec. The child's own peak is polled.
    int status = 0;
    rusage usage{};
    for (;;) {
        if (const auto peak = upload_bench::peakRssKiB(pid)) figures->peakKB = std::max(figures->peakKB, *peak);
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    figures->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures->cpu = cpuSeconds(usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "capture_benchmark: ffmpeg failed (status %d), see %s\n", status,
                     spawnOptions.stderrPath.c_str());
        return false;
    }
    return true;
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

void printStream(const char* name, bool withAudio, const StreamFigures& s) {
    std::printf("  %s: %s at %.0f fps, levels", name, sizeText(s.inputWidth, s.inputHeight).c_str(), s.framerate);
    for (const auto& level : s.levels)
        std::printf(" %s@%d", sizeText(level.width(), level.height()).c_str(), level.bitrate());
    std::printf("\n");
    std::printf("    recorded %.1f s: frames in %d (expected %d), level-0 frames out %d, dropped video %d (target 0)",
                s.recordedSeconds, s.videoIn, s.expectedFrames(), s.videoOut, s.videoDrops);
    if (withAudio) std::printf(", dropped audio %d (target 0)", s.audioDrops);
    std::printf("\n");
}

void printEngine(const EngineFigures& engine) {
    std::printf("  engine  cpu %8.2f s  wall %7.2f s  (%.0f%% of one core)  peak memory %ld MB (target < %ld)\n",
                engine.cpu, engine.wall, 100.0 * engine.cpu / engine.wall, engine.peakKB / 1024, kPeakMemoryTargetMB);
    printStream("primary (camera + microphone + system sound)", true, engine.primary);
    printStream("secondary (screen)", false, engine.secondary);
    std::printf(
        "  stop took %.2f s; kept real time: %s (no drops, every frame taken, stop within %.0f s;\n"
        "  target: yes, also on 2 cores: taskset -c 0,1)\n",
        engine.stopSeconds, engine.keptRealTime() ? "yes" : "NO", kDrainLimitSeconds);
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options->seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--minutes" && i + 1 < argc) {
            options->seconds = 60 * std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--synthetic-screen") {
            options->syntheticScreen = true;
        } else if (arg == "--keep") {
            options->keep = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            options->folder = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The time of the log lines, as the programs' mains give it; the figures
    // are measured on clocks of their own.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    // The drawing client is this program again, so that its work is not
    // counted as the engine's.
    if (argc == 3 && std::string(argv[1]) == "--draw") return capture_bench::runMotionClient(argv[2]);

    // x264's end-of-stream statistics of a dozen encoders would bury the figures.
    av_log_set_level(AV_LOG_ERROR);

    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: capture_benchmark [--seconds N | --minutes N] [--synthetic-screen] [--keep] "
                     "[--folder DIR]\n");
        return 2;
    }
    if (options.folder.empty()) {
        char pattern[] = "/tmp/capture_benchmark-XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        options.folder = pattern;
    }
    std::filesystem::create_directories(options.folder);

    // The engine's settings with their defaults, from a private file.
    brv::UserDefaults defaults((options.folder / "defaults.ini").string());
    BRVRDefaults::setSharedUserDefaults(&defaults);
    BRVRDefaults::recreateSharedInstance();

    brv::test::PrivateXvfb xvfb;
    pid_t drawer = -1;
    if (!options.syntheticScreen) {
        const auto problem = xvfb.start(kScreenWidth, kScreenHeight);
        if (!problem.empty()) {
            std::fprintf(stderr, "capture_benchmark: %s\n", problem.c_str());
            return 1;
        }
        std::string error;
        drawer = upload_bench::spawn({"/proc/self/exe", "--draw", xvfb.displayName()}, {}, &error);
        if (drawer < 0) {
            std::fprintf(stderr, "capture_benchmark: cannot start the drawing client: %s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // The engine first: ffmpeg is given the ladder the engine chose.
    EngineFigures engine;
    bool ok = runEngine(options, xvfb.displayName(), options.folder, &engine);
    FfmpegFigures ffmpeg;
    if (ok && !options.syntheticScreen)
        ok = runFfmpeg(options, xvfb.displayName(), engine, options.folder / "ffmpeg", &ffmpeg);
    if (drawer > 0) upload_bench::terminate(drawer, 2.0);
    xvfb.stop();

    std::printf("capture_benchmark: %d s, %d usable cores%s\n", options.seconds, usableCores(),
                options.syntheticScreen ? ", synthetic devices only" : "");
    printEngine(engine);
    if (!options.syntheticScreen && ok) {
        std::printf("  ffmpeg  cpu %8.2f s  wall %7.2f s  (%.0f%% of one core)  peak memory %ld MB\n", ffmpeg.cpu,
                    ffmpeg.wall, 100.0 * ffmpeg.cpu / ffmpeg.wall, ffmpeg.peakKB / 1024);
        std::printf(
            "          (x11grab of the same screen; testsrc %dx%d %d fps and two sines mixed stand in for\n"
            "          the synthetic camera, microphone and system sound, which ffmpeg has no counterpart of)\n",
            kCameraWidth, kCameraHeight, kCameraFps);
        const double ratio = ffmpeg.cpu > 0 ? engine.cpu / ffmpeg.cpu : 0;
        std::printf("  cpu ratio engine/ffmpeg %.3f (target <= %.2f)\n", ratio, kCpuRatioTarget);
    }
    BRVRDefaults::setSharedUserDefaults(nullptr);
    if (!options.keep) {
        std::error_code ec;
        std::filesystem::remove_all(options.folder, ec);
    } else {
        std::printf("  files kept in %s\n", options.folder.c_str());
    }
    return ok ? 0 : 1;
}
