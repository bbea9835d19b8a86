// The brivarod program as the application meets it: a child process on the
// session bus, uploading real files to devserver's store, killed and started
// again, its status read over the bus and by brivarod_status.

#include <gtest/gtest.h>

#include <set>

#include <QJsonArray>
#include <QRegularExpression>

#include "BrivarodHarness.h"

namespace brivarod::integration {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

class DaemonProcessTest : public ::testing::Test {
protected:
    void startDaemon(BrivarodHarness::Options options = {}) {
        bool fatal = false;
        if (auto why = harness_.setUp(std::move(options), &fatal)) {
            if (fatal) FAIL() << *why;
            GTEST_SKIP() << *why;
        }
    }

    // Five stream files (one of 23 MiB that goes up in 5 MiB parts, one
    // empty, three small) and a PowerPoint copy as the event stream.
    TestRecording lectureRecording(const std::string& guid) {
        return RecordingBuilder(recordings_.path() / guid, guid)
            .stream("screen.mp4", 23 * kMiB, "screen.mp4")
            .stream("empty.mp4", 0, "empty.mp4")
            .stream("Camera/camera.mp4", 700 * 1024 + 3, "Camera/camera.mp4")
            .stream("Camera/microphone.aac", 96 * 1024, "Camera/microphone.aac")
            .stream("cues.txt", 1, "cues.txt")
            .event("Lecture.ppt", 180 * 1024 + 11, "lecture_et/lecture.ppt")
            .extra("Brivaro.log", "recorder log line one\nrecorder log line two\n")
            .build();
    }

    void expectStoredByteIdentical(const TestRecording& recording) {
        for (const RecordingFile* file : recording.allFiles()) {
            auto info = harness_.server().objectInfo(file->uploadName);
            ASSERT_TRUE(info) << "no object for " << file->uploadName;
            EXPECT_EQ(info->size, file->bytes.size()) << file->uploadName;
            EXPECT_EQ(info->md5Hex, md5Hex(file->bytes)) << file->uploadName;
        }
    }

    // The sign-in cookie goes to the upload API and never to the store.
    void expectCookieOnlyOnTheApi() {
        int apiLines = 0, storeLines = 0;
        for (const QJsonObject& line : harness_.server().requestLog()) {
            const std::string route = line.value("route").toString().toStdString();
            const bool hasCookie = line.value("headers").toObject().contains("Cookie");
            if (route.rfind("store.", 0) == 0) {
                ++storeLines;
                EXPECT_FALSE(hasCookie) << route << " " << line.value("path").toString().toStdString();
            } else if (route.rfind("upload.", 0) == 0) {
                ++apiLines;
                EXPECT_TRUE(hasCookie) << route;
            }
        }
        EXPECT_GT(apiLines, 0);
        EXPECT_GT(storeLines, 0);
    }

    void expectStatusOk(const std::optional<int>& exitCode) {
        ASSERT_TRUE(exitCode.has_value()) << "brivarod did not end normally on SIGTERM";
        EXPECT_EQ(*exitCode, 0);
    }

    std::string diagnostics() { return "\n--- brivarod output ---\n" + harness_.daemon().output(); }

    brv::test::TempDir recordings_{"brivarod-it-recordings"};
    BrivarodHarness harness_;
};

const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST_F(DaemonProcessTest, UploadsRecordingByteIdentical) {
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = lectureRecording(kGuid);

    auto accepted = harness_.submit(recording);
    ASSERT_TRUE(accepted.ok()) << accepted.error().description();
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << "state: " << harness_.stateOf(kGuid) << diagnostics();

    expectStoredByteIdentical(recording);

    // Each completion was checked by the server against the stored object.
    std::set<std::string> completedMd5s;
    for (const QJsonObject& line : harness_.server().requestLog("upload.update")) {
        const QJsonObject notes = line.value("notes").toObject();
        if (notes.value("operation").toString() == "complete" && line.value("status").toInt() == 200)
            completedMd5s.insert(notes.value("md5").toString().toStdString());
    }
    for (const RecordingFile* file : recording.allFiles())
        EXPECT_TRUE(completedMd5s.count(md5Hex(file->bytes))) << "no completion for " << file->uploadName;

    // The 23 MiB file went up as five parts, each PUT once.
    const auto puts = partPuts(harness_.server().requestLog("store.put"), UploadServer::objectKey("screen.mp4"));
    EXPECT_EQ(std::multiset<int>(puts.begin(), puts.end()), (std::multiset<int>{1, 2, 3, 4, 5}));

    expectCookieOnlyOnTheApi();

    // The finished status: every file uploaded, in the order handed over.
    auto entry = harness_.status(kGuid);
    ASSERT_TRUE(entry);
    const QVariantList files = entry->value("files").toList();
    ASSERT_EQ(files.size(), 6);
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QVariantMap file = files[i].toMap();
        EXPECT_EQ(file.value("path").toString().toStdString(), recording.allFiles()[i]->path);
        EXPECT_EQ(file.value("state").toString(), "uploaded");
        EXPECT_EQ(file.value("percentComplete").toString(), "100.00") << file.value("path").toString().toStdString();
    }

    expectStatusOk(harness_.daemon().terminate());
}

}  // namespace
}  // namespace brivarod::integration
