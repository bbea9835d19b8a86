/*
 * Runs the real upload job service on a real job database in a temporary directory, with the
 * upload server replaced by a fake and time by a clock that moves only when told to. A test stores
 * its jobs, sets the fake's hooks, starts the service and then runs the event loop until the
 * stored record or the count of registered operations shows the result. The operations need that
 * loop to move on, while the upload hooks are called on other threads, so a hook that blocks holds
 * up its own job and not the test. State shared with such a hook is therefore atomic or guarded by
 * a mutex.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "base/PosixError.h"
#include "dispatch/Dispatch.h"
#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"
#include "tests/recorder/Liftwell/FakeUploadService.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;
using namespace liftwell::test;

namespace {

// A file system of a few hundred kilobytes of its own (a tmpfs), which a
// test fills to the last byte and empties again.
class SmallDisk {
public:
    // Mounting can be refused, so the constructor does not fail: it keeps the system's reason for
    // the skip message and leaves the disk unmounted.
    explicit SmallDisk(std::filesystem::path where) : path_(std::move(where)) {
        std::filesystem::create_directories(path_);
        if (::mount("liftwell-test", path_.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0)
            mounted_ = true;
        else
            why_ = brv::systemText(errno);
    }
    ~SmallDisk() {
        // Detaching works even while files on the disk are still open, as the database is when a
        // test ends early on a failed assertion.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    // To be checked before fill(): on an unmounted path the filler would grow until the
    // surrounding file system is full.
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }
    // Any thread.
    void fill() {
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, '\0');
        // Whole blocks go first for speed; single bytes then use up whatever is left when a block
        // no longer fits.
        while (::write(fd, block.data(), block.size()) > 0) {}
        const char byte = 0;
        while (::write(fd, &byte, 1) > 0) {}
        ::close(fd);
    }
    // Gives back only the filler's room; the database files on the same disk stay as they are.
    void empty() { std::filesystem::remove(path_ / "filler"); }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_;
};

class JobServiceTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so tests may use db_ without
    // checking it.
    void SetUp() override {
        brv::Error error;
        db_ = BRVJobDatabase::open((dir_.path() / "Liftwell.sqlite").string(), &error);
        ASSERT_TRUE(db_) << error.message();
    }
    void TearDown() override {
        // A thread that blocks opening a FIFO for reading is let go by a
        // writer that comes and goes, so that a failing test ends instead of
        // waiting for ever in the service's end.
        std::jthread fifoWriter;
        // Started before the service is destroyed and stopped after it: leaving this function asks
        // the thread to stop and joins it, so it serves the FIFOs for the whole of the reset
        // below.
        if (!fifos_.empty())
            fifoWriter = std::jthread([this](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    // Without O_NONBLOCK this open would itself wait for a reader. With it, a FIFO
                    // nobody reads fails at once and is tried again 20 milliseconds later.
                    for (const std::string& fifo : fifos_)
                        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                            ::close(fd);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        service_.reset();
    }

    // The content is nothing but x, so a test can work out the expected digest from the size
    // alone.
    std::string makeFile(const std::string& name, std::size_t size) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path.string();
    }
    // The remote path is the part after the last slash, so "/tmp/d/a.mp4" is sent as "a.mp4", and
    // that is the name the fake's recorded calls are compared with. Sizes and progress are not
    // given.
    void addJob(const std::string& id, const std::vector<std::string>& files, const char* state = "running") {
        QJsonArray list;
        for (const std::string& file : files)
            list.append(QJsonObject{{"local_path", QString::fromStdString(file)},
                                    {"remote_path", QString::fromStdString(file.substr(file.rfind('/') + 1))}});
        brv::Error error;
        ASSERT_TRUE(BRVUploadJobStore(*db_).addJob({{"id", QString::fromStdString(id)},
                                                    {"server_url", "https://example.test/r"},
                                                    {"session_id", "S"},
                                                    {"state", state},
                                                    {"file_list", list}},
                                                   &error))
            << error.message();
    }
    // Jobs stored as running are taken up from here on, so the hooks of receiver_ have to be set
    // and db_ has to be final before this call. Each service the factory makes reports to the one
    // receiver_, which therefore sees the calls of all jobs together.
    void startService() {
        BRVRemoteUploadJobService::Options options;
        options.serviceFactory = [this](const std::string&) { return std::make_unique<FakeUploadService>(receiver_); };
        service_ = std::make_unique<BRVRemoteUploadJobService>(*db_, clock_, options);
    }
    // Reads the store afresh on each call, so tests see what was saved and not what an operation
    // holds in memory. A missing job gives a default one, so the comparison that follows fails
    // instead of dereferencing nothing.
    BRVManagedUploadJob job(const std::string& id) {
        brv::Error error;
        auto found = BRVUploadJobStore(*db_).jobWithID(id, &error);
        return found ? *found : BRVManagedUploadJob{};
    }
    bool waitForState(const std::string& id, BRVUploadJobState state) {
        return brv::test::runEventLoopUntil([&] { return job(id).state() == state; });
    }
    // A job's final state can be seen before its operation is gone, so tests wait for both. Idle
    // does not mean finished: a postponed job has no operation either, only a re-queue timer.
    bool waitForIdle() {
        return brv::test::runEventLoopUntil([&] { return service_->registeredOperations() == 0; });
    }
    // Runs the service until `done`, moving the clock on to its next pause
    // whenever nothing else is under way.
    bool runWithPausesUntil(const std::function<bool()>& done) {
        // The bound turns a job that pauses for ever into a failed test.
        for (int pause = 0; pause < 1000 && !done(); ++pause) {
            if (!brv::test::runEventLoopUntil([&] { return done() || clock_.activeTimers() > 0; })) return false;
            // Asked again because the loop also ends when `done` holds. A postponed job is done
            // with its re-queue timer still pending, and moving the clock then would fire it
            // before the test has looked.
            if (!done()) clock_.advanceToNextCall();
        }
        return done();
    }
    // Changes the stored record only. An operation already under way is told separately, through
    // cancelJobWithJobID or a restart.
    void setState(const std::string& id, BRVUploadJobState state) {
        BRVManagedUploadJob stored = job(id);
        stored.setState(state);
        brv::Error error;
        ASSERT_TRUE(BRVUploadJobStore(*db_).saveJob(stored, &error));
    }

    // A readable file of another user, with bytes that must never be sent.
    std::string otherUsersFile() {
        // Without root no file can be given away, so a readable file that belongs to root takes
        // its place.
        if (::geteuid() != 0) return "/etc/passwd";
        const std::string path = makeFile("other", 64);
        std::ofstream(path, std::ios::binary) << "another user's secret";
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        return path;
    }
    void swapForFifo(const std::string& path) {
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Remembered so that TearDown can release a thread stuck opening it.
        fifos_.push_back(path);
    }
    void swapForSymlink(const std::string& path, const std::string& target) {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(target, path);
    }

    brv::test::TempDir dir_;
    brv::ManualClock clock_;
    std::unique_ptr<BRVJobDatabase> db_;
    FakeReceiver receiver_;
    // Declared after the clock, the database and the receiver it uses, so that it is destroyed
    // before them even without the reset in TearDown.
    std::unique_ptr<BRVRemoteUploadJobService> service_;
    std::vector<std::string> fifos_;
};

}  // namespace

// The job is in the store before the service exists, so nothing but the start itself can have
// taken it up.
TEST_F(JobServiceTest, ARunningJobIsTakenUpAtStartAndCompletesWhenItsLastFileCloses) {
    const std::string a = makeFile("a.mp4", 10), b = makeFile("b.mp4", 0);
    addJob("J", {a, b});
    startService();
    ASSERT_TRUE(waitForState("J", kJobStateCompleted));
    const BRVManagedUploadJob done = job("J");
    EXPECT_EQ(done.errorState(), kErrorStateNone);
    EXPECT_FALSE(done.error());
    for (const BRVManagedUploadFile& file : done.fileList()) {
        EXPECT_TRUE(file.closed()) << file.localPath();
        EXPECT_EQ(file.bytesUploaded(), file.totalBytes()) << file.localPath();
    }
    // addJob gave no size, so the 10 was found from the file on the way.
    EXPECT_EQ(job("J").fileWithLocalPath(a)->totalBytes(), 10u);
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, AJobWithoutFilesCompletesWithoutAServerCall) {
    addJob("Empty", {});
    startService();
    ASSERT_TRUE(waitForState("Empty", kJobStateCompleted));
    brv::Error error;
    ASSERT_TRUE(service_->restartUploadForJobWithJobID("Empty", &error)) << error.message();
    // Checked without running the event loop in between: restarting a job with no files completes
    // it within the call.
    EXPECT_EQ(job("Empty").state(), kJobStateCompleted);
    EXPECT_EQ(service_->registeredOperations(), 0u);
    EXPECT_EQ(receiver_.callCount(), 0u);
}

TEST_F(JobServiceTest, FailuresThatCannotBeRetriedEndTheJobErroredWithTheirKind) {
    const std::string a = makeFile("a.mp4", 4);
    const std::string gone = makeFile("gone.mp4", 4);
    addJob("Missing", {a, gone});
    // Removed only after the job was stored, so the loss is met during the upload. The job's other
    // file, a.mp4, is there, and one missing file is enough to fail the whole job.
    std::filesystem::remove(gone);
    addJob("Verify", {a});
    receiver_.verify = [](brv::Error* error) {
        *error = serverFault("MalformedChecksum");
        return false;
    };
    startService();
    ASSERT_TRUE(waitForState("Missing", kJobStateErrored));
    EXPECT_EQ(job("Missing").error(), "Cannot find upload file");
    EXPECT_EQ(job("Missing").errorState(), kErrorStateInit);
    ASSERT_TRUE(waitForState("Verify", kJobStateErrored));
    EXPECT_EQ(job("Verify").errorState(), kErrorStateVerify);
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, ANetworkFailurePostponesTheJobWhichIsTakenUpAgainLater) {
    const std::string a = makeFile("a.mp4", 4);
    addJob("N", {a});
    // Atomic because the hook reads it on another thread while the test changes it.
    std::atomic<bool> down = true;
    receiver_.chunkSize = [&](brv::Error* error) {
        if (down) *error = brv::Error(kURLErrorDomain, kURLErrorCannotConnectToHost);
        return down ? 0 : 4;
    };
    startService();
    ASSERT_TRUE(runWithPausesUntil([&] { return service_->registeredOperations() == 0; }));
    // No operation is left, yet the stored state is still running: that is what a postponed job
    // looks like, and what lets the re-queue find it.
    EXPECT_EQ(job("N").state(), kJobStateRunning);
    const std::size_t callsBefore = receiver_.callsOf("ChunkSize").size();
    down = false;
    // The re-queue is due more than 70 and at most 70.3 seconds after the operation ended: the
    // first step must bring no new call, the second must bring the job back.
    clock_.advance(70.0);
    brv::test::processEvents();
    EXPECT_EQ(receiver_.callsOf("ChunkSize").size(), callsBefore);
    clock_.advance(0.3);
    ASSERT_TRUE(waitForState("N", kJobStateCompleted));
}

TEST_F(JobServiceTest, APauseDuringARetryPauseLeavesTheJobPaused) {
    const std::string a = makeFile("a.mp4", 4);
    addJob("P", {a});
    // The server never confirms the chunk: it waits out a pause before each
    // repeat, and the client pauses the job during the first one.
    receiver_.upload = [](const std::string&, std::uint64_t, brv::Error*) {
        // A fixed string that is not the digest of the chunk; a confirming server answers with
        // base64String(md5Digest(chunk)), as the hooks of other tests do.
        return std::optional<std::string>("AAAAAAAAAAAAAAAAAAAAAA==");
    };
    startService();
    // An active timer shows that the operation has reached its pause, so the cancel below meets a
    // waiting operation and not a sending one.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return clock_.activeTimers() > 0; }));
    ASSERT_EQ(receiver_.callsOf("UploadChunk").size(), 1u);
    // Stored before the cancel, so that an operation that ends finds its job paused already.
    setState("P", kJobStatePaused);
    service_->cancelJobWithJobID("P");
    ASSERT_TRUE(waitForIdle());
    brv::test::processEvents();
    EXPECT_EQ(clock_.activeTimers(), 0) << "the pause outlived the pause of its job";
    EXPECT_EQ(job("P").state(), kJobStatePaused);
    EXPECT_EQ(job("P").errorState(), kErrorStateNone);
    // 80 seconds is beyond the 70.3 within which a postponed job comes back, so a re-queue left
    // behind would have shown itself.
    clock_.advance(80.0);  // the re-queue takes up running jobs only
    brv::test::processEvents();
    EXPECT_EQ(receiver_.callsOf("UploadChunk").size(), 1u);
}

TEST_F(JobServiceTest, ARequeueTimerIsLetGoOnceItHasFired) {
    addJob("N", {makeFile("a.mp4", 4)});
    receiver_.chunkSize = [](brv::Error* error) {
        *error = brv::Error(kURLErrorDomain, kURLErrorCannotConnectToHost);
        return 0;
    };
    startService();
    for (int round = 0; round < 3; ++round) {
        // Goes through the retry pauses up to the point where the operation gives up, leaving the
        // re-queue as the timer the next step fires.
        ASSERT_TRUE(runWithPausesUntil([&] { return service_->registeredOperations() == 0; })) << round;
        ASSERT_EQ(service_->keptRequeueTimers(), 1u) << round;
        ASSERT_TRUE(clock_.advanceToNextCall());  // the re-queue
        brv::test::processEvents();
        // Three rounds show that a fired timer is dropped each time; were they kept, the count
        // would grow by one with every postponement.
        EXPECT_EQ(service_->keptRequeueTimers(), 0u) << round;
    }
}

// An earlier run sent the whole file and the server closed it, but the saves
// of its progress were lost: the store still says half of it went.
TEST_F(JobServiceTest, AFileTheServerHoldsClosedAlreadyIsVerifiedAndClosedInsteadOfFailing) {
    const std::string a = makeFile("a.mp4", 8);
    addJob("J", {a});
    BRVManagedUploadJob stored = job("J");
    // Half of the eight bytes, so the upload resumes at offset 4 and the server's refusal comes on
    // its first chunk.
    stored.fileList()[0].setBytesUploaded(4);
    brv::Error error;
    ASSERT_TRUE(BRVUploadJobStore(*db_).saveJob(stored, &error)) << error.message();
    receiver_.upload = [](const std::string&, std::uint64_t, brv::Error* fault) -> std::optional<std::string> {
        *fault = serverFault("FileClosed");
        return std::nullopt;
    };
    startService();
    ASSERT_TRUE(waitForState("J", kJobStateCompleted)) << job("J").error().value_or("");
    // One call only: the refusal is taken as an answer and not repeated like a failed chunk.
    EXPECT_EQ(receiver_.callsOf("UploadChunk").size(), 1u);
    ASSERT_EQ(receiver_.callsOf("VerifyFile").size(), 1u);
    // The digest covers all eight bytes, so the four that were skipped as sent already have to be
    // read from the file too.
    EXPECT_EQ(receiver_.callsOf("VerifyFile")[0].checksum, base64String(md5Digest(std::string(8, 'x'))));
    EXPECT_TRUE(job("J").fileList()[0].closed());
    EXPECT_EQ(job("J").fileList()[0].bytesUploaded(), 8u);
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, ProgressTheFullDiskRefusedIsKeptAndSavedOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
    SmallDisk disk(dir_.path() / "small");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.why();
    brv::Error error;
    // Replaces the database SetUp opened. This has to happen before startService, which hands the
    // service a reference to it.
    db_ = BRVJobDatabase::open((disk.path() / "Liftwell.sqlite").string(), &error);
    ASSERT_TRUE(db_) << error.message();
    const std::string a = makeFile("a.mp4", 12);
    addJob("J", {a});
    // The disk fills while the second chunk goes; the store then takes no
    // progress at all, not even the file's close.
    receiver_.upload = [&](const std::string& chunk, std::uint64_t offset, brv::Error*) {
        // Offset 4 is the second chunk of the twelve bytes, so some progress can be saved before
        // the disk is full.
        if (offset == 4) disk.fill();
        return std::optional<std::string>(base64String(md5Digest(chunk)));
    };
    startService();
    // The operation ends although its progress could not be saved; what is unsaved stays with the
    // service, not with the operation.
    ASSERT_TRUE(waitForIdle());
    brv::test::processEvents();
    ASSERT_EQ(receiver_.callsOf("TryCloseFile").size(), 1u);
    EXPECT_EQ(job("J").state(), kJobStateRunning) << "the disk took the close after all";

    disk.empty();
    // The clock has stood still until now, so this step is what brings on the next attempt to
    // save.
    clock_.advance(BRVRemoteUploadJobService::kSaveAgainSeconds);
    brv::test::processEvents();
    const BRVManagedUploadJob saved = job("J");
    EXPECT_EQ(saved.state(), kJobStateCompleted);
    EXPECT_EQ(saved.fileList()[0].bytesUploaded(), 12u);
    EXPECT_TRUE(saved.fileList()[0].closed());
    EXPECT_EQ(service_->jobsWithUnsavedProgress(), 0u);
    // The local disk goes before TearDown runs, so the service and then the database on it are let
    // go here, in that order because the service uses the database.
    service_.reset();
    db_.reset();
}

TEST_F(JobServiceTest, AtMostFiveJobsUploadAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0, most = 0;
    bool released = false;
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error*) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        // Keeps the highest count seen, which also catches a sixth upload that came in after the
        // test had stopped waiting for five.
        most = std::max(most, ++inFlight);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        // Counted down before the hook returns and frees the thread, so the sixth job brings the
        // count back to five and not to six.
        --inFlight;
        return base64String(md5Digest(chunk));
    };
    for (int i = 0; i < 6; ++i) addJob("J" + std::to_string(i), {makeFile("f" + std::to_string(i), 4)});
    startService();
    // The operations move on through this thread's queue meanwhile.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        std::lock_guard lock(mutex);
        return inFlight == 5;
    }));
    // The sixth job is registered like the others and waits for its turn.
    EXPECT_EQ(service_->registeredOperations(), 6u);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(waitForState("J" + std::to_string(i), kJobStateCompleted));
    EXPECT_EQ(most, 5);
}

TEST_F(JobServiceTest, WaitingJobsStartInTheOrderTheyCameAndAPausedOneNeverStarts) {
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    bool released = false;
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error*) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        // Never counted down: this is the number of uploads begun, and only the first five are
        // waited for.
        ++inFlight;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return base64String(md5Digest(chunk));
    };
    for (int i = 0; i < 8; ++i) addJob("J" + std::to_string(i), {makeFile("f" + std::to_string(i), 4)});
    startService();
    // The operations move on through this thread's queue meanwhile.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        std::lock_guard lock(mutex);
        return inFlight == 5;
    }));
    // J5 to J7 wait for a thread; the client pauses J5 meanwhile.
    setState("J5", kJobStatePaused);
    // J5 has not started, so the cancel has to take it out of the waiting jobs; there is no upload
    // of its own to stop.
    service_->cancelJobWithJobID("J5");
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    for (const char* id : {"J0", "J1", "J2", "J3", "J4", "J6", "J7"}) ASSERT_TRUE(waitForState(id, kJobStateCompleted));
    ASSERT_TRUE(waitForIdle());
    std::vector<std::string> started;
    for (const FakeCall& call : receiver_.callsOf("UploadChunk")) started.push_back(call.file);
    // Eight jobs without J5, each with a single chunk of four bytes.
    ASSERT_EQ(started.size(), 7u);
    // Compared as sets, since jobs that run side by side may reach the server in either order.
    // What is fixed is that the first five calls belong to the first five jobs and the last two to
    // J6 and J7.
    EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 5),
              (std::set<std::string>{"f0", "f1", "f2", "f3", "f4"}));
    EXPECT_EQ(std::set<std::string>(started.begin() + 5, started.end()), (std::set<std::string>{"f6", "f7"}));
    EXPECT_EQ(job("J5").state(), kJobStatePaused);
}

TEST_F(JobServiceTest, ARestartResetsProgressAndAStoppedOperationLeavesItsSuccessorRegistered) {
    const std::string a = makeFile("a.mp4", 8);
    addJob("R", {a});
    std::mutex mutex;
    std::condition_variable changed;
    int uploads = 0;
    bool releaseFirst = false;
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error*) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        // Only the first upload is held; the successor's uploads pass while the old operation is
        // still stuck here.
        if (++uploads == 1) {
            changed.notify_all();
            changed.wait(lock, [&] { return releaseFirst; });
        }
        return base64String(md5Digest(chunk));
    };
    startService();
    // The operations move on through this thread's queue meanwhile.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        std::lock_guard lock(mutex);
        return uploads == 1;
    }));
    BRVManagedUploadJob stored = job("R");
    // Progress that the restart has to throw away: were it kept, the new upload would begin at
    // offset 4.
    stored.fileList()[0].setBytesUploaded(4);
    stored.setState(kJobStateRestart);
    brv::Error error;
    ASSERT_TRUE(BRVUploadJobStore(*db_).saveJob(stored, &error));
    ASSERT_TRUE(service_->restartUploadForJobWithJobID("R", &error)) << error.message();
    EXPECT_EQ(job("R").fileList()[0].bytesUploaded(), 0u);
    // The first operation is still held in the hook, so a count of one means the successor has
    // taken its place under the same job ID.
    EXPECT_EQ(service_->registeredOperations(), 1u);
    {
        std::lock_guard lock(mutex);
        releaseFirst = true;
        changed.notify_all();
    }
    // The old operation ends around now. If it removed the entry by job ID alone, it would take
    // the successor's registration with it.
    ASSERT_TRUE(waitForState("R", kJobStateCompleted));
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, AFileSwappedAfterTheJobWasAcceptedIsNeverSentAndFailsItsJobWithTheReason) {
    const std::string other = otherUsersFile();
    struct Case {
        const char* id;
        std::function<void(const std::string&)> swap;
        const char* reason;
    };
    // Both links are refused for being links, whatever they point to, so the reason is the same
    // for a plain file and for a device whose data never ends.
    const std::vector<Case> cases = {
        {"Symlink", [&](const std::string& path) { swapForSymlink(path, other); }, "symbolic link"},
        {"Device", [&](const std::string& path) { swapForSymlink(path, "/dev/zero"); }, "symbolic link"},
        {"Fifo", [&](const std::string& path) { swapForFifo(path); }, "not a regular file"},
        {"Directory",
         [&](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "not a regular file"},
    };
    // The order matters: each job is stored with a regular file, and the swap comes between that
    // check and the upload.
    for (const Case& c : cases) {
        const std::string path = makeFile(std::string(c.id) + ".mp4", 10);
        addJob(c.id, {path});  // checked and accepted here
        c.swap(path);
    }
    // An ordinary job among the bad ones shows that the service still sends, so the absence of
    // other calls below means something.
    const std::string good = makeFile("good.mp4", 10);
    addJob("Good", {good});
    startService();
    ASSERT_TRUE(waitForState("Good", kJobStateCompleted));
    for (const Case& c : cases) {
        ASSERT_TRUE(waitForState(c.id, kJobStateErrored)) << c.id;
        EXPECT_EQ(job(c.id).errorState(), kErrorStateInit) << c.id;
        EXPECT_NE(job(c.id).error().value_or("").find(c.reason), std::string::npos)
            << c.id << ": " << job(c.id).error().value_or("");
    }
    // These calls carry a file's bytes or digest or close it; one naming a swapped file would mean
    // that its content had been read and used.
    for (const char* method : {"UploadChunk", "VerifyFile", "TryCloseFile"})
        for (const FakeCall& call : receiver_.callsOf(method)) EXPECT_EQ(call.file, "good.mp4") << method;
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, FiveFilesSwappedForFifosOrDevicesHoldUpNoOtherJob) {
    std::vector<std::string> ids;
    // Five, as many as may upload at once: if each of these blocked its thread on opening or
    // reading, no thread would be left for Next.
    for (int i = 0; i < 5; ++i) {
        const std::string id = "Bad" + std::to_string(i);
        const std::string path = makeFile(id + ".mp4", 4);
        addJob(id, {path});
        if (i == 0)
            swapForSymlink(path, "/dev/zero");
        else
            swapForFifo(path);
        ids.push_back(id);
    }
    addJob("Next", {makeFile("next.mp4", 4)});
    startService();
    ASSERT_TRUE(waitForState("Next", kJobStateCompleted));
    // Not waited for: the five came before Next, so they are expected to have failed by the time
    // it completes.
    for (const std::string& id : ids) EXPECT_EQ(job(id).state(), kJobStateErrored) << id;
    ASSERT_TRUE(waitForIdle());
}

TEST_F(JobServiceTest, AFileOfAnotherUserPutInItsPlaceIsNeverSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string path = makeFile("a.mp4", 10);
    addJob("J", {path});
    const std::string other = otherUsersFile();
    // A rename keeps the owner, and the result is a regular file under the expected name, so
    // neither the link check nor the file type check can refuse it, only the owner check.
    std::filesystem::rename(other, path);
    startService();
    ASSERT_TRUE(waitForState("J", kJobStateErrored));
    EXPECT_NE(job("J").error().value_or("").find("belongs to another user"), std::string::npos)
        << job("J").error().value_or("");
    EXPECT_TRUE(receiver_.callsOf("UploadChunk").empty());
    ASSERT_TRUE(waitForIdle());
}
