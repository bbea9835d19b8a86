/*
 * Pins how upload jobs are written to and read from JSON, and which words stand for their numeric
 * states. The word tables are checked in both directions, with -1 as the answer for a word they do
 * not hold. Records are then built through setters and compared as exact compact text, or read
 * from literal JSON and checked through their getters. The last test needs real files, since
 * reading with validation looks at the disk.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>

#include "recorder/Liftwell/BRVLiftwellConstants.h"
#include "recorder/Liftwell/BRVRemoteUploadJob.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;

namespace {

// Text that does not parse gives an empty object and no error, so a typo in a literal shows up
// only as absent fields.
QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

// QJsonObject keeps its keys sorted, so the text is stable and expected strings must list the keys
// alphabetically: file_list, id, restarting, session_id, state.
std::string compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

// The shortened "run" gives -1: a word has to match whole, and only its case is forgiven.
TEST(LiftwellConstantsTest, JobStateWordsReadInAnyCaseAndEverythingElseIsMinusOne) {
    const struct {
        const char* word;
        BRVUploadJobState state;
    } cases[] = {
        {"paused", 0},  {"retry", 1},  {"restart", 2}, {"running", 3},  {"completed", 4}, {"errored", 5},
        {"RUNNING", 3}, {"Paused", 0}, {"none", -1},   {"unknown", -1}, {"", -1},         {"run", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BRVLiftwellConstants::jobStateForString(std::string(c.word)), c.state) << c.word;
    // A JSON number is not taken for a state, even though 3 is the number of running.
    EXPECT_EQ(BRVLiftwellConstants::jobStateForString(QJsonValue(3)), -1);
    EXPECT_EQ(BRVLiftwellConstants::jobStateForString(QJsonValue()), -1);
}

TEST(LiftwellConstantsTest, StatesOutsideTheTableAreWrittenUnknown) {
    EXPECT_EQ(BRVLiftwellConstants::stringForJobState(0), "paused");
    EXPECT_EQ(BRVLiftwellConstants::stringForJobState(5), "errored");
    EXPECT_EQ(BRVLiftwellConstants::stringForJobState(6), "unknown");
    EXPECT_EQ(BRVLiftwellConstants::stringForJobState(-1), "unknown");
    // The two tables differ at -1: as an error kind it is written none, as a job state unknown.
    // The last kind is 3, so 4 falls outside.
    EXPECT_EQ(BRVLiftwellConstants::stringForErrorState(-1), "none");
    EXPECT_EQ(BRVLiftwellConstants::stringForErrorState(3), "verify");
    EXPECT_EQ(BRVLiftwellConstants::stringForErrorState(4), "unknown");
    EXPECT_EQ(BRVLiftwellConstants::stringForErrorState(-2), "unknown");
}

TEST(LiftwellConstantsTest, ErrorKindWordsReadInAnyCase) {
    const struct {
        const char* word;
        BRVUploadJobErrorState kind;
    } cases[] = {{"init", 0}, {"Upload", 1}, {"CLOSE", 2}, {"verify", 3}, {"none", -1}, {"unknown", -1}, {"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(BRVLiftwellConstants::errorStateForString(std::string(c.word)), c.kind) << c.word;
}

TEST(RemoteUploadJobTest, SendsIdentityStateFilesAndRestartingButNeverProgress) {
    BRVRemoteUploadJob job;
    job.setJobID("0F8FAD5B-D9CB-469F-A165-70867728950E");
    job.setSessionID("AB77AD9B-AEDB-4A38-AE39-AFC7711DD360");
    job.setState(kJobStateRunning);
    // This error and the ten uploaded bytes below are set only to show that neither reaches the
    // text.
    job.setError("ignored");
    BRVRemoteUploadFile file;
    file.setLocalPath("/r/a.mp4");
    file.setRemotePath("a.mp4");
    file.setBytesUploaded(10);
    job.setFileList({file});
    // No server URL: no "server_url" key at all.
    EXPECT_EQ(
        compact(job.dictionaryRepresentation()),
        R"({"file_list":[{"local_path":"/r/a.mp4","remote_path":"a.mp4"}],"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
        R"("restarting":false,"session_id":"AB77AD9B-AEDB-4A38-AE39-AFC7711DD360","state":"running"})");
    // An unset id and session are left out altogether, while the file list, restarting and state
    // are written even for a default job.
    EXPECT_EQ(compact(BRVRemoteUploadJob().dictionaryRepresentation()),
              R"({"file_list":[],"restarting":false,"state":"unknown"})");
}

TEST(RemoteUploadJobTest, ReadsRepliesWithNullsAndWrongTypesAsAbsent) {
    const BRVRemoteUploadJob job = BRVRemoteUploadJob::jobFromDictionary(
        parse(R"({"id":"J","server_url":null,"session_id":7,"state":"Completed","error":null,"error_type":"CLOSE",
                  "restarting":null,"file_list":[{"local_path":"/a","remote_path":"a","bytes_uploaded":5,
                  "total_bytes":9},{"local_path":"/b","remote_path":"b","closed":true,"total_bytes":"9"}]})"),
        false);
    EXPECT_EQ(job.jobID(), "J");
    EXPECT_FALSE(job.serverURL());
    EXPECT_FALSE(job.sessionID());
    EXPECT_EQ(job.state(), kJobStateCompleted);
    EXPECT_EQ(job.errorState(), kErrorStateClose);
    EXPECT_FALSE(job.error());
    EXPECT_FALSE(job.restarting());
    ASSERT_EQ(job.fileList().size(), 2u);
    EXPECT_EQ(job.fileList()[0].bytesUploaded(), 5u);
    EXPECT_EQ(job.fileList()[0].totalBytes(), 9u);
    EXPECT_FALSE(job.fileList()[0].closed());
    EXPECT_TRUE(job.fileList()[1].closed());
    // This total came as the string "9", which is not converted: it counts as absent and leaves 0.
    EXPECT_EQ(job.fileList()[1].totalBytes(), 0u);

    EXPECT_TRUE(BRVRemoteUploadJob::jobFromDictionary(parse(R"({"id":"J"})"), false).fileList().empty());
    // An empty URL reads as no URL, just as null does above.
    EXPECT_FALSE(BRVRemoteUploadJob::jobFromDictionary(parse(R"({"server_url":""})"), false).serverURL());
}

TEST(RemoteUploadJobTest, ValidationLeavesOutEmptyAndMissingFiles) {
    brv::test::TempDir dir;
    const std::string full = (dir.path() / "full.mp4").string();
    const std::string empty = (dir.path() / "empty.mp4").string();
    std::ofstream(full) << "x";
    std::ofstream(empty).close();
    // The paths go into the JSON unescaped, which works only while the temporary directory's name
    // has no quote or backslash.
    const std::string body = R"({"file_list":[{"local_path":")" + full + R"(","remote_path":"f"},{"local_path":")" +
                             empty + R"(","remote_path":"e"},{"local_path":"/nowhere/x","remote_path":"x"}]})";
    const QJsonObject dictionary = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    const auto validated = BRVRemoteUploadJob::jobFromDictionary(dictionary, true);
    // Of the three entries only the one-byte file stays; without validation all three do.
    ASSERT_EQ(validated.fileList().size(), 1u);
    EXPECT_EQ(validated.fileList()[0].localPath(), full);
    EXPECT_EQ(BRVRemoteUploadJob::jobFromDictionary(dictionary, false).fileList().size(), 3u);
}
