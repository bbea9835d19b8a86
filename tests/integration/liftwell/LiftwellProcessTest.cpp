// The real Liftwell program as a child, with a locator directory of its own,
// against devserver's legacy receiver in this process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>

#include <chrono>
#include <thread>

#include "LiftwellTestSupport.h"
#include "http/HttpClient.h"

using namespace liftwell::integration;
using namespace std::chrono_literals;

namespace {

struct ApiReply {
    long status = 0;
    std::string body;
    QJsonValue json() const {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    }
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The program, its private folders and its API.
class LiftwellProcess {
public:
    explicit LiftwellProcess(const std::filesystem::path& root, const std::string& caPath) : root_(root) {
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "data");
        ::chmod((root_ / "run").c_str(), 0700);
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "run").string()));
        environment_.insert("XDG_DATA_HOME", QString::fromStdString((root_ / "data").string()));
        environment_.insert("LIFTWELL_CA_BUNDLE", QString::fromStdString(caPath));
    }
    ~LiftwellProcess() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    std::filesystem::path locatorDir() const { return root_ / "run" / "brivaro"; }
    std::filesystem::path storePath() const { return root_ / "data" / "Liftwell" / "Liftwell.sqlite"; }
    std::string log() const { return brv::test::readFile(root_ / "data" / "Liftwell" / "Brivaro.log"); }

    // Starts it and waits until it has published itself.
    bool start() {
        process_ = std::make_unique<QProcess>();
        launch(*process_);
        if (!process_->waitForStarted(5000)) return false;
        const std::string pid = std::to_string(process_->processId());
        return waitFor([&] {
            return brv::test::readFile(locatorDir() / "Liftwell.pid") == pid &&
                   !brv::test::readFile(locatorDir() / "Liftwell.token").empty();
        });
    }
    // Another instance with the same folders; its exit status.
    std::optional<int> runAnother() {
        QProcess other;
        launch(other);
        if (!other.waitForFinished(20000) || other.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return other.exitCode();
    }
    std::optional<int> waitForExit(int milliseconds = 10000) {
        if (!process_->waitForFinished(milliseconds) || process_->exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process_->exitCode();
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process_->processId()), number); }

    ApiReply api(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                 std::optional<std::string> token = {}) {
        brv::http::Request request;
        request.method = method;
        request.url = "http://127.0.0.1:" + brv::test::readFile(locatorDir() / "Liftwell.port") + path;
        const std::string bearer = token.value_or(brv::test::readFile(locatorDir() / "Liftwell.token"));
        if (!bearer.empty()) request.headers.add("Authorization", "Bearer " + bearer);
        if (body) {
            request.headers.add("Content-Type", "application/json");
            request.body = brv::http::RequestBody::fromBytes(*body);
        }
        const brv::http::Result result = brv::http::perform(request);
        return {result.response.status, result.response.body};
    }
    ApiReply putJob(const QJsonObject& job) {
        return api("PUT", "/jobs/" + job.value("id").toString().toStdString(),
                   QJsonDocument(job).toJson(QJsonDocument::Compact).toStdString());
    }
    QJsonObject job(const std::string& id) { return api("GET", "/jobs/" + id).json().toObject(); }
    bool waitForState(const std::string& id, const char* state, std::chrono::milliseconds limit = 60s) {
        return waitFor([&] { return job(id).value("state").toString() == state; }, limit);
    }

private:
    void launch(QProcess& process) {
        process.setProcessEnvironment(environment_);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(LIFTWELL_PATH, {"-p", QString::fromStdString(locatorDir().string())});
    }

    std::filesystem::path root_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> process_;
};

class LiftwellProcessTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> faults = {}) {
        server_ = std::make_unique<LegacyServer>(std::move(faults));
        ASSERT_TRUE(server_->ok()) << server_->error();
        daemon_ = std::make_unique<LiftwellProcess>(dir_.path() / "daemon", server_->caPath());
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    std::vector<JobFile> threeFiles() {
        std::filesystem::create_directories(dir_.path() / "recording");
        return {writeJobFile(dir_.path() / "recording", "empty.mp4", 0, 1),
                writeJobFile(dir_.path() / "recording", "screen.mp4", 11 * 1024 * 1024, 2),
                writeJobFile(dir_.path() / "recording", "audio.aac", 700 * 1024 + 3, 3)};
    }
    void expectStored(const std::vector<JobFile>& files) {
        for (const JobFile& file : files)
            EXPECT_EQ(brv::test::md5Hex(server_->storedBytes(file.remoteName)), brv::test::md5Hex(file.bytes))
                << file.remoteName;
    }

    brv::test::TempDir dir_{"liftwell-it"};
    std::unique_ptr<LegacyServer> server_;
    std::unique_ptr<LiftwellProcess> daemon_;
};

}  // namespace

TEST(LiftwellProgramTest, AnswersVersionWithoutStartingTheDaemon) {
    QProcess process;
    process.start(LIFTWELL_PATH, {"--version"});
    ASSERT_TRUE(process.waitForFinished(10000)) << "Liftwell --version started the daemon";
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.readAllStandardOutput().toStdString().rfind("Liftwell ", 0), 0u);
}

TEST_F(LiftwellProcessTest, AnswersEveryRouteWithItsStatusAndOnlyWithTheToken) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(daemon_->api("GET", "/", std::nullopt, std::string("")).status, 401);
    EXPECT_EQ(daemon_->api("GET", "/jobs", std::nullopt, std::string(64, '0')).status, 401);
    EXPECT_EQ(daemon_->api("PUT", "/jobs/x", "{}", std::string("")).status, 401);

    const ApiReply index = daemon_->api("GET", "/");
    EXPECT_EQ(index.status, 200);
    const std::string first =
        R"({"resources":[{"path":"/","method":"GET","description":"This helpful documentation resource"},)";
    EXPECT_EQ(index.body.substr(0, first.size()), first);
    const struct {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        long status;
    } routes[] = {
        {"GET", "/jobs", std::nullopt, 200},
        {"GET", "//jobs/", std::nullopt, 200},
        {"GET", "/jobs/none", std::nullopt, 404},
        {"DELETE", "/jobs/none", std::nullopt, 404},
        {"GET", "/jobs/a/b", std::nullopt, 405},
        {"POST", "/jobs", std::string(""), 405},
        {"PUT", "/jobs/x", std::string(""), 406},
        {"PUT", "/jobs/x", std::string("[1]"), 406},
        {"PUT", "/jobs/x", std::string("{no"), 406},
        {"PUT", "/jobs/x", std::string(R"({"id":"x"})"), 406},
        {"PUT", "/jobs/x", std::string(2 * 1024 * 1024, ' '), 413},
    };
    for (const auto& route : routes)
        EXPECT_EQ(daemon_->api(route.method, route.path, route.body).status, route.status)
            << route.method << " " << route.path;
}

// A request refused for its token before its body arrived: the connection
// ends with the reply, so a body that comes later is never read as a request
// of its own (a client's next request on the connection would then begin
// with it and be refused as malformed).
TEST_F(LiftwellProcessTest, ARefusedRequestEndsItsConnectionBeforeItsBodyArrives) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<uint16_t>(std::stoi(brv::test::readFile(daemon_->locatorDir() / "Liftwell.port"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string body = "GET /jobs HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string head =
        "PUT /jobs/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string received;
    char buffer[4096];
    while (received.find("unauthorized") == std::string::npos && received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 401", 0), 0u) << received;
    // Only now the body: it must not be answered.
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "the body was answered: " << received;
}

TEST_F(LiftwellProcessTest, UploadsAJobOfThreeFilesInChunksAndVerifiesThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<JobFile> files = threeFiles();
    const ApiReply created = daemon_->putJob(jobObject("J1", server_->receiverUrl(), files));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json().toObject().value("id").toString(), "J1");
    ASSERT_TRUE(daemon_->waitForState("J1", "completed")) << daemon_->log();
    expectStored(files);
    for (const QJsonValue& file : daemon_->job("J1").value("file_list").toArray()) {
        EXPECT_TRUE(file.toObject().value("closed").toBool());
        EXPECT_EQ(file.toObject().value("bytes_uploaded"), file.toObject().value("total_bytes"));
    }
    EXPECT_EQ(server_->callsOf("VerifyFile"), 3);
    EXPECT_EQ(server_->chunkOffsets().size(), 11u + 1u);  // the empty file sends no chunk

    // A second PUT of the same id updates the job; completed starts nothing.
    EXPECT_EQ(daemon_->putJob(jobObject("J1", server_->receiverUrl(), files, "completed")).status, 200);
    EXPECT_EQ(daemon_->api("GET", "/jobs").json().toArray().size(), 1);
}

TEST_F(LiftwellProcessTest, PausesResumesAndDeletesAJob) {
    ASSERT_NO_FATAL_FAILURE(start({"route=legacy.receiver,every,delay=100"}));
    const std::vector<JobFile> files = threeFiles();
    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files)).status, 201);
    ASSERT_TRUE(waitFor([&] { return server_->chunkOffsets().size() >= 2; }));
    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files, "paused")).status, 200);
    const std::size_t chunksAtPause = server_->chunkOffsets().size();
    std::this_thread::sleep_for(600ms);  // a window for stray chunks to show up
    EXPECT_LE(server_->chunkOffsets().size(), chunksAtPause + 1);
    EXPECT_EQ(daemon_->job("P").value("state").toString(), "paused");

    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files, "running")).status, 200);
    ASSERT_TRUE(daemon_->waitForState("P", "completed")) << daemon_->log();
    expectStored(files);

    EXPECT_EQ(daemon_->api("DELETE", "/jobs/P").status, 200);
    EXPECT_EQ(daemon_->api("DELETE", "/jobs/P").status, 404);
    EXPECT_EQ(daemon_->api("GET", "/jobs/P").status, 404);
}

TEST_F(LiftwellProcessTest, RestartAnswersThenEndsWithZeroAndClearsTheLocatorFiles) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(daemon_->api("POST", "/restart", std::string("")).status, 200);
    EXPECT_EQ(daemon_->waitForExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.port"));
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.token"));
}

TEST_F(LiftwellProcessTest, ASecondInstanceEndsWithOneWithoutTouchingTheStoreAndSigtermEndsWithFifteen) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string port = brv::test::readFile(daemon_->locatorDir() / "Liftwell.port");
    const auto storeTime = std::filesystem::last_write_time(daemon_->storePath());
    const std::string store = brv::test::readFile(daemon_->storePath());
    EXPECT_EQ(daemon_->runAnother(), 1);
    EXPECT_EQ(brv::test::readFile(daemon_->locatorDir() / "Liftwell.port"), port);
    EXPECT_EQ(std::filesystem::last_write_time(daemon_->storePath()), storeTime);
    EXPECT_EQ(brv::test::readFile(daemon_->storePath()), store);
    EXPECT_EQ(daemon_->api("GET", "/jobs").status, 200);

    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->waitForExit(), 15);
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.pid"));
}

TEST_F(LiftwellProcessTest, AJobKilledDuringAChunkResumesWhereItStoppedAfterARestart) {
    // The receiver holds the fifth chunk long enough for the kill to land in it.
    ASSERT_NO_FATAL_FAILURE(start({"route=legacy.receiver,nth=6,delay=2000"}));
    const std::vector<JobFile> files = {writeJobFile(dir_.path(), "screen.mp4", 11 * 1024 * 1024, 7)};
    ASSERT_EQ(daemon_->putJob(jobObject("K", server_->receiverUrl(), files)).status, 201);
    ASSERT_TRUE(waitFor([&] {
        return daemon_->job("K").value("file_list").toArray().at(0).toObject().value("bytes_uploaded").toInteger() ==
               4 * 1024 * 1024;
    }));
    std::this_thread::sleep_for(300ms);
    daemon_->signal(SIGKILL);
    daemon_->waitForExit();

    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(daemon_->waitForState("K", "completed")) << daemon_->log();
    expectStored(files);
    std::map<long long, int> sent;
    for (const long long offset : server_->chunkOffsets()) ++sent[offset];
    int repeated = 0;
    for (const auto& [offset, count] : sent) {
        EXPECT_LE(count, 2) << offset;
        if (count > 1) ++repeated;
    }
    EXPECT_LE(repeated, 1) << "only the interrupted chunk may go twice";
    EXPECT_EQ(sent.size(), 11u);
}
