// Uploads a recording of 2 GiB in 8 files through the real brivarod program
// to devserver and its store on loopback, and the same files with libcurl
// the daemon's way (the reference): registered with the same upload API, in
// parts of the same size through the URLs it signs, 4 transfers at a time,
// each file completed with the store and the API. It prints both
// throughputs and each side's own CPU time per GiB (the store's excluded),
// their ratios against the targets, and the daemon's peak memory. curl PUTs
// of whole files are shown beside them for information only: they measure
// the store without its multipart cost. An in-process part measures the
// daemon's state-file save for 200 recordings of 10 files each.
//
//   upload_benchmark [--scale F] [--store-front] [--daemon PATH] [--bus ADDRESS]
//                    [--no-daemon] [--no-curl] [--no-curl-multipart] [--no-state-files] [--keep]
//                    [--work-dir DIR] [--timeout SECONDS] [--parts-per-file N]
//                    [--multipart-threshold BYTES] [--completion-md5]
//
// --multipart-threshold raises the size above which devserver has files
// uploaded in parts (for the daemon and the reference alike). --completion-md5
// has devserver read every completed object back for its MD5, as it once did
// for all of them, to show what that costs the store. --keep also keeps
// devserver's request log (requests.jsonl) in the work folder.
//
// Storage requests go straight to s3rver: devserver's store front logs and
// spools every part to disk before forwarding it, which measures the front,
// not the daemon. --store-front sends them through it (and into the log).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "benchmarks/upload/DataSet.h"
#include "benchmarks/upload/MultipartReference.h"
#include "benchmarks/upload/Processes.h"
#include "benchmarks/upload/StateFileFigures.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/Protocol/LiftwellXPCProtocol.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/upload/UploadWire.h"
#include "log/LogDateFormatter.h"

namespace {

using namespace upload_bench;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A double, so that dividing a byte count by it gives fractions of a MiB instead of cutting them
// off.
constexpr double kMiB = 1024.0 * 1024.0;
// Shared by the three transfer runs: the number of curl processes at a time, the reference's
// concurrent transfers and the ConcurrentUploadLimit written to the daemon's settings. The
// throughput ratio compares like with like while they stay equal.
constexpr int kConcurrentUploads = 4;
// Goes both into the pre-signed URL and into curl's Content-Type header. An S3 signature covers
// the content type, so the two must match.
constexpr char kOctetStream[] = "application/octet-stream";

// Targets, against the multipart reference.
constexpr double kMinimumThroughputRatio = 0.95;
// Upper limit for the daemon's CPU time divided by the reference's; a ratio of exactly 1.5 still
// passes.
constexpr double kMaximumCpuRatio = 1.5;
// Peak resident memory must stay below this, so exactly 96 MiB is a miss.
constexpr double kMaximumPeakMiB = 96;
// Held against the 99th percentile of the saves in which one recording changed, not against the
// median or the first save.
constexpr double kMaximumEncodeMs = 5;

// Identities of the fixture the benchmark serves.
constexpr char kUserId[] = "b4c31556-af5d-489b-abd4-965a9ab71862";
// The runs look this account up by name to issue their tokens, so it has to be the name that the
// fixture defines.
constexpr char kUserName[] = "ada";
constexpr char kFolderId[] = "74944c11-659d-470f-8e9b-7cda6d347515";
constexpr char kSessionId[] = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";
// Links the fixture's delivery to what the runs upload. Its lower-case form is the first part of
// the object keys under which the reference's and the daemon's files are looked up.
constexpr char kDeliveryId[] = "3c0d7c52-1f3e-4b8e-9a61-0f2b7d9e5a14";
// Names the recording when it is handed to the daemon and again in each status request, so both
// must use the same value.
constexpr char kRecordingGuid[] = "9f6b2a1c-4d3e-4f5a-8b7c-6d5e4f3a2b1c";

// What the command line can change. The defaults run all the parts at full scale. An empty bus
// means a private dbus-daemon is started, and an empty workDir means a fresh folder under /tmp
// that is removed at the end unless keep is set.
struct Options {
    double scale = 1.0;
    // The inverse of --store-front.
    bool directStore = true;
    std::string daemonPath = BRIVAROD_PATH;
    std::string bus;
    bool runDaemon = true;
    bool runCurl = true;
    bool runCurlMultipart = true;
    bool runStateFiles = true;
    bool keep = false;
    std::string workDir;
    double timeoutSeconds = 1800;
    // Shapes the made-up uploaders of the state-file measurement only; the transfers take no part
    // count from it.
    int partsPerFile = 8;
    std::optional<std::uint64_t> multipartThreshold;  // devserver's; nothing: its default
    bool completionMd5 = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: upload_benchmark [--scale F] [--store-front] [--daemon PATH] [--bus ADDRESS]\n"
                 "                        [--no-daemon] [--no-curl] [--no-curl-multipart] [--no-state-files] [--keep]\n"
                 "                        [--work-dir DIR] [--timeout SECONDS] [--parts-per-file N]\n"
                 "                        [--multipart-threshold BYTES] [--completion-md5]\n");
}

// Fills the options from left to right, so a repeated option keeps its last value. Returns false
// for an unknown name, a missing value or a value out of range, and main then prints the usage and
// exits with 2.
bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it. It stands behind && in each condition, so
        // it runs after the name has matched and consumes nothing otherwise. With no argument left
        // it returns false, the remaining comparisons fail as well, and the final else rejects the
        // command line.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--scale" && value(&text)) {
            options->scale = std::atof(text.c_str());
            // Written as a negated range so that NaN is refused too, as every comparison with NaN
            // is false. Text that is not a number reads as 0 and is refused as well.
            if (!(options->scale > 0 && options->scale <= 4)) return false;
        } else if (arg == "--timeout" && value(&text)) {
            options->timeoutSeconds = std::atof(text.c_str());
            if (!(options->timeoutSeconds > 0)) return false;
        } else if (arg == "--parts-per-file" && value(&text)) {
            options->partsPerFile = std::atoi(text.c_str());
            if (options->partsPerFile < 0 || options->partsPerFile > 10000) return false;
        } else if (arg == "--multipart-threshold" && value(&text)) {
            char* end = nullptr;
            const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
            // strtoull takes a minus sign and wraps the value round, and it stops quietly at the
            // first character that is not a digit. Hence the separate tests: "-5" and "12k" are
            // both refused. An empty text needs its own test because end then already points at
            // the terminator.
            if (text.empty() || *end != '\0' || text[0] == '-') return false;
            options->multipartThreshold = bytes;
        } else if (arg == "--completion-md5") {
            options->completionMd5 = true;
        } else if (arg == "--store-front") {
            options->directStore = false;
        } else if (arg == "--daemon" && value(&options->daemonPath)) {
        } else if (arg == "--bus" && value(&options->bus)) {
        } else if (arg == "--work-dir" && value(&options->workDir)) {
        } else if (arg == "--no-daemon") {
            options->runDaemon = false;
        } else if (arg == "--no-curl") {
            options->runCurl = false;
        } else if (arg == "--no-curl-multipart") {
            options->runCurlMultipart = false;
        } else if (arg == "--no-state-files") {
            options->runStateFiles = false;
        } else if (arg == "--keep") {
            options->keep = true;
        } else {
            return false;
        }
    }
    return true;
}

// Uses the steady clock, which a change of the system time does not move. The timelines use
// QDateTime instead, because they are compared with the wall-clock times in the request log.
double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const char* verdict(bool pass) { return pass ? "PASS" : "MISS"; }

// Makes the folder with its missing parents and gives the last one mode 0700, whatever the umask.
// A folder that already exists is no error, so a work folder can be used again. XDG_RUNTIME_DIR in
// particular is required to be accessible to its owner alone.
bool makePrivateDir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return false;
    return ::chmod(path.c_str(), 0700) == 0;
}

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Writes the JSON from which devserver takes its user, folder, session and delivery, and returns
// its path. The entries refer to each other by id: the delivery names the session and its owner,
// and the session names its folder.
std::string writeFixture(const fs::path& folder, const Options& options) {
    QJsonObject upload{{"deliveries", QJsonArray{QJsonObject{
                                          {"id", kDeliveryId}, {"sessionId", kSessionId}, {"ownerUserId", kUserId}}}}};
    // The key is left out when the option was not given, so that devserver's own default stays in
    // force.
    if (options.multipartThreshold) {
        upload.insert("multipartThreshold", static_cast<qint64>(*options.multipartThreshold));
    }
    // The largest possible size limit, so that no object is too big to be read back for its MD5.
    if (options.completionMd5) upload.insert("completionMd5MaxBytes", std::numeric_limits<qint64>::max());
    const QJsonObject fixture{
        {"users", QJsonArray{QJsonObject{{"userId", kUserId},
                                         {"userName", kUserName},
                                         {"password", "correct horse battery"},
                                         {"displayName", "Ada Lindqvist"}}}},
        {"folders", QJsonArray{QJsonObject{{"id", kFolderId}, {"name", "Lectures"}, {"parentId", ""}}}},
        {"sessions", QJsonArray{QJsonObject{{"id", kSessionId}, {"name", "Benchmark"}, {"folderId", kFolderId}}}},
        {"upload", upload},
    };
    const fs::path path = folder / "fixture.json";
    writeText(path, QJsonDocument(fixture).toJson().toStdString());
    return path.string();
}

// CPU per thread name, to tell later which threads a run kept busy.
using CpuByThread = std::map<std::string, double>;

// Takes a snapshot of the CPU time a process has used so far, keyed by thread name. Two snapshots
// round a run go to cpuSpent, which turns them into the cost of that run.
CpuByThread cpuByThread(pid_t pid) {
    CpuByThread map;
    for (const auto& t : threadCpu(pid)) map[t.name] += t.seconds;
    return map;
}

// Subtracts the earlier snapshot from the later one, name by name, and sorts the largest first.
// With "worker" at 3.0 s before and 7.5 s after, the entry says 4.5 s. Names found only in the
// earlier snapshot are left out.
std::vector<ThreadCpu> cpuSpent(const CpuByThread& before, const CpuByThread& after) {
    std::vector<ThreadCpu> list;
    for (const auto& [name, seconds] : after) {
        const auto it = before.find(name);
        // A name that was not there before the run started from nothing, so its whole time counts.
        const double spent = seconds - (it == before.end() ? 0 : it->second);
        // Drops what would print as 0.0 s, and also a negative difference, which arises when
        // threads of that name have ended in between. The snapshots hold no thread counts, hence
        // the 0.
        if (spent >= 0.05) list.push_back({name, 0, spent});
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
    return list;
}

// Joins the first entries as "name 4.5 s, other 1.2 s". The callers pass lists sorted by time, so
// the limit of six cuts off the smallest. An empty list gives "-".
std::string describeThreads(const std::vector<ThreadCpu>& threads, size_t limit = 6) {
    std::string text;
    for (size_t i = 0; i < threads.size() && i < limit; ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.1f s", i ? ", " : "", threads[i].name.c_str(), threads[i].seconds);
        text += item;
    }
    return text.empty() ? "-" : text;
}

// What the benchmark's own process (devserver, its store front) and s3rver
// spend while a run goes on: the store's side of the same work.
struct ServerCpu {
    CpuByThread self;
    CpuByThread s3rver;
    pid_t s3rverPid = -1;

    // Reads both processes at one moment. devserver runs inside the benchmark, so its threads are
    // found under getpid(), and s3rver is found as a child whose command name is "node". Without
    // such a child the s3rver map stays empty and the report shows "-".
    static ServerCpu now() {
        ServerCpu cpu;
        cpu.self = cpuByThread(getpid());
        const auto nodes = childrenNamed(getpid(), "node");
        if (!nodes.empty()) {
            cpu.s3rverPid = nodes.front();
            cpu.s3rver = cpuByThread(cpu.s3rverPid);
        }
        return cpu;
    }
};

// Adds up the whole list, including entries that describeThreads leaves out. Times that cpuSpent
// dropped are missing here as well.
double sum(const std::vector<ThreadCpu>& threads) {
    double total = 0;
    for (const auto& t : threads) total += t.seconds;
    return total;
}

// When the store's side of a run happened, from devserver's request log
// (each line is written when its reply has been sent), counted from the
// run's start: the last PUT against the run's end, and per multipart file
// the time from its last part to the store's answer to the completion.
std::string describeTimeline(const std::vector<QJsonObject>& lines, const std::string& pathPart, const QDateTime& start,
                             const QDateTime& end) {
    // Filled while walking the log in its order, so each of them ends up with the latest matching
    // line. lastPartOf is keyed by object path, which keeps files that upload at the same time
    // apart.
    std::optional<QDateTime> lastPut, last;
    std::map<std::string, int> counts;
    std::map<std::string, QDateTime> lastPartOf;
    std::vector<double> completions;
    for (const auto& line : lines) {
        const std::string route = line.value("route").toString().toStdString();
        const std::string path = line.value("path").toString().toStdString();
        const QDateTime time = QDateTime::fromString(line.value("time").toString(), Qt::ISODateWithMs);
        // The window matters because the runs share one server and one log: without it, lines of
        // an earlier run would be counted here too. Both ends are inclusive, and lines without a
        // readable time are skipped.
        if (!time.isValid() || time < start || time > end) continue;
        const bool api = route.rfind("upload.", 0) == 0;
        // API calls pass whatever their path is, since their route name is enough to tell them;
        // other requests must contain the run's key prefix.
        if (path.find(pathPart) == std::string::npos && !api) continue;
        last = time;
        counts[route] += 1;
        const std::string query = line.value("query").toString().toStdString();
        const bool part = query.find("partNumber=") != std::string::npos;
        if (route == "store.put") lastPut = time;
        if (route == "store.put" && part) lastPartOf[path] = time;
        // A completion is a POST that carries the upload's id; the POST that opens a multipart
        // upload has none yet. The path must already have a logged part to measure from. A last
        // part at 10.000 s and a completion at 10.250 s give 0.25 s.
        if (route == "store.post" && query.find("uploadId=") != std::string::npos && lastPartOf.count(path)) {
            completions.push_back(lastPartOf[path].msecsTo(time) / 1000.0);
        }
    }
    // Gives seconds since the start of the run, and 0 when nothing matched. A last PUT at +0.00 s
    // can therefore mean that no PUT was logged, as when the parts go straight to the store.
    auto at = [&](const std::optional<QDateTime>& t) { return t ? start.msecsTo(*t) / 1000.0 : 0.0; };
    char text[256];
    std::snprintf(text, sizeof text, "last PUT answered at +%.2f s, last request at +%.2f s", at(lastPut), at(last));
    std::string out = text;
    if (!completions.empty()) {
        double total = 0;
        for (double c : completions) total += c;
        std::snprintf(text, sizeof text, "; last part to completion answered: max %.2f s, %.2f s over %zu files",
                      *std::max_element(completions.begin(), completions.end()), total, completions.size());
        out += text;
    }
    // The ten spaces line this up with the detail lines of printRun. The counts come out sorted by
    // route name, as the map holds them.
    out += "\n          requests:";
    for (const auto& [route, count] : counts) out += " " + route + " " + std::to_string(count);
    return out;
}

// The result of one transfer run. ran says that the run was attempted, and ok that it ended
// without a failure, verification included. seconds stays 0 when a run stops early, which tells
// printRun to leave out the figures. failure keeps the reason to print.
struct RunFigures {
    bool ran = false;
    bool ok = false;
    std::string failure;
    double seconds = 0;
    double cpuSeconds = 0;
    int verified = 0;
    std::vector<ThreadCpu> clientThreads;
    std::vector<ThreadCpu> serverThreads;
    std::vector<ThreadCpu> storeThreads;
    std::string timeline;
    // The daemon only.
    long peakKiB = 0;
    // The user and system parts behind cpuSeconds, which the summary prints separately.
    CpuTimes cpu;
    std::string version;

    // For example, 2 GiB is 2048 MiB, and in 4 s that makes 512 MiB/s. A run without a time gives
    // 0 instead of a division by zero.
    double mibPerSecond(std::uint64_t bytes) const { return seconds > 0 ? bytes / kMiB / seconds : 0; }
};

// Checks size and MD5 of every stored object against the file it came from.
int verifyObjects(devserver::ObjectStore& store, const std::string& prefix, const std::vector<DataFile>& files,
                  std::string* failure) {
    // Goes on after a bad file so that the count covers the whole set, but keeps only the first
    // reason. A failure the caller already recorded stays too, since it is the likelier cause of a
    // missing object.
    int good = 0;
    for (const auto& file : files) {
        std::string error;
        const auto info = store.objectInfo(prefix + file.name, &error);
        if (!info) {
            if (failure->empty()) *failure = prefix + file.name + ": " + error;
        } else if (info->size != file.size || info->md5Hex != file.md5Hex) {
            if (failure->empty()) *failure = prefix + file.name + ": stored bytes differ";
        } else {
            ++good;
        }
    }
    return good;
}

// Runs one curl process per file, at most kConcurrentUploads at a time, and adds up the CPU time
// that wait4 reports for each. The stored objects are compared with the files after the clock has
// stopped, so checking them costs the run nothing.
RunFigures runCurl(devserver::DevServerHarness& server, const std::vector<DataFile>& files) {
    RunFigures run;
    run.ran = true;
    const std::string prefix = "bench-curl/";
    // The URLs are signed and the command lines built before the clock starts, which keeps that
    // work out of the measured time.
    std::vector<std::vector<std::string>> commands;
    for (const auto& file : files) {
        const std::string url =
            server.server().store().presign("PUT", prefix + file.name, kOctetStream, {}, std::chrono::hours(2));
        // --fail makes curl exit with an error on an HTTP error status; without it a refused
        // upload would look like a success until the objects are checked. --cacert lets curl
        // accept the harness's certificate.
        commands.push_back({"curl", "-sS", "--fail", "--cacert", server.caPath(), "-H",
                            std::string("Content-Type: ") + kOctetStream, "-T", file.path, url});
    }

    // The CPU snapshot comes before the start time and its counterpart after the end time, so
    // reading /proc is not part of the seconds.
    const auto serverBefore = ServerCpu::now();
    const auto start = SteadyClock::now();
    const QDateTime startTime = QDateTime::currentDateTimeUtc();
    size_t next = 0;
    std::set<pid_t> running;
    // Tops the set up to the limit, then waits for one process to end. With 8 files, 4 start at
    // once and each one that ends makes room for the next. The loop is done when nothing is left
    // to start and nothing is running.
    while (next < commands.size() || !running.empty()) {
        while (running.size() < kConcurrentUploads && next < commands.size()) {
            std::string error;
            const pid_t pid = spawn(commands[next], {}, &error);
            if (pid < 0) {
                run.failure = error;
                // The curl processes already started would otherwise go on uploading into the next
                // run.
                for (pid_t p : running) terminate(p, 1);
                return run;
            }
            ++next;
            running.insert(pid);
        }
        pid_t pid = -1;
        const auto exit = waitForAny(&pid);
        if (!exit) {
            run.failure = "lost track of the curl processes";
            return run;
        }
        // Another child of ours (s3rver) may end too; only curl counts here.
        if (!running.erase(pid)) continue;
        run.cpuSeconds += exit->cpuSeconds;
        // Keeps the first failure and lets the other files finish, so the run still has a time and
        // a count of good files.
        if (!exit->succeeded() && run.failure.empty()) run.failure = "curl ended with " + exit->describe();
    }
    run.seconds = secondsSince(start);
    const auto serverAfter = ServerCpu::now();
    run.serverThreads = cpuSpent(serverBefore.self, serverAfter.self);
    run.storeThreads = cpuSpent(serverBefore.s3rver, serverAfter.s3rver);
    // The processes have ended and can no longer be read from /proc, so the sum from wait4 stands
    // in as a single entry.
    run.clientThreads = {{"curl", static_cast<int>(files.size()), run.cpuSeconds}};
    run.timeline = describeTimeline(server.requestLog(), "/" + prefix, startTime, QDateTime::currentDateTimeUtc());

    run.verified = verifyObjects(server.server().store(), prefix, files, &run.failure);
    run.ok = run.failure.empty();
    return run;
}

std::string lowerCase(std::string text) {
    // The cast matters because tolower takes an unsigned char value or EOF; a negative char would
    // be undefined behaviour.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The same files the daemon's way, through the same API: the reference.
RunFigures runCurlMultipart(devserver::DevServerHarness& server, const std::vector<DataFile>& files) {
    // The transfers run on threads of this process through runMultipartReference, which reports
    // its own seconds and CPU time. This function supplies the settings and brackets the call with
    // snapshots of the server's side.
    RunFigures run;
    run.ran = true;
    MultipartReferenceSettings settings;
    settings.apiBase = server.baseUrl();
    auto& accounts = server.server().accounts();
    const auto user = accounts.findUser(kUserName);
    // Signs in by issuing a token for the fixture's user directly and sending it as the API's
    // cookie, so no login request is part of the run.
    settings.authCookie =
        std::string(devserver::upload::kAuthCookieName) + "=" + (user ? accounts.issueToken(*user) : std::string());
    settings.deliveryId = kDeliveryId;
    // Keeps these objects apart from the daemon's, which have the same file names under the same
    // delivery.
    settings.namePrefix = "bench-curl-multipart/";
    settings.caPath = server.caPath();
    settings.concurrentTransfers = kConcurrentUploads;

    const auto serverBefore = ServerCpu::now();
    const QDateTime startTime = QDateTime::currentDateTimeUtc();
    const MultipartReferenceResult result = runMultipartReference(files, settings);
    run.seconds = result.seconds;
    const auto serverAfter = ServerCpu::now();
    // The reference's threads ran in this process beside devserver's own and
    // have ended, so they counted their CPU time themselves.
    run.serverThreads = cpuSpent(serverBefore.self, serverAfter.self);
    run.cpuSeconds = result.cpuSeconds;
    run.clientThreads = {{kMultipartThreadName, settings.concurrentTransfers, result.cpuSeconds}};
    run.storeThreads = cpuSpent(serverBefore.s3rver, serverAfter.s3rver);
    // The object keys start with the delivery id in lower case, so the id is lowered here before
    // the objects are looked up.
    const std::string prefix = lowerCase(kDeliveryId) + "/" + settings.namePrefix;
    run.timeline = describeTimeline(server.requestLog(), "/" + prefix, startTime, QDateTime::currentDateTimeUtc());
    run.failure = result.failure;
    // A run that failed is not verified: its objects may be incomplete, and the reason is already
    // known.
    if (result.ok) run.verified = verifyObjects(server.server().store(), prefix, files, &run.failure);
    run.ok = run.failure.empty();
    return run;
}

// The daemon's surroundings: private home and XDG folders, its settings
// file, a session bus and a keyring of its own.
class DaemonSandbox {
public:
    explicit DaemonSandbox(fs::path root) : root_(std::move(root)) {}
    // Ends only what this object started: a pid stays -1 for a bus given with --bus or a Secret
    // Service that was already there. The keyring goes first because it is a client of the bus.
    ~DaemonSandbox() {
        if (keyring_ > 0) terminate(keyring_, 5);
        if (bus_ > 0) terminate(bus_, 5);
    }

    // The steps depend on their order. The folders come first, then env_, which startBus hands to
    // dbus-daemon. The address joins env_ before the keyring starts, and the connection must be
    // open by then because startKeyring asks the bus for names. A false return leaves the reason
    // in *error; a keyring that does not start is no failure and shows up in keyringNote.
    bool prepare(const std::string& caPath, const std::string& busAddress, std::string* error) {
        for (const char* name : {"home", "config", "data", "state", "cache", "runtime", "archive"}) {
            if (!makePrivateDir(root_ / name)) {
                *error = "cannot make " + (root_ / name).string();
                return false;
            }
        }
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_STATE_HOME", (root_ / "state").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}};
        if (!makePrivateDir(root_ / "config" / "brivaro")) {
            *error = "cannot make the settings folder";
            return false;
        }
        // The settings the daemon reads at its start: the archive goes into the sandbox, the CA
        // file is the harness's, and the upload limit is the one the other two runs use.
        const std::string ini = "[General]\nArchiveDirectory=" + (root_ / "archive").string() +
                                "\nCABundlePath=" + caPath +
                                "\nConcurrentUploadLimit=" + std::to_string(kConcurrentUploads) + "\n";
        if (!writeText(root_ / "config" / "brivaro" / "brivarod.ini", ini)) {
            *error = "cannot write brivarod.ini";
            return false;
        }
        // An address from --bus is used as it stands; otherwise a private bus is started, and an
        // empty result means that this failed with *error set.
        busAddress_ = busAddress.empty() ? startBus(error) : busAddress;
        if (busAddress_.empty()) return false;
        env_["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        connection_ = QDBusConnection::connectToBus(QString::fromStdString(busAddress_), "upload-benchmark");
        if (!connection_.isConnected()) {
            *error = "cannot connect to the bus at " + busAddress_;
            return false;
        }
        startKeyring();
        return true;
    }

    const std::map<std::string, std::string>& environment() const { return env_; }
    QDBusConnection& connection() { return connection_; }
    const std::string& keyringNote() const { return keyringNote_; }

    // Asks the bus whether a name has an owner. It tells when the keyring and the daemon are
    // ready, as both are started without any other signal. A connection without a bus interface
    // counts as no.
    bool serviceOnBus(const std::string& name) const {
        auto* bus = connection_.interface();
        return bus && bus->isServiceRegistered(QString::fromStdString(name)).value();
    }

private:
    // dbus-daemon prints its address on the pipe once it listens.
    std::string startBus(std::string* error) {
        int fds[2];
        // Close-on-exec keeps both ends out of other children. A copy of the write end left open
        // elsewhere would stop the reader from seeing the end of the stream.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *error = "pipe2 failed";
            return {};
        }
        SpawnOptions options;
        options.environment = environmentWith(env_);
        // --print-address=1 writes to descriptor 1, which is this pipe in the child.
        options.stdoutPipe = fds[1];
        options.stderrPath = (root_ / "dbus-daemon.out").string();
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, options, error);
        ::close(fds[1]);
        std::string address;
        pollfd p{fds[0], POLLIN, 0};
        char buffer[512];
        // The address may arrive in pieces, so reading goes on until a newline is there. Each wait
        // lasts 5 s at most. Because the parent has closed its own write end, a dbus-daemon that
        // dies gives end of file and the loop stops at once.
        while (bus_ > 0 && address.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            address.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        const auto end = address.find('\n');
        if (end == std::string::npos) {
            // spawn may already have given a better reason, which is kept.
            if (error->empty()) *error = "dbus-daemon printed no address";
            return {};
        }
        return address.substr(0, end);
    }

    // The daemon keeps upload tokens in the Secret Service. gnome-keyring
    // makes and unlocks a login keyring when it reads an empty password line.
    void startKeyring() {
        // Possible when --bus names an existing session bus. That service is then used, and no
        // second one competes for the name.
        if (serviceOnBus("org.freedesktop.secrets")) {
            keyringNote_ = "a Secret Service was already on the bus";
            return;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        SpawnOptions options;
        options.environment = environmentWith(env_);
        options.stdinPipe = fds[0];
        options.stdoutPath = (root_ / "keyring.out").string();
        options.stderrPath = options.stdoutPath;
        std::string error;
        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, options, &error);
        ::close(fds[0]);
        // The newline is the empty password line, and closing the pipe after it ends the input.
        // The (void)! discards the result of write without a warning.
        if (keyring_ > 0) (void)!::write(fds[1], "\n", 1);
        ::close(fds[1]);
        const auto start = SteadyClock::now();
        // Asks every 50 ms for up to 5 s, and not at all when the process could not be started.
        // The daemon is started after this, so it finds the service there if it came up in time.
        while (keyring_ > 0 && secondsSince(start) < 5 && !serviceOnBus("org.freedesktop.secrets")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Decided by what is on the bus, not by whether the process started.
        keyringNote_ = serviceOnBus("org.freedesktop.secrets") ? "gnome-keyring on a private bus"
                                                               : "no Secret Service (" + error + ")";
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
    std::string busAddress_;
    // QDBusConnection has no default constructor. An empty name gives an object that is not
    // connected, which prepare replaces.
    QDBusConnection connection_{QString()};
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::string keyringNote_;
};

// Starts the real program in a sandbox, hands it the recording over D-Bus as the application
// would, and polls its status until the recording is uploaded. The early returns leave the reason
// in failure. The figures come from /proc while the daemon is still running, and the objects are
// verified after it has been stopped.
RunFigures runDaemon(const Options& options, const fs::path& workDir, devserver::DevServerHarness& server,
                     const fs::path& recordingFolder, const std::vector<DataFile>& files) {
    RunFigures run;
    run.ran = true;
    // Declared before the Reaper and therefore destroyed after it, so the daemon is gone before
    // its keyring and bus are ended.
    DaemonSandbox sandbox(workDir / "daemon");
    if (!sandbox.prepare(server.caPath(), options.bus, &run.failure)) return run;

    SpawnOptions spawnOptions;
    spawnOptions.environment = environmentWith(sandbox.environment());
    spawnOptions.stdoutPath = (workDir / "daemon" / "brivarod.out").string();
    spawnOptions.stderrPath = spawnOptions.stdoutPath;
    const pid_t pid = spawn({options.daemonPath}, spawnOptions, &run.failure);
    if (pid < 0) return run;

    // Ends the daemon however this run leaves.
    struct Reaper {
        // Covers the early returns below. done must be set as soon as the process has been waited
        // for some other way, because its pid may then belong to another process.
        pid_t pid;
        bool done = false;
        ~Reaper() {
            if (!done) terminate(pid, 10);
        }
    } reaper{pid};

    const auto startWait = SteadyClock::now();
    // Owning the bus name is the sign that the daemon takes calls. The wait ends early when the
    // process dies, so a daemon that fails at its start is reported with its exit status and not
    // as a timeout.
    while (!sandbox.serviceOnBus(brivarod::liftwellServiceName())) {
        int status = 0;
        // WNOHANG returns at once, with 0 while the daemon is running. A match also reaps it,
        // hence done.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaper.done = true;
            run.failure = "brivarod ended before it took its bus name (" + Exit{status, 0}.describe() + "); see " +
                          spawnOptions.stdoutPath;
            return run;
        }
        if (secondsSince(startWait) > 15) {
            run.failure = "brivarod did not take its bus name within 15 s; see " + spawnOptions.stdoutPath;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("brivarod: on the bus after %.2f s; keyring: %s\n", secondsSince(startWait),
                sandbox.keyringNote().c_str());

    brivarod::LiftwellXPCProtocolProxy proxy(sandbox.connection());
    // For the report only: when the request fails, the version stays empty and the run goes on.
    if (auto version = proxy.version(); version.ok()) run.version = version.value();

    auto& accounts = server.server().accounts();
    const auto user = accounts.findUser(kUserName);
    const std::string token = user ? accounts.issueToken(*user) : std::string();
    std::vector<std::string> streams;
    for (const auto& file : files) streams.push_back(file.path);
    const std::string hostname = "127.0.0.1:" + std::to_string(server.server().port());
    const auto now = std::chrono::system_clock::now();

    const auto serverBefore = ServerCpu::now();
    // The clock starts before the hand-over, so the time covers all that the daemon does from
    // receiving the recording to reporting it uploaded.
    const auto start = SteadyClock::now();
    const QDateTime startTime = QDateTime::currentDateTimeUtc();
    // A good reply means that the daemon has taken the recording on; the upload itself is followed
    // by the loop below. The start and end dates only have to make a plausible recording of one
    // hour.
    const auto handedOver =
        proxy.uploadRecordingWithGuid(kRecordingGuid, kSessionId, kDeliveryId, now - std::chrono::hours(1), now,
                                      recordingFolder.string(), hostname, token, streams, {});
    if (!handedOver.ok()) {
        run.failure = "the daemon refused the recording: " + handedOver.error().description();
        return run;
    }

    std::string state;
    auto lastReport = SteadyClock::now();
    // Leaves on "uploaded" or returns with a reason: the recording failed, a status request
    // failed, or the timeout passed. A good answer without an entry for the recording is not an
    // error; the loop asks again.
    while (true) {
        const auto status = proxy.statusOfRecordingWithGuid(kRecordingGuid);
        if (status.ok() && status.value()) {
            const QVariantMap& entry = *status.value();
            state = entry.value("state").toString().toStdString();
            if (state == "uploaded") break;
            if (state == "failed") {
                run.failure = "the recording failed: " + entry.value("error").toString().toStdString();
                return run;
            }
        } else if (!status.ok()) {
            run.failure = "status request failed: " + status.error().description();
            return run;
        }
        if (secondsSince(start) > options.timeoutSeconds) {
            run.failure = "not uploaded after " + std::to_string(options.timeoutSeconds) + " s (state " + state + ")";
            return run;
        }
        // A sign of life for long runs, about every 10 s. The memory figure is the peak so far,
        // not the current use.
        if (secondsSince(lastReport) >= 10) {
            std::printf("brivarod: %s after %.0f s, %.1f MiB resident at most so far\n", state.c_str(),
                        secondsSince(start), peakRssKiB(pid).value_or(0) / 1024.0);
            std::fflush(stdout);
            lastReport = SteadyClock::now();
        }
        // As often as the application asks: each answer lists every part,
        // and asking ten times as often would bill the daemon for it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    run.seconds = secondsSince(start);
    const QDateTime endTime = QDateTime::currentDateTimeUtc();

    // Read before the daemon goes on to collect and upload its log archive.
    run.peakKiB = peakRssKiB(pid).value_or(0);
    // Counts from the start of the process, so the daemon's start-up is part of its CPU time. No
    // snapshot from before is needed, unlike for devserver and s3rver, which were already running.
    run.cpu = processCpu(pid).value_or(CpuTimes{});
    run.cpuSeconds = run.cpu.total();
    run.clientThreads = threadCpu(pid);
    const auto serverAfter = ServerCpu::now();
    run.serverThreads = cpuSpent(serverBefore.self, serverAfter.self);
    run.storeThreads = cpuSpent(serverBefore.s3rver, serverAfter.s3rver);

    // Set before the daemon is stopped here, so that the Reaper does not signal the same pid
    // again.
    reaper.done = true;
    // A bad exit after SIGTERM is printed but does not fail the run, as the upload was complete by
    // then.
    if (const auto exit = terminate(pid, 10); !exit || !exit->succeeded()) {
        std::printf("brivarod: after SIGTERM: %s\n", exit ? exit->describe().c_str() : "lost");
    }

    const std::string prefix = lowerCase(kDeliveryId);
    // The reference's objects lie under the same delivery prefix; the start and end times keep its
    // requests out of this timeline.
    run.timeline = describeTimeline(server.requestLog(), "/" + prefix + "/", startTime, endTime);
    run.verified = verifyObjects(server.server().store(), prefix + "/", files, &run.failure);
    run.ok = run.failure.empty();
    return run;
}

void printRun(const char* label, const RunFigures& run, std::uint64_t bytes, size_t fileCount) {
    if (!run.ran) return;
    // A run that stopped before it had a time has no figures worth printing, and only its failure
    // line appears.
    if (run.seconds > 0) {
        std::printf("%-9s %7.2f s  %8.1f MiB/s  CPU %.1f s  verified %d/%zu\n", label, run.seconds,
                    run.mibPerSecond(bytes), run.cpuSeconds, run.verified, fileCount);
        std::printf("          client threads: %s\n", describeThreads(run.clientThreads).c_str());
        std::printf("          devserver threads: %s (%.1f s)\n", describeThreads(run.serverThreads).c_str(),
                    sum(run.serverThreads));
        std::printf("          s3rver threads: %s (%.1f s)\n", describeThreads(run.storeThreads).c_str(),
                    sum(run.storeThreads));
        std::printf("          %s\n", run.timeline.c_str());
    }
    if (!run.failure.empty()) std::printf("%-9s FAILED: %s\n", label, run.failure.c_str());
}

}  // namespace

// Runs the chosen parts one after the other, then prints a summary that judges the results against
// the targets. Returns 0 when no judged target was missed, 1 for a miss or a failed set-up, and 2
// for a wrong command line.
int main(int argc, char** argv) {
    // The time of the log lines, as the programs' mains give it; the figures
    // are measured on clocks of their own.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    // Must exist before the D-Bus calls and before measureStateFiles, which runs this
    // application's event loop.
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        usage();
        return 2;
    }

    std::string workRoot = options.workDir;
    if (workRoot.empty()) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/brv-upload-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("upload_benchmark: mkdtemp");
            return 1;
        }
        workRoot = pattern;
    }
    const fs::path workDir = workRoot;
    const fs::path recordingFolder = workDir / "recording";
    if (!makePrivateDir(recordingFolder)) {
        std::fprintf(stderr, "upload_benchmark: cannot make %s\n", recordingFolder.c_str());
        return 1;
    }
    // Cleared by each missed target and by a failure of the reference, the daemon or the
    // state-file part. The plain curl run does not touch it.
    bool allPass = true;

    std::vector<DataFile> files;
    std::uint64_t bytes = 0;
    RunFigures curl, curlMultipart, daemon;
    // With all three transfers switched off, neither the data set nor devserver is needed. files
    // then stays empty and bytes 0.
    if (options.runCurl || options.runCurlMultipart || options.runDaemon) {
        const auto start = SteadyClock::now();
        std::string error;
        // One data set serves the three runs, and its sizes and MD5 sums are what verifyObjects
        // compares with later.
        if (!makeDataSet(recordingFolder.string(), options.scale, &files, &error)) {
            std::fprintf(stderr, "upload_benchmark: %s\n", error.c_str());
            return 1;
        }
        bytes = totalBytes(files);
        std::printf("data: %zu files, %.1f MiB in %s (made in %.1f s)\n", files.size(), bytes / kMiB,
                    recordingFolder.c_str(), secondsSince(start));

        devserver::HarnessOptions serverOptions;
        serverOptions.services = {devserver::makeUploadApiService};
        serverOptions.withStore = true;
        serverOptions.fixturePath = writeFixture(workDir, options);
        const bool directStore = options.directStore;
        // The body limit of 8 GiB is as much as the whole data set at the largest scale: 4 times 2
        // GiB. The size_t matters, since 8 shifted by 30 does not fit in an int.
        serverOptions.adjust = [directStore](devserver::DevServerOptions& o) {
            // curl sends each file in one PUT.
            o.maxBodyBytes = size_t{8} << 30;
            o.directStore = directStore;
        };
        // Lives until the end of this block, so devserver is gone before the state-file saves are
        // timed and does not compete with them.
        devserver::DevServerHarness server(serverOptions);
        if (!server.ok()) {
            std::fprintf(stderr, "upload_benchmark: devserver did not start: %s\n", server.error().c_str());
            return 1;
        }
        std::printf("devserver: %s, URLs of the %s\n", server.baseUrl().c_str(),
                    directStore ? "store itself" : "store front (--store-front)");
        std::fflush(stdout);

        if (options.runCurl) {
            // The transfers follow one another and never overlap, as they share the server, the
            // store and the disk.
            curl = runCurl(server, files);
            printRun("curl", curl, bytes, files.size());
            std::fflush(stdout);
        }
        if (options.runCurlMultipart) {
            curlMultipart = runCurlMultipart(server, files);
            printRun("curl-mp", curlMultipart, bytes, files.size());
            std::fflush(stdout);
        }
        if (options.runDaemon) {
            // Leave no writeback of the first run for the second to pay.
            ::sync();
            daemon = runDaemon(options, workDir, server, recordingFolder, files);
            printRun("brivarod", daemon, bytes, files.size());
            std::fflush(stdout);
        }
        // The whole request timeline, for reading what the runs did.
        if (options.keep) {
            // Done while the harness still exists. A failed copy is ignored, since the log is an
            // extra and not a result.
            std::error_code ec;
            fs::copy_file(server.requestLogPath(), workDir / "requests.jsonl", fs::copy_options::overwrite_existing,
                          ec);
        }
    }

    StateFileShape shape;
    // The other sizes keep their defaults. 200 recordings of 10 files make 2000 file uploaders,
    // and with 8 parts per file 16000 part uploaders.
    shape.partsPerFile = options.partsPerFile;
    StateFileFigures state;
    bool stateRan = false;
    std::string stateError;
    if (options.runStateFiles) {
        const fs::path folder = workDir / "state-files";
        makePrivateDir(folder);
        // Fills state as it goes; when it returns false, stateError has the reason and the figures
        // are not judged.
        stateRan = measureStateFiles(folder.string(), shape, &state, &stateError);
    }

    double loads[3] = {0, 0, 0};
    // Printed with the results because other work on the machine distorts them.
    getloadavg(loads, 3);
    std::printf("\n== upload benchmark (scale %.3g, %.1f MiB in %zu files, load average %.1f) ==\n", options.scale,
                bytes / kMiB, files.size(), loads[0]);
    // Is 0 when no transfer was asked for. It is used as a divisor only for runs that took place,
    // and those have a data set.
    const double gib = bytes / kMiB / 1024.0;
    if (curl.ran) {
        std::printf("curl PUT of whole files, %d at a time: %.1f MiB/s (not a target: no multipart cost)\n",
                    kConcurrentUploads, curl.mibPerSecond(bytes));
    }
    if (curlMultipart.ran) {
        std::printf(
            "reference, curl multipart (5 MiB parts, %d at a time, URLs from the upload API): %.1f MiB/s, "
            "CPU %.2f s per GiB%s\n",
            kConcurrentUploads, curlMultipart.mibPerSecond(bytes), curlMultipart.cpuSeconds / gib,
            curlMultipart.ok ? "" : (" FAILED: " + curlMultipart.failure).c_str());
    }
    if (daemon.ran) {
        std::printf("brivarod %s: %.1f MiB/s\n", daemon.version.c_str(), daemon.mibPerSecond(bytes));
        // Memory and CPU are reported for a complete upload only; a daemon that gave up early
        // would look frugal.
        if (daemon.ok) {
            std::printf("  peak RSS %.1f MiB (target < %.0f MiB) %s\n", daemon.peakKiB / 1024.0, kMaximumPeakMiB,
                        verdict(daemon.peakKiB / 1024.0 < kMaximumPeakMiB));
            std::printf("  CPU %.1f s (user %.1f s, system %.1f s), %.2f s per GiB\n", daemon.cpu.total(),
                        daemon.cpu.user, daemon.cpu.system, daemon.cpu.total() / gib);
            // Repeats the condition printed above, so the two must be changed together. The same
            // goes for the other targets.
            allPass &= daemon.peakKiB / 1024.0 < kMaximumPeakMiB;
        } else {
            std::printf("  MISS: %s\n", daemon.failure.c_str());
            allPass = false;
        }
    }
    // The ratios need both runs to have succeeded. With the reference switched off they are not
    // judged and cannot fail the benchmark.
    if (curlMultipart.ran && daemon.ran && curlMultipart.ok && daemon.ok) {
        // Both sides moved the same bytes, so this is the reference's time over the daemon's: 3.9
        // s against 4.0 s gives 0.975, which passes.
        const double throughput = daemon.mibPerSecond(bytes) / curlMultipart.mibPerSecond(bytes);
        std::printf("  throughput ratio brivarod/curl multipart %.2f (target >= %.2f) %s\n", throughput,
                    kMinimumThroughputRatio, verdict(throughput >= kMinimumThroughputRatio));
        // The bytes cancel out here too, so the plain CPU times give the ratio per GiB. 0 stands
        // for a reference without a CPU figure, and the checks below count that as a miss.
        const double cpu = curlMultipart.cpuSeconds > 0 ? daemon.cpu.total() / curlMultipart.cpuSeconds : 0;
        std::printf("  CPU per GiB ratio brivarod/curl multipart %.2f (target <= %.2f) %s\n", cpu, kMaximumCpuRatio,
                    verdict(cpu > 0 && cpu <= kMaximumCpuRatio));
        allPass &= throughput >= kMinimumThroughputRatio && cpu > 0 && cpu <= kMaximumCpuRatio;
        if (curl.ok) {
            std::printf("  (brivarod/curl PUT of whole files %.2f: not a target)\n",
                        daemon.mibPerSecond(bytes) / curl.mibPerSecond(bytes));
        }
    } else if (curlMultipart.ran && !curlMultipart.ok) {
        std::printf("curl multipart MISS: %s\n", curlMultipart.failure.c_str());
        allPass = false;
    }

    if (options.runStateFiles) {
        if (stateRan) {
            // The one-recording save is run at least 1000 times. With exactly 1000 values the 99th
            // percentile is the 990th smallest, so ten slower saves do not move it.
            const double encode99 = percentile(state.encodeMs, 99);
            std::printf("state file: %zu recordings, %zu file uploaders, %zu part uploaders, %.2f MiB\n",
                        static_cast<size_t>(shape.recordings), state.fileUploaders, state.partUploaders,
                        state.bytes / kMiB);
            std::printf("  encode p50 %.2f ms, p99 %.2f ms (target < %.0f ms) %s\n", percentile(state.encodeMs, 50),
                        encode99, kMaximumEncodeMs, verdict(encode99 < kMaximumEncodeMs));
            std::printf("    of which JSON text from the objects: p50 %.2f ms\n", percentile(state.serializeMs, 50));
            std::printf("  write (off the main thread) p50 %.2f ms, p99 %.2f ms\n", percentile(state.writeMs, 50),
                        percentile(state.writeMs, 99));
            // In milliseconds, to match burstsMs. The limit allows one write for the first burst,
            // one for each full interval that passed, and one for the save still pending at the
            // end. At an interval of 50 ms, bursts over 120 ms would allow 1 + 2 + 1 = 4 writes.
            const double intervalMs = brivarod::PersistenceCoordinator::kSaveInterval.count() * 1000;
            // One write at the first burst, then at most one per interval.
            const int allowedWrites = 1 + static_cast<int>(state.burstsMs / intervalMs) + 1;
            // Checks both directions: not too many writes and not too close together, but at least
            // one, with the last burst included. The gap may fall 10% short of the interval to
            // allow for timer jitter. It is tested from two writes on, because with fewer it is
            // reported as 0.
            const bool coalesced = state.writes >= 1 && state.writes <= allowedWrites && state.lastBurstWritten &&
                                   (state.writes < 2 || state.minimumGapMs >= intervalMs * 0.9);
            std::printf(
                "  %d save() calls in each of %d turns over %.0f ms: %d writes, at least %.0f ms apart "
                "(target at most %d, %.0f ms apart, the last burst written) %s\n",
                state.savesPerTurn, state.turns, state.burstsMs, state.writes, state.minimumGapMs, allowedWrites,
                intervalMs, verdict(coalesced));
            allPass &= encode99 < kMaximumEncodeMs && coalesced;
        } else {
            std::printf("state file: MISS: %s\n", stateError.c_str());
            allPass = false;
        }
    }

    // Only a folder that the benchmark made itself is removed. One given with --work-dir stays
    // even without --keep, as it may hold other things.
    if (options.keep) {
        std::printf("kept: %s\n", workDir.c_str());
    } else if (options.workDir.empty()) {
        std::error_code ec;
        fs::remove_all(workDir, ec);
    }
    return allPass ? 0 : 1;
}
