/*
 * Checks which recording manifests RecordingManifest::parse accepts, which it refuses and what it
 * reads out of them. The tests start from the sample text that manifestXml builds for kSessionId,
 * and the two case tables derive their variants from it, mostly by swapping fragments through
 * replaced(). A refusal shows as an empty result plus a reason text, which the tests print or
 * check. Because the edits match exact text, a change to the sample's wording or element order has
 * to be carried into the fragments here.
 */
#include <gtest/gtest.h>

#include "devserver/soap/RecordingManifest.h"
#include "tests/devserver/soap/ManifestSamples.h"
#include "tests/devserver/soap/SoapTestSupport.h"

using namespace devserver::soap;
using namespace soaptest;

namespace {

// Swaps only the first occurrence of the fragment, and an empty replacement deletes it. A fragment
// that is not found fails the running test but still returns the text unchanged. Without that
// check an acceptance case whose fragment had vanished would parse the untouched sample and pass
// without testing its variant.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(RecordingManifestTest, ReadsEveryPartOfAWellFormedManifest) {
    std::string reason;
    const auto manifest = RecordingManifest::parse(manifestXml(kSessionId), &reason);
    // Stops here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(manifest) << reason;
    EXPECT_TRUE(manifest->enableUploadApi);
    EXPECT_EQ(manifest->publicId, kRecordingId);
    EXPECT_EQ(manifest->sessionId, kSessionId);
    // Exact comparison works because -1.5 has an exact binary representation.
    EXPECT_EQ(manifest->timeOffset, -1.5);
    ASSERT_EQ(manifest->streams.size(), 1u);
    // Lengths and slide numbers stay text in the parsed manifest, so they are compared with
    // strings. files.at(0) throws on an empty list instead of reading past its end.
    EXPECT_EQ(manifest->streams[0].files.at(0).length, "1048576");
    EXPECT_EQ(manifest->streams[0].mediaFileType, "mp4");
    ASSERT_EQ(manifest->eventStreams.size(), 1u);
    EXPECT_EQ(manifest->eventStreams[0].events.at(0).slideNumber, "2");
    EXPECT_EQ(manifest->segments.size(), 2u);
    EXPECT_EQ(manifest->clientInfo.at("ClientName"), "host");
}

TEST(RecordingManifestTest, AcceptsTheVariantsTheClientWrites) {
    const std::string base = manifestXml(kSessionId);
    // The empty-lists case cuts whole elements out of the sample: 15 is the length of the closing
    // EventStreams tag and 11 that of the closing Segments tag, so each substr includes its end
    // tag. The invalid-stream case has to rename both the opening and the closing tag, or the text
    // would no longer be well-formed XML.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"without the upload-API pair",
         replaced(base, "<EnableUploadApi>true</EnableUploadApi><DeliveryID></DeliveryID>", "")},
        {"invalid stream with an invalid file",
         replaced(replaced(base, "<Stream><PublicID>", "<InvalidStream><PublicID>"),
                  "<Files><FileInfo><FilePath>/home/ada/Rec/x/DV.mp4</FilePath><Length>1048576</Length></FileInfo>"
                  "</Files></Stream>",
                  "<Files><InvalidFileInfo><FilePath>/home/ada/Rec/x/DV.mp4</FilePath><Length>0</Length>"
                  "<Reason>Empty</Reason></InvalidFileInfo></Files><Reason>Empty</Reason></InvalidStream>")},
        {"a .mov stream has no media type", replaced(base, "<MediaFileType>mp4</MediaFileType>", "")},
        {"empty lists",
         replaced(
             replaced(base,
                      base.substr(base.find("<Streams>"), base.find("</EventStreams>") + 15 - base.find("<Streams>")),
                      "<Streams></Streams><EventStreams></EventStreams>"),
             base.substr(base.find("<Segments>"), base.find("</Segments>") + 11 - base.find("<Segments>")),
             "<Segments/>")},
    };
    for (const auto& [name, xml] : cases) {
        // A fresh reason for each variant keeps the failure message from showing text left by an
        // earlier one.
        std::string reason;
        EXPECT_TRUE(RecordingManifest::parse(xml, &reason)) << name << ": " << reason;
    }
}

TEST(RecordingManifestTest, RefusesManifestsOfAnotherShape) {
    const std::string base = manifestXml(kSessionId);
    // Apart from the plain text that is not XML, each case makes one kind of departure from the
    // accepted sample, so a refusal points at one rule. An InvalidFileInfo, accepted above inside
    // an InvalidStream, is refused inside a Stream that has no valid file. The segment case turns
    // start 0 and end 12.5 into 30 and 40, which keeps the start below the end and leaves the
    // order as the thing refused.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not XML", "RecordingInfo"},
        {"no declaration", base.substr(base.find("<RecordingInfo"))},
        {"other root", replaced(replaced(base, "<RecordingInfo ", "<Recording "), "</RecordingInfo>", "</Recording>")},
        {"no xsi declaration", replaced(base, " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"", " a=\"b\"")},
        {"elements out of order",
         replaced(base,
                  "<SessionLabel>Week 1: "
                  "Motion</SessionLabel><SessionGroupID>7e52c243-b593-414e-800a-aa086a42194b</SessionGroupID>",
                  "<SessionGroupID>7e52c243-b593-414e-800a-aa086a42194b</SessionGroupID><SessionLabel>Week 1: "
                  "Motion</SessionLabel>")},
        {"recording id not a GUID", replaced(base, kRecordingId, "recording-1")},
        {"time without milliseconds",
         replaced(base, "<StartTime>2026-12-17T02:00:00.250Z</StartTime><EndTime>2026-12-17T02:10",
                  "<StartTime>2026-12-17T02:00:00Z</StartTime><EndTime>2026-12-17T02:10")},
        {"event tracking flag missing",
         replaced(base, "<EnableMacRecorderEventFileTracking>true</EnableMacRecorderEventFileTracking>", "")},
        {"stream type unknown", replaced(base, "<Type>Archival</Type>", "<Type>Primary</Type>")},
        {"length not a number", replaced(base, "<Length>1048576</Length>", "<Length>1 MB</Length>")},
        {"valid stream without a valid file",
         replaced(
             base, "<FileInfo><FilePath>/home/ada/Rec/x/DV.mp4</FilePath><Length>1048576</Length></FileInfo>",
             "<InvalidFileInfo><FilePath>/home/ada/Rec/x/DV.mp4</FilePath><Length>0</Length><Reason>Missing</Reason>"
             "</InvalidFileInfo>")},
        {"segments out of order",
         replaced(replaced(base, "<Start>0</Start>", "<Start>30</Start>"), "<End>12.5</End>", "<End>40</End>")},
        {"segment names a stream",
         replaced(base, "<StreamPublicID>00000000-0000-0000-0000-000000000000</StreamPublicID></Segment><Segment>",
                  "<StreamPublicID>0A1B2C3D-0000-4000-8000-000000000001</StreamPublicID></Segment><Segment>")},
        {"slide change without its data type", replaced(base, " xsi:type=\"PowerPointEventData\"", "")},
        {"client info not from a Mac", replaced(base, "<Type>Mac</Type>", "<Type>PC</Type>")},
        {"text beside children", replaced(base, "<Streams><Stream>", "<Streams>x<Stream>")},
        {"unexpected trailing element", replaced(base, "</ClientInfo>", "</ClientInfo><Extra/>")},
    };
    for (const auto& [name, xml] : cases) {
        std::string reason;
        EXPECT_FALSE(RecordingManifest::parse(xml, &reason)) << name;
        // A refusal must also explain itself. The string starts empty in each round, so a reason
        // from the previous case cannot satisfy this check.
        EXPECT_FALSE(reason.empty()) << name;
    }
}

}  // namespace
