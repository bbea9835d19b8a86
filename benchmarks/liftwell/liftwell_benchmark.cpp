// Liftwell against curl: one job of four files (1 GiB in all by default)
// uploaded through the real Liftwell program to devserver's legacy receiver,
// then the same chunks, as the same MTOM bodies prepared in advance, posted by
// curl to the same endpoint one after the other. Prints MB/s of both, the
// daemon's CPU time per GB and its peak memory.
//
//   build/benchmarks/liftwell_benchmark [--mib-per-file N]

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "benchmarks/upload/Processes.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "http/HttpClient.h"
#include "log/LogDateFormatter.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fixture's session, the job's session_id and curl's sessionID parameter all use this one
// value, so both uploads address a session the server knows.
const std::string kSession = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";
// Serves both as the size of one curl chunk and as the MiB that --mib-per-file counts in. Changing
// it would change the file sizes too.
constexpr std::size_t kChunk = 1024 * 1024;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file that cannot be opened reads as an empty string, which lets the start-up loop in main poll
// for the daemon's pid file before it exists.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The seed fixes the content, so runs repeat the same bytes. Data is written in blocks of up to 1
// MiB and the last is cut to fit: 1.5 MiB becomes one full block and one of 512 KiB. Returns false
// if opening or writing failed.
bool writeRandomFile(const fs::path& path, std::uint64_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(kChunk / 8);
    for (std::uint64_t written = 0; written < size; written += kChunk) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(kChunk, size - written)));
    }
    return static_cast<bool>(out);
}

struct Api {
    fs::path locator;
    // Port and token are read from the daemon's files on each call, so an Api may be created
    // before the daemon has written them. The body is sent with PUT alone, and `reply` may be null
    // when the status is enough.
    long call(const std::string& method, const std::string& path, const std::string& body, std::string* reply) {
        brv::http::Request request;
        request.method = method;
        request.url = "http://127.0.0.1:" + readFile(locator / "Liftwell.port") + path;
        request.headers.add("Authorization", "Bearer " + readFile(locator / "Liftwell.token"));
        if (method == "PUT") request.body = brv::http::RequestBody::fromBytes(body);
        const brv::http::Result result = brv::http::perform(request, brv::Clock::system());
        if (reply) *reply = result.response.body;
        return result.response.status;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The time of the log lines, as the programs' mains give it; the figures
    // are measured on clocks of their own.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QCoreApplication app(argc, argv);
    std::uint64_t mibPerFile = 256;
    // The last argument is never tested as a flag, so --mib-per-file without a value leaves the
    // default of 256, and unknown arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib-per-file") == 0) mibPerFile = std::strtoull(argv[i + 1], nullptr, 10);
    const std::uint64_t fileSize = mibPerFile * kChunk;

    char pattern[] = "/tmp/brv-liftwell-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    fs::create_directories(work / "files");
    // Becomes the daemon's XDG_RUNTIME_DIR, which by the XDG convention must be accessible to its
    // owner alone, hence the chmod below.
    fs::create_directories(work / "run");
    fs::create_directories(work / "data");
    fs::create_directories(work / "bodies");
    ::chmod((work / "run").c_str(), 0700);

    // The stream is a temporary, closed at the end of this statement, so the fixture is complete
    // on disk before the server is pointed at it.
    std::ofstream(work / "fixture.json")
        << R"({"users": [], "folders": [{"id": "7e52c243-b593-414e-800a-aa086a42194b", "name": "F", "parentId": ""}],
"sessions": [{"id": ")"
        << kSession << R"(", "name": "S", "folderId": "7e52c243-b593-414e-800a-aa086a42194b"}]})";
    devserver::HarnessOptions serverOptions;
    serverOptions.fixturePath = (work / "fixture.json").string();
    serverOptions.services = {devserver::makeLegacyUploadService};
    devserver::DevServerHarness server(serverOptions);
    if (!server.ok()) {
        std::fprintf(stderr, "devserver: %s\n", server.error().c_str());
        return 1;
    }
    const std::string endpoint = server.baseUrl() + "/Brivaro/Services/WCFReceiver.svc";

    std::printf("writing 4 files of %llu MiB\n", static_cast<unsigned long long>(mibPerFile));
    QJsonArray fileList;
    std::vector<fs::path> files;
    for (unsigned i = 0; i < 4; ++i) {
        files.push_back(work / "files" / ("part" + std::to_string(i) + ".mp4"));
        // Seeds 1 to 4 give the four files different content.
        if (!writeRandomFile(files.back(), fileSize, i + 1)) return 1;
        fileList.append(QJsonObject{{"local_path", QString::fromStdString(files.back().string())},
                                    {"remote_path", QString::fromStdString(files.back().filename().string())}});
    }
    const double totalBytes = 4.0 * static_cast<double>(fileSize);

    // The daemon.
    std::string error;
    upload_bench::SpawnOptions spawn;
    // Runtime and data directories point into the work folder, which keeps the benchmark apart
    // from the user's own Liftwell, and the CA bundle is the one belonging to the local server.
    spawn.environment = upload_bench::environmentWith({{"XDG_RUNTIME_DIR", (work / "run").string()},
                                                       {"XDG_DATA_HOME", (work / "data").string()},
                                                       {"LIFTWELL_CA_BUNDLE", server.caPath()}});
    spawn.stdoutPath = (work / "liftwell.out").string();
    const pid_t daemon = upload_bench::spawn({LIFTWELL_PATH}, spawn, &error);
    if (daemon < 0) {
        std::fprintf(stderr, "Liftwell: %s\n", error.c_str());
        return 1;
    }
    Api api{work / "run" / "brivaro"};
    // Waits up to 200 * 50 ms = 10 s for the pid file to hold this very process's number. Running
    // out of time is not reported here; the PUT below then has to succeed or end the run.
    for (int i = 0; i < 200 && readFile(api.locator / "Liftwell.pid") != std::to_string(daemon); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const QJsonObject job{{"id", "bench"},
                          {"server_url", QString::fromStdString(endpoint)},
                          {"session_id", QString::fromStdString(kSession)},
                          {"state", "running"},
                          {"file_list", fileList}};
    // Sampled once the daemon is up, so its start-up cost stays out of the CPU figure.
    const auto cpuBefore = upload_bench::processCpu(daemon);
    const auto daemonStart = Clock::now();
    if (api.call("PUT", "/jobs/bench", QJsonDocument(job).toJson(QJsonDocument::Compact).toStdString(), nullptr) !=
        201) {
        std::fprintf(stderr, "the job was refused\n");
        return 1;
    }
    std::string state;
    while (true) {
        std::string reply;
        api.call("GET", "/jobs/bench", "", &reply);
        // A reply that is not valid JSON yields an empty state, which ends the loop and is then
        // reported as a job that did not complete.
        state =
            QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object().value("state").toString().toStdString();
        if (state != "running") break;
        // The polling step bounds the timing error: the measured end can lag the real one by about
        // 20 ms plus a request.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double daemonSeconds = secondsSince(daemonStart);
    // CPU time and peak memory belong to a live process, so both are read before the daemon is
    // terminated.
    const auto cpuAfter = upload_bench::processCpu(daemon);
    const auto peak = upload_bench::peakRssKiB(daemon);
    upload_bench::terminate(daemon, 5.0);
    if (state != "completed") {
        std::fprintf(stderr, "the job ended %s\n", state.c_str());
        return 1;
    }

    // curl: the same chunks as MTOM bodies laid out by the daemon's own
    // request builder, written out before the clock starts.
    liftwell::BRVSOAPMethodCaller caller("http://tempuri.org/", "IWCFReceiver", brv::Clock::system());
    caller.client().baseURL = endpoint;
    std::ofstream config(work / "curl.config");
    std::string contentType;
    std::size_t bodyIndex = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string chunk(kChunk, '\0');
        // fileSize is a multiple of kChunk, so each read fills the whole buffer and no short last
        // chunk has to be handled.
        for (std::uint64_t offset = 0; offset < fileSize; offset += kChunk) {
            in.read(chunk.data(), static_cast<std::streamsize>(kChunk));
            const liftwell::BRVSOAPData data{std::make_shared<const std::string>(chunk)};
            // The values must stand in the same order as the parameter names passed below. The
            // curl- prefix keeps these uploads apart from the files the daemon has already sent
            // under their plain names.
            const std::vector<liftwell::BRVSOAPParameter> values = {kSession, "curl-" + file.filename().string(), data,
                                                                    std::to_string(offset)};
            const std::string envelope = caller.createSOAPBodyFromMethod(
                "UploadChunk", {"sessionID", "fileName", "buffer", "offset"}, values, 2);
            brv::http::Request request = caller.requestWithEnvelope(envelope, &data, "UploadChunk");
            contentType.clear();
            const std::string rawType = request.headers.value("Content-Type").value_or("");
            // The value goes inside double quotes in curl's configuration, so quotes and
            // backslashes need a backslash in front: type="x" is written as type=\"x\".
            for (const char c : rawType) {
                if (c == '"' || c == '\\') contentType += '\\';
                contentType += c;
            }
            std::string body(request.body.size(), '\0');
            request.body.read(0, body.data(), body.size());
            // Files are numbered from 0, and the counter has already moved on when the next line
            // tests it, so the first transfer gets no "next" and later ones do.
            const fs::path bodyPath = work / "bodies" / (std::to_string(bodyIndex++) + ".bin");
            std::ofstream(bodyPath, std::ios::binary) << body;
            // "next" starts a new transfer with its own set of options, which is why the headers,
            // the CA file and the output are repeated for each chunk. All of them run in one curl
            // process, one after the other.
            config << (bodyIndex > 1 ? "next\n" : "") << "url = \"" << request.url << "\"\n"
                   << "data-binary = \"@" << bodyPath.string() << "\"\n"
                   << "header = \"Content-Type: " << contentType << "\"\n"
                   << "header = \"SOAPAction: \\\"http://tempuri.org/IWCFReceiver/UploadChunk\\\"\"\n"
                   << "cacert = \"" << server.caPath() << "\"\n"
                   << "silent\nshow-error\noutput = \"/dev/null\"\nfail\n";
        }
    }
    // Flushes the configuration to disk, since curl reads it as soon as it starts.
    config.close();
    upload_bench::SpawnOptions curlOptions;
    const auto curlStart = Clock::now();
    const pid_t curl = upload_bench::spawn({"curl", "-K", (work / "curl.config").string()}, curlOptions, &error);
    // A failed spawn gives an empty result, and the message below then shows the spawn error in
    // place of an exit description.
    const auto curlExit = curl > 0 ? upload_bench::waitFor(curl) : std::nullopt;
    const double curlSeconds = secondsSince(curlStart);
    if (!curlExit || !curlExit->succeeded()) {
        std::fprintf(stderr, "curl failed (%s); its configuration is in %s\n",
                     curlExit ? curlExit->describe().c_str() : error.c_str(), work.c_str());
        // Lists the receiver's log entries whose status was not 200, to show which chunks were
        // turned down. The work folder is left in place on this path so that the configuration can
        // be inspected.
        for (const QJsonObject& line : server.requestLog("legacy.receiver"))
            if (line.value("status").toInt() != 200)
                std::fprintf(stderr, "%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        return 1;
    }

    // Rates are in decimal megabytes although sizes are given in MiB: the default 1 GiB is 1073.7
    // MB, so 2 s would print 536.9 MB/s.
    const double daemonRate = totalBytes / daemonSeconds / 1e6;
    const double curlRate = totalBytes / curlSeconds / 1e6;
    // If either CPU sample is missing, -1 makes the printed figure negative, which no real
    // measurement can be; the peak memory uses -1 in the same way.
    const double cpu = cpuBefore && cpuAfter ? cpuAfter->total() - cpuBefore->total() : -1;
    std::printf("Liftwell: %.1f MB/s (%.2f s), CPU %.2f s per GB, peak memory %.1f MiB\n", daemonRate, daemonSeconds,
                cpu / (totalBytes / 1e9), peak ? static_cast<double>(*peak) / 1024.0 : -1.0);
    std::printf("curl:     %.1f MB/s (%.2f s)\n", curlRate, curlSeconds);
    std::printf("ratio:    %.2f (target at least 0.80); peak memory target under 64 MiB\n", daemonRate / curlRate);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
