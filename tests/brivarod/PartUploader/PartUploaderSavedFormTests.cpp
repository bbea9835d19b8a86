// The part uploader's saved form, written out by hand, and its status entry.

#include <QJsonDocument>

#include "tests/brivarod/PartUploader/PartUploaderFixture.h"

namespace brivarod::test {
namespace {

const std::string kSavedUrl = "https://s.example/b/a.mp4?partNumber=2&uploadId=U7";

// QJsonObject keeps its keys sorted, so the text does not depend on the order in which encode()
// inserts them. The expected literals must therefore list keys alphabetically, "etag" before
// "name" and "part" before "state".
std::string compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Bad JSON in a literal is reported with its text but does not stop the test: the caller then gets
// the empty object of a null document.
QJsonObject parse(const std::string& text) {
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

// One row ties three things together: writing `state` must give exactly `json`, and reading `json`
// must give `restored`. The two states differ where a URL is involved, for example uploading is
// written as {"name":"uploading"} and read back as initial.
struct SavedState {
    const char* name;
    State state;
    std::string json;
    State restored;  // what reading `json` gives
};

// A signed URL is never written: a part that had one is read back as one
// that must ask for a URL again.
const std::vector<SavedState> kSavedStates = {
    {"initial", State::initial(), R"({"name":"initial"})", State::initial()},
    {"requestingUrl", State::requestingUrl(), R"({"name":"requestingUrl"})", State::requestingUrl()},
    {"cancelled", State::cancelled(), R"({"name":"cancelled"})", State::cancelled()},
    {"receivedUrl", State::receivedUrl(kSavedUrl), R"({"name":"receivedUrl"})", State::initial()},
    {"uploading", State::uploading(kSavedUrl), R"({"name":"uploading"})", State::initial()},
    {"uploaded", State::uploaded("9b2cf535f27731c974343645a3985328"),
     R"({"etag":"9b2cf535f27731c974343645a3985328","name":"uploaded"})",
     State::uploaded("9b2cf535f27731c974343645a3985328")},
    {"waitingWithoutUrl", State::waiting(std::nullopt), R"({"name":"waiting"})", State::waiting(std::nullopt)},
    {"waitingWithUrl", State::waiting(kSavedUrl), R"({"name":"waiting"})", State::waiting(std::nullopt)},
    {"failedFromInitial", State::failed(State::initial()), R"({"name":"failed","recoveryState":{"name":"initial"}})",
     State::failed(State::initial())},
    {"pausedWaiting", State::paused(State::waiting(std::nullopt)),
     R"({"name":"paused","resumeState":{"name":"waiting"}})", State::paused(State::waiting(std::nullopt))},
    {"pausedFailedUploading", State::paused(State::failed(State::uploading(kSavedUrl))),
     R"({"name":"paused","resumeState":{"name":"failed","recoveryState":{"name":"uploading"}}})",
     State::paused(State::failed(State::initial()))},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SavedState. Without it a failing row would be shown as raw bytes.
void PrintTo(const SavedState& saved, std::ostream* out) { *out << saved.name; }

class SavedStateForm : public ::testing::TestWithParam<SavedState> {};

// Reading starts from the handwritten text and not from what encode() just gave, so a wrong key
// used alike by writer and reader still fails.
TEST_P(SavedStateForm, WritesTheFormAndReadsItBack) {
    const auto& saved = GetParam();
    EXPECT_EQ(compact(saved.state.encode()), saved.json);

    std::string error;
    auto read = State::decode(parse(saved.json), &error);
    // Ends the test on a refused form, since the next line dereferences the result.
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, saved.restored) << read->description();
}

// The row names become parts of the test names, so they must be unique and made of letters and
// digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(EveryState, SavedStateForm, ::testing::ValuesIn(kSavedStates),
                         [](const auto& info) { return std::string(info.param.name); });

// Files written before URLs were left out still hold them: the parts are
// read, the URLs are not used.
TEST(PartUploaderSavedForm, AUrlOfAnOlderFileIsNotUsed) {
    // The offset is 5 GiB, more than 32 bits hold, so a reader that narrows it would give another
    // Part. The URL sits two levels down, under paused and failed, where only the innermost state
    // has to drop it.
    const std::string json =
        R"({"part":{"number":2,"offset":5368709120,"path":"/rec/a.mp4","size":5242880},)"
        R"("state":{"name":"paused","resumeState":{"name":"failed","recoveryState":{"name":"uploading",)"
        R"("signedUrl":"https://s.example/b/a.mp4?partNumber=2&uploadId=U7"}}}})";
    std::string error;
    auto uploader = PartUploader::decode(parse(json), &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->part(), (Part{"/rec/a.mp4", 2, 5368709120ULL, 5242880}));
    EXPECT_EQ(uploader->state(), State::paused(State::failed(State::initial())));
    // Writing the restored uploader gives "initial" where the old file said "uploading". The
    // fallback happens while reading; a live uploading state is still written under its own name.
    EXPECT_EQ(compact(uploader->encode()),
              R"({"part":{"number":2,"offset":5368709120,"path":"/rec/a.mp4","size":5242880},)"
              R"("state":{"name":"paused","resumeState":{"name":"failed","recoveryState":{"name":"initial"}}}})");

    // The URL is ignored whatever its JSON type: a string, null and the number 5 are accepted
    // alike. What differs is the fallback: receivedUrl and uploading become initial, while waiting
    // stays waiting and merely loses its URL.
    const std::pair<const char*, State> oldLeaves[] = {
        {R"({"name":"receivedUrl","signedUrl":"https://x?X-Amz-Signature=s"})", State::initial()},
        {R"({"name":"uploading","signedUrl":null})", State::initial()},
        {R"({"name":"waiting","signedUrl":"https://x?X-Amz-Signature=s"})", State::waiting(std::nullopt)},
        {R"({"name":"waiting","signedUrl":5})", State::waiting(std::nullopt)},
    };
    for (const auto& [text, expected] : oldLeaves) {
        auto read = State::decode(parse(text), &error);
        ASSERT_TRUE(read) << text << ": " << error;
        EXPECT_EQ(*read, expected) << text;
    }
}

// A state with a missing or unknown piece is refused as a whole, and the error has to name the
// piece. In the nested row "bogus" lies inside failed inside paused, so the message must come up
// through both levels.
TEST(PartUploaderSavedForm, ReadingRefusesWhatItCannotRestore) {
    struct Case {
        const char* name;
        std::string json;
        // Just a part of the message: for a missing key the name of that key is enough, and the
        // wording around it is left open.
        std::string errorContains;
    };
    const std::vector<Case> cases = {
        {"unknownName", R"({"name":"sending"})", "Invalid case 'sending' for type PartUploader.State"},
        {"unknownNested", R"({"name":"paused","resumeState":{"name":"failed","recoveryState":{"name":"bogus"}}})",
         "Invalid case 'bogus' for type PartUploader.State"},
        {"uploadedWithoutEtag", R"({"name":"uploaded"})", "etag"},
        {"failedWithoutRecovery", R"({"name":"failed"})", "recoveryState"},
        {"pausedWithoutResume", R"({"name":"paused"})", "resumeState"},
        {"noName", R"({"signedUrl":"https://x"})", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh string for each row, so that a message left by an earlier row cannot satisfy the
        // search below.
        std::string error;
        EXPECT_FALSE(State::decode(parse(c.json), &error));
        EXPECT_NE(error.find(c.errorContains), std::string::npos) << error;
    }

    // A valid part does not save an uploader whose state is unknown. The state's message is passed
    // on unchanged, hence the comparison of the full text.
    std::string error;
    EXPECT_FALSE(PartUploader::decode(
        parse(R"({"part":{"number":1,"offset":0,"path":"/a","size":1},"state":{"name":"done"}})"), &error));
    EXPECT_EQ(error, "Invalid case 'done' for type PartUploader.State");
}

// Leaving out the URL of a waiting part is no error, unlike leaving out the etag of an uploaded
// one. Keys that belong to other cases, here etag and signedUrl on initial, are skipped.
TEST(PartUploaderSavedForm, ReadingToleratesAbsentOptionalUrlAndUnusedKeys) {
    std::string error;
    auto waiting = State::decode(parse(R"({"name":"waiting"})"), &error);
    ASSERT_TRUE(waiting) << error;
    EXPECT_EQ(*waiting, State::waiting(std::nullopt));
    auto initial = State::decode(parse(R"({"etag":"x","name":"initial","signedUrl":"https://x"})"), &error);
    ASSERT_TRUE(initial) << error;
    EXPECT_EQ(*initial, State::initial());
}

TEST(PartUploaderSavedForm, AbsurdNestingIsRefusedNotRecursedInto) {
    QJsonObject object{{"name", "initial"}};
    // Builds from the inside out: each round wraps the object so far in another failed state,
    // which gives 200 levels around one initial. Where the limit lies is not fixed here, only that
    // 200 is beyond it.
    for (int i = 0; i < 200; ++i) object = QJsonObject{{"name", "failed"}, {"recoveryState", object}};
    std::string error;
    EXPECT_FALSE(State::decode(object, &error));
    EXPECT_FALSE(error.empty());
}

TEST(PartUploaderState, DescriptionsNameTheCaseAndHideUrlQueries) {
    EXPECT_EQ(State::paused(State::failed(State::uploading(kSavedUrl))).description(),
              "paused(resumeState: failed(recoveryState: uploading(signedUrl: https://s.example/b/a.mp4)))");
    EXPECT_EQ(State::waiting(std::nullopt).description(), "waiting(signedUrl: none)");
    EXPECT_EQ(State::paused(State::failed(State::initial())).name(), "paused");
    // Equality looks deeper than the name: the URL counts here, the outer case on the next line,
    // and on the last one a URL nested inside failed.
    EXPECT_NE(State::waiting(kSavedUrl), State::waiting(std::nullopt));
    EXPECT_NE(State::failed(State::initial()), State::paused(State::initial()));
    EXPECT_NE(State::failed(State::uploading("https://a")), State::failed(State::uploading("https://b")));
}

// MARK: - Status

struct StatusCase {
    const char* name;
    // Used only when `bytesSent` is empty. Rows with a transfer leave it defaulted, because there
    // the uploader reaches its state by being driven through an upload.
    State state;
    std::uint64_t partSize;
    std::optional<std::uint64_t> bytesSent;  // a transfer in flight that sent this much
    // Applied only together with `bytesSent`. Left empty, the task keeps the state it has after
    // the start, which the status shows as "running".
    std::optional<DataTask::State> taskState;
    QVariantMap expected;  // besides "number" and "path"
};

// Without a task the key dataTaskState is left out altogether. As whole maps are compared, a
// status that carries the key with an empty value would fail.
QVariantMap entry(const char* state, const char* bytes, const char* percent, const char* hasTask,
                  const char* taskState = nullptr) {
    QVariantMap map{{"state", state}, {"bytesWritten", bytes}, {"percentComplete", percent}, {"hasDataTask", hasTask}};
    if (taskState) map.insert("dataTaskState", taskState);
    return map;
}

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// The fixture already brings in the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class PartUploaderStatus : public PartUploaderFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PartUploaderStatus, EveryValueIsText) {
    const auto& c = GetParam();
    std::shared_ptr<PartUploader> uploader;
    if (c.bytesSent) {
        // Set before make(), which is given no part of its own here.
        part.size = c.partSize;
        uploader = make();
        // A real transfer is needed for a task to report on: upload() first, then the URL, with
        // the main queue drained after both, so that the PUT exists by the time lastPut() looks
        // for it.
        uploader->upload();
        drainMainQueue();
        uploader->receiveUrl(kUrl);
        drainMainQueue();
        auto task = env.services->call(lastPut()).task;
        task->setCountOfBytesSent(*c.bytesSent);
        if (c.taskState) task->setState(*c.taskState);
    } else {
        // The offset 3 appears nowhere in the expected map, so a status that reported it would
        // fail.
        uploader = make(c.state, Part{path, 2, 3, c.partSize});
    }
    QVariantMap expected = c.expected;
    expected.insert("number", "2");
    expected.insert("path", QString::fromStdString(path));
    const auto status = uploader->status();
    EXPECT_EQ(status, expected) << QJsonDocument(QJsonObject::fromVariantMap(status)).toJson().toStdString();
    // Checks the stored type itself: a number or a bool among the values fails here.
    for (const auto& value : status) EXPECT_EQ(value.typeId(), QMetaType::QString);
}

// The percentage is bytes sent over part size with two decimals: 1 of 3 gives "33.33". A count
// above the size is capped, so 9 of 4 is shown as "4" and "100.00". An empty part has nothing to
// divide by: it is "100.00" once uploaded and "0.00" before. A failed state counts nothing, even
// around an uploaded one.
INSTANTIATE_TEST_SUITE_P(
    States, PartUploaderStatus,
    ::testing::Values(
        StatusCase{"initial", State::initial(), 4, {}, {}, entry("initial", "0", "0.00", "false")},
        StatusCase{"savedWhileUploading", State::uploading(kUrl), 4, {}, {}, entry("initial", "0", "0.00", "false")},
        StatusCase{"uploaded", State::uploaded("e"), 4, {}, {}, entry("uploaded", "4", "100.00", "false")},
        StatusCase{
            "failedUploaded", State::failed(State::uploaded("e")), 4, {}, {}, entry("failed", "0", "0.00", "false")},
        StatusCase{"running", {}, 3, 1, {}, entry("uploading", "1", "33.33", "true", "running")},
        StatusCase{
            "suspended", {}, 4, 0, DataTask::State::suspended, entry("uploading", "0", "0.00", "true", "suspended")},
        StatusCase{
            "canceling", {}, 4, 2, DataTask::State::canceling, entry("uploading", "2", "50.00", "true", "canceling")},
        StatusCase{"completedAndOvercounted",
                   {},
                   4,
                   9,
                   DataTask::State::completed,
                   entry("uploading", "4", "100.00", "true", "completed")},
        StatusCase{"emptyPartUploaded", State::uploaded("e"), 0, {}, {}, entry("uploaded", "0", "100.00", "false")},
        StatusCase{"emptyPartWaiting", State::waiting(std::nullopt), 0, {}, {}, entry("waiting", "0", "0.00", "false")},
        StatusCase{"emptyPartUploading", {}, 0, 0, {}, entry("uploading", "0", "0.00", "true", "running")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivarod::test
