// The state files as the daemon saves them in every busy turn: from the
// encoded entry it keeps per uploader, encoding again only what changed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>

#include "brivarod/DaemonState.h"
#include "brivarod/FileUploader.h"
#include "brivarod/LogUploader.h"
#include "brivarod/PartUploader.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "brivarod/TokenStore.h"
#include "keychain/MemoryKeychain.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"

namespace brivarod::test {
namespace {

// ---------------------------------------------------------------------------
// The array from its elements

QByteArray assembled(const QJsonArray& array) {
    // Each element is encoded on its own and the texts are joined afterwards, which is how kept
    // entries can be reused. The tests hold the result against the encoding of the whole array.
    std::vector<QByteArray> elements;
    for (const QJsonValue& value : array) elements.push_back(encodeStateArrayElement(value.toObject()));
    return assembleStateArray(elements);
}

TEST(StateArrayAssembly, TwoElementsGiveTheIndentedArrayTextByteForByte) {
    // Written by hand: four spaces a level, keys sorted, "/" as it is, empty
    // containers opened and closed on lines of their own, a final line feed.
    const QJsonArray array{QJsonObject{{"path", "/a/b"}, {"parts", QJsonArray()}, {"number", 1}}, QJsonObject()};
    const QByteArray expected =
        "[\n"
        "    {\n"
        "        \"number\": 1,\n"
        "        \"parts\": [\n"
        "        ],\n"
        "        \"path\": \"/a/b\"\n"
        "    },\n"
        "    {\n"
        "    }\n"
        "]\n";
    EXPECT_EQ(assembled(array), expected);
    // An empty list still puts its brackets on separate lines, the same form that empty containers
    // take inside an entry.
    EXPECT_EQ(assembleStateArray({}), QByteArray("[\n]\n"));
}

// The offset is a double so that values beyond the range of int can be passed, such as the
// 6000000000 used below. The path holds a space and a non-ASCII letter to bring those into every
// case that uses a part.
QJsonObject partLike(int number, double offset) {
    return QJsonObject{{"number", number}, {"offset", offset}, {"path", "/r/ä b.mp4"}, {"size", 5242880}};
}

struct ArrayCase {
    const char* name;
    QJsonArray array;
};

QJsonArray manyEntries() {
    QJsonArray array;
    for (int i = 0; i < 40; ++i)
        array.append(
            QJsonObject{{"guid", QString("G-%1").arg(i)}, {"index", i}, {"state", QJsonObject{{"name", "initial"}}}});
    return array;
}

// The cases go after the places where joined text could drift from the whole encoding: commas and
// empty containers, indentation at depth, escaped characters, and numbers. 4294967297 is 2^32 + 1,
// and 9007199254740992 is 2^53, up to which a double holds every integer exactly.
const ArrayCase kArrayCases[] = {
    {"empty list", QJsonArray()},
    {"one empty entry", QJsonArray{QJsonObject()}},
    {"one entry", QJsonArray{QJsonObject{{"hostname", "h.example.com"}, {"authToken", ""}}}},
    {"many entries", manyEntries()},
    {"nested parts and states",
     QJsonArray{QJsonObject{
         {"fileUploaders",
          QJsonArray{QJsonObject{{"partUploaders", QJsonArray{QJsonObject{{"part", partLike(1, 0)},
                                                                          {"state", QJsonObject{{"name", "uploaded"},
                                                                                                {"etag", "\"e1\""}}}},
                                                              QJsonObject{{"part", partLike(2, 5242880)}}}},
                                 {"state", QJsonObject{{"name", "paused"},
                                                       {"resumeState", QJsonObject{{"name", "uploadingParts"}}}}}},
                     QJsonObject()}},
         {"empty", QJsonArray{QJsonArray(), QJsonObject()}}}}},
    {"unicode and escapes", QJsonArray{QJsonObject{{"name", "Vorlesung über Ökonomie — 講義 🎓"},
                                                   {"quote \" and \\", "tab\tline\nfeed\u0001 and /slash/"},
                                                   {"ключ", "значение"}}}},
    {"large integers",
     QJsonArray{QJsonObject{{"offsets", QJsonArray{0, -1, 4294967296.0, 4294967297.0, 9007199254740992.0}},
                            {"part", partLike(3, 6000000000.0)}}}},
};

class StateArrayAssemblyTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(StateArrayAssemblyTest, IsTheWholeArraysEncoding) {
    // An element encoded alone must already be indented as if it stood one level inside the array,
    // or the bytes would differ.
    EXPECT_EQ(assembled(GetParam().array), encodeStateArray(GetParam().array));
}

INSTANTIATE_TEST_SUITE_P(Arrays, StateArrayAssemblyTest, ::testing::ValuesIn(kArrayCases), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may hold only letters, digits and underscores, so "empty list" becomes
    // "empty_list". Two case names differing only in punctuation would collide.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// ---------------------------------------------------------------------------
// Kept text spliced in for stand-ins

TEST(JsonStandInsTest, SplicedTextIsThePlainEncodingAtEveryDepth) {
    const QJsonObject part1{{"part", partLike(1, 0)}, {"state", QJsonObject{{"name", "uploaded"}, {"etag", "\"e1\""}}}};
    // Content that looks like a stand-in without being one stays as it is.
    const QJsonObject part2{{"part", partLike(2, 5242880)}, {"note", "\u0001 not a stand-in\nnor this"}};
    const QJsonObject file{{"path", "/r/ä b.mp4"}, {"parts", QJsonArray{partLike(1, 0), partLike(2, 5242880)}}};
    auto entry = [](const QJsonValue& fileValue, const QJsonValue& parts, const QJsonValue& none) {
        const QJsonObject uploader{{"file", fileValue}, {"partUploaders", parts}, {"none", none}, {"deliveryId", "D"}};
        return QJsonObject{{"fileUploaders", QJsonArray{uploader, QJsonObject{{"file", fileValue}}}},
                           {"state", QJsonObject{{"name", "uploading"}}}};
    };

    JsonStandIns standIns;
    const QJsonObject withStandIns =
        entry(standIns.forText(JsonStandIns::indentedText(file)),
              standIns.forArray({JsonStandIns::indentedText(part1), JsonStandIns::indentedText(part2)}),
              standIns.forArray({}));
    const QJsonObject plain = entry(file, QJsonArray{part1, part2}, QJsonArray());
    // Splicing has to bring each kept text to the indentation of its new place, otherwise it would
    // not match the plain encoding byte for byte.
    EXPECT_EQ(standIns.splice(encodeStateArrayElement(withStandIns)), encodeStateArrayElement(plain));
    EXPECT_EQ(JsonStandIns().splice(encodeStateArrayElement(plain)), encodeStateArrayElement(plain));
}

// ---------------------------------------------------------------------------
// The encoder over real uploaders

std::string guidFor(int i) {
    // The text is 36 characters long, 24 fixed and 12 padded digits, so 40 bytes leave room for
    // the terminator. guidFor(1) ends in "-000000000001".
    char text[40];
    std::snprintf(text, sizeof text, "0F8FAD5B-D9CB-469F-A165-%012d", i);
    return text;
}

// The tests below follow one pattern: encode through the encoder, change an uploader, drain the
// main queue, and encode again. The text is compared with the free function of the same name,
// which is given no encoder and so no kept entries. elementsEncoded() is a running total over the
// encoder's life, so each expected count includes the earlier ones.
class StateFileEncoderTest : public ::testing::Test {
protected:
    // No event of this test may run against the next one's context.
    void TearDown() override { drainMainQueue(); }

    // The record is filled in by hand, so neither the folder nor the files have to exist. The
    // order of the names matters: tests address "talk.mp4" as file 0 and "screen.mp4" as file 1.
    std::shared_ptr<Recording> recording(int i) {
        auto made = std::make_shared<Recording>();
        made->guid = guidFor(i);
        made->sessionId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
        made->deliveryId = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
        made->path = "/recordings/lecture " + std::to_string(i);
        for (const char* name : {"talk.mp4", "screen.mp4"})
            made->files.push_back(std::make_shared<File>(made->path + "/" + name, name));
        return made;
    }

    // A recording whose first file is half way through a multipart upload of
    // two parts (the form it takes after a restart), with a context.
    std::shared_ptr<RecordingUploader> recordingUploader(int i) {
        // A new uploader is encoded, its saved form edited, and the result decoded, which reaches
        // the middle of an upload without running one.
        auto fresh = RecordingUploader::make(recording(i), "uploads.example.com", "token", std::nullopt, &tokens);
        QJsonObject object = fresh->encode();
        // toArray and toObject return copies, so every edited level has to be written back into
        // the one around it, from the inside out.
        QJsonArray files = object["fileUploaders"].toArray();
        QJsonObject first = files[0].toObject();
        first["state"] = FileUploader::State::uploadingParts("F-" + std::to_string(i), "U-1").encode();
        QJsonArray parts;
        for (int n = 1; n <= 2; ++n) {
            // Part numbers start at 1 and offsets at 0: part 1 covers the first kMinimumPartSize
            // bytes and part 2 begins right behind it. The cast makes the multiplication 64-bit.
            Part part{fresh->recording()->files[0]->path, n, std::uint64_t(n - 1) * kMinimumPartSize, kMinimumPartSize};
            parts.append(QJsonObject{{"part", part.encode()}, {"state", PartUploader::State::initial().encode()}});
        }
        first["partUploaders"] = parts;
        files[0] = first;
        object["fileUploaders"] = files;
        std::string error;
        auto uploader = RecordingUploader::decode(object, &tokens, &error);
        // ASSERT_TRUE returns without a value and so cannot be used in a function that has a
        // result; the check below guards the pointer instead.
        EXPECT_TRUE(uploader) << error;
        if (uploader) uploader->setUploadContext(upload.context());
        return uploader;
    }

    std::shared_ptr<LogUploader> logUploader(int i, std::optional<UploadContext> context) {
        return LogUploader::make(recording(i), "uploads.example.com", "token", std::move(context), &tokens);
    }

    TestUploadContext upload;
    brv::keychain::MemoryKeychain keychain;
    // The store is constructed from the keychain, and members are built in the order of
    // declaration, so the keychain has to stay above it.
    TokenStore tokens{keychain};
    StateFileEncoder encoder;
};

struct RecordingChange {
    const char* name;
    std::function<void(RecordingUploader&, TestUploadContext&)> change;
    bool changesEntry;  // what the recording saves is different afterwards
    // Separate from changesEntry because an entry may be encoded again and yield the same text, as
    // happens when the context is replaced.
    bool encodesAgain;
};

const RecordingChange kRecordingChanges[] = {
    {"nothing", [](RecordingUploader&, TestUploadContext&) {}, false, false},
    {"the recording pauses", [](RecordingUploader& u, TestUploadContext&) { u.pause(); }, true, true},
    {"one of its files is cancelled", [](RecordingUploader& u, TestUploadContext&) { u.fileUploaders()[1]->cancel(); },
     true, true},
    {"one of its parts receives its URL",
     [](RecordingUploader& u, TestUploadContext&) {
         // Part index 1 is part 2 of the only file that was given parts. The change happens two
         // levels below the recording and still has to make the recording's entry be encoded
         // again.
         u.fileUploaders()[0]->partUploaders()[1]->sendEvent(
             {PartUploader::Event::Kind::receivedUrl, "https://store.example.com/p2?X-Amz-Signature=s", std::nullopt});
     },
     true, true},
    {"its context is replaced",
     [](RecordingUploader& u, TestUploadContext& upload) { u.setUploadContext(upload.context()); }, false, true},
    // The token is kept in the keychain, never in the entry.
    {"a new token", [](RecordingUploader& u, TestUploadContext&) { u.setAuthToken("another token"); }, false, false},
};

class RecordingChangeTest : public StateFileEncoderTest, public ::testing::WithParamInterface<RecordingChange> {};

TEST_P(RecordingChangeTest, EncodesAgainOnlyTheRecordingThatChanged) {
    const std::vector<std::shared_ptr<RecordingUploader>> uploaders{recordingUploader(1), recordingUploader(2),
                                                                    recordingUploader(3)};
    const QByteArray before = encoder.recordingUploadersFileContent(uploaders);
    EXPECT_EQ(before, recordingUploadersFileContent(uploaders));
    EXPECT_EQ(encoder.elementsEncoded(), 3u);

    // The middle one of three is changed, so an entry mistaken for its neighbour's would show up
    // in the text.
    GetParam().change(*uploaders[1], upload);
    // Events wait on the main queue. Without this the change would not have happened yet and the
    // second encoding would equal the first.
    drainMainQueue();

    const QByteArray after = encoder.recordingUploadersFileContent(uploaders);
    EXPECT_EQ(after, recordingUploadersFileContent(uploaders)) << after.toStdString();
    EXPECT_EQ(after != before, GetParam().changesEntry);
    // Three entries come from the first call; one more at most may be added, for the changed
    // recording alone.
    EXPECT_EQ(encoder.elementsEncoded(), GetParam().encodesAgain ? 4u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Changes, RecordingChangeTest, ::testing::ValuesIn(kRecordingChanges), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

TEST_F(StateFileEncoderTest, UnchangedRecordingsAreNotEncodedAgainTurnAfterTurn) {
    const std::vector<std::shared_ptr<RecordingUploader>> uploaders{recordingUploader(1), recordingUploader(2)};
    const QByteArray first = encoder.recordingUploadersFileContent(uploaders);
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(encoder.recordingUploadersFileContent(uploaders), first);
    EXPECT_EQ(encoder.elementsEncoded(), 2u);

    uploaders[0]->pause();
    drainMainQueue();
    // The result is not needed, but the call encodes the pause by itself as the third entry.
    // Without it, the pause and the cancelled part would be taken together and the total would end
    // at 3.
    encoder.recordingUploadersFileContent(uploaders);
    uploaders[0]->fileUploaders()[0]->partUploaders()[0]->cancel();
    drainMainQueue();
    EXPECT_EQ(encoder.recordingUploadersFileContent(uploaders), recordingUploadersFileContent(uploaders));
    EXPECT_EQ(encoder.elementsEncoded(), 4u);
}

TEST_F(StateFileEncoderTest, RemovedUploadersAreForgottenAndNewOnesEncoded) {
    auto a = recordingUploader(1), b = recordingUploader(2), c = recordingUploader(3);
    encoder.recordingUploadersFileContent({a, b, c});
    ASSERT_EQ(encoder.elementsEncoded(), 3u);

    // b goes, d comes, the order changes: only d is new.
    auto d = recordingUploader(4);
    // a and c change places, so kept entries have to be found by uploader and not by position in
    // the list.
    const std::vector<std::shared_ptr<RecordingUploader>> next{c, d, a};
    EXPECT_EQ(encoder.recordingUploadersFileContent(next), recordingUploadersFileContent(next));
    EXPECT_EQ(encoder.elementsEncoded(), 4u);

    // b's kept entry went with it: back in the list, it is encoded anew.
    b->pause();
    drainMainQueue();
    const std::vector<std::shared_ptr<RecordingUploader>> withB{c, d, a, b};
    EXPECT_EQ(encoder.recordingUploadersFileContent(withB), recordingUploadersFileContent(withB));
    EXPECT_EQ(encoder.elementsEncoded(), 5u);

    EXPECT_EQ(encoder.recordingUploadersFileContent({}), QByteArray("[\n]\n"));
}

TEST_F(StateFileEncoderTest, LogUploaderIsEncodedAgainWhenItOrItsFileChanges) {
    const std::vector<std::shared_ptr<LogUploader>> uploaders{logUploader(1, upload.context()),
                                                              logUploader(2, upload.context())};
    const QByteArray before = encoder.logUploadersFileContent(uploaders);
    EXPECT_EQ(before, logUploadersFileContent(uploaders));
    EXPECT_EQ(encoder.logUploadersFileContent(uploaders), before);
    EXPECT_EQ(encoder.elementsEncoded(), 2u);

    // The cancellation reaches the file uploader inside, not the log uploader itself, and must
    // still make the log's entry be encoded again.
    uploaders[0]->fileUploader()->cancel();
    drainMainQueue();
    QByteArray now = encoder.logUploadersFileContent(uploaders);
    EXPECT_NE(now, before);
    EXPECT_EQ(now, logUploadersFileContent(uploaders));
    EXPECT_EQ(encoder.elementsEncoded(), 3u);

    uploaders[1]->sendEvent({LogUploader::Event::Kind::error, UploadError{LogUploaderError{"Disk full."}}});
    drainMainQueue();
    // This confirms that the event was accepted; otherwise the total below would say nothing about
    // a change of the log uploader's own state.
    ASSERT_EQ(uploaders[1]->state().name(), "failed");
    now = encoder.logUploadersFileContent(uploaders);
    EXPECT_EQ(now, logUploadersFileContent(uploaders));
    // Two entries at the start, one for the cancelled file and one for the failed log: each change
    // costs a single encoding.
    EXPECT_EQ(encoder.elementsEncoded(), 4u);
}

TEST_F(StateFileEncoderTest, RecordingAndLogFilesKeepTheirEntriesApart) {
    // One context shared by a recording and its log upload, as the daemon
    // does: both count on one revision, each file keeps its own entry.
    auto recording = recordingUploader(1);
    auto log = logUploader(1, *recording->uploadContext());
    encoder.recordingUploadersFileContent({recording});
    encoder.logUploadersFileContent({log});
    ASSERT_EQ(encoder.elementsEncoded(), 2u);

    recording->pause();
    drainMainQueue();
    EXPECT_EQ(encoder.recordingUploadersFileContent({recording}), recordingUploadersFileContent({recording}));
    EXPECT_EQ(encoder.logUploadersFileContent({log}), logUploadersFileContent({log}));
    // Only the recording was paused, yet two encodings are added. The shared revision moved for
    // both uploaders, so the log's entry is encoded again as well.
    EXPECT_EQ(encoder.elementsEncoded(), 4u);
}

TEST_F(StateFileEncoderTest, UploaderWithoutContextIsEncodedEveryTime) {
    const std::vector<std::shared_ptr<LogUploader>> uploaders{logUploader(1, std::nullopt)};
    for (int turn = 1; turn <= 2; ++turn) {
        EXPECT_EQ(encoder.logUploadersFileContent(uploaders), logUploadersFileContent(uploaders));
        // With no context there is no revision to show that nothing changed, so the total rises by
        // one on each turn even though the uploader stays the same.
        EXPECT_EQ(encoder.elementsEncoded(), std::uint64_t(turn));
    }
}

}  // namespace
}  // namespace brivarod::test
