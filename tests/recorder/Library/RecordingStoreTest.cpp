/*
 * Tests the recording store against a real SQLite file. Objects are inserted through the store and
 * saved, then checked in a reopened store or over a second plain SQLite connection that knows
 * nothing of the store's classes. The tests share the fixture's store, its path and the fake
 * environment, and a test that wants the file without its owner resets the store first. Later
 * tests cover notices to observers, files the store must refuse, failing saves, and a separate
 * writer process killed in the middle of its work.
 */
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>

#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/StoreFixture.h"

namespace recorder::test {
namespace {

using namespace std::chrono_literals;

class RecordingStoreTest : public StoreFixture {};

// Reads the store file with a connection of its own, as another program would.
struct RawStore {
    // Qt registers the connection under the fixed name "raw", so two RawStore objects must not be
    // alive at once: the second would take over the name of the first. The tests keep them in
    // short blocks or make just one.
    explicit RawStore(const std::string& path) {
        db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(QString::fromStdString(path));
        EXPECT_TRUE(db.open());
    }
    ~RawStore() {
        db.close();
        // Qt wants no QSqlDatabase object to refer to a connection when it is removed, so the
        // member is overwritten with an empty handle first.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("raw");
    }
    // Gives the first column of the first row, so the statement must yield a row. A failure is
    // recorded but does not end the test; the caller then gets an invalid QVariant, which toInt()
    // turns into 0.
    QVariant scalar(const QString& sql) {
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql) && q.next()) << sql.toStdString();
        return q.value(0);
    }
    // table_info yields one row per column, with the name in field 1. A table that does not exist
    // yields no rows, so the result is an empty set and not an SQL error. Being a set, it ignores
    // the order of the columns.
    std::set<std::string> columns(const QString& table) {
        std::set<std::string> names;
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec("PRAGMA table_info(\"" + table + "\")"));
        while (q.next()) names.insert(q.value(1).toString().toStdString());
        return names;
    }
    QSqlDatabase db;
};

TEST_F(RecordingStoreTest, NewStoreHasOneTablePerEntityWithTheAttributeNamesVersionAndWriteAheadLog) {
    store.reset();
    RawStore raw(storePath);
    // The same number matters to AStoreOfANewerVersionIsRefused, which writes 3 as the next
    // version: when the schema version goes up, both tests have to follow.
    EXPECT_EQ(raw.scalar("PRAGMA user_version").toInt(), 2);
    // The write-ahead mode is recorded in the database file itself, which is why a fresh
    // connection sees it after the store has closed.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode").toString(), "wal");
    using Names = std::set<std::string>;
    // Whole sets are compared, so an added, dropped or renamed column fails here. Values such as
    // preparing, uploadProgress and DeliveryID, which Recording also offers, have no column and
    // are therefore not kept in this table.
    EXPECT_EQ(raw.columns("Recording"),
              (Names{"id",         "Guid",        "State",          "FaultType",        "FaultString", "LocalFolder",
                     "SessionID",  "SessionName", "SessionGroupID", "SessionGroupName", "Server",      "uploadEndpoint",
                     "StartTime",  "EndTime",     "Length",         "TimeOffset",       "IsFinalized", "ServerStatus",
                     "isViewable", "isPackaged",  "ViewerUrl",      "shareUrl",         "editUrl"}));
    // Relationships sit on the "many" side: a stream names its recording, while the Recording
    // table has no column for its streams. FileUpload, Segment and Event follow the same pattern.
    EXPECT_EQ(raw.columns("Stream"), (Names{"id", "Guid", "Tag", "Type", "Description", "StartTime", "EndTime",
                                            "slideFilesMissing", "Recording"}));
    // The two counters have column names that differ from their accessors, bytesUploaded() and
    // totalSize().
    EXPECT_EQ(raw.columns("FileUpload"), (Names{"id", "localPath", "remotePath", "destination", "isUploaded",
                                                "bytesUploadedBin", "totalSizeBin", "stream"}));
    EXPECT_EQ(raw.columns("Segment"), (Names{"id", "Start", "End", "StreamPublicID", "Recording"}));
    EXPECT_EQ(raw.columns("Event"), (Names{"id", "slideNumber", "timeStamp", "stream"}));
}

TEST_F(RecordingStoreTest, SavedGraphComesBackWithEveryValueAndRelationship) {
    // The time lies 89 ms past a whole second, so storage that kept only seconds would fail the
    // exact comparison after the reload.
    auto start = std::chrono::system_clock::time_point(1614899167089ms);
    auto* recording = Recording::insertInManagedObjectContext(*store);
    recording->setState(BRVRecordingStateReadyToUpload);
    recording->setSessionName("Lecture 1");
    recording->setStartTime(start);
    // This value, like 0.5 and 12.0 below, has an exact binary form, so the reloaded number can be
    // compared with EXPECT_EQ.
    recording->setTimeOffset(-1.25);
    recording->setIsFinalized(true);
    auto* primary = Stream::insertInManagedObjectContext(*store);
    ASSERT_TRUE(recording->setPrimaryStream(primary));
    primary->addUploadFromFileNames({"s.DV.2000000.brvrv"}, recording->RecordingPath());
    // Counts above 4 GiB keep all 64 bits.
    primary->Files()[0]->setBytesUploaded(5'000'000'000ULL);
    primary->Files()[0]->setTotalSize(6'000'000'000ULL);
    auto* deck = Stream::insertInManagedObjectContext(*store);
    deck->setType("PowerPoint");
    deck->setTag("PPT");
    recording->addStreamsObject(deck);
    auto* event = Event::insertInManagedObjectContext(*store);
    event->setSlideNumber(7);
    event->setTimeStamp(start + 3s);
    deck->addEventsObject(event);
    auto* segment = Segment::insertInManagedObjectContext(*store);
    segment->setStart(0.5);
    segment->setEnd(12.0);
    recording->addSegmentsObject(segment);
    // The guids are copied out because reopen() replaces the store, and the object pointers gained
    // so far must not be used after it.
    std::string guid = *recording->Guid();
    std::string primaryGuid = *primary->Guid();
    ASSERT_TRUE(store->save());

    reopen();
    ASSERT_EQ(store->recordings().size(), 1u);
    Recording* loaded = store->recordings()[0];
    EXPECT_EQ(loaded->Guid(), guid);
    EXPECT_EQ(loaded->State(), BRVRecordingStateReadyToUpload);
    EXPECT_EQ(loaded->SessionName(), "Lecture 1");
    EXPECT_EQ(loaded->StartTime(), start);
    EXPECT_EQ(loaded->TimeOffset(), -1.25);
    EXPECT_EQ(loaded->IsFinalized(), true);
    // The session id was never set; it has to come back as a missing value, not as an empty
    // string.
    EXPECT_EQ(loaded->SessionID(), std::nullopt);
    ASSERT_EQ(loaded->Streams().size(), 2u);
    ASSERT_NE(loaded->PrimaryStream(), nullptr);
    EXPECT_EQ(loaded->PrimaryStream()->Guid(), primaryGuid);
    EXPECT_EQ(loaded->PrimaryStream()->recording(), loaded);
    FileUpload* file = loaded->PrimaryStream()->Files().at(0);
    // Cut to 32 bits, 5,000,000,000 would come back as 705,032,704.
    EXPECT_EQ(file->bytesUploaded(), 5'000'000'000ULL);
    EXPECT_EQ(file->totalSize(), 6'000'000'000ULL);
    // The test never set the remote path or the destination: addUploadFromFileNames() filled in
    // both, taking the bare file name as the remote path.
    EXPECT_EQ(file->remotePath(), "s.DV.2000000.brvrv");
    EXPECT_EQ(file->destination(), 1);
    // No order of the loaded streams is assumed: with exactly two of them, asserted above, the
    // deck is the one that is not the primary stream.
    Stream* loadedDeck = loaded->Streams()[0] == loaded->PrimaryStream() ? loaded->Streams()[1] : loaded->Streams()[0];
    ASSERT_EQ(loadedDeck->Events().size(), 1u);
    EXPECT_EQ(loadedDeck->Events()[0]->slideNumber(), 7);
    EXPECT_EQ(loadedDeck->Events()[0]->timeStamp(), start + 3s);
    ASSERT_EQ(loaded->Segments().size(), 1u);
    EXPECT_EQ(loaded->Segments()[0]->End(), 12.0);
}

TEST_F(RecordingStoreTest, ChangesOfSavedRecordsAndDeletionsReachTheFile) {
    auto* recording = Recording::insertInManagedObjectContext(*store);
    auto* stream = Stream::insertInManagedObjectContext(*store);
    recording->setPrimaryStream(stream);
    // Two files are needed so that, after the first is deleted, the one left over shows that the
    // right row went.
    stream->addUploadFromFileNames({"a", "b"}, "/r");
    auto* other = Recording::insertInManagedObjectContext(*store);
    ASSERT_TRUE(store->save());
    recording->setFaultString("broken");
    recording->setState(BRVRecordingStateFailed);
    // One save now has to carry a changed record, a deleted child and a deleted recording
    // together.
    store->deleteObject(stream->Files()[0]);
    store->deleteObject(other);
    EXPECT_TRUE(store->hasChanges());
    ASSERT_TRUE(store->save());
    EXPECT_FALSE(store->hasChanges());

    reopen();
    ASSERT_EQ(store->recordings().size(), 1u);
    EXPECT_EQ(store->recordings()[0]->FaultString(), "broken");
    ASSERT_EQ(store->recordings()[0]->PrimaryStream()->Files().size(), 1u);
    EXPECT_EQ(store->recordings()[0]->PrimaryStream()->Files()[0]->remotePath(), "b");

    // Deleting a recording takes its streams, files, segments and events along.
    store->deleteObject(store->recordings()[0]);
    ASSERT_TRUE(store->save());
    store.reset();
    RawStore raw(storePath);
    // The rows are counted over the raw connection because a child row left without its recording
    // would not show up in recordings().
    for (QString table : {"Recording", "Stream", "FileUpload", "Segment", "Event"}) {
        EXPECT_EQ(raw.scalar("SELECT count(*) FROM \"" + table + "\"").toInt(), 0) << table.toStdString();
    }
}

TEST_F(RecordingStoreTest, UnsavedChangesAreNotInTheFile) {
    Recording::insertInManagedObjectContext(*store);
    // The test neither saves nor drains the main queue before this, so work that the insert may
    // have posted is not run by the test itself.
    reopen();
    EXPECT_TRUE(store->recordings().empty());
}

TEST_F(RecordingStoreTest, ObserversHearTheKeyAndEveryValueDerivedFromIt) {
    auto* recording = Recording::insertInManagedObjectContext(*store);
    std::vector<std::string> heard;
    for (const char* key : {"State", "DetailedStatus", "isUploading", "RecordingLengthDisplay", "canUpload",
                            "ViewerLink", "folderDescription"}) {
        // The key is captured by value since the loop variable moves on; the list is captured by
        // reference and has to outlive the setter calls below.
        recording->addObserver(key, [&heard, key] { heard.push_back(key); });
    }
    recording->setState(BRVRecordingStateUploading);
    // The observers run inside the setter, as nothing is drained before this check. The whole list
    // is compared, so a key told twice, out of order or without need fails too.
    EXPECT_EQ(heard, (std::vector<std::string>{"State", "DetailedStatus", "isUploading", "RecordingLengthDisplay"}));
    heard.clear();
    recording->setServer("other.example");
    EXPECT_EQ(heard, (std::vector<std::string>{"DetailedStatus", "canUpload"}));
    heard.clear();
    recording->setPreparing(true);
    EXPECT_EQ(heard, (std::vector<std::string>{"DetailedStatus"}));
    heard.clear();
    recording->setSessionGroupName("Physics");
    EXPECT_EQ(heard, (std::vector<std::string>{"folderDescription"}));
}

TEST_F(RecordingStoreTest, ChangeObserversHearWhatASaveWrote) {
    std::vector<StoreChanges> notices;
    store->addChangeObserver([&](const StoreChanges& changes) { notices.push_back(changes); });
    auto* recording = Recording::insertInManagedObjectContext(*store);
    ASSERT_TRUE(store->save());
    recording->setLength("00:10");
    ASSERT_TRUE(store->save());
    store->deleteObject(recording);
    ASSERT_TRUE(store->save());
    ASSERT_EQ(notices.size(), 3u);
    // The recording is deleted by now. Its pointer is only compared with the noted ones here and
    // must not be followed.
    EXPECT_EQ(notices[0].inserted, std::vector<Entity*>{recording});
    EXPECT_EQ(notices[1].updated, std::vector<Entity*>{recording});
    // The notice gives deletions as a number, not as pointers.
    EXPECT_EQ(notices[2].deletedCount, 1u);
}

TEST_F(RecordingStoreTest, AStoreOfANewerVersionIsRefused) {
    store.reset();
    {
        // The inner block closes the raw connection before the store tries to open the same file.
        RawStore raw(storePath);
        raw.scalar("PRAGMA user_version");
        QSqlQuery(raw.db).exec("PRAGMA user_version=3");
    }
    brv::Error error;
    EXPECT_EQ(RecordingStore::open(storePath, *environment, &error), nullptr);
    EXPECT_EQ(error.code(), 2);
}

// A file the store cannot use is left exactly as it was, and nothing is
// written beside it: it is the user's data, kept for whoever can read it.
TEST_F(RecordingStoreTest, AFileTheStoreRefusesStaysUntouched) {
    store.reset();
    // The fixture has already made a valid store here; it is closed and removed so that the cases
    // can put their own file in its place.
    std::filesystem::remove(storePath);
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not a database", [&] { std::ofstream(storePath) << std::string(4096, 'x'); }},
        {"a newer version's store",
         [&] {
             // A real SQLite database, but with a foreign table and a version far above the
             // store's own. The connection closes when the lambda returns, so the bytes are
             // settled before they are read.
             RawStore raw(storePath);
             QSqlQuery(raw.db).exec("CREATE TABLE Later (id INTEGER)");
             QSqlQuery(raw.db).exec("PRAGMA user_version=9");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(storePath);
        c.make();
        // The bytes are compared, not the tables, so even a change to the database header alone
        // would be noticed.
        std::string before = brv::test::readFile(storePath);
        EXPECT_EQ(RecordingStore::open(storePath, *environment), nullptr);
        EXPECT_EQ(brv::test::readFile(storePath), before);
        // SQLite puts its write-ahead log beside the database under this suffix. Neither case
        // creates one itself, so finding it would mean that the refused open had gone as far as
        // using that mode.
        EXPECT_FALSE(std::filesystem::exists(storePath + "-wal"));
    }
}

TEST_F(RecordingStoreTest, AStoreInMemoryWorksWithoutAFile) {
    auto memory = RecordingStore::openInMemory(*environment);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->path(), "");
    auto* recording = Recording::insertInManagedObjectContext(*memory);
    recording->setSessionName("Kept in memory");
    EXPECT_TRUE(memory->save());
    ASSERT_EQ(memory->recordings().size(), 1u);
    // Insert, change and deletion are saved one by one, so that each kind of write is tried
    // without a file.
    recording->setSessionName("Changed");
    EXPECT_TRUE(memory->save());
    memory->deleteObject(recording);
    EXPECT_TRUE(memory->save());
    EXPECT_TRUE(memory->recordings().empty());
}

// Every failed save is told to the handler, later and on the main queue, and
// a save that works again tells nothing.
TEST_F(RecordingStoreTest, EveryFailedSaveIsToldToTheFailureHandler) {
    std::vector<std::string> failures;
    store->setSaveFailureHandler([&](const brv::Error& error) { failures.push_back(error.message()); });
    // The store stays open this time: the raw connection changes the same file under it, and the
    // next save meets the altered schema.
    RawStore raw(storePath);
    // Another connection takes the table away, so that the insert fails.
    ASSERT_TRUE(QSqlQuery(raw.db).exec("ALTER TABLE Recording RENAME TO Hidden"));
    Recording::insertInManagedObjectContext(*store);
    // What the new record saves by itself fails too; only ours are counted.
    drainMainQueue();
    failures.clear();

    brv::Error error;
    // The caller learns of the failure at once through the result and the error, while the
    // handler's call is still waiting in the main queue.
    EXPECT_FALSE(store->save(&error));
    EXPECT_TRUE(failures.empty()) << "told inside the save";
    store->saveManagedObjects();
    drainMainQueue();
    // One message comes from save(), although its caller was already given the error, and one from
    // saveManagedObjects().
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], error.message());

    ASSERT_TRUE(QSqlQuery(raw.db).exec("ALTER TABLE Hidden RENAME TO Recording"));
    brv::Error again;
    // The failed saves have not dropped the pending record: nothing is inserted again, yet this
    // save writes it, and the table ends up with exactly one row.
    EXPECT_TRUE(store->save(&again)) << again.message();
    drainMainQueue();
    EXPECT_EQ(failures.size(), 2u);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM Recording").toInt(), 1);
}

// A process that writes the store is killed with SIGKILL while it saves as
// fast as it can; every save it reported as done must be in the file, and the
// file must read back whole.
TEST_F(RecordingStoreTest, KillNineWhileSavingLosesNoCommittedSave) {
    // The fixture's store plays no part here; the child process writes to a file of its own.
    store.reset();
    std::string writerStore = (dir.path() / "killed.sqlite").string();
    int before = 0;
    for (int round = 0; round < 3; ++round) {
        QProcess writer;
        // The writer takes the store's path and a folder, and prints a running count of finished
        // saves, one number per line. Hence the latest line read is enough, and nothing has to be
        // added up.
        writer.start(STORE_WRITER_PATH, {QString::fromStdString(writerStore), QString::fromStdString(dir.path())});
        ASSERT_TRUE(writer.waitForStarted());
        int reported = 0;
        // The targets are 20, 35 and 50, so the kill falls at a different point in each round.
        int target = 20 + round * 15;
        // Ten seconds without output end the loop; the assertion below then fails and shows what
        // the writer put on its error stream.
        while (reported < target && writer.waitForReadyRead(10000)) {
            while (writer.canReadLine()) reported = writer.readLine().trimmed().toInt();
        }
        ASSERT_GE(reported, target) << writer.readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        // The process must be gone before its output is complete and before the file is opened
        // again.
        writer.waitForFinished();
        // Lines written before the kill and not yet read count as done too.
        while (writer.canReadLine()) reported = writer.readLine().trimmed().toInt();

        {
            // This block closes the raw connection before the store opens the file.
            // integrity_check answers with the single row "ok" when it finds nothing wrong.
            RawStore raw(writerStore);
            EXPECT_EQ(raw.scalar("PRAGMA integrity_check").toString(), "ok");
        }
        brv::Error error;
        auto reopened = RecordingStore::open(writerStore, *environment, &error);
        ASSERT_TRUE(reopened) << error.message();
        // Each round adds to the same store.
        int count = static_cast<int>(reopened->recordings().size());
        // At least, not exactly: a save may have been committed just before the kill without its
        // line being printed. The writer's count starts anew in each round; with 22 recordings
        // before and 36 reported, 58 or more must be found.
        EXPECT_GE(count, before + reported);
        before = count;
        for (Recording* recording : reopened->recordings()) {
            // A recording is saved together with its stream and two files, so a save written by
            // halves would show up as a recording that lacks some of them.
            ASSERT_NE(recording->PrimaryStream(), nullptr);
            ASSERT_EQ(recording->PrimaryStream()->Files().size(), 2u);
        }
    }
}

}  // namespace
}  // namespace recorder::test
