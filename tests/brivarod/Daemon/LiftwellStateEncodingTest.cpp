// The daemon keeps each uploader's encoded entry between saves: whatever an
// upload goes through, the state files it has written must stay exactly what
// encoding every uploader afresh gives.

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "brivarod/DaemonState.h"
#include "brivarod/File.h"
#include "brivarod/LogUploader.h"
#include "brivarod/Recording.h"
#include "brivarod/RecordingUploader.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"
#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

constexpr const char* kBigName = "big.mp4";

// Each test drives an upload one answer at a time and, after each step, compares the bytes last
// handed to the writer with an encoding made on the spot. A cached entry that missed a change
// shows up as a difference at the step that caused it, which the failure message names.
class StateEncodingTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // Two parts: one whole, one of a single byte.
        const fs::path big = recordingDir / kBigName;
        // The temporary stream closes at the end of this statement, so the file exists with its
        // one byte before resize_file extends it.
        std::ofstream(big) << "x";
        fs::resize_file(big, kMinimumPartSize + 1);
        files.push_back(big.string());
        // Must be set before a test calls start(). It keeps the latest bytes per path in memory
        // and reports success, so nothing is put on disk.
        writeStateFile = [this](const std::string& path, const QByteArray& bytes, brv::Error*) {
            std::lock_guard lock(writtenLock);
            written[path] = bytes;
            return true;
        };
    }

    // Returns a copy made under the lock. A path that was never written yields an empty array,
    // because operator[] inserts one.
    QByteArray lastWritten(const fs::path& path) {
        std::lock_guard lock(writtenLock);
        return written[path.string()];
    }

    // Saves what is marked and compares both files with a fresh encoding.
    void expectFilesAsEncodedAfresh(const std::string& step) {
        // The flush has to come first: it hands over what is marked and waits for the writes, so
        // the map is up to date when it is read.
        daemon->flushState();
        EXPECT_EQ(lastWritten(statePath()), recordingUploadersFileContent(daemon->recordingUploaders()))
            << "state.json after " << step;
        EXPECT_EQ(lastWritten(logStatePath()), logUploadersFileContent(daemon->logUploaders()))
            << "log-uploads-state.json after " << step;
    }

    // Answers one call as the server and the store would, the big file in
    // parts; the first part sent is refused once.
    void answer(std::size_t index) {
        const FakeCall call = services->call(index);
        const std::string signature = "?X-Amz-Signature=s";
        switch (call.kind) {
        case CallKind::initiateUpload:
            // The big file alone is sent in parts. Other files, the log archive included, get a
            // direct upload whose id comes from the call index, so call 3 gets F-3.
            if (call.filePath == kBigName)
                services->succeed<UploadMethod>(index,
                                                MultipartUpload{"F-big", "https://store.example.com/big" + signature});
            else
                services->succeed<UploadMethod>(
                    index, DirectUpload{"F-" + std::to_string(index), "https://store.example.com/o" + signature});
            return;
        case CallKind::initiateMultipartUpload:
            services->succeed(index, InitiateMultipartUploadResponse{"U-" + std::to_string(index)});
            return;
        case CallKind::requestPartUrls: {
            PartUrlsResponse urls;
            for (std::int64_t n : call.partNumbers)
                urls.uploadPartUrls.push_back(
                    {n, SignedUrl{"https://store.example.com/big/" + std::to_string(n) + signature, "PUT", ""}});
            services->succeed(index, urls);
            return;
        }
        case CallKind::uploadPart:
            // The flag belongs to the fixture, so one part is refused per test, whichever is sent
            // first. Later sends, the retry included, get an etag whose quotes are part of the
            // value: part 2 gets "etag-2".
            if (!refusedOnce) {
                refusedOnce = true;
                services->fail(index, UploadError{ContentStoreError::accessDenied()});
            } else {
                services->succeed<std::string>(index, "\"etag-" + std::to_string(call.part->number) + "\"");
            }
            return;
        case CallKind::requestUrlToCompleteMultipartUpload:
            services->succeed(
                index, CompleteUploadUrlResponse{SignedUrl{"https://store.example.com/c" + signature, "POST", ""}});
            return;
        // Calls that need no data in their reply end up here, completing the multipart upload
        // among them.
        default: services->succeed<Nothing>(index, Nothing{}); return;
        }
    }

    bool collecting() const {
        for (const auto& uploader : daemon->logUploaders())
            if (uploader->state().name() == "collectingLogs") return true;
        return false;
    }

    std::mutex writtenLock;
    std::map<std::string, QByteArray> written;
    bool refusedOnce = false;
};

TEST_F(StateEncodingTest, FilesMatchAFreshEncodingAtEveryStepOfAMultipartUploadAndItsLogUpload) {
    start();
    ASSERT_EQ(request(), std::nullopt);
    expectFilesAsEncodedAfresh("the request");

    // The bound turns an upload that stops moving into a failed assertion below instead of an
    // endless loop.
    for (int step = 0; step < 200; ++step) {
        // The recording is uploaded before its log upload has finished, so both conditions are
        // needed to cover the log upload's steps too.
        if (recordingState() == "uploaded" && daemon->logUploaders().empty()) break;
        const auto pending = services->pending();
        if (!pending.empty()) {
            // One call per turn, so that no two answers share a comparison.
            answer(pending.front());
            drainMainQueue();
            expectFilesAsEncodedAfresh(services->call(pending.front()).description());
        } else if (collecting()) {
            // Collecting logs leaves no call to answer, so the event loop has to run until it
            // ends.
            ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !collecting(); }));
            expectFilesAsEncodedAfresh("the log collection");
        } else {
            clock.advance(3600);  // the retry after the refused part
            drainMainQueue();
            expectFilesAsEncodedAfresh("a retry timer");
        }
    }
    ASSERT_EQ(recordingState(), "uploaded") << services->transcript();
    EXPECT_TRUE(daemon->logUploaders().empty()) << services->transcript();
    // These two checks prove that the run really went through a refused part and a completed
    // multipart upload.
    EXPECT_TRUE(refusedOnce);
    EXPECT_GE(services->countOf(CallKind::completeMultipartUpload), 1u);
}

TEST_F(StateEncodingTest, LogUploadIsSavedAgainWhenItsRecordingStartedAgainCutsAFileIntoParts) {
    // The log upload of a failed recording saves the recording's files, the
    // very objects whose parts the recording's file uploaders fill in once it
    // is started again.
    start();
    ASSERT_EQ(request(), std::nullopt);
    failRecording();
    ASSERT_EQ(recordingState(), "failed");
    // Collection must be over first, so that the log upload's own progress does not mark it for
    // saving during the steps below.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !collecting(); }));
    ASSERT_EQ(daemon->logUploaders().size(), 1u);
    expectFilesAsEncodedAfresh("the failure");

    ASSERT_EQ(request(), std::nullopt);
    ASSERT_EQ(recordingState(), "uploading");
    // Only the big file's calls are answered; the log upload waits.
    for (int step = 0; step < 10; ++step) {
        // The pending list is fetched anew each round, because answering the first call leads to
        // the multipart call, which a later round picks up.
        for (std::size_t index : services->pending()) {
            const FakeCall call = services->call(index);
            if ((call.kind == CallKind::initiateUpload && call.filePath == kBigName) ||
                call.kind == CallKind::initiateMultipartUpload) {
                answer(index);
                drainMainQueue();
                expectFilesAsEncodedAfresh(call.description());
            }
        }
    }
    const auto& logFiles = daemon->logUploaders().front()->recording()->files;
    // The file is one byte over the minimum part size, hence two parts. Seeing them through the
    // log upload's recording shows that its saved content did change, so the comparisons above had
    // something to catch.
    const bool cut = std::any_of(logFiles.begin(), logFiles.end(), [](const auto& f) { return f->parts.size() == 2; });
    EXPECT_TRUE(cut) << "the big file was never cut into parts\n" << services->transcript();
}

}  // namespace
}  // namespace brivarod::test
