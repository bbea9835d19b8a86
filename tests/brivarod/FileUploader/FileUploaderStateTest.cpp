// The saved form of the file uploader and its states, byte for byte, and the
// status entry it reports.

#include "tests/brivarod/FileUploader/FileUploaderFixture.h"
#include "tests/brivarod/support/CompactJson.h"

#include <QJsonDocument>

namespace brivarod::test {
namespace {

// Put into the states that hold a signed URL. None of the expected texts below contains it, so a
// state that wrote its URL would fail the comparison.
const std::string kShortUrl = "https://store.example.com/b/k?X-Amz-Signature=s&X-Amz-Expires=900";

using brivarod::test::compact;

// Bad text is recorded as a failure but does not stop the test: the caller gets an empty object,
// which then fails to decode for want of a name.
QJsonObject parse(const std::string& text) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

// One state and its saved text, checked in both directions. When `restored` is empty, reading must
// give back `state` itself.
struct Golden {
    // Also becomes the name of the test, so it must be unique and hold letters, digits or
    // underscores alone.
    const char* name;
    State state;
    std::string json;                              // keys sorted, as the state files write them
    std::optional<State> restored = std::nullopt;  // what reading `json` gives, when not `state`
};

// A signed URL is never written: a step that had one is read back as the
// step that asks for a new one.

const Golden kGoldens[] = {
    {"uploadingDirect", State::uploadingDirect(F, kShortUrl), R"({"fileIdentifier":"F-1","name":"uploadingDirect"})",
     State::resettingUpload(F)},
    {"resettingUpload", State::resettingUpload(F), R"({"fileIdentifier":"F-1","name":"resettingUpload"})"},
    {"initiatingMultipartUpload", State::initiatingMultipartUpload(F, kShortUrl),
     R"({"fileIdentifier":"F-1","name":"initiatingMultipartUpload"})", State::resettingUpload(F)},
    {"uploadingParts", State::uploadingParts(F, C),
     R"({"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"uploadingParts"})"},
    {"requestingUrlToCompleteMultipartUpload", State::requestingUrlToCompleteMultipartUpload(F, C),
     R"({"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"requestingUrlToCompleteMultipartUpload"})"},
    {"completingMultipartUpload", State::completingMultipartUpload(F, C, kShortUrl),
     R"({"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"completingMultipartUpload"})",
     State::requestingUrlToCompleteMultipartUpload(F, C)},
    {"pausedFailedDirect", State::paused(State::failed(State::uploadingDirect(F, kShortUrl))),
     R"({"name":"paused","resumeState":{"name":"failed","recoveryState":{"fileIdentifier":"F-1","name":"uploadingDirect"}}})",
     State::paused(State::failed(State::resettingUpload(F)))},
    {"completingUpload", State::completingUpload(F, C),
     R"({"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"completingUpload"})"},
    {"completingUploadAfterDirect", State::completingUpload(F, std::nullopt),
     R"({"contentStoreUploadId":null,"fileIdentifier":"F-1","name":"completingUpload"})"},
    {"paused", State::paused(State::uploadingParts(F, C)),
     R"({"name":"paused","resumeState":{"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"uploadingParts"}})"},
    {"failed", State::failed(State::resettingUpload(F)),
     R"({"name":"failed","recoveryState":{"fileIdentifier":"F-1","name":"resettingUpload"}})"},
    {"initial", State::initial(), R"({"name":"initial"})"},
    {"initiatingUpload", State::initiatingUpload(), R"({"name":"initiatingUpload"})"},
    {"uploaded", State::uploaded(), R"({"name":"uploaded"})"},
    {"cancelled", State::cancelled(), R"({"name":"cancelled"})"},
    {"waiting", State::waiting(), R"({"name":"waiting"})"},
    {"pausedFailedParts", State::paused(State::failed(State::uploadingParts(F, C))),
     R"({"name":"paused","resumeState":{"name":"failed","recoveryState":{"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"uploadingParts"}}})"},
    {"failedPausedWaiting", State::failed(State::paused(State::waiting())),
     R"({"name":"failed","recoveryState":{"name":"paused","resumeState":{"name":"waiting"}}})"},
};

// Shows a failing row by its name instead of its raw bytes.
void PrintTo(const Golden& golden, std::ostream* out) { *out << golden.name; }

// States are encoded and decoded by themselves here, so no uploader, network or file is set up.
class FileUploaderStateGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(FileUploaderStateGolden, WritesAndReadsTheSavedForm) {
    const Golden& golden = GetParam();
    // The text is compared whole, so a renamed key or a changed state name fails here. Such a
    // change would also make files already saved unreadable.
    EXPECT_EQ(compact(golden.state.encode()), golden.json);

    std::string error;
    const auto decoded = State::decode(parse(golden.json), &error);
    ASSERT_TRUE(decoded) << error;
    // For the uploadingDirect row this expects resettingUpload(F); a row without `restored`
    // expects its own state. The rule holds inside wrappers too: in pausedFailedDirect the step is
    // replaced two levels down, while paused and failed stay.
    EXPECT_EQ(*decoded, golden.restored.value_or(golden.state)) << decoded->description();
    // The other rows can't be written back to the same text, since the state has changed: what was
    // read as uploadingDirect is now saved as resettingUpload.
    if (!golden.restored) {
        EXPECT_EQ(compact(decoded->encode()), golden.json);
    }
}

// Files written before signed URLs were left out still hold them: the state
// is read, its URL is not used.
TEST(FileUploaderStateForm, TheSignedUrlOfAnOlderFileIsNotUsed) {
    // The second row has a number where the URL should be. It is still accepted, which shows that
    // the old key is not even checked for its type.
    const std::pair<const char*, State> cases[] = {
        {R"({"fileIdentifier":"F-1","name":"uploadingDirect","signedUrl":"https://s/b/k?X-Amz-Signature=s"})",
         State::resettingUpload(F)},
        {R"({"fileIdentifier":"F-1","name":"initiatingMultipartUpload","signedUrl":7})", State::resettingUpload(F)},
        {R"({"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"completingMultipartUpload",)"
         R"("signedUrl":"https://s/b/k?uploadId=C-1&X-Amz-Signature=s"})",
         State::requestingUrlToCompleteMultipartUpload(F, C)},
    };
    for (const auto& [json, expected] : cases) {
        std::string error;
        const auto decoded = State::decode(parse(json), &error);
        ASSERT_TRUE(decoded) << json << ": " << error;
        EXPECT_EQ(*decoded, expected) << json;
        // Saving the state again drops the old key, so it does not live on in the new file.
        EXPECT_EQ(compact(decoded->encode()).find("signedUrl"), std::string::npos) << json;
    }
}

INSTANTIATE_TEST_SUITE_P(States, FileUploaderStateGolden, ::testing::ValuesIn(kGoldens),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer puts null when there is no upload in parts, as in the completingUploadAfterDirect
// row. A missing key must mean the same, but a value of the wrong type is refused, as the next
// test shows.
TEST(FileUploaderStateForm, CompletingUploadWithoutTheKeyReadsAsNone) {
    std::string error;
    const auto state = State::decode(parse(R"({"fileIdentifier":"F-1","name":"completingUpload"})"), &error);
    ASSERT_TRUE(state) << error;
    EXPECT_EQ(*state, State::completingUpload(F, std::nullopt));
}

TEST(FileUploaderStateForm, RefusesUnknownNamesAndMissingKeys) {
    struct Case {
        const char* json;
        // With a null pointer, any text will do as long as there is one.
        const char* error;  // the text of the failure, when it matters
    };
    // The rows take a misspelt name, a missing identifier, a number where a text belongs, a
    // wrapper without its inner state and an object with no name. A bad name inside a failed state
    // is reported with the inner name, here 'nope'.
    const Case cases[] = {
        {R"({"name":"uploadingDirectly","fileIdentifier":"F-1"})",
         "Invalid case 'uploadingDirectly' for type FileUploader.State"},
        {R"({"name":"uploadingParts","fileIdentifier":"F-1"})", nullptr},
        {R"({"name":"uploadingDirect","signedUrl":"https://a/b"})", nullptr},
        {R"({"name":"completingUpload","fileIdentifier":"F-1","contentStoreUploadId":7})", nullptr},
        {R"({"name":"paused"})", nullptr},
        {R"({"name":"failed","recoveryState":{"name":"nope"}})", "Invalid case 'nope' for type FileUploader.State"},
        {R"({"fileIdentifier":"F-1"})", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(State::decode(parse(c.json), &error)) << c.json;
        // A refusal without a reason would leave the caller nothing to log, so a text is asked for
        // in each row.
        EXPECT_FALSE(error.empty()) << c.json;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

// ---------------------------------------------------------------------------

class FileUploaderSaved : public FileUploaderFixture {};

TEST_F(FileUploaderSaved, TheWholeUploaderRoundTripsByteForByte) {
    // Each part appears twice, once under the file and once with its part uploader, and both must
    // agree. Part 1 takes 5242880 bytes, which is 5 MiB, so part 2 begins at that offset and holds
    // the last 17 bytes.
    const std::string golden =
        R"({"deliveryId":"D-1","file":{"parts":[{"number":1,"offset":0,"path":"/rec/a.mp4","size":5242880},)"
        R"({"number":2,"offset":5242880,"path":"/rec/a.mp4","size":17}],"path":"/rec/a.mp4","pathRelativeToRecording":"a.mp4"},)"
        R"("hostname":"upload.example.com","partUploaders":[)"
        R"({"part":{"number":1,"offset":0,"path":"/rec/a.mp4","size":5242880},"state":{"etag":"E1","name":"uploaded"}},)"
        R"({"part":{"number":2,"offset":5242880,"path":"/rec/a.mp4","size":17},"state":{"name":"initial"}}],)"
        R"("state":{"name":"paused","resumeState":{"contentStoreUploadId":"C-1","fileIdentifier":"F-1","name":"uploadingParts"}}})";
    std::string error;
    auto uploader = FileUploader::decode(parse(golden), &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->hostname(), "upload.example.com");
    EXPECT_EQ(uploader->deliveryId(), "D-1");
    EXPECT_EQ(uploader->file()->pathRelativeToRecording, "a.mp4");
    // Reading does not resume anything: a paused uploader comes back paused, with the step to go
    // on with still inside.
    EXPECT_EQ(uploader->state(), State::paused(State::uploadingParts(F, C)));
    // Stops the test on a wrong count, because the next line reads the first element.
    ASSERT_EQ(uploader->partUploaders().size(), 2u);
    EXPECT_EQ(uploader->partUploaders()[0]->etag(), "E1");
    EXPECT_EQ(compact(uploader->encode()), golden);
}

TEST_F(FileUploaderSaved, AFreshUploaderSavesItsFiveKeys) {
    // With no parts and no state given, the uploader starts as initial. Its empty lists are
    // written as [] and not left out, which matters because decoding refuses a form without them.
    auto uploader =
        FileUploader::make(std::make_shared<File>("/rec/b.mp4", "b.mp4"), "h.example", "D-2", std::nullopt, {});
    EXPECT_EQ(compact(uploader->encode()),
              R"({"deliveryId":"D-2","file":{"parts":[],"path":"/rec/b.mp4","pathRelativeToRecording":"b.mp4"},)"
              R"("hostname":"h.example","partUploaders":[],"state":{"name":"initial"}})");
}

TEST_F(FileUploaderSaved, EveryKeyIsRequired) {
    // Starts from a complete form, so a refusal can come from nothing but the one key taken out.
    const QJsonObject full = savedForm(State::initial(), "/rec/c.mp4", {});
    for (const char* key : {"deliveryId", "file", "hostname", "partUploaders", "state"}) {
        // A fresh copy for every key; otherwise the keys removed earlier would still be missing
        // and could cause the refusal.
        QJsonObject object = full;
        object.remove(key);
        std::string error;
        EXPECT_FALSE(FileUploader::decode(object, &error)) << key;
        EXPECT_FALSE(error.empty()) << key;
    }
}

TEST_F(FileUploaderSaved, RestoredPartsAreBoundToTheirFileUploader) {
    // 6 MiB makes a part of 5 MiB and one of 1 MiB. The first is done already, so whatever is
    // asked for or finished below must come from the second.
    auto uploader = restore(State::uploadingParts(F, C), 6 * kMiB,
                            {PartUploader::State::uploaded("E1"), PartUploader::State::initial()});
    uploader->upload();  // part 2 asks its file uploader for a URL
    drainMainQueue();
    ASSERT_EQ(net().countOf(CallKind::requestPartUrls), 1u) << net().transcript();
    // Part 1 must not be asked for again, or it would be uploaded twice.
    EXPECT_EQ(net().call(net().last(CallKind::requestPartUrls)).partNumbers, (std::vector<std::int64_t>{2}));
    answerPartUrls(net().last(CallKind::requestPartUrls), {2});
    // The part sends its upload once the URL has reached it through the queue. Without this drain
    // there would be no pending part to finish.
    drainMainQueue();
    finishPendingParts({2});  // and tells it when it is done
    drainMainQueue();
    // The file moves on when its last open part is done, and the ETag restored for part 1 counts
    // as done. A part not tied to its file uploader would leave the state at uploadingParts.
    EXPECT_EQ(uploader->state(), State::requestingUrlToCompleteMultipartUpload(F, C));
}

// ---------------------------------------------------------------------------
// Status entry

TEST_F(FileUploaderSaved, StatusOfARunningDirectUpload) {
    // Reached and not restored, because a state with a signed URL would be read back as
    // resettingUpload and have no upload running.
    auto uploader = reach(State::uploadingDirect(F, kShortUrl), 200);
    // The progress is set on the task of the running call, and the status takes it from there: 50
    // of 200 bytes is 25.00 percent.
    net().call(net().last(CallKind::uploadDirect)).task->setCountOfBytesSent(50);

    const QVariantMap status = uploader->status();
    EXPECT_EQ(status["path"].toString().toStdString(), path);
    EXPECT_EQ(status["state"].toString(), "uploadingDirect");
    EXPECT_EQ(status["bytesWritten"].toString(), "50");
    EXPECT_EQ(status["percentComplete"].toString(), "25.00");
    EXPECT_EQ(status["hasDataTask"].toString(), "true");
    EXPECT_EQ(status["dataTaskState"].toString(), "running");
    EXPECT_TRUE(status["parts"].toList().isEmpty());
    // A missing key would give an empty list as well, so the type is checked to show that the
    // entry is really there.
    EXPECT_EQ(status["parts"].typeId(), QMetaType::QVariantList);
}

TEST_F(FileUploaderSaved, StatusOfAPausedMultipartUploadCountsTheUploadedParts) {
    // The size is 5242880 + 1000 = 5243880 bytes. With part 1 uploaded, 5242880 of them are
    // written, which is 99.981 percent and is shown as 99.98.
    auto uploader = restore(State::paused(State::uploadingParts(F, C)), 5 * kMiB + 1000,
                            {PartUploader::State::uploaded("E1"), PartUploader::State::initial()});
    const QVariantMap status = uploader->status();
    EXPECT_EQ(status["state"].toString(), "paused");
    EXPECT_EQ(status["bytesWritten"].toString(), QString::number(5 * kMiB));
    EXPECT_EQ(status["percentComplete"].toString(), "99.98");
    EXPECT_EQ(status["hasDataTask"].toString(), "false");
    // Asks for the key itself, since reading a missing one would just give an empty text. With no
    // task there is no task state to show.
    EXPECT_FALSE(status.contains("dataTaskState"));
    const QVariantList parts = status["parts"].toList();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toMap()["number"].toString(), "1");
    EXPECT_EQ(parts[1].toMap()["state"].toString(), "initial");
}

TEST_F(FileUploaderSaved, PercentCompleteOfAnEmptyOrMissingFile) {
    // With a size of 0 the share would be 0 divided by 0, so the state decides instead.
    struct Case {
        State state;
        const char* percent;
    };
    // The steps after the last byte count as complete, and paused takes the value of the state
    // inside it. Failed does not: even around uploaded it gives 0.00.
    const Case cases[] = {
        {State::initial(), "0.00"},
        {State::uploadingDirect(F, kShortUrl), "0.00"},
        {State::completingUpload(F, std::nullopt), "100.00"},
        {State::uploaded(), "100.00"},
        {State::paused(State::completingUpload(F, std::nullopt)), "100.00"},
        {State::failed(State::uploaded()), "0.00"},
    };
    for (const Case& c : cases) {
        // One of the rows holds a signed URL and can't be restored, so all of them are reached.
        auto uploader = reach(c.state, 0);
        EXPECT_EQ(uploader->status()["percentComplete"].toString(), c.percent) << c.state.description();
        // Checks the number itself, before it is turned into text.
        EXPECT_FALSE(std::isnan(uploader->percentComplete()));
    }
    auto uploader = restore(State::uploaded(), 10);
    // Removed after the uploader was made, so the status has to cope with a file that is gone.
    // Though the state is uploaded, both values drop to zero, unlike the empty file above, which
    // still counts as 100.00.
    std::filesystem::remove(path);
    EXPECT_EQ(uploader->status()["percentComplete"].toString(), "0.00");
    EXPECT_EQ(uploader->status()["bytesWritten"].toString(), "0");
}

TEST_F(FileUploaderSaved, StatusValuesAreAllTexts) {
    auto uploader = restore(State::uploaded(), 10);
    const QVariantMap status = uploader->status();
    for (auto it = status.begin(); it != status.end(); ++it) {
        // The one entry that is not a text: it holds the list of the parts' own entries.
        if (it.key() == "parts") continue;
        // Numbers and yes or no values are texts too, such as "25.00" and "true". A value put in
        // as a plain number would still pass the toString() checks, so the type is looked at.
        EXPECT_EQ(it.value().typeId(), QMetaType::QString) << it.key().toStdString();
    }
    // No task is left once the file is uploaded, so the whole size of the file, 10 bytes, is what
    // counts as written.
    EXPECT_EQ(status["bytesWritten"].toString(), "10");
    EXPECT_EQ(status["percentComplete"].toString(), "100.00");
}

}  // namespace
}  // namespace brivarod::test
