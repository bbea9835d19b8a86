/*
 * Runs the upload operation against the scripted receiver, with real files in a temporary
 * directory and a clock moved by hand, so that minutes of pauses take no real time. A test sets
 * the receiver's answers, calls run, and then compares three records: the notices in log_, the
 * calls in receiver_ and the pauses in clock_. These belong to the fixture and carry over when a
 * test calls run again. log_ must be cleared before another run, because a leftover "completed"
 * line would end the wait at once.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dispatch/Dispatch.h"
#include "dispatch/WorkerPool.h"
#include "recorder/Liftwell/Server/BRVFileUploadOperation.h"
#include "tests/recorder/Liftwell/FakeUploadService.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;
using namespace liftwell::test;

namespace {

// Every notice as one line, in the order the operation made them.
struct NoticeLog : BRVFileUploadOperationDelegate {
    std::vector<std::string> lines;
    // Failure and restart notices add their error here, in the same order as their lines. Index 0
    // may thus hold the reason for a restart rather than for the final failure.
    std::vector<brv::Error> errors;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
    static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    // The number is the running total for the file, not the length of the chunk: a 10-byte file
    // logs 4, 8, 10.
    void operationUploadedBytes(BRVFileUploadOperation*, std::uint64_t bytes, const std::string& file,
                                const std::string&) override {
        lines.push_back("uploaded " + name(file) + " " + std::to_string(bytes));
    }
    void operationFailedToUploadBytesAtOffset(BRVFileUploadOperation*, std::uint64_t offset, const std::string& file,
                                              const std::string&, const brv::Error& e) override {
        lines.push_back("uploadFailed " + name(file) + " " + std::to_string(offset) + " " + std::to_string(e.code()));
        errors.push_back(e);
    }
    void operationClosedFile(BRVFileUploadOperation*, const std::string& file, const std::string&) override {
        lines.push_back("closed " + name(file));
    }
    void operationFailedToCloseFile(BRVFileUploadOperation*, const std::string& file, const std::string&,
                                    const brv::Error& e) override {
        lines.push_back("closeFailed " + name(file) + " " + std::to_string(e.code()));
        errors.push_back(e);
    }
    // A failure that belongs to no single file arrives without a path and is logged as "-", as in
    // "initFailed - 80".
    void operationFailedToInitializeUploadOfFile(BRVFileUploadOperation*, const std::optional<std::string>& file,
                                                 const std::string&, const brv::Error& e) override {
        lines.push_back("initFailed " + (file ? name(*file) : "-") + " " + std::to_string(e.code()));
        errors.push_back(e);
    }
    // completed() looks for exactly this text as the last line, so changing it here alone would
    // leave run waiting.
    void fileUploadOperationCompleted(BRVFileUploadOperation*, const std::string&) override {
        lines.push_back("completed");
    }
    void operationRestartedUploadOfFile(BRVFileUploadOperation*, const std::string& file, const std::string&,
                                        const brv::Error& e) override {
        lines.push_back("restarted " + name(file) + " " + std::to_string(e.code()));
        errors.push_back(e);
    }
    void operationFailedToVerifyFile(BRVFileUploadOperation*, const std::string& file, const std::string&,
                                     const brv::Error& e) override {
        lines.push_back("verifyFailed " + name(file) + " " + std::to_string(e.code()));
        errors.push_back(e);
    }
};

class FileUploadOperationTest : public ::testing::Test {
protected:
    // The bytes run through the alphabet, so the content can be predicted: the first chunk of a
    // file of at least 4 bytes is "abcd". The temporary stream is closed before the path is
    // returned.
    std::string makeFile(const std::string& name, std::size_t size) {
        const auto path = dir_.path() / name;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // Runs the operation to its end: its calls on the pool as they come, and
    // each of its pauses by moving the clock on to it once nothing else is
    // under way. Notices are collected in order.
    void run(std::vector<BRVFileRecord> files) {
        // The function passed in returns a constant, so the test adds no variation of its own to
        // the pauses.
        auto retry = std::make_shared<groundwork::BRVRetryController>(true, true, [] { return 0x7fffffffu; });
        // The limits show up in the tests below: five retries after a first failed send, and 60
        // seconds between two questions about closing a file.
        operation_ = std::make_shared<BRVFileUploadOperation>(
            "S", "J", std::move(files), BRVFileUploadOperation::Limits{5, 5, 60.0},
            std::make_unique<FakeUploadService>(receiver_), retry,
            BRVFileUploadOperation::Context{clock_, brv::dispatch::mainQueue(), pool_});
        // The delegate is set before start so that no early notice is lost.
        operation_->setDelegate(&log_);
        operation_->start();
        while (!completed()) {
            // The wait ends when the run is over or a timer is pending, which means the operation
            // is pausing. A failed assertion leaves run but not the test, whose own checks still
            // follow.
            ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return completed() || clock_.activeTimers() > 0; }))
                << "stuck in " << BRVFileUploadOperation::nameOf(operation_->state());
            // The run may have completed during the wait, and then there is no pause left to skip.
            if (!completed()) clock_.advanceToNextCall();
        }
    }
    // The empty check comes first because back() on an empty vector is undefined.
    bool completed() const { return !log_.lines.empty() && log_.lines.back() == "completed"; }
    std::vector<std::uint64_t> offsetsOf(const std::string& method) {
        std::vector<std::uint64_t> offsets;
        for (const FakeCall& call : receiver_.callsOf(method)) offsets.push_back(call.offset);
        return offsets;
    }

    brv::test::TempDir dir_;
    brv::ManualClock clock_;
    // A single worker makes the service calls run one after another.
    brv::dispatch::WorkerPool pool_{"liftwell.test", 1};
    FakeReceiver receiver_;
    NoticeLog log_;
    // Declared last, so the fixture lets go of the operation before the log, receiver, pool and
    // clock it was given are destroyed.
    std::shared_ptr<BRVFileUploadOperation> operation_;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(FileUploadOperationTest, SendsAFileInChunksThenVerifiesAndClosesIt) {
    const std::string file = makeFile("a.mp4", 10);  // 2.5 chunks of 4
    const std::string empty = makeFile("e.mp4", 0);
    run({{file, "a.mp4"}, {empty, "e.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "uploaded a.mp4 8", "uploaded a.mp4 10", "closed a.mp4",
                                 "closed e.mp4", "completed"}));
    // Ten bytes in chunks of 4 start at 0, 4 and 8, and the last chunk holds the remaining 2. The
    // empty file sends no chunk but is still verified and closed, which makes two VerifyFile
    // calls.
    EXPECT_EQ(offsetsOf("UploadChunk"), (std::vector<std::uint64_t>{0, 4, 8}));
    EXPECT_EQ(receiver_.callsOf("UploadChunk").back().size, 2u);
    EXPECT_EQ(receiver_.callsOf("VerifyFile").size(), 2u);
    EXPECT_TRUE(clock_.delays().empty());
}

TEST_F(FileUploadOperationTest, AFileAlreadyOnTheServerIsOnlyVerifiedAndClosed) {
    const std::string file = makeFile("a.mp4", 8);
    // The third field says that 8 bytes are already on the server, which is the whole file, so
    // nothing is left to send.
    run({{file, "a.mp4", 8, false}});
    EXPECT_TRUE(receiver_.callsOf("UploadChunk").empty());
    EXPECT_EQ(log_.lines, (Lines{"closed a.mp4", "completed"}));
}

TEST_F(FileUploadOperationTest, AMissingFileEndsTheRunBeforeAnyServerCall) {
    const std::string file = makeFile("a.mp4", 8);
    run({{file, "a.mp4"}, {(dir_.path() / "gone.mp4").string(), "gone.mp4"}});
    // The missing file is second in the list, yet the first one is not started either: the files
    // are checked before the receiver is asked for anything.
    EXPECT_EQ(log_.lines, (Lines{"initFailed gone.mp4 78", "completed"}));
    EXPECT_EQ(receiver_.callCount(), 0u);

    log_ = {};
    // An empty list is not an error. The chunk size is still asked for once, and the run
    // completes.
    run({});
    EXPECT_EQ(log_.lines, (Lines{"completed"}));
    EXPECT_EQ(receiver_.callsOf("ChunkSize").size(), 1u);
}

TEST_F(FileUploadOperationTest, ChunkSizesTheLoopCannotUseEndTheRunAsAStartFailure) {
    const std::string file = makeFile("a.mp4", 8);
    // Zero and negative sizes could not move the loop forward, and the largest 32-bit value is
    // refused as well. The failure concerns the run as a whole, so the notice names no file.
    for (const std::int32_t size : {0, -1, 0x7fffffff}) {
        receiver_.chunkSize = [size](brv::Error*) { return size; };
        log_ = {};
        run({{file, "a.mp4"}});
        EXPECT_EQ(log_.lines, (Lines{"initFailed - 80", "completed"})) << size;
    }
    EXPECT_TRUE(receiver_.callsOf("UploadChunk").empty());
}

TEST_F(FileUploadOperationTest, AChunkTheServerKeepsGettingWrongFailsAfterTheRetryPauses) {
    const std::string file = makeFile("a.mp4", 8);
    receiver_.upload = [](const std::string&, std::uint64_t offset, brv::Error*) {
        // The wrong hash at offset 0 is never accepted, so the answer for other offsets is not
        // reached.
        return offset == 0 ? std::optional<std::string>("AAAAAAAAAAAAAAAAAAAAAA==") : std::nullopt;
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploadFailed a.mp4 0 83", "completed"}));
    // One first send and five retries make six calls, with a pause before each retry.
    EXPECT_EQ(receiver_.callsOf("UploadChunk").size(), 6u);
    ASSERT_EQ(clock_.delays().size(), 5u);
    const double expected[] = {4, 8, 16, 32, 64};
    // The pauses double from 4 to 64 seconds. The tolerance grows with the index, from 0.2 for the
    // first to 1.0 for the last.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(clock_.delays()[i], expected[i], 0.2 * (i + 1)) << i;
    // The error carries both hashes, so a mismatch can be understood from the report alone.
    EXPECT_EQ(*log_.errors[0].detail("serverhashkey"), "AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(*log_.errors[0].detail("localhashkey"), base64String(md5Digest("abcd")));
}

TEST_F(FileUploadOperationTest, AChunkThatFailsOnceIsSentAgainAfterOnePause) {
    const std::string file = makeFile("a.mp4", 8);
    int failures = 1;
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error* error) -> std::optional<std::string> {
        // The counter is 1 at the first call, which fails, and 0 or less from then on, so later
        // calls succeed.
        if (failures-- > 0) {
            *error = brv::Error(kURLErrorDomain, kURLErrorNetworkConnectionLost);
            return std::nullopt;
        }
        return base64String(md5Digest(chunk));
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "uploaded a.mp4 8", "closed a.mp4", "completed"}));
    // The notices show no trace of the retry. The single 4-second pause is the evidence that it
    // happened.
    EXPECT_EQ(clock_.delays(), std::vector<double>{4.0});
}

TEST_F(FileUploadOperationTest, SkippedChunksRestartTheFileOnceThenFail) {
    const std::string file = makeFile("a.mp4", 8);
    receiver_.upload = [](const std::string& chunk, std::uint64_t offset,
                          brv::Error* error) -> std::optional<std::string> {
        // Offset 4 is refused on both passes. A chunk out of order is not resent in place: the
        // file starts again from 0 once, which gives the offsets 0, 4, 0, 4.
        if (offset == 4) {
            *error = serverFault("OutOfOrderUploadChunk");
            return std::nullopt;
        }
        return base64String(md5Digest(chunk));
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "restarted a.mp4 -1011", "uploaded a.mp4 4",
                                 "uploadFailed a.mp4 4 83", "completed"}));
    EXPECT_EQ(offsetsOf("UploadChunk"), (std::vector<std::uint64_t>{0, 4, 0, 4}));
    // The final failure has its own code, 83, but keeps the server's word in its details.
    EXPECT_EQ(*log_.errors.back().detail("X-BRVErrorCode"), "OutOfOrderUploadChunk");
}

TEST_F(FileUploadOperationTest, AChecksumTheServerDoesNotConfirmRestartsTheFileOnceThenFails) {
    const std::string file = makeFile("a.mp4", 4);
    // The receiver's own error is 111, but the notices carry 95, the operation's code for an
    // unconfirmed checksum. The first refusal leads to a full resend, the second ends the run.
    receiver_.verify = [](brv::Error* error) {
        *error = brv::Error(kBrivaroErrorDomain, 111);
        return false;
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "restarted a.mp4 95", "uploaded a.mp4 4", "verifyFailed a.mp4 95",
                                 "completed"}));
}

TEST_F(FileUploadOperationTest, AMalformedChecksumEndsTheRunWithAVerifyFailure) {
    const std::string file = makeFile("a.mp4", 4);
    receiver_.verify = [](brv::Error* error) {
        *error = serverFault("MalformedChecksum");
        return false;
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "verifyFailed a.mp4 -1011", "completed"}));
    // Unlike an unconfirmed checksum, a malformed one causes no resend, so the server is asked
    // just once.
    EXPECT_EQ(receiver_.callsOf("VerifyFile").size(), 1u);
}

TEST_F(FileUploadOperationTest, CloseAnswersDecideWhatFollows) {
    const std::string file = makeFile("a.mp4", 4);
    std::vector<std::string> answers;
    // Takes the answers from the front of the list and falls back to "Uploaded" when it is empty,
    // so a test needs to list just the unusual ones.
    receiver_.close = [&](brv::Error*) -> std::optional<std::string> {
        const std::string answer = answers.empty() ? "Uploaded" : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    };

    // "Uploading" means ask again later: two such answers give two pauses of 60 seconds, and the
    // third answer closes the file.
    answers = {"Uploading", "Uploading", "Uploaded"};
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "closed a.mp4", "completed"}));
    EXPECT_EQ(clock_.delays(), (std::vector<double>{60.0, 60.0}));

    log_ = {};
    // The single "NotUploaded" makes the operation send the file again. By the second close the
    // list is empty, so the default answer ends the run well.
    answers = {"NotUploaded"};
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines,
              (Lines{"uploaded a.mp4 4", "restarted a.mp4 79", "uploaded a.mp4 4", "closed a.mp4", "completed"}));
    EXPECT_EQ(*log_.errors[0].detail("closefileresultkey"), "NotUploaded");

    for (const char* word : {"ServerException", "Sideways"}) {
        log_ = {};
        // Twenty copies keep the list from running dry, since the default "Uploaded" would then
        // close the file and hide the failure.
        answers = std::vector<std::string>(20, word);
        run({{file, "a.mp4"}});
        EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "closeFailed a.mp4 79", "completed"})) << word;
    }
}

TEST_F(FileUploadOperationTest, AServerThatNeverClosesTheFileEndsTheRunInsteadOfPollingForEver) {
    const std::string file = makeFile("a.mp4", 4);
    receiver_.close = [](brv::Error*) { return std::string("NotUploaded"); };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines.back(), "completed");
    // Just the last two lines are compared, so the number of restarts before giving up is left
    // open.
    EXPECT_EQ(log_.lines[log_.lines.size() - 2], "closeFailed a.mp4 79");

    log_ = {};
    receiver_.close = [](brv::Error*) { return std::string("Uploading"); };
    run({{file, "a.mp4"}});
    // Endless "Uploading" answers end in a failed close without a restart, so the chunk is sent
    // once.
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "closeFailed a.mp4 79", "completed"}));
}

TEST_F(FileUploadOperationTest, AFileThatShrinksDuringItsUploadEndsTheRun) {
    // The first chunk is read before the file is cut to 6 bytes. The second read finds just bytes
    // 4 and 5, so the total reaches 6, and at offset 6 nothing is left although 12 bytes were
    // expected.
    const std::string file = makeFile("a.mp4", 12);
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error*) {
        ::truncate(file.c_str(), 6);
        return base64String(md5Digest(chunk));
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines, (Lines{"uploaded a.mp4 4", "uploaded a.mp4 6", "uploadFailed a.mp4 6 84", "completed"}));
}

TEST_F(FileUploadOperationTest, AFileThatGrowsDuringItsUploadIsSentAndVerifiedAtTheSizeItHadWhenOpened) {
    const std::string file = makeFile("a.mp4", 10);
    // The content is read before the run, because the upload function below changes the file.
    const std::string first = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    receiver_.upload = [&](const std::string& chunk, std::uint64_t, brv::Error*) {
        // Three chunks add 8 bytes each, so the file ends at 34 bytes while the upload still stops
        // at 10.
        std::ofstream(file, std::ios::binary | std::ios::app) << "appended";
        return base64String(md5Digest(chunk));
    };
    run({{file, "a.mp4"}});
    EXPECT_EQ(log_.lines,
              (Lines{"uploaded a.mp4 4", "uploaded a.mp4 8", "uploaded a.mp4 10", "closed a.mp4", "completed"}));
    ASSERT_EQ(receiver_.callsOf("VerifyFile").size(), 1u);
    // The checksum must cover the first 10 bytes alone. Hashing the grown file would give a value
    // that does not match what was sent.
    EXPECT_EQ(receiver_.callsOf("VerifyFile")[0].checksum, base64String(md5Digest(first)));
}
