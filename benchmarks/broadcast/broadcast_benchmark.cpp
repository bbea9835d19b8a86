// Sends ten minutes of pre-made live segments (three levels, 9-second sets)
// through the broadcast uploader to a devserver process on loopback, as fast
// as the server takes them, one set after the other, then PUTs the same
// segment files with curl to the same endpoint, as many at a time. Prints
// segments and megabytes per second and CPU time per megabyte for both, and
// the time from a set's completion to the end of its last segment.
//
//   broadcast_benchmark [--minutes M] [--devserver PATH] [--curl PATH] [--keep]
//
// Targets: the uploader's CPU per MB within 1.5 times curl's; a set sent
// within 100 ms of its completion (median) on loopback.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Groundwork/BRVLog.h"
#include "base/Clock.h"
#include "benchmarks/upload/Processes.h"
#include "log/LogDateFormatter.h"
#include "recorder/Recording/BRVRBroadcastUploader.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "settings/UserDefaults.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace upload_bench;

constexpr int64_t kSegmentHNS = 90'000'000;
constexpr double kMB = 1'000'000.0;
constexpr double kMaximumCpuRatio = 1.5;
constexpr double kMaximumSetToSentMs = 100.0;
constexpr int32_t kAudioBitrate = 96'000;
const char* const kBroadcastIds[] = {"b0adca57-0000-4000-8000-000000000001", "b0adca57-0000-4000-8000-000000000002"};

struct Level {
    int32_t bitrate;
    int32_t width;
    int32_t height;
};
// Two runs of ten minutes stay within the 256 MiB devserver keeps.
const Level kLevels[] = {{600'000, 1280, 720}, {300'000, 640, 360}, {150'000, 320, 180}};

void put(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// One level's segment: 30 frames a second (a key frame every 3 s) and 43
// AAC frames a second, payload sizes from the bitrates, as a segmenter
// builds it.
std::string makeSegment(const Level& level, int64_t start, unsigned seed) {
    std::string block;
    block += std::string{1, 2, 4, 0, 0, 0, 0, 0};
    const int frames = 270;
    const size_t frameBytes = static_cast<size_t>(level.bitrate) * 9 / 8 / frames;
    for (int i = 0; i < frames; ++i) {
        put(block, (frameBytes & 0x3FFF'FFFF) | (i % 90 == 0 ? 0x4000'0000u : 0), 4);
        put(block, static_cast<uint64_t>(start + int64_t{i} * 333'333), 8);
        put(block, 333'333, 8);
        for (size_t b = 0; b < frameBytes; ++b)
            block.push_back(static_cast<char>((seed * 2654435761u + b * 40503u) >> 13));
        ++seed;
    }
    const int packets = 388;
    const size_t packetBytes = static_cast<size_t>(kAudioBitrate) * 9 / 8 / packets;
    for (int i = 0; i < packets; ++i) {
        put(block, packetBytes | 0xC000'0000u, 4);
        put(block, static_cast<uint64_t>(start + int64_t{i} * 232'199), 8);
        put(block, 232'199, 8);
        block.append(packetBytes, static_cast<char>(i));
    }
    return block;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Segments the uploader reports as sent ("Success(...): <path>"), by path.
class SentSegments {
public:
    SentSegments() {
        token_ = groundwork::BRVAddLogObserver([this](groundwork::BRVLogLevel, const std::string& line) {
            const auto at = line.find("Success(");
            if (at == std::string::npos) return;
            const auto path = line.find("): ", at);
            if (path == std::string::npos) return;
            {
                std::lock_guard guard(mutex_);
                sent_[line.substr(path + 3)] = SteadyClock::now();
            }
            changed_.notify_all();
        });
    }
    ~SentSegments() { groundwork::BRVRemoveLogObserver(token_); }

    // Waits until every path is sent; the time the last one was.
    SteadyClock::time_point waitFor(const std::vector<std::string>& paths) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(120), [&] {
            return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return sent_.count(p) != 0; });
        });
        SteadyClock::time_point last{};
        for (const auto& p : paths) {
            auto it = sent_.find(p);
            if (it != sent_.end()) last = std::max(last, it->second);
        }
        return last;
    }

private:
    int token_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, SteadyClock::time_point> sent_;
};

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    double bytes = 0;
    int segments = 0;
    void print(const char* who) const {
        std::printf("%-9s %7.1f segments/s %8.2f MB/s %8.2f ms CPU/MB  (%d segments, %.1f MB, %.2f s, %.2f s CPU)\n",
                    who, segments / seconds, bytes / kMB / seconds, cpuSeconds * 1000 / (bytes / kMB), segments,
                    bytes / kMB, seconds, cpuSeconds);
    }
};

std::string startBody() {
    std::map<int32_t, BRVRBroadcastUploader::HLSStreamInfo> streams;
    for (const Level& level : kLevels) {
        streams[level.bitrate] = {kAudioBitrate, level.bitrate, level.width, level.height};
    }
    return BRVRBroadcastUploader::startRequestBody(kSegmentHNS, streams);
}

}  // namespace

int main(int argc, char** argv) {
    // The time of the log lines, as the programs' mains give it; the figures
    // are measured on clocks of their own.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    double minutes = 10;
    std::string devserverPath = DEVSERVER_PATH;
    std::string curlPath = "curl";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) {
            minutes = std::atof(argv[++i]);
        } else if (arg == "--devserver" && i + 1 < argc) {
            devserverPath = argv[++i];
        } else if (arg == "--curl" && i + 1 < argc) {
            curlPath = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: %s [--minutes M] [--devserver PATH] [--curl PATH] [--keep]\n", argv[0]);
            return 2;
        }
    }

    char pattern[] = "/tmp/brv-broadcast-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    const int sets = static_cast<int>(minutes * 60 / 9);
    std::printf("making %d sets of %zu levels in %s\n", sets, std::size(kLevels), work.c_str());
    std::vector<std::vector<std::string>> files(static_cast<size_t>(sets));
    for (int k = 0; k < sets; ++k) {
        for (const Level& level : kLevels) {
            const fs::path file = work / ("seg-" + std::to_string(level.bitrate) + "-" + std::to_string(k) + ".raw");
            std::ofstream(file, std::ios::binary) << makeSegment(level, k * kSegmentHNS, static_cast<unsigned>(k));
            files[static_cast<size_t>(k)].push_back(file.string());
        }
    }

    // devserver in a process of its own, so that its CPU time is not ours.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    SpawnOptions spawnOptions;
    spawnOptions.stdoutPipe = pipeFds[1];
    spawnOptions.stderrPath = (work / "devserver.err").string();
    std::string error;
    const pid_t server = spawn({devserverPath, "--state-dir", (work / "state").string()}, spawnOptions, &error);
    close(pipeFds[1]);
    if (server < 0) {
        std::fprintf(stderr, "devserver: %s\n", error.c_str());
        return 1;
    }
    std::string address, ca, banner;
    FILE* out = fdopen(pipeFds[0], "r");
    char line[512];
    while ((address.empty() || ca.empty()) && std::fgets(line, sizeof line, out)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.rfind("address: ", 0) == 0) address = text.substr(9);
        if (text.rfind("ca: ", 0) == 0) ca = text.substr(4);
    }
    if (address.empty() || ca.empty()) {
        std::fprintf(stderr, "devserver did not start\n");
        terminate(server, 2);
        return 1;
    }
    const std::string host = address.substr(std::string("https://").size());
    const int parallel = static_cast<int>(std::size(kLevels));

    // The uploader: one set at a time, each handed over as its levels
    // complete; the next when the server has the last segment of this one.
    brv::UserDefaults settings((work / "defaults.ini").string());
    settings.setInteger("HLSBroadcastParallelUpload", 1);  // one worker per level: as many PUTs at once as curl
    settings.setInteger("HLSBroadcastWindowSeconds", 3600);
    auto defaults = BRVRDefaults::create(settings);
    Figures uploaderFigures;
    std::vector<double> setToSentMs;
    {
        SentSegments sent;
        BRVRBroadcastUploader::Environment environment;
        environment.clock = &brv::Clock::system();
        environment.defaults = defaults;
        environment.caBundlePath = ca;
        brv::Error failure;
        auto uploader = BRVRBroadcastUploader::create(kSegmentHNS, parallel, &failure, environment);
        if (!uploader || !uploader->startWithScheme("https", host, kBroadcastIds[0], &failure)) {
            std::fprintf(stderr, "uploader: %s\n", failure.message().c_str());
            terminate(server, 2);
            return 1;
        }
        for (const Level& level : kLevels) {
            uploader->startWithHlsStreamId(level.bitrate, level.bitrate, level.width, level.height, kAudioBitrate);
        }
        // Read before the clock starts: the segmenter hands over blocks in memory.
        std::vector<std::vector<std::string>> allBlocks(static_cast<size_t>(sets));
        for (int k = 0; k < sets; ++k) {
            for (const std::string& file : files[static_cast<size_t>(k)]) {
                std::ifstream in(file, std::ios::binary);
                allBlocks[static_cast<size_t>(k)].emplace_back(std::istreambuf_iterator<char>(in),
                                                               std::istreambuf_iterator<char>());
            }
        }
        const double cpu0 = processCpuSeconds();
        const auto t0 = SteadyClock::now();
        for (int k = 0; k < sets; ++k) {
            std::vector<std::string> paths;
            std::vector<std::string>& setBlocks = allBlocks[static_cast<size_t>(k)];
            for (size_t i = 0; i < std::size(kLevels); ++i) {
                uploaderFigures.bytes += static_cast<double>(setBlocks[i].size());
                paths.push_back(std::string(BRVRBroadcastUploader::kServicePath) + kBroadcastIds[0] + "/" +
                                std::to_string(kLevels[i].bitrate) + "/" + std::to_string(k));
            }
            const auto complete = SteadyClock::now();
            for (size_t i = 0; i < std::size(kLevels); ++i) {
                uploader->deliverSegmentWithHlstStreamId(kLevels[i].bitrate, k * kSegmentHNS, kSegmentHNS,
                                                         std::move(setBlocks[i]));
            }
            const auto last = sent.waitFor(paths);
            setToSentMs.push_back(std::chrono::duration<double, std::milli>(last - complete).count());
            uploaderFigures.segments += static_cast<int>(paths.size());
        }
        uploaderFigures.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        uploaderFigures.cpuSeconds = processCpuSeconds() - cpu0;
        uploader->stopWithError(nullptr);
    }

    // curl: the same files to a second broadcast, as many at a time.
    Figures curlFigures;
    {
        const std::string base = address + BRVRBroadcastUploader::kServicePath + kBroadcastIds[1];
        const fs::path body = work / "start.json";
        std::ofstream(body) << startBody();
        SpawnOptions quiet;
        quiet.stdoutPath = (work / "curl.out").string();
        const pid_t start = spawn({curlPath, "-sS", "--cacert", ca, "-X", "PUT", "-H", "Content-Type: application/json",
                                   "--data-binary", "@" + body.string(), base},
                                  quiet, &error);
        waitFor(start);
        std::vector<std::string> argv = {curlPath, "-sS",        "--no-progress-meter", "--cacert",
                                         ca,       "--parallel", "--parallel-max",      std::to_string(parallel),
                                         "-H",     "Expect:"};
        for (int k = 0; k < sets; ++k) {
            for (size_t i = 0; i < std::size(kLevels); ++i) {
                argv.insert(argv.end(), {"-T", files[static_cast<size_t>(k)][i],
                                         base + "/" + std::to_string(kLevels[i].bitrate) + "/" + std::to_string(k) +
                                             "?format=raw&duration=" + std::to_string(kSegmentHNS)});
                curlFigures.bytes += static_cast<double>(fs::file_size(files[static_cast<size_t>(k)][i]));
                ++curlFigures.segments;
            }
        }
        const auto t0 = SteadyClock::now();
        const pid_t curl = spawn(argv, quiet, &error);
        const auto exit = waitFor(curl);
        curlFigures.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        curlFigures.cpuSeconds = exit ? exit->cpuSeconds : 0;
        if (!exit || !exit->succeeded()) std::fprintf(stderr, "curl: %s\n", exit ? exit->describe().c_str() : "?");
    }
    terminate(server, 5);

    uploaderFigures.print("uploader");
    curlFigures.print("curl");
    std::sort(setToSentMs.begin(), setToSentMs.end());
    const double median = setToSentMs.empty() ? 0 : setToSentMs[setToSentMs.size() / 2];
    const double worst = setToSentMs.empty() ? 0 : setToSentMs.back();
    const double cpuRatio = (uploaderFigures.cpuSeconds / uploaderFigures.bytes) /
                            std::max(1e-12, curlFigures.cpuSeconds / curlFigures.bytes);
    std::printf("CPU per MB, uploader / curl: %.2f (target at most %.1f)\n", cpuRatio, kMaximumCpuRatio);
    std::printf("set completion to last byte sent: median %.1f ms, worst %.1f ms (target median under %.0f ms)\n",
                median, worst, kMaximumSetToSentMs);
    if (!keep) fs::remove_all(work);
    return cpuRatio <= kMaximumCpuRatio && median < kMaximumSetToSentMs ? 0 : 1;
}
