// The broadcast uploader against devserver's broadcast receiver: the start,
// segment and stop requests as the server sees them, set numbers, stale
// dropping, the start's 403 rule, and stopping.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/broadcast/BroadcastService.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/core/Faults.h"
#include "recorder/Recording/BRVErrors.h"
#include "recorder/Recording/BRVRBroadcastUploader.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "settings/UserDefaults.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/devserver/core/CurlCall.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTlsServer.h"

namespace {

using brv::test::bytes;

const std::string kBroadcastId = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// In ticks of 100 ns, so 9 seconds.
constexpr int64_t kSegmentTarget = 90'000'000;
// The two levels' video bitrates, which also serve as their stream ids throughout these tests.
constexpr int32_t kLowLevel = 600'000;
constexpr int32_t kHighLevel = 1'500'000;

// A one-sample video block of a level with audio (stereo, 44.1 kHz): what a
// segmenter of that level hands over, small enough to read in a failure.
std::string oneSampleBlock(int64_t start, uint8_t fill) {
    // The start fields sit at offsets 12 and 34: 8 header bytes plus a 4-byte size word, then 22
    // bytes further on, past the first sample's start, duration and data and the next size word.
    // Replacing 8 bytes with 8 keeps the length, so the second offset still holds after the first
    // patch. The start is copied in the machine's own byte order, which has to be little-endian to
    // match the durations written out here.
    return bytes({0x01, 0x02, 0x04, 0,    0, 0, 0, 0,  // video, stereo, 44.1 kHz
                  0x02, 0x00, 0x00, 0x40,              // 2 bytes, key frame
                  0,    0,    0,    0,    0, 0, 0, 0,  // start, patched below
                  0x15, 0x16, 0x05, 0,    0, 0, 0, 0,  // 333,333
                  fill, fill,                          //
                  0x02, 0x00, 0x00, 0xC0,              // audio, 2 bytes
                  0,    0,    0,    0,    0, 0, 0, 0,  //
                  0x07, 0x8B, 0x03, 0,    0, 0, 0, 0,  // 232,199
                  fill, fill})
        .replace(12, 8, std::string(reinterpret_cast<const char*>(&start), 8))
        .replace(34, 8, std::string(reinterpret_cast<const char*>(&start), 8));
}

// Polls for something another thread brings about (a request reaching the
// server); never a stand-in for a delay the uploader waits.
bool eventually(const std::function<bool()>& done) {
    // Gives up after about 10 seconds of sleeping. The check after the loop catches a condition
    // that became true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class BRVRBroadcastUploaderTest : public ::testing::Test {
protected:
    // The settings have to be complete before defaults() is called, because an uploader works from
    // the object built at that moment.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Kept in the test's own directory, so values stored by one test do not reach another.
        settings_ = std::make_unique<brv::UserDefaults>((dir_.path() / "defaults.ini").string());
        settings_->setInteger("HLSBroadcastParallelUpload", 0);  // one worker: requests in a fixed order
    }

    std::shared_ptr<const BRVRDefaults> defaults() { return BRVRDefaults::create(*settings_); }

    // Fault rules are handed over before the server starts and so apply from its first request.
    // The harness is checked here because the helpers below dereference server_.
    void startServer(std::vector<std::string> faults = {}) {
        devserver::HarnessOptions options;
        options.services = {devserver::makeBroadcastService};
        options.faults = std::move(faults);
        server_ = std::make_unique<devserver::DevServerHarness>(options);
        ASSERT_TRUE(server_->ok()) << server_->error();
    }

    // Needs startServer() first, for the certificate path. The uploader keeps using the fixture's
    // clock through a raw pointer, so it has to be gone before the fixture is; tests hold it in a
    // local variable. A failure is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<BRVRBroadcastUploader> makeUploader(int32_t levels = 2) {
        BRVRBroadcastUploader::Environment environment;
        environment.clock = &clock_;
        environment.defaults = defaults();
        environment.caBundlePath = server_->caPath();
        brv::Error error;
        auto uploader = BRVRBroadcastUploader::create(kSegmentTarget, levels, &error, environment);
        EXPECT_TRUE(uploader) << error.message();
        return uploader;
    }

    // Host and port without the scheme, since startWithScheme takes the two apart.
    std::string serverName() const { return server_->baseUrl().substr(std::string("https://").size()); }

    // The scheme and server come first and the levels after them. Once both levels are registered
    // the uploader is in the Streaming state and its worker can send the start request.
    void startAndRegister(BRVRBroadcastUploader& uploader) {
        brv::Error error;
        ASSERT_TRUE(uploader.startWithScheme("https", serverName(), kBroadcastId, &error)) << error.message();
        uploader.startWithHlsStreamId(kHighLevel, kHighLevel, 1280, 720, 128'000);
        uploader.startWithHlsStreamId(kLowLevel, kLowLevel, 640, 360, 128'000);
    }

    // Both levels get the same start time, which is what makes them one set. The higher level is
    // handed over first on purpose: the requests must still go out lowest level first.
    void deliverSet(BRVRBroadcastUploader& uploader, int64_t start) {
        EXPECT_TRUE(
            uploader.deliverSegmentWithHlstStreamId(kHighLevel, start, kSegmentTarget, oneSampleBlock(start, 0x11)));
        EXPECT_TRUE(
            uploader.deliverSegmentWithHlstStreamId(kLowLevel, start, kSegmentTarget, oneSampleBlock(start, 0x22)));
    }

    // Waits until the uploader has taken the replies to every request it
    // sent: all it does next waits for the clock (or for segments).
    static bool settled(const BRVRBroadcastUploader& uploader) {
        return eventually([&] { return uploader.requestsUnderway() == 0; });
    }

    // Stops on another thread while this one moves the clock on to the
    // uploader's next wait, and only while none of its requests is underway:
    // however slowly the server answers, no wait of the uploader's runs out
    // while a request is still on its way.
    bool stop(BRVRBroadcastUploader& uploader, brv::Error* error = nullptr) {
        // Stopping blocks until the uploader is done, and its waits run on the manual clock, so
        // calling it on this thread would leave nobody to move the time. The error is written on
        // the other thread and may be read once get() has returned.
        auto stopped = std::async(std::launch::async, [&] { return uploader.stopWithError(error); });
        while (stopped.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (uploader.requestsUnderway() == 0) clock_.advanceToNextCall();
        }
        return stopped.get();
    }

    // Counts what the server has logged for a route, including requests that did not come from the
    // uploader.
    size_t lines(const std::string& route) const { return server_->requestLog(route).size(); }

    // Members are destroyed in reverse order: the server goes first and the directory with its
    // files last.
    brv::test::TempDir dir_{"brvr-uploader"};
    std::unique_ptr<brv::UserDefaults> settings_;
    brv::ManualClock clock_;
    std::unique_ptr<devserver::DevServerHarness> server_;
};

TEST_F(BRVRBroadcastUploaderTest, ConstructionChecksTargetAndLevelsAndSizesThePool) {
    startServer();
    struct Case {
        int64_t target;
        int32_t levels;
        int parallel;
        // The pool has levels * parallel workers, as in 4 * 3 = 12, but at least one: a parallel
        // setting of 0 still gives 1. The shortest accepted target is 30,000,000 ticks, or 3
        // seconds.
        int workers;  // 0: refused with -3
    } cases[] = {{29'999'999, 1, 3, 0},
                 {30'000'000, 1, 3, 3},
                 {kSegmentTarget, 0, 3, 0},
                 {kSegmentTarget, 4, 3, 12},
                 {kSegmentTarget, 4, 0, 1}};
    for (const Case& c : cases) {
        // Stored before defaults() builds the settings object for this case; the other way round
        // the case would run with the previous value.
        settings_->setInteger("HLSBroadcastParallelUpload", c.parallel);
        BRVRBroadcastUploader::Environment environment;
        environment.clock = &clock_;
        environment.defaults = defaults();
        brv::Error error;
        auto uploader = BRVRBroadcastUploader::create(c.target, c.levels, &error, environment);
        if (c.workers == 0) {
            EXPECT_EQ(uploader, nullptr);
            EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
        } else {
            ASSERT_NE(uploader, nullptr) << error.message();
            EXPECT_EQ(uploader->countWorkers(), c.workers);
        }
    }
    // Every wait is on the clock it is given: there is no other.
    BRVRBroadcastUploader::Environment clockless;
    // Target, levels and settings are valid here, so the refusal can only come from the missing
    // clock.
    clockless.defaults = defaults();
    brv::Error error;
    EXPECT_EQ(BRVRBroadcastUploader::create(kSegmentTarget, 1, &error, clockless), nullptr);
    EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
}

TEST_F(BRVRBroadcastUploaderTest, StartBodyAnnouncesEveryLevelWithWholeSegmentSeconds) {
    // Each entry maps a stream id to audio bitrate, video bitrate, width and height; the second is
    // a stream without video. 95,000,000 ticks are 9.5 s and are announced as 9.
    const std::string body = BRVRBroadcastUploader::startRequestBody(
        95'000'000, {{kLowLevel, {128'000, kLowLevel, 640, 360}}, {96'000, {96'000, 0, 0, 0}}});
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    EXPECT_EQ(object["SegmentSeconds"].toInt(), 9);
    EXPECT_EQ(object["NumberOfStreams"].toInt(), 2);
    const QJsonArray streams = object["Streams"].toArray();
    ASSERT_EQ(streams.size(), 2);
    QJsonObject video;
    for (const auto& value : streams) {
        // Looked up by id, so the test does not depend on the order of the streams in the body.
        if (value.toObject()["Id"].toInt() == kLowLevel) video = value.toObject();
    }
    EXPECT_EQ(video["AudioBitrate"].toInt(), 128'000);
    EXPECT_EQ(video["VideoBitrate"].toInt(), kLowLevel);
    EXPECT_EQ(video["VideoWidth"].toInt(), 640);
    EXPECT_EQ(video["VideoHeight"].toInt(), 360);
    EXPECT_EQ(video["H264Profile"].toInt(), 77);
#if defined(__aarch64__)
    // The announced level depends on the processor architecture the program is built for.
    EXPECT_EQ(video["H264Level"].toInt(), 50);
#else
    EXPECT_EQ(video["H264Level"].toInt(), 42);
#endif
}

TEST_F(BRVRBroadcastUploaderTest, RefusesPlainHttpUnlessATestAllowsItForThisMachine) {
    startServer();
    struct Case {
        const char* scheme;
        const char* server;
        bool allowLoopbackHttp;
        bool accepted;
    } cases[] = {
        {"http", "127.0.0.1:8080", false, false},
        {"http", "media.example.com", true, false},
        {"http", "127.0.0.1:8080", true, true},
        {"HTTPS", "media.example.com", false, true},
        {"ftp", "media.example.com", true, false},
        {"https", "evil.example/x?y", false, false},
        {"https", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.server);
        BRVRBroadcastUploader::Environment environment;
        environment.clock = &clock_;
        environment.defaults = defaults();
        environment.allowLoopbackHttp = c.allowLoopbackHttp;
        auto uploader = BRVRBroadcastUploader::create(kSegmentTarget, 1, nullptr, environment);
        ASSERT_TRUE(uploader);
        brv::Error error;
        EXPECT_EQ(uploader->startWithScheme(c.scheme, c.server, kBroadcastId, &error), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(error.code(), BRVRErrorInvalidArgument);
        }
        // An accepted call gets as far as Started, not Streaming, because no level is registered.
        // A refused one leaves the uploader in Created.
        EXPECT_EQ(uploader->state(), c.accepted ? BRVRBroadcastUploader::Started : BRVRBroadcastUploader::Created);
    }
}

TEST_F(BRVRBroadcastUploaderTest, SendsOneStartNumberedSetsLowestLevelFirstAndOneStop) {
    startServer();
    auto uploader = makeUploader();
    startAndRegister(*uploader);
    EXPECT_EQ(uploader->state(), BRVRBroadcastUploader::Streaming);
    for (int set = 0; set < 3; ++set) {
        deliverSet(*uploader, 100'000 + set * kSegmentTarget);
        // Waiting for both requests before delivering the next set keeps the queues short, so no
        // segment becomes stale and the order in the server's log is fixed.
        ASSERT_TRUE(eventually([&] { return lines("broadcast.segment") == size_t(2 * (set + 1)); }));
    }
    // Stop first, then inspect: afterwards the request log no longer grows and exact counts can be
    // asserted.
    ASSERT_TRUE(stop(*uploader));
    EXPECT_FALSE(uploader->deliverSegmentWithHlstStreamId(kLowLevel, 0, 1, "x")) << "no intake after stopping";

    ASSERT_EQ(lines("broadcast.start"), 1u);
    EXPECT_EQ(server_->requestLog("broadcast.start")[0]["status"].toInt(), 200);
    const auto segments = server_->requestLog("broadcast.segment");
    ASSERT_EQ(segments.size(), 6u);
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i]["status"].toInt(), 200) << segments[i]["notes"]["refused"].toString().toStdString();
        // Two requests share a set number. For example, i = 3 is the second request of set 1 and
        // therefore the high level.
        EXPECT_EQ(segments[i]["notes"]["sequence"].toString().toInt(), int(i / 2));
        EXPECT_EQ(segments[i]["notes"]["streamId"].toString().toInt(), i % 2 == 0 ? kLowLevel : kHighLevel);
        EXPECT_EQ(segments[i]["query"].toString(), "format=raw&duration=90000000");
    }
    ASSERT_EQ(lines("broadcast.stop"), 1u);
    EXPECT_EQ(server_->requestLog("broadcast.stop")[0]["status"].toInt(), 200);

    // The blocks arrive exactly as handed over.
    const auto* receiver = server_->server().service<devserver::BroadcastService>();
    ASSERT_NE(receiver, nullptr);
    const auto broadcast = receiver->broadcast(kBroadcastId);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->stopped);
    ASSERT_EQ(broadcast->segments.size(), 6u);
    for (int set = 0; set < 3; ++set) {
        const int64_t start = 100'000 + set * kSegmentTarget;
        // Segments are looked up by stream id and set number. The fill bytes 0x22 and 0x11 differ,
        // so blocks swapped between levels would be noticed.
        EXPECT_EQ(broadcast->segments.at({kLowLevel, set}).block, oneSampleBlock(start, 0x22));
        EXPECT_EQ(broadcast->segments.at({kHighLevel, set}).block, oneSampleBlock(start, 0x11));
    }
}

// The broadcast exists on the server already, as when a start's reply was
// lost: every start the uploader sends is answered 403.
void createBroadcastOnServer(devserver::DevServerHarness& server) {
    const std::string url = server.baseUrl() + BRVRBroadcastUploader::kServicePath + kBroadcastId;
    const auto reply = devserver::test::curlCall(
        "PUT", url, server.caPath(),
        BRVRBroadcastUploader::startRequestBody(kSegmentTarget, {{kLowLevel, {128'000, kLowLevel, 640, 360}},
                                                                 {kHighLevel, {128'000, kHighLevel, 1280, 720}}}),
        {"Content-Type: application/json"});
    ASSERT_EQ(reply.status, 200) << reply.body;
}

TEST_F(BRVRBroadcastUploaderTest, A403AfterAFailedStartCountsAsStarted) {
    startServer();
    createBroadcastOnServer(*server_);
    std::string why;
    // Added after the broadcast was created, so the rule hits the uploader's first start. The
    // second start passes the rule and meets the server's real answer for an existing broadcast,
    // 403.
    server_->server().faults().add(*devserver::parseFaultRule("route=broadcast.start,nth=1,status=500", &why));
    brv::test::LogCapture log;
    auto uploader = makeUploader();
    startAndRegister(*uploader);
    deliverSet(*uploader, 0);
    ASSERT_TRUE(eventually([&] { return lines("broadcast.start") == 2; }));
    // The 500 fails the cycle: the worker pauses and sends nothing.
    ASSERT_TRUE(settled(*uploader));
    EXPECT_EQ(lines("broadcast.segment"), 0u);
    // 2.9 s and then 0.1 s bracket the pause: no new start before three seconds are over, and one
    // as soon as they are.
    clock_.advance(2.9);
    ASSERT_TRUE(settled(*uploader));
    EXPECT_EQ(lines("broadcast.start"), 2u) << "the pause lasts three seconds";
    clock_.advance(0.1);
    ASSERT_TRUE(eventually([&] { return lines("broadcast.start") == 3; }));
    // The 403 counts as started, yet fails its own cycle.
    ASSERT_TRUE(settled(*uploader));
    // The failed cycle brings another pause of three seconds, after which the worker goes straight
    // to the queued segments.
    clock_.advance(3.0);
    ASSERT_TRUE(eventually([&] { return lines("broadcast.segment") == 2; }));
    EXPECT_EQ(lines("broadcast.start"), 3u) << "no start after the one that counted";
    ASSERT_TRUE(stop(*uploader));
    EXPECT_EQ(lines("broadcast.stop"), 1u);

    const std::string path = std::string(BRVRBroadcastUploader::kServicePath) + kBroadcastId;
    // Two failed cycles, one for the 500 and one for the 403. The log shows the id in upper case
    // although it was passed in lower case.
    EXPECT_EQ(log.count("BRVRBroadcastUploader -workerThreadMain: process failed for stream " +
                        std::string("6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B")),
              2u)
        << log.all();
    const std::string all = log.all();
    for (const char* status : {"500", "403"}) {
        EXPECT_NE(all.find("Broadcast uploader start PUT API call failed (" + std::string(status) + "). URL = " + path +
                           ", Headers = "),
                  std::string::npos)
            << all;
    }
    EXPECT_EQ(all.find("127.0.0.1"), std::string::npos) << "error texts carry the path only";
}

// Differs from the test above in that no start of the uploader's own failed before the 403, so the
// broadcast cannot be one it created and lost the reply for. It must neither feed nor end that
// broadcast.
TEST_F(BRVRBroadcastUploaderTest, A403ToTheFirstStartFailsTheBroadcastWithoutEndingIt) {
    startServer();
    createBroadcastOnServer(*server_);
    brv::test::LogCapture log;
    auto uploader = makeUploader();
    startAndRegister(*uploader);
    deliverSet(*uploader, 0);
    // One line from the setup and one from the uploader.
    ASSERT_TRUE(eventually([&] { return lines("broadcast.start") == 2; }));
    // Three full pauses give the worker three chances to try again; the counts after the stop show
    // that it took none.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(settled(*uploader));
        clock_.advance(3.0);
    }
    ASSERT_TRUE(stop(*uploader));
    EXPECT_EQ(lines("broadcast.start"), 2u) << "no second start to someone else's broadcast";
    EXPECT_EQ(lines("broadcast.segment"), 0u);
    EXPECT_EQ(lines("broadcast.stop"), 0u) << "not ours to end";
    EXPECT_NE(log.all().find("the server refused broadcast 6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B at its first start"),
              std::string::npos)
        << log.all();
}

// devserver never answers with credentials; a server that does must not get
// them into the log through a refusal's error text.
TEST_F(BRVRBroadcastUploaderTest, ARefusalsErrorTextShowsOnlyHarmlessHeadersAndTheStartOfTheBody) {
    // A scripted TLS server stands in for devserver so that the reply can carry chosen headers. It
    // has its own certificate authority, which the uploader is told to trust through caBundlePath.
    brv::test::TestCertificateAuthority authority(dir_.path().string());
    brv::test::TestTlsServer server(authority.issueServerCertificate("server"));
    brv::test::ScriptedReply refusal;
    refusal.status = 500;
    refusal.contentType = "text/plain";
    refusal.headers = {{"Set-Cookie", "session=cookie-secret"}, {"X-Auth-Token", "token-secret"}};
    // Far longer than the 256 characters of a body that the error text may show.
    refusal.body = std::string(1000, 'x');
    server.enqueueReply(refusal);

    brv::test::LogCapture log;
    BRVRBroadcastUploader::Environment environment;
    environment.clock = &clock_;
    environment.defaults = defaults();
    environment.caBundlePath = authority.certificatePath();
    auto uploader = BRVRBroadcastUploader::create(kSegmentTarget, 1, nullptr, environment);
    ASSERT_TRUE(uploader);
    ASSERT_TRUE(
        uploader->startWithScheme("https", "127.0.0.1:" + std::to_string(server.port()), kBroadcastId, nullptr));
    uploader->startWithHlsStreamId(kLowLevel, kLowLevel, 640, 360, 128'000);
    ASSERT_TRUE(server.waitForRequests(1));
    // The request reaching the server is not enough: the error text is written after the reply has
    // come back, so the log itself is polled.
    ASSERT_TRUE(eventually([&] { return log.all().find("API call failed (500)") != std::string::npos; }));
    // The uploader is destroyed before the log is read, without a stop: its worker has to end even
    // while it is pausing after the failure.
    uploader.reset();

    const std::string all = log.all();
    EXPECT_NE(all.find("URL = /Brivaro/Services/BroadcastUpload.svc/" + kBroadcastId + ", Headers = {"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("Content-Type: text/plain"), std::string::npos);
    // Header names are searched for as well as their values, so a refused header must be left out
    // altogether, not just blanked.
    for (const char* secret : {"cookie-secret", "token-secret", "Set-Cookie", "X-Auth-Token"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    // The first check requires 256 characters followed by dots, the second rules out a 257th.
    EXPECT_NE(all.find(std::string(256, 'x') + "..."), std::string::npos);
    EXPECT_EQ(all.find(std::string(257, 'x')), std::string::npos) << "the body is capped";
}

TEST_F(BRVRBroadcastUploaderTest, StaleSegmentsAreDroppedAndTheStopIsSentOnceWhenNoStartSucceeded) {
    settings_->setInteger("HLSBroadcastParallelUpload", 2);  // four workers
    // With every start answered 500 no segment can leave, so the queues fill up and the dropping
    // can be observed.
    startServer({"route=broadcast.start,every,status=500,body=down for maintenance"});
    brv::test::LogCapture log;
    auto uploader = makeUploader();
    startAndRegister(*uploader);
    // Start times of 10, 20 and 30 s in ticks, each for both levels: six segments in all.
    for (int64_t seconds : {10, 20, 30}) deliverSet(*uploader, seconds * 10'000'000);
    // A window of 60 s keeps all of the lowest level; the higher level keeps
    // only the newest time.
    EXPECT_EQ(uploader->queuedSegments(), 4);
    EXPECT_EQ(log.count("BRVRSignalingPriorityQueue: remove priority=1500000, key=100000000"), 1u) << log.all();
    EXPECT_EQ(log.count("BRVRSignalingPriorityQueue: remove priority=1500000, key=200000000"), 1u);
    // Set numbers are used up by completed sets, whether or not their segments are later dropped.
    EXPECT_EQ(uploader->sequence(), 3);

    ASSERT_TRUE(eventually([&] { return lines("broadcast.start") >= 1; }));
    brv::Error error;
    // The stop succeeds even though the server answers 404: a broadcast that does not exist needs
    // no ending.
    ASSERT_TRUE(stop(*uploader, &error)) << error.message();
    EXPECT_EQ(lines("broadcast.segment"), 0u);
    // Unlike a 403 to the first start, a 500 leaves open whether the broadcast was created, so a
    // stop is still sent, and just once.
    ASSERT_EQ(lines("broadcast.stop"), 1u);
    EXPECT_EQ(server_->requestLog("broadcast.stop")[0]["status"].toInt(), 404);
    EXPECT_NE(log.all().find("Broadcast uploader start PUT API call failed (500)"), std::string::npos);
    EXPECT_NE(log.all().find("Body = down for maintenance"), std::string::npos);
}

TEST_F(BRVRBroadcastUploaderTest, ASetWhoseLevelsNeverMeetIsNeitherSentNorKeptForEver) {
    startServer();
    brv::test::LogCapture log;
    auto uploader = makeUploader();
    startAndRegister(*uploader);
    // The high level's cuts fall elsewhere: its set never completes.
    EXPECT_TRUE(uploader->deliverSegmentWithHlstStreamId(kHighLevel, 5, kSegmentTarget, oneSampleBlock(5, 1)));
    // 700,000,000 ticks are 70 s, beyond the default window of 60 s, so the incomplete set is
    // given up when this one arrives.
    deliverSet(*uploader, 700'000'000);  // more than a window later
    ASSERT_TRUE(eventually([&] { return lines("broadcast.segment") == 2; })) << log.all();
    EXPECT_NE(log.all().find("drop incomplete segment set 0 (start=5, 1 of 2 levels)"), std::string::npos) << log.all();
    ASSERT_TRUE(stop(*uploader));
    for (const auto& line : server_->requestLog("broadcast.segment")) {
        // Number 0 went to the dropped set and is not used again, so the server sees the numbering
        // begin at 1.
        EXPECT_EQ(line["notes"]["sequence"].toString(), "1");
    }
}

TEST_F(BRVRBroadcastUploaderTest, SegmentsOutsideStartedAndStreamingAreRefused) {
    startServer();
    // With a single level, one segment completes a set, so no partner has to be delivered below.
    auto uploader = makeUploader(1);
    // Refused in the Created state, although the block itself would be acceptable.
    EXPECT_FALSE(uploader->deliverSegmentWithHlstStreamId(kLowLevel, 0, 1, "block")) << "not started";
    brv::Error error;
    ASSERT_TRUE(uploader->startWithScheme("https", serverName(), kBroadcastId, &error));
    EXPECT_FALSE(uploader->deliverSegmentWithHlstStreamId(kLowLevel, 0, 1, "")) << "an empty block";
    // Started but not registered: taken, yet a completed set has no queue.
    EXPECT_TRUE(uploader->deliverSegmentWithHlstStreamId(kLowLevel, 0, 1, "block"));
    // The set was complete but had no registered stream to go to, so it was discarded without an
    // error to the caller.
    EXPECT_EQ(uploader->queuedSegments(), 0);
    ASSERT_TRUE(stop(*uploader));
    // The start request waits for a registered level, so none was sent here. The stop depends only
    // on startWithScheme having succeeded, so it goes out all the same.
    EXPECT_EQ(lines("broadcast.start"), 0u);
    EXPECT_EQ(lines("broadcast.stop"), 1u);
}

}  // namespace
