// The broadcast receiver inside a whole devserver, driven over TLS with plain
// libcurl the way the recorder's uploader sends its requests.
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/devserver/core/CurlCall.h"

#include "tests/Groundwork/support/LogCapture.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace devserver {
namespace {

using test::curlCall;

const std::string kAudioOnlyId = "0d5c2b1a-9e8f-4a7b-b6c5-d4e3f2a1b0c9";

using brv::test::bytes;

// Audio-only level at 44.1 kHz stereo: two AAC frames of 2 bytes.
const std::string kTwoFrameAudioBlock =
    bytes({0x00, 0x02, 0x04, 0,    0,    0, 0,    0,    0x02, 0x00, 0x00, 0xC0, 0,    0,    0,    0,    0,    0,
           0,    0,    0x07, 0x8B, 0x03, 0, 0,    0,    0,    0,    0x21, 0x10, 0x02, 0x00, 0x00, 0xC0, 0x07, 0x8B,
           0x03, 0,    0,    0,    0,    0, 0x07, 0x8B, 0x03, 0,    0,    0,    0,    0,    0x21, 0x10});

// With VideoBitrate at 0 the Id repeats the audio bitrate, and the segment requests below name the
// level by it, as /128000/.
const std::string kAudioOnlyStartBody = R"({
  "SegmentSeconds" : 9,
  "NumberOfStreams" : 1,
  "Streams" : [
    {
      "Id" : 128000,
      "AudioBitrate" : 128000,
      "VideoBitrate" : 0,
      "VideoWidth" : 0,
      "VideoHeight" : 0,
      "H264Profile" : 77,
      "H264Level" : 42
    }
  ]
})";

// The requests share one base URL: PUT on it starts the broadcast, PUT on a path below it sends a
// segment, DELETE on it stops. The refused segment does not end the broadcast, since the stop
// after it still gets 200.
TEST(BroadcastEndToEndTest, AcceptsAStartSegmentStopSequenceAndRefusesAMalformedBlock) {
    brv::test::LogCapture log;
    HarnessOptions options;
    options.services = {makeBroadcastService};
    DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string url = server.baseUrl() + "/Brivaro/Services/BroadcastUpload.svc/" + kAudioOnlyId;

    EXPECT_EQ(curlCall("PUT", url, server.caPath(), kAudioOnlyStartBody, {"Content-Type: application/json"}).status,
              200);
    // The duration is 9 seconds at 10,000,000 ticks per second, which matches SegmentSeconds.
    EXPECT_EQ(
        curlCall("PUT", url + "/128000/0?format=raw&duration=90000000", server.caPath(), kTwoFrameAudioBlock).status,
        200);
    // The whole block has 8 + 2 * (20 + 2) = 52 bytes. Without the last one, the second frame
    // still announces 2 payload bytes but only 1 is left.
    const std::string truncated = kTwoFrameAudioBlock.substr(0, kTwoFrameAudioBlock.size() - 1);
    const auto refused = curlCall("PUT", url + "/128000/1?format=raw&duration=90000000", server.caPath(), truncated);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("runs past the end"), std::string::npos) << refused.body;
    EXPECT_EQ(curlCall("DELETE", url, server.caPath()).status, 200);

    // A refused request is logged as well, so both segments appear here in the order they were
    // sent.
    const auto segments = server.requestLog("broadcast.segment");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]["status"].toInt(), 200);
    // Notes hold text, so the sample count is compared as a string.
    EXPECT_EQ(segments[0]["notes"]["audioSamples"].toString(), "2");
    EXPECT_EQ(segments[0]["bodySize"].toInt(), int(kTwoFrameAudioBlock.size()));
    EXPECT_EQ(segments[1]["status"].toInt(), 400);
    EXPECT_TRUE(segments[1]["notes"]["refused"].toString().contains("malformed segment block"));
    EXPECT_EQ(server.requestLog("broadcast.start").size(), 1u);
    EXPECT_EQ(server.requestLog("broadcast.stop").size(), 1u);
}

}  // namespace
}  // namespace devserver
