// Recording records: upload names, the checks on handed-over paths and the
// keyed form in the state files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QJsonArray>
#include <QJsonDocument>

#include "brivarod/Recording.h"
#include "tests/brivarod/support/CompactJson.h"
#include "tests/brivarod/support/LogLines.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// The lower-case letters matter: the round trip compares encoded text, so changing the case of an
// identifier would fail it.
const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kDelivery = "9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
// sys_days counts in UTC, so these two are the 09:00:00Z and 10:30:15Z spelled out in
// kEncodedWithDates, and they have to change together with it.
const Date kStart = sys_days{2024y / May / 1} + 9h;
const Date kEnd = sys_days{2024y / May / 1} + 10h + 30min + 15s;

// An ofstream does not create missing directories and fails without a word, so the parents are
// made first.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A recording folder "/…/r/abc" beside a sibling "/…/r/abcd" and an outsider.
class RecordingFolder : public testing::Test {
protected:
    // The tests compare resolved paths with folder.string(), so a temporary directory that is
    // itself reached through a link must be resolved here. canonical needs an existing path, which
    // is why "r/abc" is appended afterwards and then created.
    void SetUp() override {
        folder = fs::canonical(dir.path()) / "r" / "abc";
        fs::create_directories(folder);
    }

    // An empty path stands for the fixture's folder, so a recording with an empty path cannot be
    // tried through this helper.
    std::shared_ptr<Recording> make(const std::vector<std::string>& streams,
                                    const std::vector<std::string>& eventStreams, brv::Error* error = nullptr,
                                    std::string path = {}) {
        return Recording::make(kGuid, kSession, kDelivery, kStart, kEnd, path.empty() ? folder.string() : path, streams,
                               eventStreams, error);
    }

    brv::test::TempDir dir;
    fs::path folder;
    // googletest builds a new fixture object for each test, so the counts of logged lines start
    // afresh; a test that makes several recordings clears the log itself.
    test::LogLines log;
};

TEST_F(RecordingFolder, NamesStreamFilesByTheirPathInTheFolderKeepingCase) {
    touch(folder / "Sub" / "Video.MP4");
    touch(folder / "audio.m4a");
    touch(folder / "K1" / "K1.key.zip");
    // A trailing "/" on the folder changes nothing.
    auto recording = make({(folder / "Sub/Video.MP4").string(), (folder / "audio.m4a").string()},
                          {(folder / "K1/K1.key.zip").string()}, nullptr, folder.string() + "/");
    ASSERT_TRUE(recording) << log.all();
    // Stream files come first, in the order given, and event-stream files follow, so index 2 is
    // the key file.
    ASSERT_EQ(recording->files.size(), 3u);
    EXPECT_EQ(recording->files[0]->pathRelativeToRecording, "Sub/Video.MP4");
    EXPECT_EQ(recording->files[0]->path, (folder / "Sub/Video.MP4").string());
    EXPECT_EQ(recording->files[1]->pathRelativeToRecording, "audio.m4a");
    // Unlike the stream files above, an event-stream file is renamed: "K1/K1.key.zip" gets the
    // lower-case folder "k1_et" and loses its ".zip".
    EXPECT_EQ(recording->files[2]->pathRelativeToRecording, "k1_et/k1.key");
    EXPECT_EQ(recording->path, folder.string());
    EXPECT_TRUE(recording->files[0]->parts.empty());
    EXPECT_EQ(recording->description(), kGuid);
}

TEST_F(RecordingFolder, NoFilesGiveARecordWithoutFiles) {
    auto recording = make({}, {});
    ASSERT_TRUE(recording);
    EXPECT_TRUE(recording->files.empty());
}

TEST(EventStreamUploadName, FollowsTheFolderRule) {
    // A file in a folder takes that folder's name plus "_et", dots included: "take.2/f.zip" goes
    // to "take.2_et". A file without a folder takes its own name up to the first dot, so "a.b.c"
    // goes to "a_et". "K1.key.zip" and "f.zip" lose their ending, while "X.ZIP" keeps it in lower
    // case.
    const std::pair<const char*, const char*> table[] = {
        {"ABC.ppt", "abc_et/abc.ppt"},
        {"K1/K1.key.zip", "k1_et/k1.key"},
        {"K1/K1.key.text.xml", "k1_et/k1.key.text.xml"},
        {"K1/images/slide.001.jpg", "k1_et/images/slide.001.jpg"},
        {"notes", "notes_et/notes"},
        {"X.ZIP", "x_et/x.zip"},
        {"a.b.c", "a_et/a.b.c"},
        {"take.2/f.zip", "take.2_et/f"},
    };
    for (const auto& [relative, name] : table) EXPECT_EQ(eventStreamUploadName(relative), name) << relative;
}

// The table of cases is built when the tests are registered, before a temporary folder exists.
// Each case therefore carries a function that the test body runs once SetUp has made the folder.
struct Refusal {
    const char* name;
    // Builds the file (or link) under test below `root` and answers the path handed over.
    std::function<std::string(const fs::path& root, const fs::path& folder)> arrange;
};

// googletest finds this by argument-dependent lookup and prints the case's name in its messages;
// otherwise it would dump the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// RecordingFolder is already a testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PathRefusal : public RecordingFolder, public testing::WithParamInterface<Refusal> {};

TEST_P(PathRefusal, RefusesAndLogsTheFile) {
    // The folder is "r/abc" below the temporary directory, so going up twice gives the root in
    // which the cases place their outside files.
    const std::string given = GetParam().arrange(folder.parent_path().parent_path(), folder);
    touch(folder / "good.mp4");
    brv::Error error;
    // A good file before the bad one makes no difference.
    EXPECT_FALSE(make({(folder / "good.mp4").string(), given}, {}, &error));
    // The message quotes the path as it was handed over, not what a link in it resolves to.
    const std::string line =
        "File at path: " + given + " is not contained inside recording at path: " + folder.string();
    ASSERT_EQ(log.containing("is not contained inside recording").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("is not contained inside recording")[0], line);
    EXPECT_EQ(log.entries().back().level, brv::log::Level::Error);
    // rfind with position 0 matches only at the start, so this is a prefix check and the error may
    // carry more text after the line.
    EXPECT_EQ(error.localizedDescription().rfind(line, 0), 0u) << error.localizedDescription();

    // The same path is refused as an event-stream file.
    log.clear();
    EXPECT_FALSE(make({}, {given}));
    EXPECT_EQ(log.containing("is not contained inside recording").size(), 1u) << log.all();
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathRefusal,
    testing::Values(
        Refusal{"OutsideTheFolder",
                [](const fs::path& root, const fs::path&) {
                    touch(root / "elsewhere.mp4");
                    return (root / "elsewhere.mp4").string();
                }},
        Refusal{"SiblingSharingThePrefix",
                [](const fs::path&, const fs::path& folder) {
                    // As plain text "…/r/abcd/x" begins with "…/r/abc", so a comparison of strings
                    // that ignores the separator would accept this file.
                    const auto path = folder.parent_path() / "abcd" / "x";
                    touch(path);
                    return path.string();
                }},
        Refusal{"ParentComponent",
                [](const fs::path&, const fs::path& folder) {
                    // The file really exists, so the refusal cannot be put down to a missing one.
                    touch(folder.parent_path() / "other" / "x.mp4");
                    return (folder / ".." / "other" / "x.mp4").string();
                }},
        Refusal{"ParentComponentLeadingBackInside",
                [](const fs::path&, const fs::path& folder) {
                    touch(folder / "x.mp4");
                    // Striking out "sub/.." as text would give "x.mp4", which exists inside the
                    // folder. "sub" is never created, so the file system cannot follow the path as
                    // given.
                    return (folder / "sub" / ".." / "x.mp4").string();
                }},
        Refusal{"SymlinkEscaping",
                [](const fs::path& root, const fs::path& folder) {
                    touch(root / "secret");
                    // The link's own path lies inside the folder; only following it to its target
                    // shows that the content lies outside.
                    fs::create_symlink(root / "secret", folder / "link.mp4");
                    return (folder / "link.mp4").string();
                }},
        Refusal{"SymlinkedFolderEscaping",
                [](const fs::path& root, const fs::path& folder) {
                    touch(root / "outside" / "x.mp4");
                    // Here the last component is an ordinary file and the link sits in the middle
                    // of the path, so a look at the last component alone would miss it.
                    fs::create_directory_symlink(root / "outside", folder / "sub");
                    return (folder / "sub" / "x.mp4").string();
                }},
        Refusal{"Directory",
                [](const fs::path&, const fs::path& folder) {
                    // The directory carries a media file's name, so nothing but its kind tells it
                    // apart from an acceptable file.
                    fs::create_directories(folder / "dir.mp4");
                    return (folder / "dir.mp4").string();
                }},
        Refusal{"MissingFile", [](const fs::path&, const fs::path& folder) { return (folder / "gone.mp4").string(); }},
        Refusal{"RelativePath", [](const fs::path&, const fs::path&) { return std::string("abc/x.mp4"); }},
        Refusal{"TheFolderItself", [](const fs::path&, const fs::path& folder) { return folder.string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingFolder, FollowsLinksThatStayInside) {
    touch(folder / "real.mp4");
    fs::create_symlink(folder / "real.mp4", folder / "alias.mp4");
    auto recording = make({(folder / "alias.mp4").string()}, {});
    ASSERT_TRUE(recording) << log.all();
    // The upload names the file that is read.
    EXPECT_EQ(recording->files[0]->path, (folder / "real.mp4").string());
    EXPECT_EQ(recording->files[0]->pathRelativeToRecording, "real.mp4");
}

// Two uploads of one file would share its upload slot and its server upload.
TEST_F(RecordingFolder, RefusesAFileNamedTwice) {
    touch(folder / "real.mp4");
    fs::create_symlink(folder / "real.mp4", folder / "alias.mp4");
    const std::string real = (folder / "real.mp4").string(), alias = (folder / "alias.mp4").string();
    // Each case pairs stream files with event-stream files: the same path twice, a link beside its
    // target, and the two spread over both lists. The last two are caught only if resolved paths
    // are compared, across both lists.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{real, real}, {}},
        {{real, alias}, {}},
        {{real}, {alias}},
    };
    for (const auto& [streams, eventStreams] : cases) {
        log.clear();
        brv::Error error;
        EXPECT_FALSE(make(streams, eventStreams, &error));
        // The message names the later mention as it was handed over, so the second and third cases
        // expect the alias rather than the real file.
        const std::string line = "File at path: " + (eventStreams.empty() ? streams[1] : eventStreams[0]) +
                                 " is listed more than once in recording at path: " + folder.string();
        EXPECT_EQ(log.containing("is listed more than once").size(), 1u) << log.all();
        EXPECT_EQ(log.countContaining(line), 1u) << log.all();
        EXPECT_EQ(error.localizedDescription(), line);
    }
}

TEST_F(RecordingFolder, AcceptsAFolderReachedThroughALink) {
    touch(folder / "a.mp4");
    const auto linkedFolder = folder.parent_path() / "linked";
    fs::create_directory_symlink(folder, linkedFolder);
    // Both the folder and the file are given through the link. Containment has to hold between the
    // resolved paths, and the upload name stays "a.mp4".
    auto recording = make({(linkedFolder / "a.mp4").string()}, {}, nullptr, linkedFolder.string());
    ASSERT_TRUE(recording) << log.all();
    EXPECT_EQ(recording->files[0]->pathRelativeToRecording, "a.mp4");
}

TEST_F(RecordingFolder, RefusesAMissingFolder) {
    brv::Error error;
    // No files are listed, so the refusal has to come from checking the folder itself.
    EXPECT_FALSE(make({}, {}, &error, (folder / "nope").string()));
    EXPECT_EQ(log.countContaining("cannot be used"), 1u) << log.all();
}

TEST_F(RecordingFolder, RefusesIdentifiersThatAreNotGuids) {
    // The values are an empty text, a path that climbs upwards, a proper GUID with one character
    // too many, and a short word. Each is tried in all three identifier positions.
    for (const auto& bad : {std::string(""), std::string("../../etc"), kGuid + "x", std::string("guid-1")}) {
        brv::Error error;
        EXPECT_FALSE(Recording::make(bad, kSession, kDelivery, kStart, kEnd, folder.string(), {}, {}, &error));
        EXPECT_FALSE(Recording::make(kGuid, bad, kDelivery, kStart, kEnd, folder.string(), {}, {}, &error));
        EXPECT_FALSE(Recording::make(kGuid, kSession, bad, kStart, kEnd, folder.string(), {}, {}, &error));
        EXPECT_EQ(error.localizedDescription(), "Not a GUID: \"" + bad + "\"");
    }
    // Each of the four bad values reaches the delivery id once, which gives four lines.
    EXPECT_EQ(log.countContaining("Refusing recording whose delivery id is not a GUID"), 4u) << log.all();
    // The returned error quotes the bad identifier, but the log must not: "etc" from "../../etc"
    // would betray it.
    EXPECT_EQ(log.countContaining("etc"), 0u) << log.all();
}

// The tests compare this text with encoder output character for character, so the keys have to
// stay in sorted order and without spaces.
const char* const kEncodedWithDates =
    R"({"deliveryId":"9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","endDate":"2024-05-01T10:30:15Z",)"
    R"("files":[{"parts":[],"path":"/r/abc/a.mp4","pathRelativeToRecording":"a.mp4"}],)"
    R"("guid":"0F8FAD5B-D9CB-469F-A165-70867728950E","path":"/r/abc",)"
    R"("sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","startDate":"2024-05-01T09:00:00Z"})";

// A recording without dates leaves both keys out altogether instead of writing null.
const char* const kEncodedWithoutDates = R"({"deliveryId":"9A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","files":[],)"
                                         R"("guid":"0F8FAD5B-D9CB-469F-A165-70867728950E","path":"/r/abc",)"
                                         R"("sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";

using brivarod::test::compact;

TEST(RecordingForm, EncodesSortedKeysAndIsoDates) {
    // The fields are set directly because Recording::make refuses a folder that does not exist,
    // and "/r/abc" is just a text here.
    Recording recording;
    recording.guid = kGuid;
    recording.sessionId = kSession;
    recording.deliveryId = kDelivery;
    recording.path = "/r/abc";
    recording.startDate = kStart;
    recording.endDate = kEnd;
    recording.files.push_back(std::make_shared<File>("/r/abc/a.mp4", "a.mp4"));
    EXPECT_EQ(compact(recording.encode()), kEncodedWithDates);
}

TEST(RecordingForm, RoundTripsWithAndWithoutDates) {
    for (const char* json : {kEncodedWithDates, kEncodedWithoutDates}) {
        std::string error;
        auto recording = Recording::decode(QJsonDocument::fromJson(json).object(), &error);
        ASSERT_TRUE(recording) << error;
        EXPECT_EQ(compact(recording->encode()), json);
    }
    // Equal text does not prove that the instants were read correctly, as an error made in both
    // directions would cancel out, so the decoded dates are also compared with the constants.
    auto recording = Recording::decode(QJsonDocument::fromJson(kEncodedWithDates).object(), nullptr);
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->startDate, kStart);
    EXPECT_EQ(recording->endDate, kEnd);
    auto dateless = Recording::decode(QJsonDocument::fromJson(kEncodedWithoutDates).object(), nullptr);
    ASSERT_TRUE(dateless);
    // An absent key has to leave the date unset and not turn into some default instant.
    EXPECT_FALSE(dateless->startDate);
    EXPECT_FALSE(dateless->endDate);
}

TEST(RecordingForm, RefusesDamagedForms) {
    const auto base = QJsonDocument::fromJson(kEncodedWithDates).object();
    // Every case changes one key of a valid form. A value of the right JSON kind can still count
    // as the wrong type: "yesterday" is no date and "../../tmp/x" no GUID, though both are
    // strings. A bad element inside "files" is reported under "files" itself.
    struct Case {
        const char* key;
        QJsonValue value;  // undefined removes the key
        const char* error;
    } cases[] = {
        {"guid", QJsonValue::Undefined, "Missing key \"guid\""},
        {"sessionId", QJsonValue::Undefined, "Missing key \"sessionId\""},
        {"deliveryId", 5, "Wrong type for key \"deliveryId\""},
        {"path", QJsonValue::Undefined, "Missing key \"path\""},
        {"files", QJsonValue::Undefined, "Missing key \"files\""},
        {"files", QJsonArray{1}, "Wrong type for key \"files\""},
        {"startDate", "yesterday", "Wrong type for key \"startDate\""},
        {"endDate", 1714554000, "Wrong type for key \"endDate\""},
        {"guid", "../../tmp/x", "Wrong type for key \"guid\""},
    };
    for (const auto& c : cases) {
        // The copy keeps each case's damage to itself; base stays valid for the next one.
        QJsonObject object = base;
        if (c.value.isUndefined())
            object.remove(QLatin1String(c.key));
        else
            object.insert(QLatin1String(c.key), c.value);
        std::string error;
        EXPECT_FALSE(Recording::decode(object, &error)) << c.key;
        EXPECT_EQ(error, c.error) << c.key;
    }
}

}  // namespace
}  // namespace brivarod
