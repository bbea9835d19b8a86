/*
 * Sends requests through a RouteHarness to a BroadcastService and checks both the response and
 * what the service has kept. A broadcast has to be started with a JSON list of its levels before
 * it takes segments; a stop closes it for good while its data stays readable. Segments are stored
 * under the pair of stream id and set number, and only if their query and block fit the announced
 * level. A refusal must leave the stored broadcasts as they were. The limit tests build their own
 * service with small bounds, the others use the fixture's.
 */
#include "devserver/broadcast/BroadcastService.h"
#include "tests/devserver/support/RouteHarness.h"

#include "tests/Groundwork/support/LogCapture.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <string>
#include <vector>

namespace devserver {
namespace {

using test::RouteHarness;

const std::string kId = "3f2a8c1e-5b7d-4e9f-a0c1-d2e3f4a5b6c7";
const std::string kRoot = "/Brivaro/Services/BroadcastUpload.svc/";
const devserver::Headers kJson = {{"Content-Type", "application/json"}};

using brv::test::bytes;

// Two levels of a stream with video and audio, as the recorder announces them
// (pretty-printed, stream ids are the video bitrates).
const std::string kStartBody = R"({
    "NumberOfStreams": 2,
    "SegmentSeconds": 9,
    "Streams": [
        {
            "AudioBitrate": 128000,
            "H264Level": 42,
            "H264Profile": 77,
            "Id": 1500000,
            "VideoBitrate": 1500000,
            "VideoHeight": 720,
            "VideoWidth": 1280
        },
        {
            "AudioBitrate": 128000,
            "H264Level": 42,
            "H264Profile": 77,
            "Id": 600000,
            "VideoBitrate": 600000,
            "VideoHeight": 360,
            "VideoWidth": 640
        }
    ]
}
)";

// One key frame and one AAC frame (see SegmentBlockTest for the field walk).
const std::string kBlock = bytes({
    0x01, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x15, 0x16, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x65, 0x03, 0x00, 0x00, 0xC0, 0xA0,
    0x86, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x8B, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x10, 0x05,
});

// Audio-only block: 2 channels at 44.1 kHz, one AAC frame.
const std::string kAudioBlock = bytes({0x00, 0x02, 0x04, 0,    0,    0, 0, 0, 0x02, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0,
                                       0,    0,    0x07, 0x8B, 0x03, 0, 0, 0, 0,    0,    0x21, 0x10});

// Video-only block: no channels, no sampling index, one key frame.
const std::string kVideoBlock = bytes({0x01, 0x00, 0x00, 0, 0, 0,    0,    0,    0x01, 0x00, 0x00, 0x40, 0, 0,   0,
                                       0,    0,    0,    0, 0, 0x15, 0x16, 0x05, 0,    0,    0,    0,    0, 0x65});

// Joins the parts without checking or escaping them, so the refusal tests can pass in broken ids,
// numbers and queries. The default query describes a 9-second segment: 9 * 10,000,000 ticks.
std::string segmentTarget(const std::string& id, const std::string& stream, const std::string& sequence,
                          const std::string& query = "format=raw&duration=90000000") {
    return kRoot + id + "/" + stream + "/" + sequence + "?" + query;
}

class BroadcastServiceTest : public ::testing::Test {
protected:
    // Each test gets a new fixture, so it begins with the routes in place and no broadcast
    // started.
    BroadcastServiceTest() { service.registerRoutes(router); }

    test::Routed start(const std::string& body = kStartBody, const std::string& id = kId) {
        return router.send("PUT", kRoot + id, body, kJson);
    }
    // The id is fixed to kId. The default body has both video and audio, which suits either level
    // of kStartBody.
    test::Routed segment(const std::string& stream, const std::string& sequence, const std::string& body = kBlock) {
        return router.send("PUT", segmentTarget(kId, stream, sequence), body);
    }

    // Members are built from the top down and destroyed from the bottom up: log exists before the
    // service runs any code, and router goes before the service whose routes it holds.
    brv::test::LogCapture log;
    BroadcastService service;
    RouteHarness router;
};

// The three segments make both halves of the key matter: two share set number 0 on different
// streams, two share stream 600000. A key made of one half alone would lose one of them.
TEST_F(BroadcastServiceTest, KeepsEachSegmentOfAStartedBroadcastByStreamAndSetNumber) {
    const auto started = start();
    EXPECT_EQ(started.routeName, "broadcast.start");
    EXPECT_EQ(started.response.status, 200);

    const auto first = segment("600000", "0");
    EXPECT_EQ(first.routeName, "broadcast.segment");
    EXPECT_EQ(first.response.status, 200) << first.response.body;
    EXPECT_EQ(first.exchange.notes.at("videoSamples"), "1");
    EXPECT_EQ(first.exchange.notes.at("audioSamples"), "1");
    EXPECT_EQ(segment("1500000", "0").response.status, 200);
    // This duration differs from the default and is not a round number, so the value checked below
    // must come from this request, to the last tick.
    EXPECT_EQ(
        router.send("PUT", segmentTarget(kId, "600000", "1", "format=raw&duration=88000001"), kBlock).response.status,
        200);

    const auto stopped = router.send("DELETE", kRoot + kId);
    EXPECT_EQ(stopped.routeName, "broadcast.stop");
    EXPECT_EQ(stopped.response.status, 200);

    // The stop only marks the broadcast and keeps its segments, so they can still be read here.
    const auto broadcast = service.broadcast(kId);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->stopped);
    EXPECT_EQ(broadcast->segmentSeconds, 9);
    ASSERT_EQ(broadcast->streams.size(), 2u);
    ASSERT_TRUE(broadcast->stream(600000));
    EXPECT_EQ(broadcast->stream(600000)->videoWidth, 640);
    EXPECT_EQ(broadcast->stream(1500000)->h264Level, 42);
    ASSERT_EQ(broadcast->segments.size(), 3u);
    const auto& last = broadcast->segments.at({600000, 1});
    EXPECT_EQ(last.duration, 88000001);
    // block is the request body byte for byte; parsed is what was read from it, one video and one
    // audio sample.
    EXPECT_EQ(last.block, kBlock);
    EXPECT_EQ(last.parsed.samples.size(), 2u);
    EXPECT_EQ(last.timesReceived, 1);
}

// The content type may carry a charset parameter. A SegmentSeconds of 3 is the lowest that passes,
// as the refused starts include 2.
TEST_F(BroadcastServiceTest, AcceptsAnAudioOnlyBroadcastOnArm64Level) {
    const std::string body = R"({"SegmentSeconds": 3, "NumberOfStreams": 1, "Streams": [
        {"Id": 96000, "AudioBitrate": 96000, "VideoBitrate": 0, "VideoWidth": 0, "VideoHeight": 0,
         "H264Profile": 77, "H264Level": 50}]})";
    ASSERT_EQ(
        router.send("PUT", kRoot + kId, body, {{"Content-Type", "application/json; charset=utf-8"}}).response.status,
        200);
    // The default duration is 9 seconds, three times the 3 announced here, and it still passes
    // because the limit lies at twenty times the announced length.
    EXPECT_EQ(segment("96000", "0", kAudioBlock).response.status, 200);
    // A video block does not belong to a level without video.
    const auto refused = segment("96000", "1", kBlock);
    EXPECT_EQ(refused.response.status, 400);
    EXPECT_NE(refused.exchange.notes.at("refused").find("has-video"), std::string::npos);
}

// The first set number sent is 4, so a segment does not depend on earlier ones being there. The
// second copy overwrites the first under the same key and is answered with 200; timesReceived
// going from 1 to 2 is what tells a repeat from a single upload.
TEST_F(BroadcastServiceTest, ARepeatedSegmentReplacesTheEarlierCopy) {
    start();
    ASSERT_EQ(segment("600000", "4").response.status, 200);
    const auto again = segment("600000", "4");
    EXPECT_EQ(again.response.status, 200);
    EXPECT_EQ(again.exchange.notes.at("replaced"), "1");
    EXPECT_EQ(service.broadcast(kId)->segments.at({600000, 4}).timesReceived, 2);
}

// A case that leaves out headers or target gets a valid one. The empty braces in the first case
// are not the same as leaving headers out: they send the request with no header.
struct RefusedStart {
    const char* name;
    std::string body;
    int status;
    devserver::Headers headers = kJson;
    std::string target = kRoot + kId;
};

// Changes the first match only. If the text is not found, the expectation reports it and replace()
// then throws, so a misspelt pattern cannot quietly send the unchanged, valid body.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST_F(BroadcastServiceTest, RefusesAStartThatTheRecorderCouldNotHaveSent) {
    // The edited bodies are kStartBody with one fact broken, so a refusal can be tied to that
    // fact. For the repeated id, VideoBitrate becomes 1500000 too; otherwise the id would no
    // longer match its bitrate and the start could be refused for that instead. The profile
    // pattern spans two lines to reach the second stream, since a search for the profile alone
    // would stop at the first.
    const RefusedStart cases[] = {
        {"no content type", kStartBody, 415, {}},
        {"form content type", kStartBody, 415, {{"Content-Type", "application/x-www-form-urlencoded"}}},
        {"not JSON", "{\"SegmentSeconds\": 9,", 400},
        {"an array", "[]", 400},
        {"upper-case id", kStartBody, 400, kJson, kRoot + "3F2A8C1E-5B7D-4E9F-A0C1-D2E3F4A5B6C7"},
        {"id not a GUID", kStartBody, 400, kJson, kRoot + "broadcast-1"},
        {"query given", kStartBody, 400, kJson, kRoot + kId + "?format=raw"},
        {"segment seconds missing", replaced(kStartBody, "\"SegmentSeconds\": 9,", ""), 400},
        {"segment seconds below 3", replaced(kStartBody, "\"SegmentSeconds\": 9", "\"SegmentSeconds\": 2"), 400},
        {"segment seconds as text", replaced(kStartBody, "\"SegmentSeconds\": 9", "\"SegmentSeconds\": \"9\""), 400},
        {"segment seconds fractional", replaced(kStartBody, "\"SegmentSeconds\": 9", "\"SegmentSeconds\": 9.5"), 400},
        {"count differs from streams", replaced(kStartBody, "\"NumberOfStreams\": 2", "\"NumberOfStreams\": 3"), 400},
        {"streams not an array", R"({"SegmentSeconds": 9, "NumberOfStreams": 1, "Streams": {}})", 400},
        {"stream member missing", replaced(kStartBody, "\"VideoHeight\": 720,", ""), 400},
        {"id is not the video bitrate", replaced(kStartBody, "\"Id\": 600000", "\"Id\": 600001"), 400},
        {"profile not Main",
         replaced(kStartBody, "\"H264Profile\": 77,\n            \"Id\": 600000",
                  "\"H264Profile\": 100,\n            \"Id\": 600000"),
         400},
        {"level 4.1", replaced(kStartBody, "\"H264Level\": 42", "\"H264Level\": 41"), 400},
        {"video without size", replaced(kStartBody, "\"VideoWidth\": 640", "\"VideoWidth\": 0"), 400},
        {"same id twice",
         replaced(replaced(kStartBody, "\"Id\": 600000", "\"Id\": 1500000"), "\"VideoBitrate\": 600000",
                  "\"VideoBitrate\": 1500000"),
         400},
    };
    // The loop goes on after a failed expectation, so each message needs the name of its case. The
    // note is expected with 415 as well as with 400.
    for (const RefusedStart& c : cases) {
        const auto routed = router.send("PUT", c.target, c.body, c.headers);
        EXPECT_EQ(routed.response.status, c.status) << c.name;
        EXPECT_TRUE(routed.exchange.notes.count("refused")) << c.name;
    }
    EXPECT_FALSE(service.broadcast(kId)) << "no refused start may leave a broadcast behind";
}

TEST_F(BroadcastServiceTest, ASecondStartOfTheSameBroadcastIsForbidden) {
    ASSERT_EQ(start().response.status, 200);
    // Even an identical body is refused, so a start, unlike a segment, cannot be repeated.
    const auto again = start();
    EXPECT_EQ(again.response.status, 403);
    // A count of exactly 1 catches a missing log line as well as a doubled one.
    EXPECT_EQ(log.count("broadcast: refused with 403: broadcast " + kId + " was already started"), 1u) << log.all();
}

struct RefusedSegment {
    const char* name;
    std::string target;
    std::string body;
    int status;
};

TEST_F(BroadcastServiceTest, RefusesSegmentsThatDoNotFitTheBroadcast) {
    ASSERT_EQ(start().response.status, 200);
    // A well-formed id that was never started, which is why the answer is 404 and not the 400 of a
    // malformed one.
    const std::string otherId = "00000000-0000-4000-8000-000000000001";
    // The audio sample at the end announces 3 payload bytes; taking off 2 leaves it with 1.
    std::string truncated = kBlock.substr(0, kBlock.size() - 2);
    std::string sizePastEnd = kBlock;
    // Offset 8 is the low byte of the first sample's size. It goes from 5 to 64, while only 28
    // bytes follow that sample's header.
    sizePastEnd[8] = char(0x40);
    // A well-formed address that names nothing known gives 404; a malformed address, query or
    // block gives 400. The duration limit is 20 * 9 seconds * 10,000,000 = 1,800,000,000 ticks, so
    // 1800000001 is the first value above it. kAudioBlock and kVideoBlock are valid by themselves
    // and fail only against level 600000, which was announced with both video and audio.
    const RefusedSegment cases[] = {
        {"unknown broadcast", segmentTarget(otherId, "600000", "0"), kBlock, 404},
        {"unknown stream", segmentTarget(kId, "700000", "0"), kBlock, 404},
        {"stream id not a number", segmentTarget(kId, "low", "0"), kBlock, 400},
        {"stream id with leading zero", segmentTarget(kId, "0600000", "0"), kBlock, 400},
        {"negative set number", segmentTarget(kId, "600000", "-1"), kBlock, 400},
        {"no format", segmentTarget(kId, "600000", "0", "duration=90000000"), kBlock, 400},
        {"other format", segmentTarget(kId, "600000", "0", "format=ts&duration=90000000"), kBlock, 400},
        {"no duration", segmentTarget(kId, "600000", "0", "format=raw"), kBlock, 400},
        {"zero duration", segmentTarget(kId, "600000", "0", "format=raw&duration=0"), kBlock, 400},
        {"duration in seconds", segmentTarget(kId, "600000", "0", "format=raw&duration=9.0"), kBlock, 400},
        {"duration past twenty targets", segmentTarget(kId, "600000", "0", "format=raw&duration=1800000001"), kBlock,
         400},
        {"duration twice", segmentTarget(kId, "600000", "0", "format=raw&duration=1&duration=2"), kBlock, 400},
        {"extra parameter", segmentTarget(kId, "600000", "0", "format=raw&duration=90000000&x=1"), kBlock, 400},
        {"empty body", segmentTarget(kId, "600000", "0"), "", 400},
        {"truncated sample", segmentTarget(kId, "600000", "0"), truncated, 400},
        {"size field past the end", segmentTarget(kId, "600000", "0"), sizePastEnd, 400},
        {"audio-only block for a video level", segmentTarget(kId, "600000", "0"), kAudioBlock, 400},
        {"block without audio for a level with audio", segmentTarget(kId, "600000", "0"), kVideoBlock, 400},
    };
    for (const RefusedSegment& c : cases) {
        const auto routed = router.send("PUT", c.target, c.body);
        EXPECT_EQ(routed.response.status, c.status) << c.name << ": " << routed.response.body;
        EXPECT_TRUE(routed.exchange.notes.count("refused")) << c.name;
    }
    // One check after the loop is enough, because a block stored by any of the cases would still
    // be there.
    EXPECT_TRUE(service.broadcast(kId)->segments.empty());
}

// A stopped broadcast stays known to the service. That is why a late segment gets 409 and not the
// 404 of an unknown broadcast, and why a new start gets 403. A second stop, however, gets the same
// 404 as a stop before any start.
TEST_F(BroadcastServiceTest, AStoppedBroadcastTakesNoSegmentAndNoSecondStop) {
    EXPECT_EQ(router.send("DELETE", kRoot + kId).response.status, 404) << "stop before any start";
    ASSERT_EQ(start().response.status, 200);
    ASSERT_EQ(router.send("DELETE", kRoot + kId).response.status, 200);

    const auto late = segment("600000", "0");
    EXPECT_EQ(late.response.status, 409);
    EXPECT_EQ(router.send("DELETE", kRoot + kId).response.status, 404);
    EXPECT_EQ(start().response.status, 403) << "a stopped broadcast cannot be started again";
    EXPECT_TRUE(service.broadcast(kId)->segments.empty());
}

// kBlock has 56 bytes, so at most 73 copies (4088 bytes) fit into 4096, and 1000 tries are bound
// to reach the limit. The accepted number is checked as a range, which leaves the service free to
// count more per segment than its raw bytes.
TEST(BroadcastServiceLimitsTest, KeepsSegmentDataWithinItsBoundAndRefusesMoreWith507) {
    const std::size_t bound = 4096;
    BroadcastService service(bound);
    RouteHarness router;
    service.registerRoutes(router);
    ASSERT_EQ(router.send("PUT", kRoot + kId, kStartBody, kJson).response.status, 200);

    int accepted = 0;
    test::Routed refused;
    for (int sequence = 0; sequence < 1000; ++sequence) {
        auto routed = router.send("PUT", segmentTarget(kId, "600000", std::to_string(sequence)), kBlock);
        // The loop ends at the first refusal of any kind; the check for 507 below then fails if it
        // had another cause.
        if (routed.response.status != 200) {
            refused = std::move(routed);
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(refused.response.status, 507) << "a thousand segments never filled the bound";
    EXPECT_TRUE(refused.exchange.notes.count("refused"));
    EXPECT_GT(accepted, 0);
    EXPECT_LE(accepted * kBlock.size(), bound);
    // The refused segment must leave no entry, so the number kept equals the number accepted.
    EXPECT_EQ(service.broadcast(kId)->segments.size(), std::size_t(accepted));

    // A retried segment takes the place of its earlier copy and needs no room.
    EXPECT_EQ(router.send("PUT", segmentTarget(kId, "600000", "0"), kBlock).response.status, 200);
    // The bound holds across a restart from saved state.
    BroadcastService restored(bound);
    RouteHarness restoredRouter;
    restored.registerRoutes(restoredRouter);
    // Only the saved JSON passes between the two services, so the room already taken has to be
    // worked out from it.
    restored.loadState(service.saveState());
    // Stream 1500000 has no segment yet, so this is a new one. Repeating a stored segment would
    // prove nothing, as a replacement is accepted even when the bound is reached.
    EXPECT_EQ(restoredRouter.send("PUT", segmentTarget(kId, "1500000", "0"), kBlock).response.status, 507);
}

TEST(BroadcastServiceLimitsTest, RefusesABroadcastBeyondItsBoundWith507) {
    // The second argument caps the number of broadcasts. The byte bound keeps its default and no
    // segment is sent, so the third start is refused for the count alone.
    BroadcastService service(BroadcastService::kDefaultMaxStoredBytes, 2);
    RouteHarness router;
    service.registerRoutes(router);
    const std::string ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                               "00000000-0000-4000-8000-000000000003"};
    EXPECT_EQ(router.send("PUT", kRoot + ids[0], kStartBody, kJson).response.status, 200);
    EXPECT_EQ(router.send("PUT", kRoot + ids[1], kStartBody, kJson).response.status, 200);
    EXPECT_EQ(router.send("PUT", kRoot + ids[2], kStartBody, kJson).response.status, 507);
    EXPECT_FALSE(service.broadcast(ids[2]));
}

TEST_F(BroadcastServiceTest, SavedStateReadsBackWithItsSegments) {
    start();
    segment("600000", "0");
    segment("1500000", "0");
    // Stopped before saving, so that the stopped flag is part of what has to come back.
    router.send("DELETE", kRoot + kId);

    // This service needs no routes, since it is loaded and queried by direct calls.
    BroadcastService restored;
    restored.loadState(service.saveState());
    const auto broadcast = restored.broadcast(kId);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->stopped);
    EXPECT_EQ(broadcast->streams.size(), 2u);
    ASSERT_EQ(broadcast->segments.size(), 2u);
    // kBlock contains zero bytes and bytes above 0x7F, so equality shows that raw data passes
    // through the JSON state unaltered.
    EXPECT_EQ(broadcast->segments.at({1500000, 0}).block, kBlock);
    EXPECT_EQ(broadcast->segments.at({1500000, 0}).duration, 90000000);

    QJsonObject tampered = service.saveState();
    tampered["broadcasts"] = QJsonArray{QJsonObject{{"id", "not-a-guid"}, {"segmentSeconds", 9}}};
    // Loading replaces what the service held and does not add to it: kId was restored above and
    // has to be gone after a state that does not list it.
    restored.loadState(tampered);
    EXPECT_FALSE(restored.broadcast(kId));
}

}  // namespace
}  // namespace devserver
