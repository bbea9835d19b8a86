/*
 * Checks what a stream derives from its Guid, tag and files: local and remote paths, media type,
 * upload state, its info dictionary, and the names its files take when it is cloned for another
 * recording. The tests work on real files in the fixture's folder, because size reading and
 * cloning go to the disk. Where a test attaches the stream to the recording, it does so before it
 * adds files or asks for paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Groundwork/BRVLog.h"
#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/StoreFixture.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

// The Guid is fixed so that expected paths can be written out. The stream starts attached to no
// recording; a test that needs this adds it as a further stream or sets it as the primary one.
class StreamTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        recording = Recording::insertInManagedObjectContext(*store);
        stream = Stream::insertInManagedObjectContext(*store);
        stream->setGuid("1A2B3C4D-0000-4000-8000-00000000000A");
    }

    // Makes both the file on disk and its upload record, and adds the record to the owner. The
    // folders are created first because an ofstream does not create them, and the temporary stream
    // closes at the end of its line, so the content is written before anyone measures or copies
    // the file.
    FileUpload* addFile(Stream* owner, const std::string& localPath, const std::string& remotePath,
                        const std::string& content = "data") {
        fs::create_directories(fs::path(localPath).parent_path());
        std::ofstream(localPath) << content;
        auto* file = FileUpload::insertInManagedObjectContext(*store);
        file->setLocalPath(localPath);
        file->setRemotePath(remotePath);
        file->setDestination(1);
        owner->addFilesObject(file);
        return file;
    }

    Recording* recording = nullptr;
    Stream* stream = nullptr;
};

TEST_F(StreamTest, PresentationPathsLiveUnderTheStreamFolderWithEtUploadNames) {
    recording->addStreamsObject(stream);
    std::string folder = recording->RecordingPath() + "/1A2B3C4D-0000-4000-8000-00000000000A";
    EXPECT_EQ(stream->streamDirectory(), folder);
    EXPECT_EQ(stream->localPathStringForKeynoteFile(), folder + "/1A2B3C4D-0000-4000-8000-00000000000A.key");
    EXPECT_EQ(stream->localPathStringForZippedKeynoteFile(), folder + "/1A2B3C4D-0000-4000-8000-00000000000A.key.zip");
    // The remote name ends in .key, although the clone test pairs it with the local .key.zip.
    EXPECT_EQ(stream->remoteFilenameStringForKeynoteFile(),
              "1A2B3C4D-0000-4000-8000-00000000000A_ET/1A2B3C4D-0000-4000-8000-00000000000A.key");
    EXPECT_EQ(stream->localPathStringForKeynoteExtractedTextFile(),
              folder + "/1A2B3C4D-0000-4000-8000-00000000000A.key.text.xml");
    EXPECT_EQ(stream->remoteFilenameStringForKeynoteExtractedTextFile(),
              "1A2B3C4D-0000-4000-8000-00000000000A_ET/1A2B3C4D-0000-4000-8000-00000000000A.key.text.xml");
}

TEST_F(StreamTest, MovieFilesDecidePreviewAndMediaType) {
    recording->setPrimaryStream(stream);
    stream->setTag("DV");
    // 1614899167089 ms is 2021-03-04T23:06:07 UTC and 89 ms; streamInfo must keep the
    // milliseconds.
    stream->setStartTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1614899167089)));
    EXPECT_FALSE(stream->isMovMedia());
    EXPECT_EQ(stream->PreviewFilePath(),
              recording->RecordingPath() + "/1A2B3C4D-0000-4000-8000-00000000000A.DV.localview.mp4");
    EXPECT_TRUE(stream->isUploaded()) << "a stream without files counts as uploaded";
    // One file with a .mov name switches the media type and the preview path. That path is built
    // from the stream's Guid and tag, not from the name x. The new record is not marked uploaded,
    // so neither is the stream.
    addFile(stream, recording->RecordingPath() + "/x.DV.mov", "x.DV.mov");
    EXPECT_TRUE(stream->isMovMedia());
    EXPECT_EQ(stream->PreviewFilePath(), recording->RecordingPath() + "/1A2B3C4D-0000-4000-8000-00000000000A.DV.mov");
    EXPECT_FALSE(stream->isUploaded());
    EXPECT_EQ(stream->streamInfo(), (groundwork::BRVOrderedDictionary{
                                        {"PublicID", "1A2B3C4D-0000-4000-8000-00000000000A"},
                                        {"StreamType", "Archival"},
                                        {"MediaFileType", "mov"},
                                        {"Tag", "DV"},
                                        {"StartTime", "2021-03-04T23:06:07.089Z"},
                                    }));
}

TEST_F(StreamTest, ReadFileSizeFollowsTheFileAndKeepsTheSizeWhenItIsGone) {
    FileUpload* file = addFile(stream, recording->RecordingPath() + "/a.brvra", "a.brvra", "12345");
    EXPECT_TRUE(file->readFileSize());
    EXPECT_EQ(file->totalSize(), 5u);
    fs::remove(*file->localPath());
    EXPECT_FALSE(file->readFileSize());
    EXPECT_EQ(file->totalSize(), 5u);
}

TEST_F(StreamTest, CloneRenamesEveryKnownKindOfFileForTheNewStream) {
    recording->addStreamsObject(stream);
    stream->setType("PowerPoint");
    stream->setTag("KEY");
    stream->setDescription("Deck");
    std::string old = recording->RecordingPath();
    // The Guid in lower case: files named this way must be renamed as well as those that carry it
    // in upper case.
    std::string id = "1a2b3c4d-0000-4000-8000-00000000000a";
    std::string folder = old + "/1A2B3C4D-0000-4000-8000-00000000000A";
    addFile(stream, old + "/" + id + ".DV.2000000.brvrv", id + ".DV.2000000.brvrv");
    addFile(stream, old + "/" + id + ".hist.dat", id + ".hist.dat");
    // A presentation takes the new stream's name, so deck.ppt becomes the new Guid with .ppt,
    // while a slide image keeps its own name and changes only its folder.
    addFile(stream, old + "/deck.ppt", "1A2B3C4D-0000-4000-8000-00000000000A_ET/deck.ppt");
    addFile(stream, folder + "/slide1.jpg", "1A2B3C4D-0000-4000-8000-00000000000A_ET/images/slide1.jpg");
    addFile(stream, folder + "/1A2B3C4D-0000-4000-8000-00000000000A.key.text.xml", "text");
    // The Keynote document (a folder) beside its zip.
    fs::create_directories(stream->localPathStringForKeynoteFile());
    // This folder has no upload record of its own, yet the clone must copy it with its contents.
    std::ofstream(stream->localPathStringForKeynoteFile() + "/Index.xml") << "<deck/>";
    addFile(stream, stream->localPathStringForZippedKeynoteFile(), stream->remoteFilenameStringForKeynoteFile());
    // A name of no known kind is left out of the clone and logged; it does not make the cloning
    // fail.
    addFile(stream, old + "/notes.txt", "notes.txt");
    auto* event = Event::insertInManagedObjectContext(*store);
    event->setSlideNumber(3);
    stream->addEventsObject(event);

    std::vector<std::string> logged;
    int token = groundwork::BRVAddLogObserver([&](auto, const std::string& line) { logged.push_back(line); });
    brv::Error error;
    Stream* clone = stream->cloneWithNewRecordingGuid("NEW-RECORDING", &error);
    groundwork::BRVRemoveLogObserver(token);
    ASSERT_NE(clone, nullptr) << error.message();

    std::string s = *clone->Guid();
    EXPECT_NE(s, *stream->Guid());
    EXPECT_EQ(clone->Description(), "Deck");
    EXPECT_EQ(clone->Tag(), "KEY");
    // The clone belongs to no recording yet. Its files already lie in the folder named after the
    // Guid that was passed in, for which the test made no recording.
    EXPECT_EQ(clone->recording(), nullptr);
    std::string target = recordingsRoot + "/NEW-RECORDING";
    std::vector<std::pair<std::string, std::string>> files;
    for (FileUpload* f : clone->Files()) {
        files.emplace_back(*f->localPath(), *f->remotePath());
        EXPECT_TRUE(fs::exists(*f->localPath())) << *f->localPath();
        EXPECT_EQ(f->destination(), 1);
    }
    // Six of the seven uploads arrive, in the order they were added. The remote path "text" is not
    // carried over but built anew from the new stream's name.
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {target + "/" + s + ".DV.2000000.brvrv", s + ".DV.2000000.brvrv"},
                         {target + "/" + s + ".hist.dat", s + ".hist.dat"},
                         {target + "/" + s + ".ppt", s + "_ET/" + s + ".ppt"},
                         {target + "/" + s + "/slide1.jpg", s + "_ET/images/slide1.jpg"},
                         {target + "/" + s + "/" + s + ".key.text.xml", s + "_ET/" + s + ".key.text.xml"},
                         {target + "/" + s + "/" + s + ".key.zip", s + "_ET/" + s + ".key"},
                     }));
    EXPECT_TRUE(fs::exists(target + "/" + s + "/" + s + ".key/Index.xml"));
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Error: clone with new recording ignores: notes.txt"),
              logged.end());
    ASSERT_EQ(clone->Events().size(), 1u);
    EXPECT_EQ(clone->Events()[0]->slideNumber(), 3);
}

TEST_F(StreamTest, CloneOfAFileThatIsGoneFailsWithTheCopyError) {
    FileUpload* file = addFile(stream, recording->RecordingPath() + "/a.DV.1.brvra", "a.DV.1.brvra");
    fs::remove(*file->localPath());
    brv::Error error;
    EXPECT_EQ(stream->cloneWithNewRecordingGuid("NEW", &error), nullptr);
    EXPECT_EQ(error.domain(), "FileCopyFailure");
}

TEST_F(StreamTest, SegmentCloneKeepsTheSpanWithANewStreamId) {
    auto* segment = Segment::insertInManagedObjectContext(*store);
    segment->setStart(1.5);
    segment->setEnd(9.0);
    Segment* copy = segment->clone();
    EXPECT_EQ(copy->Start(), 1.5);
    EXPECT_EQ(copy->End(), 9.0);
    // 36 characters is a GUID as text: 32 hex digits and 4 hyphens. The source segment was given
    // no id, so this one is new.
    EXPECT_EQ(copy->StreamPublicID().value_or("").size(), 36u);
}

}  // namespace
}  // namespace recorder::test
