/*
 * Checks that opening a store of version 1 upgrades it in place. The test writes such a file with
 * plain SQL, opens it through RecordingStore while it listens to the log, and looks at the
 * upgraded uploads through the library's objects. At last it closes the store and reads the raw
 * file over a connection of its own. Each stage closes its connection before the next opens the
 * file.
 */
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include "Groundwork/BRVLog.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

// A store as version 1 of the application left it, written by hand: the file
// uploads' byte counts were integer columns.
void writeVersion1Store(const std::string& path) {
    auto db = QSqlDatabase::addDatabase("QSQLITE", "v1");
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    // The three uploads are the cases of the upgrade: 1000 fits its column, -1294967296 is what
    // 3000000000 becomes in a signed 32-bit number (3000000000 - 4294967296), and NULL holds no
    // count at all. user_version is set last and marks the file as the old version.
    for (const char* sql : {
             "CREATE TABLE \"Recording\" (id INTEGER PRIMARY KEY, \"Guid\" TEXT, \"State\" INTEGER, "
             "\"FaultType\" INTEGER, \"FaultString\" TEXT, \"LocalFolder\" TEXT, \"SessionID\" TEXT, "
             "\"SessionName\" TEXT, \"SessionGroupID\" TEXT, \"SessionGroupName\" TEXT, \"Server\" TEXT, "
             "\"uploadEndpoint\" TEXT, \"StartTime\" INTEGER, \"EndTime\" INTEGER, \"Length\" TEXT, "
             "\"TimeOffset\" REAL, \"IsFinalized\" INTEGER, \"ServerStatus\" TEXT, \"isViewable\" INTEGER, "
             "\"isPackaged\" INTEGER, \"ViewerUrl\" TEXT, \"shareUrl\" TEXT, \"editUrl\" TEXT)",
             "CREATE TABLE \"Stream\" (id INTEGER PRIMARY KEY, \"Guid\" TEXT, \"Tag\" TEXT, \"Type\" TEXT, "
             "\"Description\" TEXT, \"StartTime\" INTEGER, \"EndTime\" INTEGER, \"slideFilesMissing\" INTEGER, "
             "\"Recording\" INTEGER REFERENCES \"Recording\"(id) ON DELETE CASCADE)",
             "CREATE TABLE \"FileUpload\" (id INTEGER PRIMARY KEY, \"localPath\" TEXT, \"remotePath\" TEXT, "
             "\"destination\" INTEGER, \"isUploaded\" INTEGER, \"bytesUploaded\" INTEGER, \"totalSize\" INTEGER, "
             "\"stream\" INTEGER REFERENCES \"Stream\"(id) ON DELETE CASCADE)",
             "CREATE TABLE \"Segment\" (id INTEGER PRIMARY KEY, \"Start\" REAL, \"End\" REAL, "
             "\"StreamPublicID\" TEXT, \"Recording\" INTEGER REFERENCES \"Recording\"(id) ON DELETE CASCADE)",
             "CREATE TABLE \"Event\" (id INTEGER PRIMARY KEY, \"slideNumber\" INTEGER, \"timeStamp\" INTEGER, "
             "\"stream\" INTEGER REFERENCES \"Stream\"(id) ON DELETE CASCADE)",
             "INSERT INTO \"Recording\" (id, \"Guid\", \"State\") VALUES (1, 'R', 8)",
             "INSERT INTO \"Stream\" (id, \"Guid\", \"Type\", \"Recording\") VALUES (1, 'S', 'Archival', 1)",
             "INSERT INTO \"FileUpload\" VALUES (1, '/r/a', 'a', 1, 1, 1000, 5000, 1)",
             "INSERT INTO \"FileUpload\" VALUES (2, '/r/b', 'b', 1, 0, -1294967296, 3000000000, 1)",
             "INSERT INTO \"FileUpload\" VALUES (3, '/r/c', 'c', 1, 0, NULL, NULL, 1)",
             "PRAGMA user_version=1",
         }) {
        ASSERT_TRUE(q.exec(sql)) << sql;
    }
    q.finish();
    db.close();
    // Qt wants no handle left on a connection when it is removed by name, so db is emptied first.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("v1");
}

TEST(StoreMigrationTest, Version1ByteCountsBecomeEightBytesAndAnOverflowBecomesZeroWithTwoLogLines) {
    brv::test::TempDir dir;
    FakeLibraryEnvironment environment(dir.path());
    std::string path = (dir.path() / "Brivaro Recorder.sqlite").string();
    writeVersion1Store(path);

    std::vector<std::string> logged;
    // Listens only around the open, so the list holds the upgrade's lines alone. The observer is
    // removed before the next assertion, which could otherwise return and leave it with a
    // reference to a vector that is gone.
    int token = groundwork::BRVAddLogObserver([&](auto, const std::string& line) { logged.push_back(line); });
    brv::Error error;
    auto store = RecordingStore::open(path, environment, &error);
    groundwork::BRVRemoveLogObserver(token);
    ASSERT_TRUE(store) << error.message();

    ASSERT_EQ(store->recordings().size(), 1u);
    Stream* stream = store->recordings()[0]->PrimaryStream();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Files().size(), 3u);
    struct Expected {
        const char* remotePath;
        uint64_t bytesUploaded;
        bool uploaded;
    };
    // The uploads come back in the order of their rows. Only b loses its byte count; the NULL of c
    // also ends at 0.
    const Expected expected[] = {{"a", 1000, true}, {"b", 0, false}, {"c", 0, false}};
    for (size_t i = 0; i < 3; ++i) {
        FileUpload* file = stream->Files()[i];
        EXPECT_EQ(file->remotePath(), expected[i].remotePath);
        EXPECT_EQ(file->bytesUploaded(), expected[i].bytesUploaded);
        EXPECT_EQ(file->totalSize(), 0u) << "the old size is read again from the file";
        EXPECT_EQ(file->isUploaded(), expected[i].uploaded);
        EXPECT_EQ(file->destination(), 1);
        // The count is now a blob of eight bytes in every row, the NULL one included.
        EXPECT_EQ(file->value("bytesUploadedBin").toByteArray().size(), 8);
    }
    // The overflow of b is logged in two lines; the NULL of c turns into 0 without one.
    EXPECT_EQ(logged, (std::vector<std::string>{"Detected overflow in \"bytesUploaded\" while upgrading file b",
                                                "Found overflowed value -1294967296, replacing with 0"}));

    // Closes the store, so that what follows reads the file and not the store's objects.
    store.reset();
    auto db = QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("PRAGMA user_version") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
    ASSERT_TRUE(q.exec("SELECT hex(\"bytesUploadedBin\") FROM \"FileUpload\" WHERE id = 1") && q.next());
    // 1000 is 0x03E8, stored with the low byte first: E8, 03, then six zero bytes.
    EXPECT_EQ(q.value(0).toString(), "E803000000000000");
    q.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("check");
}

}  // namespace
}  // namespace recorder::test
