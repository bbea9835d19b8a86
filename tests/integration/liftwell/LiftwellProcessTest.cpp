// The real Liftwell program as a child, with a locator directory of its own,
// against devserver's legacy receiver in this process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QThread>

#include <chrono>
#include <thread>

#include "base/PosixError.h"
#include "http/HttpClient.h"
#include "tests/integration/liftwell/LiftwellProcess.h"
#include "tests/integration/liftwell/LiftwellTestSupport.h"

using namespace liftwell::integration;
using namespace std::chrono_literals;

namespace {

class LiftwellProcessTest : public ::testing::Test {
protected:
    // A fatal assertion in here returns from this function only. Tests therefore call it within
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a daemon that never started.
    void start(std::vector<std::string> faults = {}) {
        server_ = std::make_unique<LegacyServer>(std::move(faults));
        ASSERT_TRUE(server_->ok()) << server_->error();
        daemon_ = std::make_unique<LiftwellProcess>(dir_.path() / "daemon", server_->caPath());
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    // Three sizes for three paths: nothing to send, eleven full chunks of 1 MiB, and a single
    // chunk that is not full.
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

    // Members are destroyed from the last to the first: the daemon is ended before the receiver it
    // uploads to, and the folder goes when neither needs it any more.
    brv::test::TempDir dir_{"liftwell-it"};
    std::unique_ptr<LegacyServer> server_;
    std::unique_ptr<LiftwellProcess> daemon_;
};

}  // namespace

TEST(LiftwellProgramTest, AnswersVersionWithoutStartingTheDaemon) {
    QProcess process;
    process.start(LIFTWELL_PATH, {"--version"});
    // A daemon would keep running, so the time limit is what tells the two apart.
    ASSERT_TRUE(process.waitForFinished(10000)) << "Liftwell --version started the daemon";
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(process.readAllStandardOutput().toStdString().rfind("Liftwell ", 0), 0u);
}

TEST(LiftwellProgramTest, HelpListsEveryOptionAndMakesNothing) {
    brv::test::TempDir home("liftwell-help");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    // Each variable names a folder below home that does not exist yet. Whatever the program
    // creates through one of them therefore shows up in the emptiness check at the end.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        environment.insert(name, QString::fromStdString((home.path() / name).string()));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(LIFTWELL_PATH, {"-h"});
    ASSERT_TRUE(process.waitForFinished(10000));
    const std::string help = process.readAllStandardOutput().toStdString();
    // The space after the letter keeps an option from being found in the first letters of a longer
    // word.
    for (const char* option : {"-h ", "-o ", "-l ", "-p "})
        EXPECT_NE(help.find(option), std::string::npos) << option << " missing from: " << help;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "-h made files under " << home.path();
}

// The log file lives in the data folder, so a folder that cannot be written
// must not leave the daemon ending without a word: it says why where its
// caller sees it. Root writes through permissions, so as root the folder is
// a read-only mount.
TEST(LiftwellProgramTest, AReadOnlyDataFolderSaysWhyItCannotStart) {
    const bool root = ::geteuid() == 0;
    // Two different failures: with "data" the program cannot create its Liftwell folder, with
    // "data/Liftwell" the folder is there but no file can be made in it.
    for (const char* readOnly : {"data", "data/Liftwell"}) {
        brv::test::TempDir home("liftwell-read-only");
        const std::filesystem::path folder = home.path() / readOnly;
        // All folders have to exist before the mount or the mode change, after which nothing could
        // be created inside.
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(home.path() / "run");
        ::chmod((home.path() / "run").c_str(), 0700);
        if (root && ::mount("liftwell-read-only", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a read-only file system: " << brv::systemText(errno);
        // Mode 0500 still lets the owner list and enter the folder, so only writing fails.
        if (!root) ::chmod(folder.c_str(), 0500);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", QString::fromStdString((home.path() / "data").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home.path() / "run").string()));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(LIFTWELL_PATH, {"-p", QString::fromStdString((home.path() / "run" / "brivaro").string())});
        // The result is kept and not asserted yet, because a failed assertion would return before
        // the mount and the mode are undone, and the temporary folder could not be removed.
        const bool ended = process.waitForFinished(20000);
        const std::string output = process.readAll().toStdString();
        // A lazy unmount works even if the program is still running and holds the folder open.
        if (root) ::umount2(folder.c_str(), MNT_DETACH);
        ::chmod(folder.c_str(), 0700);
        ASSERT_TRUE(ended) << readOnly;
        EXPECT_EQ(process.exitCode(), 1) << readOnly;
        EXPECT_NE(output.find("cannot start"), std::string::npos) << readOnly << ": " << output;
        // The reason differs with the way the folder was blocked: a read-only mount gives EROFS, a
        // missing write permission EACCES.
        EXPECT_NE(output.find(root ? "Read-only file system" : "Permission denied"), std::string::npos)
            << readOnly << ": " << output;
    }
}

// A raw connection to the daemon's API port, for requests no HTTP client
// would send; -1 when it cannot be made.
int connectToApi(LiftwellProcess& daemon) {
    // The caller owns the descriptor it gets and has to close it; on a failed connect it is closed
    // here.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port =
        htons(static_cast<uint16_t>(std::stoi(brv::test::readFile(daemon.locatorDir() / "Liftwell.port"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

TEST_F(LiftwellProcessTest, AnswersEveryRouteWithItsStatusAndOnlyWithTheToken) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The empty string sends no Authorization header and the next call sends a wrong token, so
    // both ways of lacking the right one are tried. The PUT shows that a body makes no difference.
    EXPECT_EQ(daemon_->api("GET", "/", std::nullopt, std::string("")).status, 401);
    EXPECT_EQ(daemon_->api("GET", "/jobs", std::nullopt, std::string(64, '0')).status, 401);
    EXPECT_EQ(daemon_->api("PUT", "/jobs/x", "{}", std::string("")).status, 401);

    const ApiReply index = daemon_->api("GET", "/");
    EXPECT_EQ(index.status, 200);
    // Only the beginning is compared, so the list may grow without breaking this.
    const std::string first =
        R"({"resources":[{"path":"/","method":"GET","description":"This helpful documentation resource"},)";
    EXPECT_EQ(index.body.substr(0, first.size()), first);
    // Extra slashes are ignored, an unknown id is 404, and a path too deep or a method that does
    // not fit is 405. An empty body, a JSON array, broken JSON and an object with nothing but an
    // id are all 406, while 2 MiB is refused for its size with 413, though it holds only spaces.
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
    const int fd = connectToApi(*daemon_);
    ASSERT_GE(fd, 0);
    // Bounds each recv below, so a server that neither answers nor closes ends the loops after ten
    // seconds instead of hanging the test.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The body is itself a complete request. If the server took it for the next one on the
    // connection, a second status line would come back.
    const std::string body = "GET /jobs HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string head =
        "PUT /jobs/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    // MSG_NOSIGNAL matters most for the later send: the server may have closed by then, and
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string received;
    char buffer[4096];
    // Reads until the refusal is recognisable, by the end of its headers or by its text, and not
    // until the connection closes, since the body still has to be sent.
    while (received.find("unauthorized") == std::string::npos && received.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 401", 0), 0u) << received;
    // Only now the body: it must not be answered.
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    // Collects whatever else arrives until the server closes, the connection is reset or the
    // timeout strikes.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // The search starts at position 1 to step over the status line of the refusal itself, which
    // begins at 0.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "the body was answered: " << received;
}

// A body over the cap is refused before it is read; a client that sends it
// all before reading must still find the refusal, not a reset connection.
TEST_F(LiftwellProcessTest, ABodyOverTheCapSentWholeStillGetsItsRefusal) {
    ASSERT_NO_FATAL_FAILURE(start());
    const int fd = connectToApi(*daemon_);
    ASSERT_GE(fd, 0);
    const timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Eight times the 2 MiB that the route test already sees refused.
    const std::string body(16 * 1024 * 1024, ' ');
    // Carries the real token, so that the answer is about the size and not a 401.
    const std::string request = "PUT /jobs/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                brv::test::readFile(daemon_->locatorDir() / "Liftwell.token") +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    std::size_t sent = 0;
    // send may take only part of the data, so it is repeated from where it stopped. The loop gives
    // up on an error or timeout, and the check after it then reports how far it got.
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(sent, request.size()) << "sending failed: " << brv::systemText(errno);
    std::string received;
    char buffer[4096];
    // Reading starts only when everything has been sent, which is the order a simple client uses.
    // A reset at this point would lose the reply and leave received without its 413.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(received.rfind("HTTP/1.1 413", 0), 0u) << received;
}

TEST_F(LiftwellProcessTest, UploadsAJobOfThreeFilesInChunksAndVerifiesThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<JobFile> files = threeFiles();
    // 201 stands for a job that was created; the same PUT for a known id gives 200, as at the end
    // of this test.
    const ApiReply created = daemon_->putJob(jobObject("J1", server_->receiverUrl(), files));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.json().toObject().value("id").toString(), "J1");
    ASSERT_TRUE(daemon_->waitForState("J1", "completed")) << daemon_->log();
    expectStored(files);
    // The empty file has to be closed too, with 0 of 0 bytes uploaded.
    for (const QJsonValue& file : daemon_->job("J1").value("file_list").toArray()) {
        EXPECT_TRUE(file.toObject().value("closed").toBool());
        EXPECT_EQ(file.toObject().value("bytes_uploaded"), file.toObject().value("total_bytes"));
    }
    // One call for each file, the empty one included.
    EXPECT_EQ(server_->callsOf("VerifyFile"), 3);
    EXPECT_EQ(server_->chunkOffsets().size(), 11u + 1u);  // the empty file sends no chunk

    // A second PUT of the same id updates the job; completed starts nothing.
    EXPECT_EQ(daemon_->putJob(jobObject("J1", server_->receiverUrl(), files, "completed")).status, 200);
    // Still one job: the second PUT replaced the entry and did not add another.
    EXPECT_EQ(daemon_->api("GET", "/jobs").json().toArray().size(), 1);
}

TEST_F(LiftwellProcessTest, PausesResumesAndDeletesAJob) {
    // Each call to the receiver takes 100 ms longer, which keeps the job from finishing before the
    // pause gets to it.
    ASSERT_NO_FATAL_FAILURE(start({"route=legacy.receiver,every,delay=100"}));
    const std::vector<JobFile> files = threeFiles();
    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files)).status, 201);
    // Pausing only after two chunks makes sure that a file is half sent, so the later resume has
    // something to continue.
    ASSERT_TRUE(waitFor([&] { return server_->chunkOffsets().size() >= 2; }));
    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files, "paused")).status, 200);
    const std::size_t chunksAtPause = server_->chunkOffsets().size();
    std::this_thread::sleep_for(600ms);  // a window for stray chunks to show up
    // A chunk already on its way when the pause came may still arrive, hence the one extra. A job
    // that went on sending would show more within the 600 ms.
    EXPECT_LE(server_->chunkOffsets().size(), chunksAtPause + 1);
    EXPECT_EQ(daemon_->job("P").value("state").toString(), "paused");

    ASSERT_EQ(daemon_->putJob(jobObject("P", server_->receiverUrl(), files, "running")).status, 200);
    ASSERT_TRUE(daemon_->waitForState("P", "completed")) << daemon_->log();
    // Comparing whole files shows that the pause left neither a gap nor a doubled piece.
    expectStored(files);

    EXPECT_EQ(daemon_->api("DELETE", "/jobs/P").status, 200);
    // The second DELETE finds nothing, which proves that the first one removed the job and did not
    // just mark it.
    EXPECT_EQ(daemon_->api("DELETE", "/jobs/P").status, 404);
    EXPECT_EQ(daemon_->api("GET", "/jobs/P").status, 404);
}

TEST_F(LiftwellProcessTest, RestartAnswersThenEndsWithZeroAndClearsTheLocatorFiles) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(daemon_->api("POST", "/restart", std::string("")).status, 200);
    // A crash or a timeout gives an empty result, which is not equal to 0 either.
    EXPECT_EQ(daemon_->waitForExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.port"));
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.token"));
}

TEST_F(LiftwellProcessTest, ASecondInstanceEndsWithOneWithoutTouchingTheStoreAndSigtermEndsWithFifteen) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Port, modification time and content are noted before the second instance runs. The time
    // would also give away a write that left the bytes the same.
    const std::string port = brv::test::readFile(daemon_->locatorDir() / "Liftwell.port");
    const auto storeTime = std::filesystem::last_write_time(daemon_->storePath());
    const std::string store = brv::test::readFile(daemon_->storePath());
    EXPECT_EQ(daemon_->runAnother(), 1);
    // It says why it ends, and names no port it does not know.
    EXPECT_NE(daemon_->log().find("holds the instance lock"), std::string::npos) << daemon_->log();
    EXPECT_EQ(daemon_->log().find("port -1"), std::string::npos) << daemon_->log();
    EXPECT_EQ(brv::test::readFile(daemon_->locatorDir() / "Liftwell.port"), port);
    EXPECT_EQ(std::filesystem::last_write_time(daemon_->storePath()), storeTime);
    EXPECT_EQ(brv::test::readFile(daemon_->storePath()), store);
    // The first instance still answers with the port and token on disk, so the second did not
    // replace them.
    EXPECT_EQ(daemon_->api("GET", "/jobs").status, 200);

    daemon_->signal(SIGTERM);
    // 15 is an exit status here, not death by signal, for which waitForExit would return nothing.
    // The daemon has to catch SIGTERM and end in order.
    EXPECT_EQ(daemon_->waitForExit(), 15);
    EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.pid"));
}

// A worker waiting out a long pause (between repeats of a call the server
// keeps refusing) holds up neither a SIGTERM nor a restart, and the lock
// goes with the process: a new instance starts at once.
TEST_F(LiftwellProcessTest, AWorkerInAPauseHoldsUpNeitherSigtermNorRestart) {
    ASSERT_NO_FATAL_FAILURE(start({"route=legacy.receiver,status=500"}));
    const std::vector<JobFile> files = {writeJobFile(dir_.path(), "a.mp4", 1000, 9)};
    struct Ending {
        const char* how;
        int status;
    };
    for (const Ending ending : {Ending{"sigterm", 15}, Ending{"restart", 0}}) {
        // Assigning the new object kills the daemon of start() or of the previous round. Each
        // ending has a folder of its own, so job J is new both times and gets its 201.
        daemon_ = std::make_unique<LiftwellProcess>(dir_.path() / ending.how, server_->caPath());
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        // The receiver is shared by both rounds and its log keeps growing, so requests are counted
        // from here.
        const std::size_t before = server_->harness().requestLog("legacy.receiver").size();
        ASSERT_EQ(daemon_->putJob(jobObject("J", server_->receiverUrl(), files)).status, 201);
        // Refused twice: the worker now waits about eight seconds for its third try.
        ASSERT_TRUE(waitFor([&] { return server_->harness().requestLog("legacy.receiver").size() >= before + 2; }));
        if (ending.status == 15)
            daemon_->signal(SIGTERM);
        else
            ASSERT_EQ(daemon_->api("POST", "/restart", std::string("")).status, 200);
        // Three seconds is well below the pause of about eight, so a daemon that sat it out would
        // run into the limit and fail.
        EXPECT_EQ(daemon_->waitForExit(3000), ending.status) << ending.how;
        EXPECT_FALSE(std::filesystem::exists(daemon_->locatorDir() / "Liftwell.pid")) << ending.how;
        // Same object and same folders, so this works only if the lock of the ended process is
        // free again.
        ASSERT_TRUE(daemon_->start()) << ending.how << ": " << daemon_->log();
    }
}

TEST_F(LiftwellProcessTest, AJobKilledDuringAChunkResumesWhereItStoppedAfterARestart) {
    // The receiver holds the fifth chunk long enough for the kill to land in it.
    ASSERT_NO_FATAL_FAILURE(start({"route=legacy.receiver,nth=6,delay=2000"}));
    const std::vector<JobFile> files = {writeJobFile(dir_.path(), "screen.mp4", 11 * 1024 * 1024, 7)};
    ASSERT_EQ(daemon_->putJob(jobObject("K", server_->receiverUrl(), files)).status, 201);
    // Four chunks of 1 MiB are confirmed at this point, which makes the fifth, at offset 4 MiB,
    // the next to go.
    ASSERT_TRUE(waitFor([&] {
        return daemon_->job("K").value("file_list").toArray().at(0).toObject().value("bytes_uploaded").toInteger() ==
               4 * 1024 * 1024;
    }));
    // Gives the fifth chunk time to reach the receiver, while staying far inside the two seconds
    // it is held there.
    std::this_thread::sleep_for(300ms);
    daemon_->signal(SIGKILL);
    // The result is empty after a SIGKILL and is not needed. The call is there to wait until the
    // process is gone, before a new one starts on the same folders.
    daemon_->waitForExit();

    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    ASSERT_TRUE(daemon_->waitForState("K", "completed")) << daemon_->log();
    expectStored(files);
    // Counts how often each offset was sent over both runs. If the fifth chunk goes again, offset
    // 4 MiB has a count of 2 and the ten others have 1.
    std::map<long long, int> sent;
    for (const long long offset : server_->chunkOffsets()) ++sent[offset];
    int repeated = 0;
    for (const auto& [offset, count] : sent) {
        EXPECT_LE(count, 2) << offset;
        if (count > 1) ++repeated;
    }
    EXPECT_LE(repeated, 1) << "only the interrupted chunk may go twice";
    // Eleven different offsets for 11 MiB: no chunk was skipped by the resume, and none began at
    // an odd place.
    EXPECT_EQ(sent.size(), 11u);
}
