/*
 * These tests build a recording from store objects, turn it into its XML manifest and compare the
 * text. The fixture pins what would differ between machines, the recording's guid and the client
 * information, so whole documents can be compared literally. An event stream's id is the
 * exception: it is new on each build and has to be read out of the result or cut away first. The
 * manifest() helper only returns text, while the last two tests go through writeManifest() and
 * check the file and the state it leaves on the recording.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/StoreFixture.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 89 ms have to come out as three digits, .089, so a missing leading zero would show.
const auto kStart = std::chrono::system_clock::time_point(1614899167089ms);  // 2021-03-04T23:06:07.089Z

class ManifestTest : public StoreFixture {
protected:
    void SetUp() override {
        // The base fixture goes first, because the lines below use its environment and store.
        StoreFixture::SetUp();
        // Fixed entries keep the ClientInfo element the same on any machine. The document writes
        // them in the order given here.
        environment->clientInfoEntries = {{"Type", "Mac"},
                                          {"MachineID", "M-1"},
                                          {"IPAddress", "127.0.0.1"},
                                          {"ClientBuildVersion", "7"},
                                          {"ClientAppsVersion", "1.0.0"},
                                          {"OSVersion", "Debian 12"},
                                          {"ClientName", "host"}};
        recording = Recording::insertInManagedObjectContext(*store);
        // The guid becomes the document's PublicID and the base name of the file that
        // writeManifest() creates.
        recording->setGuid("7E57A11D-0000-4000-8000-000000000001");
        folder = recording->RecordingPath();
        fs::create_directories(folder);
    }

    // The stream is not yet part of the recording. The caller attaches it as primary, secondary or
    // plain stream, and that choice, with the type, decides where the manifest puts it.
    Stream* newStream(const std::string& guid, const std::string& tag) {
        auto* stream = Stream::insertInManagedObjectContext(*store);
        stream->setGuid(guid);
        stream->setTag(tag);
        return stream;
    }

    // A file of `size` bytes in the recording folder; `size` < 0 leaves it out.
    FileUpload* addFile(Stream* stream, const std::string& name, int size, const std::string& remote = "") {
        std::string path = folder + "/" + name;
        // A size of 10 writes ten bytes, 0 creates an empty file and -1 creates none, which gives
        // validation its valid, "Empty" and "Missing" cases.
        if (size >= 0) std::ofstream(path) << std::string(static_cast<size_t>(size), 'x');
        auto* file = FileUpload::insertInManagedObjectContext(*store);
        file->setLocalPath(path);
        // The remote path matters for presentations: EventSource prints it, while the FileInfo
        // entries print the local path.
        file->setRemotePath(remote.empty() ? name : remote);
        file->setDestination(1);
        stream->addFilesObject(file);
        return file;
    }

    // Each call builds the document afresh, with a new event stream id. If serializing fails, the
    // expectation records it and the empty string lets the test go on to its own checks.
    std::string manifest(bool validate, bool newApi) {
        auto data = serializedManifest(recording->getXMLElementAndValidate(validate, newApi));
        EXPECT_TRUE(data);
        return data.value_or("");
    }

    Recording* recording = nullptr;
    std::string folder;
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string is found at every position and the
// loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The document of the sample recording, written by hand from the manifest's
// rules: {DIR} stands for the recording folder and {EVENTSTREAM} for the new
// UUID each build gives the event stream.
const char* const kGoldenManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<RecordingInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<EnableUploadApi>true</EnableUploadApi>"
    "<DeliveryID>D-9</DeliveryID>"
    "<PublicID>7E57A11D-0000-4000-8000-000000000001</PublicID>"
    "<SessionID>S-1</SessionID>"
    "<SessionLabel>Lecture &amp; Lab</SessionLabel>"
    "<SessionGroupID>G-1</SessionGroupID>"
    "<Description>Week &lt;1&gt;</Description>"
    "<StartTime>2021-03-04T23:06:07.089Z</StartTime>"
    "<EndTime>2021-03-04T23:06:07.089Z</EndTime>"
    "<TimeOffset>1.5</TimeOffset>"
    "<EnableMacRecorderEventFileTracking>true</EnableMacRecorderEventFileTracking>"
    "<Streams>"
    "<Stream>"
    "<PublicID>AAAAAAAA-0000-4000-8000-000000000001</PublicID>"
    "<Tag>DV</Tag>"
    "<Type>Archival</Type>"
    "<StartTime>2021-03-04T23:06:07.589Z</StartTime>"
    "<EndTime>2021-03-04T23:16:07.589Z</EndTime>"
    "<IsBroadcast>false</IsBroadcast>"
    "<MediaFileType>mp4</MediaFileType>"
    "<Files>"
    "<FileInfo><FilePath>{DIR}/aaaaaaaa.DV.2000000.brvrv</FilePath><Length>10</Length></FileInfo>"
    "<FileInfo><FilePath>{DIR}/aaaaaaaa.hist.dat</FilePath><Length>4</Length></FileInfo>"
    "</Files>"
    "</Stream>"
    "<InvalidStream>"
    "<PublicID>BBBBBBBB-0000-4000-8000-000000000002</PublicID>"
    "<Tag>SCREEN</Tag>"
    "<Type>Streaming</Type>"
    "<StartTime>2021-03-04T23:06:08.000Z</StartTime>"
    "<EndTime>2021-03-04T23:06:08.000Z</EndTime>"
    "<IsBroadcast>false</IsBroadcast>"
    "<MediaFileType>mp4</MediaFileType>"
    "<Files>"
    "<InvalidFileInfo><FilePath>{DIR}/bbbbbbbb.SCREEN.1000000.brvrv</FilePath><Length>77</Length>"
    "<Reason>Missing</Reason></InvalidFileInfo>"
    "</Files>"
    "<Reason>Empty</Reason>"
    "</InvalidStream>"
    "</Streams>"
    "<EventStreams>"
    "<EventStream>"
    "<PublicID>{EVENTSTREAM}</PublicID>"
    "<Type>PowerPoint</Type>"
    "<EventTargets><EventTarget>"
    "<PublicID>CCCCCCCC-0000-4000-8000-000000000003</PublicID>"
    "<EventSource><FilePath>CCCCCCCC-0000-4000-8000-000000000003_ET/CCCCCCCC-0000-4000-8000-000000000003.ppt"
    "</FilePath><Length>6</Length></EventSource>"
    "<EventFiles>"
    "<FileInfo><FilePath>{DIR}/CCCCCCCC-0000-4000-8000-000000000003.ppt</FilePath><Length>6</Length></FileInfo>"
    "</EventFiles>"
    "<Events>"
    "<Event><TimeStamp>2021-03-04T23:06:08.089Z</TimeStamp>"
    "<Data xsi:type=\"PowerPointEventData\"><SlideNum>1</SlideNum></Data></Event>"
    "<Event><TimeStamp>2021-03-04T23:07:08.339Z</TimeStamp>"
    "<Data xsi:type=\"PowerPointEventData\"><SlideNum>12345</SlideNum></Data></Event>"
    "</Events>"
    "<EventContentOnClient>false</EventContentOnClient>"
    "</EventTarget></EventTargets>"
    "</EventStream>"
    "</EventStreams>"
    "<Segments>"
    "<Segment><Start>0</Start><End>20.25</End>"
    "<StreamPublicID>00000000-0000-0000-0000-000000000000</StreamPublicID></Segment>"
    "<Segment><Start>30.5</Start><End>60</End>"
    "<StreamPublicID>00000000-0000-0000-0000-000000000000</StreamPublicID></Segment>"
    "</Segments>"
    "<ClientInfo><Type>Mac</Type><MachineID>M-1</MachineID><IPAddress>127.0.0.1</IPAddress>"
    "<ClientBuildVersion>7</ClientBuildVersion><ClientAppsVersion>1.0.0</ClientAppsVersion>"
    "<OSVersion>Debian 12</OSVersion><ClientName>host</ClientName></ClientInfo>"
    "</RecordingInfo>\n";

TEST_F(ManifestTest, ExampleRecordingGivesTheExactDocument) {
    recording->setSessionID("S-1");
    // The ampersand here and the angle brackets in the description check escaping: they appear as
    // &amp;, &lt; and &gt; in the document.
    recording->setSessionName("Lecture & Lab");
    recording->setSessionGroupID("G-1");
    recording->setSessionDescription("Week <1>");
    recording->setDeliveryID("D-9");
    // No end time is set, and the document then repeats the start time as EndTime. The screen
    // stream below shows the same rule.
    recording->setStartTime(kStart);
    recording->setTimeOffset(1.5);

    Stream* primary = newStream("AAAAAAAA-0000-4000-8000-000000000001", "DV");
    // Being the primary stream makes its type "Archival"; the secondary screen stream is written
    // as "Streaming".
    recording->setPrimaryStream(primary);
    primary->setStartTime(kStart + 500ms);
    // 600500 ms are ten minutes and half a second, so 23:06:07.089 becomes 23:16:07.589.
    primary->setEndTime(kStart + 600500ms);
    addFile(primary, "aaaaaaaa.DV.2000000.brvrv", 10);
    addFile(primary, "aaaaaaaa.hist.dat", 4);

    Stream* screen = newStream("BBBBBBBB-0000-4000-8000-000000000002", "");
    // The stream was created with an empty tag; this call gives it the "SCREEN" that the document
    // shows.
    recording->addSecondayStream(screen, "SCREEN");
    // 07.089 s plus 911 ms is exactly 08.000 s, which checks that zero milliseconds are still
    // written out.
    screen->setStartTime(kStart + 911ms);
    // The file does not exist, so its Length of 77 can only come from the stored size. It is the
    // stream's sole file, so the entry is "Missing" and the whole stream becomes an InvalidStream
    // with the reason "Empty".
    addFile(screen, "bbbbbbbb.SCREEN.1000000.brvrv", -1)->setTotalSize(77);

    Stream* deck = newStream("CCCCCCCC-0000-4000-8000-000000000003", "PPT");
    // This type moves the stream from Streams to EventStreams, where its guid names the event
    // target and the event stream around it gets a generated id.
    deck->setType("PowerPoint");
    recording->addStreamsObject(deck);
    addFile(deck, "CCCCCCCC-0000-4000-8000-000000000003.ppt", 6,
            "CCCCCCCC-0000-4000-8000-000000000003_ET/CCCCCCCC-0000-4000-8000-000000000003.ppt");
    // The offsets give 23:06:08.089 and, with one minute and 1.25 s, 23:07:08.339. Slide 12345
    // shows that numbers are written without a thousands separator.
    for (auto [slide, offset] : {std::pair{1, 1000ms}, std::pair{12345, 61250ms}}) {
        auto* event = Event::insertInManagedObjectContext(*store);
        event->setSlideNumber(slide);
        event->setTimeStamp(kStart + offset);
        deck->addEventsObject(event);
    }
    // A presentation that never got its copy is left out.
    Stream* unsaved = newStream("DDDDDDDD-0000-4000-8000-000000000004", "PPT");
    unsaved->setType("PowerPoint");
    recording->addStreamsObject(unsaved);

    // The later segment is inserted first, yet the document lists 0 to 20.25 before 30.5 to 60:
    // segments are ordered by start. Whole numbers lose their decimals, so 60.0 is written as 60.
    for (auto [start, end] : {std::pair{30.5, 60.0}, std::pair{0.0, 20.25}}) {
        auto* segment = Segment::insertInManagedObjectContext(*store);
        segment->setStart(start);
        segment->setEnd(end);
        // A value that must not turn up: the document writes the nil UUID for a segment whatever
        // the segment holds.
        segment->setStreamPublicID("not written");
        recording->addSegmentsObject(segment);
    }

    std::string document = manifest(true, true);
    std::smatch match;
    // The pattern also fixes the form of the id, a UUID in capital letters. It has to be an
    // ASSERT, because the captured id goes into the expected text next.
    ASSERT_TRUE(std::regex_search(document, match,
                                  std::regex("<EventStream><PublicID>([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                             "[0-9A-F]{4}-[0-9A-F]{12})</PublicID>")))
        << document;
    std::string expected = replaceAll(replaceAll(kGoldenManifest, "{DIR}", folder), "{EVENTSTREAM}", match[1]);
    EXPECT_EQ(document, expected);

    // A second build differs only in the event stream's id.
    std::string again = manifest(true, true);
    EXPECT_NE(again, document);
    // [^<]* runs up to the next tag, so only the id is cut out and everything else has to match.
    EXPECT_EQ(std::regex_replace(again, std::regex("<EventStream><PublicID>[^<]*"), ""),
              std::regex_replace(document, std::regex("<EventStream><PublicID>[^<]*"), ""));
}

// Unset values keep their place as self-closed elements. The pair left out without the new API is
// EnableUploadApi and DeliveryID, which the golden document has right after its root tag.
TEST_F(ManifestTest, AnEmptyRecordingGivesEmptyElementsAndNoNewApiPair) {
    EXPECT_EQ(manifest(false, false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<RecordingInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
              "<PublicID>7E57A11D-0000-4000-8000-000000000001</PublicID>"
              "<SessionID/><SessionLabel/><SessionGroupID/><Description/><StartTime/><EndTime/><TimeOffset/>"
              "<EnableMacRecorderEventFileTracking>true</EnableMacRecorderEventFileTracking>"
              "<Streams/><EventStreams/><Segments/>"
              "<ClientInfo><Type>Mac</Type><MachineID>M-1</MachineID><IPAddress>127.0.0.1</IPAddress>"
              "<ClientBuildVersion>7</ClientBuildVersion><ClientAppsVersion>1.0.0</ClientAppsVersion>"
              "<OSVersion>Debian 12</OSVersion><ClientName>host</ClientName></ClientInfo>"
              "</RecordingInfo>\n");
}

// The primary stream has one rejected and one good file and stays valid, while the deck's only
// file is missing and takes its stream down with it.
TEST_F(ManifestTest, ValidationNamesRejectedFilesAndStreamsWithoutAValidFile) {
    Stream* primary = newStream("AAAAAAAA-0000-4000-8000-000000000001", "DV");
    recording->setPrimaryStream(primary);
    addFile(primary, "a.DV.1.brvrv", 0);
    addFile(primary, "a.DV.mov", 3);
    Stream* deck = newStream("CCCCCCCC-0000-4000-8000-000000000003", "PPT");
    deck->setType("PowerPoint");
    recording->addStreamsObject(deck);
    addFile(deck, "deck.ppt", -1, "C_ET/deck.ppt");

    std::string validated = manifest(true, false);
    // A zero-byte file is "Empty"; a .mov file takes away the media type; the
    // other file keeps the stream valid.
    EXPECT_NE(validated.find("<Stream><PublicID>AAAAAAAA-0000-4000-8000-000000000001</PublicID>"), std::string::npos);
    EXPECT_EQ(validated.find("MediaFileType"), std::string::npos);
    EXPECT_NE(validated.find("<InvalidFileInfo><FilePath>" + folder +
                             "/a.DV.1.brvrv</FilePath><Length>0</Length>"
                             "<Reason>Empty</Reason></InvalidFileInfo>"),
              std::string::npos);
    // A deck whose copy is missing is an invalid event stream.
    EXPECT_NE(validated.find("<InvalidEventStream>"), std::string::npos);
    // The source is still described for a missing copy, with its remote path. No size was stored
    // for this file, so the length is 0 where the screen file of the golden document had 77.
    EXPECT_NE(validated.find("<EventSource><FilePath>C_ET/deck.ppt</FilePath><Length>0</Length></EventSource>"),
              std::string::npos);
    EXPECT_NE(validated.find("<Reason>Missing</Reason></InvalidFileInfo></EventFiles>"), std::string::npos);
    // The two levels give different reasons: the file is "Missing", but its stream is "Empty"
    // because no valid file is left in it.
    EXPECT_NE(validated.find("<EventContentOnClient>false</EventContentOnClient></EventTarget></EventTargets>"
                             "<Reason>Empty</Reason></InvalidEventStream>"),
              std::string::npos);

    // Without validation nothing is invalid.
    std::string plain = manifest(false, false);
    // The records and files are the same as above; only the flag has changed, so the rejections
    // come from validation alone.
    EXPECT_EQ(plain.find("Invalid"), std::string::npos);
    EXPECT_EQ(plain.find("Reason"), std::string::npos);
}

TEST_F(ManifestTest, WriteManifestPutsTheDocumentBesideTheRecordingsFiles) {
    recording->setDeliveryID("D-1");
    ASSERT_TRUE(writeManifest(*recording, true));
    std::string path = folder + "/7E57A11D-0000-4000-8000-000000000001.xml";
    // The flag passed to writeManifest() selects the new API, and the file equals a build without
    // validation. Two separate builds can be compared here because the recording has no event
    // stream and so no generated id.
    EXPECT_EQ(brv::test::readFile(path), manifest(false, true));
    // Success leaves the state alone; it was never set in this test.
    EXPECT_EQ(recording->State(), std::nullopt);
}

TEST_F(ManifestTest, AManifestThatCannotBeWrittenMarksTheRecordingFailed) {
    // Starting from another state makes the change to failed visible.
    recording->setState(BRVRecordingStateStopped);
    // A plain file in place of the folder makes the write fail for root as well, which taking away
    // permissions would not.
    fs::remove_all(folder);
    std::ofstream(folder) << "a file where the folder should be";
    brv::Error error;
    EXPECT_FALSE(writeManifest(*recording, false, &error));
    EXPECT_EQ(recording->State(), BRVRecordingStateFailed);
    EXPECT_EQ(recording->FaultType(), BRVRecordingFaultTypeRecording);
    EXPECT_NE(recording->FaultString().value_or("").find("Failed to write the recording manifest"), std::string::npos);
    // The same text goes into both fields, so the status shown and the recorded fault agree.
    EXPECT_EQ(recording->DetailedStatus(), recording->FaultString());
    EXPECT_FALSE(error.message().empty());
}

}  // namespace
}  // namespace recorder::test
