/*
 * Checks how lists of JSON entries are written to state files, read back, and moved or copied
 * aside when they cannot be read in full. The fixture gives each test its own folder, a captured
 * log and a clock standing at a fixed second, so that the names of files put aside can be written
 * out in full. The load tests lay down a file by hand, load it, and then look at the entries, the
 * folder and the log together. The writer tests mostly put a recording function in place of the
 * disk, which makes the order and number of writes visible; those about queued writes must wait
 * until the first one is under way before handing in more.
 */
#include "brivarod/StateFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <QJsonValue>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "tests/brivarod/Logger/SystemLogCapture.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

namespace fs = std::filesystem;

// Replaces the content byte for byte, without line-end conversion. The stream closes on return, so
// the bytes can be read back straight after the call.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A directory is listed in no particular order, hence the sort. Comparing the full list also shows
// a leftover file nobody thought to look for.
std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class StateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a folder
        // that could not be made.
        ASSERT_TRUE(dir.isValid());
        // Names the file without creating it; a test that needs one writes it itself.
        path = (dir.path() / "state.json").string();
        // 2024-05-01 09:00:00 UTC
        clock.setWallNow(std::chrono::system_clock::from_time_t(1714554000));
    }

    brv::test::TempDir dir{"brivarod-state"};
    std::string path;
    brv::ManualClock clock;
    test::SystemLogCapture log;
};

TEST_F(StateFilesTest, EncodesSortedIndentedWithAFinalLineFeed) {
    // The keys are given unsorted and expected in alphabetical order at both levels. The offset is
    // beyond 32 bits and must come out as plain digits, 6000000000, not in exponent form.
    QJsonObject part{{"size", 5242880}, {"offset", qint64(6000000000)}, {"path", "/rec/a b/video.mp4"}, {"number", 2}};
    QJsonObject element{{"state", QJsonObject{{"name", "uploading"}}},
                        {"authToken", ""},
                        {"parts", QJsonArray{part}},
                        {"signedUrl", QJsonValue::Null}};
    const QByteArray expected =
        "[\n"
        "    {\n"
        "        \"authToken\": \"\",\n"
        "        \"parts\": [\n"
        "            {\n"
        "                \"number\": 2,\n"
        "                \"offset\": 6000000000,\n"
        "                \"path\": \"/rec/a b/video.mp4\",\n"
        "                \"size\": 5242880\n"
        "            }\n"
        "        ],\n"
        "        \"signedUrl\": null,\n"
        "        \"state\": {\n"
        "            \"name\": \"uploading\"\n"
        "        }\n"
        "    }\n"
        "]\n";
    EXPECT_EQ(encodeStateArray(QJsonArray{element}), expected);
    EXPECT_EQ(encodeStateArray(QJsonArray{}), QByteArray("[\n]\n")) << "an empty list is still an array";
}

TEST_F(StateFilesTest, WriteAtomicallyReplacesTheFileWithAPrivateOne) {
    writeText(path, "old");
    // The old file is made readable for others first, so the 0600 found afterwards cannot have
    // been there already and shows that the old mode is not carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    brv::Error error;
    ASSERT_TRUE(writeAtomically(path, "[\n]\n", &error)) << error.message();
    EXPECT_EQ(brv::test::readFile(path), "[\n]\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // holds as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

TEST_F(StateFilesTest, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old = "[\n    {\n        \"a\": 1\n    }\n]\n";
    writeText(path, old);
    // A file-size limit makes the write fail half-way, for any user (root
    // ignores a read-only folder).
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error; by default the signal would
    // end the test process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, because an ordinary user could not raise a lowered hard
    // limit again. Of the 4096 bytes written below, no more than 16 fit.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    brv::Error error;
    const bool written = writeAtomically(path, QByteArray(4096, 'x'), &error);
    // Put back before anything is checked: the limit holds for the whole process and would also
    // hit other files the test run writes.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_FALSE(written);
    EXPECT_NE(error.message(), "");
    EXPECT_EQ(brv::test::readFile(path), old);
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

// A missing parent folder is an error for the caller to handle, with a message set, and not
// something the write makes up for.
TEST_F(StateFilesTest, AWriteIntoAMissingFolderFails) {
    brv::Error error;
    EXPECT_FALSE(writeAtomically((dir.path() / "missing" / "state.json").string(), "[]", &error));
    EXPECT_NE(error.message(), "");
}

TEST_F(StateFilesTest, AMissingFileIsAnEmptyListAndNothingElse) {
    int calls = 0;
    // The comma expression counts the call and then accepts the entry. A missing file is a normal
    // first start and logs nothing, whereas a file that exists but is empty is put aside as
    // unreadable.
    auto entries = loadStateArray(
        path, [&](const QJsonObject&, std::string*) { return ++calls, true; }, clock);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_TRUE(folderNames(dir.path()).empty()) << "no file is made by reading";
}

// What goes is the file's own name followed by ".tmp-" and six characters, as in a1B2c3. The
// suffix notmine has seven and stays, and so does a temporary that belongs to another state file
// in the same folder.
TEST_F(StateFilesTest, TemporariesOfAnInterruptedWriteAreRemovedAtLoad) {
    writeText(path, "[]");
    writeText(path + ".tmp-a1B2c3", "half");
    writeText(dir.path() / "log-uploads-state.json.tmp-a1B2c3", "not this file's");
    writeText(path + ".tmp-notmine", "kept");
    // No entry reader is passed, which works because the list holds no entry to read.
    loadStateArray(path, {}, clock);
    EXPECT_EQ(folderNames(dir.path()),
              (std::vector<std::string>{"log-uploads-state.json.tmp-a1B2c3", "state.json", "state.json.tmp-notmine"}));
}

TEST_F(StateFilesTest, GoodEntriesAreReadInOrder) {
    writeText(path, "[{\"guid\": \"A\"}, {\"guid\": \"B\"}]");
    std::vector<std::string> seen;
    // The reader is called once per object, in file order, and returning true keeps it. What comes
    // back is the JSON objects themselves, not something the reader built.
    auto entries = loadStateArray(
        path,
        [&](const QJsonObject& o, std::string*) {
            seen.push_back(o["guid"].toString().toStdString());
            return true;
        },
        clock);
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["guid"].toString(), "B");
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"state.json"});
}

// The next save would replace a file that could not be read; moved aside, a
// person can still recover the uploads it lists.
TEST_F(StateFilesTest, AFileThatIsNotAJsonArrayIsMovedAsideUnderAFreeName) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The second content is valid JSON and is still refused, because the top level has to be an
    // array.
    const std::vector<Case> cases{
        {"not JSON", "[{\"guid\": \"A\""},
        {"an object", "{\"guid\": \"A\"}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty folder; the file put aside by the case before would
        // otherwise push the free name on from "-2" to "-3".
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        log.clear();
        writeText(path, c.content);
        // An earlier unreadable file of the same second is already aside.
        writeText(path + ".unreadable-20240501T090000Z", "earlier");

        EXPECT_TRUE(loadStateArray(path, {}, clock).empty());

        EXPECT_FALSE(fs::exists(path));
        // The name of this second is taken, so the earlier file stays as it was and the new one
        // gets "-2".
        EXPECT_EQ(brv::test::readFile(path + ".unreadable-20240501T090000Z"), "earlier");
        EXPECT_EQ(brv::test::readFile(path + ".unreadable-20240501T090000Z-2"), c.content);
        const auto lines = log.entries();
        ASSERT_GE(lines.size(), 1u);
        // Finding the text at position 0 makes this a test of the beginning only. The reason after
        // "error: " differs by case and is left open.
        EXPECT_EQ(lines[0].message.rfind("Could not load daemon state from file: " + path + ", error: ", 0), 0u)
            << lines[0].message;
        EXPECT_EQ(lines[0].level, brv::log::Level::Error);
    }
}

TEST_F(StateFilesTest, APipeInPlaceOfTheFileIsMovedAsideWithoutWaitingForAWriter) {
    // Opening a pipe for reading normally blocks until somebody opens it for writing, so the load
    // runs on a thread of its own, where the test can give up on it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto loading = std::async(std::launch::async, [&] { return loadStateArray(path, {}, clock); });
    // Safety net only: a load that waits for a writer would hang the test.
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "loading waits for a writer of the pipe";
        // Opening the write end lets a stuck reader go on, so that get() below returns. O_NONBLOCK
        // makes this open fail at once if nobody is reading, where it would otherwise block in
        // turn.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(loading.get().empty());
    EXPECT_FALSE(fs::exists(path));
    // Still a pipe under its new name, so it was renamed and not copied.
    EXPECT_TRUE(fs::is_fifo(path + ".unreadable-20240501T090000Z"));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0], "Could not load daemon state from file: " + path + ", error: Not a regular file");
}

TEST_F(StateFilesTest, BadEntriesAreSkippedAndTheFileIsCopiedAsideFirst) {
    // Entries are counted from 0 in the file's own order: the number 7 is entry 1 and the refused
    // object entry 2. The 7 is not an object and is dropped without reaching the reader.
    const std::string content = "[{\"guid\": \"A\"}, 7, {\"guid\": \"bad\"}, {\"guid\": \"B\"}]";
    writeText(path, content);
    std::vector<std::string> kept;
    auto entries = loadStateArray(
        path,
        [&](const QJsonObject& o, std::string* why) {
            // The text the reader puts into `why` ends up behind the entry number in the log line.
            if (o["guid"] == "bad") {
                *why = "unknown state";
                return false;
            }
            kept.push_back(o["guid"].toString().toStdString());
            return true;
        },
        clock);

    EXPECT_EQ(kept, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(brv::test::readFile(path), content) << "the file stays until the next save replaces it";
    // Here the content exists twice, under its own name and aside, since the good entries are
    // still in use. A file that is not an array is moved and leaves nothing behind.
    EXPECT_EQ(brv::test::readFile(path + ".unreadable-20240501T090000Z"), content);
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Could not load daemon state from file: " + path + ", error: entry 1: not an object");
    EXPECT_EQ(messages[1], "Could not load daemon state from file: " + path + ", error: entry 2: unknown state");
}

TEST_F(StateFilesTest, AsideNamesUseTheCalendarYearInUtc) {
    // 2024-12-30 is in ISO week 1 of 2025.
    const auto when = std::chrono::system_clock::from_time_t(1735560000);
    // The first attempt has no number in its name; from there the attempt is appended, so 3 gives
    // "-3". Formatting with the ISO week's year would give 2025 here.
    EXPECT_EQ(asideName("/a/state.json", when, 1), "/a/state.json.unreadable-20241230T120000Z");
    EXPECT_EQ(asideName("/a/state.json", when, 3), "/a/state.json.unreadable-20241230T120000Z-3");
}

// Holds the writer's queue inside its first write until released.
class BlockingWrites {
public:
    // The returned function keeps a pointer to this object, so the tests declare it before the
    // StateWriter, which is then destroyed first. A write is recorded before it blocks; that is
    // how waitForFirstWrite() can return while the write is still under way.
    StateWriter::WriteFunction function() {
        return [this](const std::string& path, const QByteArray& bytes, brv::Error* error) {
            std::unique_lock lock(mutex_);
            writes_.emplace_back(path, bytes.toStdString());
            entered_.notify_all();
            // Waiting gives up the mutex, so release() and writes() can be called meanwhile.
            // `released` stays true, and later writes pass straight through.
            released_.wait(lock, [&] { return released; });
            // A path containing "fail" reports a full disk, after the attempt has been recorded.
            if (path.find("fail") != std::string::npos) {
                brv::assignError(error, brv::Error("test", 1, "disk full", std::nullopt));
                return false;
            }
            return true;
        };
    }
    void waitForFirstWrite() {
        std::unique_lock lock(mutex_);
        entered_.wait(lock, [&] { return !writes_.empty(); });
    }
    // May also come before the first write, and then nothing blocks at all.
    void release() {
        std::lock_guard g(mutex_);
        released = true;
        released_.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> writes() {
        std::lock_guard g(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable entered_, released_;
    bool released = false;
    std::vector<std::pair<std::string, std::string>> writes_;
};

TEST_F(StateFilesTest, TheWriterWritesOnlyTheNewestBytesOfAFile) {
    BlockingWrites writes;
    StateWriter writer(writes.function());
    writer.write("state.json", "1");
    // Without this wait "2" or "3" could replace "1" before it was begun, and the result would
    // depend on timing.
    writes.waitForFirstWrite();
    writer.write("state.json", "2");
    writer.write("log-uploads-state.json", "L");
    // Replaces the waiting "2" and queues behind the log uploads, so the order is 1, L, 3 and "2"
    // is never written.
    writer.write("state.json", "3");
    writes.release();
    writer.flush();
    EXPECT_EQ(writes.writes(), (std::vector<std::pair<std::string, std::string>>{
                                   {"state.json", "1"}, {"log-uploads-state.json", "L"}, {"state.json", "3"}}));
}

TEST_F(StateFilesTest, TheWriterKeepsTheOrderOfFilesHandedInTogether) {
    // Each turn hands in the log uploads, then the recordings. The first turn's
    // recordings are still waiting when the second turn comes: its recordings
    // must not overtake its log uploads.
    BlockingWrites writes;
    StateWriter writer(writes.function());
    writer.write("log-uploads-state.json", "L1");
    writes.waitForFirstWrite();
    writer.write("state.json", "S1");
    writer.write("log-uploads-state.json", "L2");
    // S2 drops the waiting S1 and goes to the end, behind L2. Had it taken over the place of S1,
    // the order would be L1, S2, L2.
    writer.write("state.json", "S2");
    writes.release();
    writer.flush();
    EXPECT_EQ(writes.writes(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"log-uploads-state.json", "L1"}, {"log-uploads-state.json", "L2"}, {"state.json", "S2"}}));
}

// write() hands the bytes over and reports no result to its caller, so the log is where a failed
// save shows up.
TEST_F(StateFilesTest, TheWriterLogsAFailedSave) {
    BlockingWrites writes;
    writes.release();
    StateWriter writer(writes.function());
    writer.write("/x/fail.json", "[]");
    writer.flush();
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Could not save daemon state to file: /x/fail.json, error: disk full"});
}

TEST_F(StateFilesTest, TheWriterSkipsOnlyBytesItHasWrittenToTheFileAlready) {
    std::vector<std::pair<std::string, std::string>> writes;
    bool fail = false;
    // Plain variables without a lock will do, because the test waits for the writer after each
    // call, by writeAndWait() or flush(), before it touches them again.
    StateWriter writer([&](const std::string& file, const QByteArray& bytes, brv::Error* error) {
        writes.emplace_back(file, bytes.toStdString());
        if (fail) brv::assignError(error, brv::Error("test", 1, "disk full", std::nullopt));
        return !fail;
    });
    brv::Error error;
    const auto write = [&](const std::string& file, const char* bytes) {
        return writer.writeAndWait(file, bytes, &error);
    };
    EXPECT_TRUE(write("state.json", "A"));
    // A skipped write still reports success: the file holds these bytes.
    EXPECT_TRUE(write("state.json", "A"));              // on disk already
    EXPECT_TRUE(write("log-uploads-state.json", "A"));  // another file
    EXPECT_TRUE(write("state.json", "B"));
    EXPECT_TRUE(write("state.json", "A"));  // no longer what the file holds
    fail = true;
    // After a failure the writer no longer relies on what it knew about the file. "A" was the last
    // good write, yet it is written again afterwards.
    EXPECT_FALSE(write("state.json", "C"));
    fail = false;
    EXPECT_TRUE(write("state.json", "A"));  // the failed write may have replaced it
    // Bytes handed in without waiting are skipped by the same rule. Of the eight calls six reach
    // the function, and the list below ends with a single "A".
    writer.write("state.json", "A");
    writer.flush();
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::string>>{{"state.json", "A"},
                                                                        {"log-uploads-state.json", "A"},
                                                                        {"state.json", "B"},
                                                                        {"state.json", "A"},
                                                                        {"state.json", "C"},
                                                                        {"state.json", "A"}}));
}

TEST_F(StateFilesTest, TheWriterPutsTheBytesOnDiskByFlush) {
    // Made without a function, the writer goes to the real disk. flush() has to come before
    // reading, since write() alone does not wait.
    StateWriter writer;
    writer.write(path, "[\n]\n");
    writer.flush();
    EXPECT_EQ(brv::test::readFile(path), "[\n]\n");
}

}  // namespace
}  // namespace brivarod
