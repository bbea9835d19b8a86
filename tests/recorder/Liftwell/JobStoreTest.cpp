/*
 * Runs the upload job store against a real database file in a temporary directory. The fixture
 * opens a new database for each test and makes two small files for jobs to name. Tests build a job
 * as a JSON object, hand it to the store, then read it back through a second store object on the
 * same database, so that they check what was stored and not what the caller still holds. The tests
 * on merging save copies that were loaded earlier, and the last test closes the database and opens
 * it again.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

#include <fstream>

#include "recorder/Liftwell/Server/BRVUploadJobStore.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;

namespace {

class JobStoreTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use db_ without
    // checking it.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        brv::Error error;
        db_ = BRVJobDatabase::open((dir_.path() / "Liftwell.sqlite").string(), &error);
        ASSERT_TRUE(db_) << error.message();
        // fileA_ holds 4 bytes and fileB_ holds 8. The progress values that tests set on fileA_
        // (2, 3 and 4) stay within its size.
        fileA_ = makeFile("a.mp4", "aaaa");
        fileB_ = makeFile("b.mp4", "bbbbbbbb");
    }
    std::string makeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir_.path() / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << bytes;
        return path.string();
    }
    // The body of a job that passes validation, with no files unless some are given. Tests spoil
    // or replace single keys of it, so it has to stay valid by itself or the refusal cases would
    // prove nothing.
    QJsonObject job(const std::string& id, QJsonArray files = {}) {
        return {{"id", QString::fromStdString(id)},
                {"server_url", "https://example.test/Brivaro/Services/WCFReceiver.svc"},
                {"session_id", "S1"},
                {"state", "running"},
                {"credentials", "hunter2"},
                {"file_list", files}};
    }
    QJsonObject file(const std::string& local, const std::string& remote) {
        return {{"local_path", QString::fromStdString(local)}, {"remote_path", QString::fromStdString(remote)}};
    }
    // Reads through a new store object instead of the test's own. A job that is not found is
    // recorded as a failure but does not stop the test; the caller then gets a default job, so no
    // empty optional is dereferenced.
    BRVManagedUploadJob load(const std::string& id) {
        brv::Error error;
        auto found = BRVUploadJobStore(*db_).jobWithID(id, &error);
        EXPECT_TRUE(found) << error.message();
        return found ? *found : BRVManagedUploadJob{};
    }

    // Members are destroyed in reverse order, so db_ is closed before dir_ goes.
    brv::test::TempDir dir_;
    std::unique_ptr<BRVJobDatabase> db_;
    std::string fileA_, fileB_;
};

}  // namespace

// The job that addJob returns still carries its credentials in memory, while the one read back is
// written without that key.
TEST_F(JobStoreTest, AJobRoundTripsAndIsWrittenWithoutItsCredentials) {
    BRVUploadJobStore store(*db_);
    brv::Error error;
    auto added = store.addJob(job("J1", {file(fileA_, "a.mp4")}), &error);
    ASSERT_TRUE(added) << error.message();
    EXPECT_EQ(added->credentials().toString(), "hunter2");
    const QJsonObject written = load("J1").dictionaryRepresentation();
    // Comparing the whole text catches an added key as well as a lost one. It is stable because
    // QJsonObject keeps its keys sorted. Keys the input left out appear with their defaults, and
    // total_bytes is 0 although the file holds 4 bytes, so adding a job does not fill in the size.
    EXPECT_EQ(
        QJsonDocument(written).toJson(QJsonDocument::Compact).toStdString(),
        R"({"error":null,"error_type":"none","file_list":[{"bytes_uploaded":0,"closed":false,"local_path":")" + fileA_ +
            R"(","remote_path":"a.mp4","total_bytes":0}],"id":"J1","restarting":false,"server_url":"https://example.test/Brivaro/Services/WCFReceiver.svc","session_id":"S1","state":"running"})");
    // A job without files is written with an empty array; the key is not dropped.
    EXPECT_EQ(QJsonDocument(store.addJob(job("J2"), &error)->dictionaryRepresentation())
                  .toJson(QJsonDocument::Compact)
                  .contains("\"file_list\":[]"),
              true);
    EXPECT_TRUE(store.jobWithID("nobody", &error) == std::nullopt);
}

// Each case spoils one thing in an otherwise valid body, so the refusal can only come from that.
// The id V is used again for a good job further down, which would fail as a duplicate if a refused
// attempt had left anything behind.
TEST_F(JobStoreTest, RefusesJobsThatFailValidationAndStoresNothingOfThem) {
    const auto withoutKey = [&](const char* key) {
        QJsonObject body = job("V");
        body.remove(key);
        return body;
    };
    const auto with = [&](const char* key, QJsonValue value) {
        QJsonObject body = job("V");
        body.insert(key, value);
        return body;
    };
    ::symlink(fileA_.c_str(), (dir_.path() / "link.mp4").c_str());
    // Two cases look alike but test different rules. In "same file twice" the paths differ as
    // text, but link.mp4 leads to a.mp4, so duplicates must be found after links are resolved. In
    // "same remote path twice" the local files are different and only their target collides.
    const struct {
        const char* what;
        QJsonObject body;
    } cases[] = {
        {"no id", withoutKey("id")},
        {"no session", withoutKey("session_id")},
        {"no server", withoutKey("server_url")},
        {"server not a URL", with("server_url", "not a url")},
        {"plain http", with("server_url", "http://example.test/x")},
        {"state not text", with("state", 3)},
        {"id with a slash", with("id", "a/b")},
        {"file without remote path",
         with("file_list", QJsonArray{QJsonObject{{"local_path", QString::fromStdString(fileA_)}}})},
        {"missing file", with("file_list", QJsonArray{file("/nowhere/x.mp4", "x")})},
        {"a folder", with("file_list", QJsonArray{file(dir_.path().string(), "x")})},
        {"relative path", with("file_list", QJsonArray{file("a.mp4", "x")})},
        {"same file twice",
         with("file_list", QJsonArray{file(fileA_, "a"), file((dir_.path() / "link.mp4").string(), "b")})},
        {"same remote path twice", with("file_list", QJsonArray{file(fileA_, "a.mp4"), file(fileB_, "a.mp4")})},
        {"file list not an array", with("file_list", "x")},
    };
    BRVUploadJobStore store(*db_);
    for (const auto& c : cases) {
        // A new error for each case, so that one left by the case before cannot satisfy the check
        // below.
        brv::Error error;
        EXPECT_FALSE(store.addJob(c.body, &error)) << c.what;
        // The refusal must be marked as the input's fault, which sets it apart from a failure of
        // the database.
        EXPECT_TRUE(isValidationError(error)) << c.what << ": " << error.message();
    }
    brv::Error error;
    EXPECT_TRUE(store.allJobs(&error)->empty());

    // A symbolic link is stored as the file it leads to.
    auto added = store.addJob(with("file_list", QJsonArray{file((dir_.path() / "link.mp4").string(), "a")}), &error);
    ASSERT_TRUE(added) << error.message();
    EXPECT_EQ(added->fileList().at(0).localPath(), fileA_);
    // Ids are unique.
    EXPECT_FALSE(store.addJob(job("V"), &error));
    EXPECT_TRUE(isValidationError(error));
}

// The same body is refused and then accepted, with only the policy changed between the two calls.
TEST_F(JobStoreTest, LoopbackHttpIsAcceptedOnlyWhenThePolicyAllowsIt) {
    BRVUploadJobStore store(*db_);
    QJsonObject body = job("H");
    body.insert("server_url", "http://127.0.0.1:8080/x");
    brv::Error error;
    EXPECT_FALSE(store.addJob(body, &error));
    // The policy is set on the database after the store was built, and the store follows it, so
    // the store does not work from a copy taken at construction.
    db_->setValidationPolicy({.allowLoopbackHttp = true});
    EXPECT_TRUE(store.addJob(body, &error)) << error.message();
    // A new id, because H is now taken and a duplicate would be refused whatever its URL. The
    // refusal then shows that the policy opens http for loopback only.
    body.insert("id", "H2");
    body.insert("server_url", "http://example.test/x");
    EXPECT_FALSE(store.addJob(body, &error));
}

// The update decides which files the job has, but not how far they have got: a file it names again
// keeps its stored progress, and a file it leaves out is dropped.
TEST_F(JobStoreTest, AnUpdateMergesTheFileListByLocalPathAndIgnoresIdAndProgress) {
    BRVUploadJobStore store(*db_);
    brv::Error error;
    ASSERT_TRUE(store.addJob(job("J", {file(fileA_, "a.mp4"), file(fileB_, "b.mp4")}), &error));
    BRVManagedUploadJob stored = load("J");
    // Progress is stored first so that the update, which carries 0 and false for the same file,
    // has something it could wrongly overwrite.
    stored.fileWithLocalPath(fileA_)->setBytesUploaded(3);
    stored.fileWithLocalPath(fileA_)->setClosed(true);
    ASSERT_TRUE(store.saveJob(stored, &error));

    // The foreign id and the blank session id must change nothing, the state is recognised in
    // capitals, and the list names fileA_ alone, so fileB_ has to go.
    QJsonObject update{{"id", "other"},
                       {"state", "PAUSED"},
                       {"session_id", "  "},
                       {"restarting", true},
                       {"file_list", QJsonArray{QJsonObject{{"local_path", QString::fromStdString(fileA_)},
                                                            {"remote_path", "a.mp4"},
                                                            {"bytes_uploaded", 0},
                                                            {"closed", false}}}}};
    ASSERT_TRUE(store.applyUpdate(stored, update, &error)) << error.message();
    ASSERT_TRUE(store.saveJob(stored, &error)) << error.message();
    const BRVManagedUploadJob after = load("J");
    EXPECT_EQ(after.jobID(), "J");
    EXPECT_EQ(after.sessionID(), "S1");
    EXPECT_EQ(after.state(), kJobStatePaused);
    EXPECT_TRUE(after.restarting());
    // Fatal on purpose, as the next lines index the first entry.
    ASSERT_EQ(after.fileList().size(), 1u);
    EXPECT_EQ(after.fileList()[0].bytesUploaded(), 3u);
    EXPECT_TRUE(after.fileList()[0].closed());

    // A state text that is not known does not fail an update; it is stored as "unknown". This is
    // milder than addJob, which refuses a state that is not text at all.
    QJsonObject unknownState{{"state", "sideways"}};
    BRVManagedUploadJob again = load("J");
    ASSERT_TRUE(store.applyUpdate(again, unknownState, &error));
    ASSERT_TRUE(store.saveJob(again, &error));
    EXPECT_EQ(load("J").dictionaryRepresentation().value("state").toString(), "unknown");
}

// A save compares the job with what is stored by then, so a copy loaded earlier does not simply
// overwrite a newer one. Errored wins over paused in either order, and completed and restart stand
// although they were saved first. In the row that ends with running, the second copy only sets the
// state it was loaded with, and paused stands.
TEST_F(JobStoreTest, TwoWritersOfTheStateResolveByPriorityAndOtherValuesMerge) {
    const struct {
        BRVUploadJobState first, second, expected;
    } cases[] = {
        {kJobStatePaused, kJobStateErrored, kJobStateErrored},
        {kJobStateErrored, kJobStatePaused, kJobStateErrored},
        {kJobStateCompleted, kJobStatePaused, kJobStateCompleted},
        {kJobStatePaused, kJobStateRunning, kJobStatePaused},
        {kJobStateRestart, kJobStateRetry, kJobStateRestart},
    };
    BRVUploadJobStore store(*db_);
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "C" + std::to_string(n++);
        brv::Error error;
        ASSERT_TRUE(store.addJob(job(id, {file(fileA_, "a.mp4")}), &error));
        // Both copies must be loaded before either is saved; otherwise the second would already
        // know the first one's state and there would be no conflict.
        BRVManagedUploadJob one = load(id);
        BRVManagedUploadJob two = load(id);
        one.setState(c.first);
        ASSERT_TRUE(store.saveJob(one, &error));
        two.setState(c.second);
        two.fileList()[0].setBytesUploaded(2);
        ASSERT_TRUE(store.saveJob(two, &error));
        EXPECT_EQ(load(id).state(), c.expected) << c.first << " then " << c.second;
        // saveJob also puts the settled state into the job it was given, so the caller need not
        // load it again.
        EXPECT_EQ(two.state(), c.expected);
    }
    // Only one writer changes the state: it stands, and the other's own change is kept.
    brv::Error error;
    ASSERT_TRUE(store.addJob(job("D", {file(fileA_, "a.mp4")}), &error));
    BRVManagedUploadJob api = load("D");
    BRVManagedUploadJob progress = load("D");
    api.setState(kJobStatePaused);
    ASSERT_TRUE(store.saveJob(api, &error));
    // This copy still says running, the state it was loaded with. A plain overwrite would undo the
    // pause here.
    progress.fileList()[0].setBytesUploaded(4);
    ASSERT_TRUE(store.saveJob(progress, &error));
    EXPECT_EQ(load("D").state(), kJobStatePaused);
    EXPECT_EQ(load("D").fileList()[0].bytesUploaded(), 4u);
}

// Deleting an id that is not there returns false and leaves the error empty, which is how a caller
// tells "nothing to delete" from a failed delete.
TEST_F(JobStoreTest, DeleteRemovesOnlyAnExistingJobAndJobsSurviveReopening) {
    BRVUploadJobStore store(*db_);
    brv::Error error;
    ASSERT_TRUE(store.addJob(job("K", {file(fileA_, "a.mp4")}), &error));
    ASSERT_TRUE(store.addJob(job("R"), &error));
    EXPECT_TRUE(store.deleteJobWithID("K", &error));
    error = {};
    EXPECT_FALSE(store.deleteJobWithID("K", &error));
    EXPECT_EQ(error, brv::Error());
    // The old database is let go before the same file is opened again. The first store was built
    // on that object, so a new store is made for the new one.
    db_.reset();
    db_ = BRVJobDatabase::open((dir_.path() / "Liftwell.sqlite").string(), &error);
    ASSERT_TRUE(db_);
    BRVUploadJobStore reopened(*db_);
    auto running = reopened.allJobsForState(kJobStateRunning, &error);
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->at(0).jobID(), "R");
    struct stat status {};
    ASSERT_EQ(::stat((dir_.path() / "Liftwell.sqlite").c_str(), &status), 0);
    // The mask keeps the group and other bits. Mode 0600 gives 0 and passes, while 0640 would
    // leave 0040 and fail.
    EXPECT_EQ(status.st_mode & 0077, 0u);
}
