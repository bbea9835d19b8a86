// How a part uploader meets failures: the strategy's three answers with
// hand-fired timers, cancelled transfers, a restart in the middle of a PUT,
// and what reaches the log.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "tests/brivarod/PartUploader/PartUploaderFixture.h"

namespace brivarod::test {
namespace {

// The tests put a part uploader into a known state, hand it a result through the fixture's fake
// services, and then look at its state, the timers, the PUT and URL request counts, the finish
// reports and the log. Results and retries take effect on the main queue, so drainMainQueue() has
// to run between an action and the checks that depend on it. Time moves only through
// env.timers.advance(), which lets a test stop just short of a retry. Where a test loops over
// cases, they share one fixture, so counts are cleared or compared with an earlier value and the
// uploader is often cancelled before the next round.
UploadError timedOut() { return NetworkClientError::network(brv::Error{"NSURLErrorDomain", -1001, {}}); }

// A timeout is answered with a retry: the failed state wraps the state to go back to, and the
// timer later re-enters it. Because that recovery state carries the URL, the second PUT can start
// without another URL request.
TEST_F(PartUploaderFixture, RetryContinuesWithTheSameUrlAfterTheDelay) {
    auto uploader = makeUploading();
    env.services->fail(lastPut(), timedOut());
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    // The upload slot is given back as soon as the part fails, so other parts can use it during
    // the delay.
    EXPECT_EQ(env.limiter->uploadingCount(), 0u);
    EXPECT_EQ(env.timers.activeTimers(), 1);

    // Brackets the delay of 5: at 4.9 the retry must not have fired, and at 4.9 + 0.2 = 5.1 it
    // must have.
    env.timers.advance(4.9);
    drainMainQueue();
    EXPECT_EQ(putCount(), 1u);
    env.timers.advance(0.2);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    ASSERT_EQ(putCount(), 2u);
    EXPECT_EQ(env.services->call(lastPut()).url, kUrl);
    EXPECT_EQ(urlRequests.size(), 1u) << "a retry asks for no new URL";
    EXPECT_TRUE(finishes.empty());
}

// Here the recovery state is initial, not uploading, so the URL is dropped with the failure. When
// the timer fires the part asks for a second URL and stops there, which is why the PUT count is
// still 1.
TEST_F(PartUploaderFixture, ResetAndRetryStartsOverWithAFreshUrl) {
    auto uploader = makeUploading();
    env.services->fail(lastPut(), ContentStoreError::accessDenied());
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::initial()));

    env.timers.advance(5);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::requestingUrl());
    EXPECT_EQ(urlRequests.size(), 2u);
    EXPECT_EQ(putCount(), 1u);
    EXPECT_TRUE(finishes.empty());
}

// A fault sets no timer and reports the error through finishes instead. The failed state still
// wraps uploading(kUrl), so an explicit upload() can continue from it.
TEST_F(PartUploaderFixture, FaultReportsTheErrorAndStaysFailed) {
    auto uploader = makeUploading();
    env.services->fail(lastPut(), ContentStoreError::noSuchUpload());
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].uploader, uploader);
    ASSERT_TRUE(finishes[0].error);
    ASSERT_TRUE(std::holds_alternative<ContentStoreError>(*finishes[0].error));
    EXPECT_EQ(std::get<ContentStoreError>(*finishes[0].error).code, ContentStoreError::Code::noSuchUpload);
    EXPECT_EQ(env.timers.activeTimers(), 0);
    // Two hours are far beyond the retry delay, so a retry left pending by mistake would show up
    // as a second PUT.
    env.timers.advance(7200);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    EXPECT_EQ(putCount(), 1u);

    uploader->upload();  // the owner tries again
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
}

// slowDown is retried while the failure count is within the maximum. With a maximum of 1, failure
// 1 sets a timer and reports nothing; failure 2 exceeds it, so the same error now ends in a report
// and no timer.
TEST_F(PartUploaderFixture, FailuresAreCountedAgainstTheMaximum) {
    env.maximumFailures = 1;
    auto uploader = makeUploading();
    env.services->fail(lastPut(), ContentStoreError::slowDown());
    drainMainQueue();
    EXPECT_TRUE(finishes.empty()) << "first failure: within the maximum";
    env.timers.advance(5);
    drainMainQueue();
    ASSERT_EQ(uploader->state(), State::uploading(kUrl));
    env.services->fail(lastPut(), ContentStoreError::slowDown());
    drainMainQueue();
    ASSERT_EQ(finishes.size(), 1u) << "second failure: beyond the maximum of 1";
    EXPECT_EQ(env.timers.activeTimers(), 0);
}

// The retry timer is set by the timeout, then the part leaves that failure by another route before
// the timer is due. When time passes the old retry must change neither the state nor the number of
// PUTs.
TEST_F(PartUploaderFixture, RetryTimerDoesNothingOnceThePartMovedOn) {
    struct Case {
        const char* name;
        std::function<void(PartUploader&)> meanwhile;
        State expected;
    };
    const std::vector<Case> cases = {
        {"paused", [](PartUploader& u) { u.pause(); }, State::paused(State::failed(State::uploading(kUrl)))},
        {"cancelled", [](PartUploader& u) { u.cancel(); }, State::cancelled()},
        // Resumed by its owner, then failed for good: the old retry must not revive it.
        {"resumedThenFaulted",
         [this](PartUploader& u) {
             u.upload();
             drainMainQueue();
             env.services->fail(lastPut(), ContentStoreError::noSuchUpload());
             drainMainQueue();
         },
         State::failed(State::uploading(kUrl))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uploader = makeUploading();
        env.services->fail(lastPut(), timedOut());
        drainMainQueue();
        c.meanwhile(*uploader);
        drainMainQueue();
        // Taken after the case's own steps, because the resumed case starts a PUT of its own that
        // must not be mistaken for a retry.
        const auto puts = putCount();
        env.timers.advance(3600);
        drainMainQueue();
        EXPECT_EQ(uploader->state(), c.expected) << uploader->state().description();
        EXPECT_EQ(putCount(), puts);
        uploader->cancel();
        drainMainQueue();
    }
}

// upload() unwraps both layers, paused and failed, and goes straight to uploading(kUrl). The
// second PUT starts at once, without time being advanced to the retry.
TEST_F(PartUploaderFixture, PauseOfAFailedPartResumesFromTheRecoveryState) {
    auto uploader = makeUploading();
    env.services->fail(lastPut(), timedOut());
    drainMainQueue();
    uploader->pause();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::paused(State::failed(State::uploading(kUrl))));
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_EQ(putCount(), 2u);
}

// Nobody asked the uploader to pause or cancel, so a cancel result in the uploading state is
// turned into an error and takes the normal retry path.
TEST_F(PartUploaderFixture, UnexpectedCancelOfTheTransferIsAnInterruption) {
    auto uploader = makeUploading();
    env.services->cancel(lastPut());
    drainMainQueue();
    EXPECT_TRUE(env.log.contains("[Part: 2, File: " + path +
                                 "] Received cancel result from ContentStore.uploadPart() while in state uploading"));
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    const std::string expected =
        "Received unexpected cancel result while in state uploading(signedUrl: " + kUrlWithoutQuery + ")";
    // The log shows the URL without its query, and the check below makes sure that no secret slips
    // in through another message.
    EXPECT_TRUE(env.log.contains(expected)) << env.log.all();
    EXPECT_FALSE(env.log.contains("SECRET"));
    EXPECT_EQ(env.timers.activeTimers(), 1) << "an interruption is retried";
}

// After the resume the part is again in uploading(kUrl), with the same URL as before, so neither
// state nor URL tells the two transfers apart. A result has to be matched to the transfer it came
// from.
TEST_F(PartUploaderFixture, CancelResultOfAReplacedTransferDoesNotFailTheNewOne) {
    auto uploader = makeUploading();
    const auto first = lastPut();
    uploader->pause();
    drainMainQueue();
    uploader->upload();  // resumed before the first transfer reported its cancellation
    drainMainQueue();
    ASSERT_EQ(putCount(), 2u);
    const auto second = lastPut();

    env.services->cancel(first);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_FALSE(env.services->call(second).task->wasCancelled());
    EXPECT_TRUE(env.log.contains("Ignoring cancel result from ContentStore.uploadPart()"));

    // The second transfer must still be the one listened to: its etag is accepted after the stale
    // result was dropped.
    env.services->succeed<std::string>(second, "etag-2");
    drainMainQueue();
    EXPECT_EQ(uploader->etag(), "etag-2");
}

// The replaced transfer had already failed when the pause cancelled it: its
// error is old news and must neither stop the new transfer nor count as a failure.
TEST_F(PartUploaderFixture, ErrorOfAReplacedTransferDoesNotFailTheNewOne) {
    // The low maximum exposes a miscount: if the stale error counted as failure 1, the new
    // transfer's first error would be failure 2 and would be reported instead of retried.
    env.maximumFailures = 1;
    auto uploader = makeUploading();
    const auto first = lastPut();
    uploader->pause();
    drainMainQueue();
    uploader->upload();
    drainMainQueue();
    ASSERT_EQ(putCount(), 2u);
    const auto second = lastPut();

    env.services->fail(first, ContentStoreError::slowDown());
    drainMainQueue();
    // The stale error leaves the running transfer alone and sets no timer, since a retry here
    // would start a third PUT beside the second.
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_FALSE(env.services->call(second).task->wasCancelled());
    EXPECT_EQ(env.timers.activeTimers(), 0);

    // The new transfer's own first failure is still within the maximum of 1.
    env.services->fail(second, ContentStoreError::slowDown());
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    EXPECT_TRUE(finishes.empty()) << env.log.all();
}

// The uploaded state is final for errors: accessDenied, which restarts an uploading part, here
// leaves only a log line.
TEST_F(PartUploaderFixture, LateErrorAfterUploadIsIgnored) {
    auto uploader = makeUploading();
    env.services->succeed<std::string>(lastPut(), "etag-1");
    drainMainQueue();
    // Success is reported through finishes too, so the count is already 1 before the late error
    // arrives.
    ASSERT_EQ(finishes.size(), 1u);
    env.log.clear();

    // The error is handed over directly because the transfer has already delivered its result.
    uploader->receiveError(ContentStoreError::accessDenied());
    drainMainQueue();

    EXPECT_EQ(uploader->state(), State::uploaded("etag-1"));
    EXPECT_EQ(finishes.size(), 1u) << "no second report to the file uploader";
    EXPECT_EQ(env.timers.activeTimers(), 0);
    EXPECT_EQ(env.log.countContaining("[Part Uploader, part: 2, file: " + path + "] Ignoring event error("), 1u)
        << env.log.all();
}

// The saved form keeps no signed URL: a part saved with one in hand (its
// PUT running, or about to) asks for a new one when restored, inside a slot
// like any other, and sends its bytes to the new URL.
TEST_F(PartUploaderFixture, PartSavedWithAUrlAsksForANewOneWhenRestored) {
    // Each of these holds kUrl, the last one two layers deep, so dropping the URL has to reach
    // into nested states as well.
    const State savedStates[] = {State::uploading(kUrl), State::receivedUrl(kUrl), State::waiting(kUrl),
                                 State::paused(State::failed(State::uploading(kUrl)))};
    for (const State& saved : savedStates) {
        SCOPED_TRACE(saved.description());
        urlRequests.clear();
        // PUTs from earlier rounds stay in the count, so this round is measured against its
        // starting value.
        const std::size_t putsBefore = putCount();
        auto uploader = make(saved);
        uploader->upload();
        drainMainQueue();
        EXPECT_EQ(uploader->state(), State::requestingUrl());
        EXPECT_EQ(urlRequests.size(), 1u);
        EXPECT_EQ(putCount(), putsBefore);

        uploader->receiveUrl(kOtherUrl);
        drainMainQueue();
        ASSERT_EQ(putCount(), putsBefore + 1);
        EXPECT_EQ(env.services->call(lastPut()).url, kOtherUrl);
        env.services->succeed<std::string>(lastPut(), "etag-1");
        drainMainQueue();
        EXPECT_TRUE(uploader->isUploaded());
        // The slot must be free again after each round.
        EXPECT_EQ(env.limiter->uploadingCount(), 0u);
    }
}

// The order is slot first, then URL, then PUT. With no slot free the part waits with no URL and
// sends no request; freeing the slots moves it on to requestingUrl without another upload() call.
TEST_F(PartUploaderFixture, PartSavedWhileUploadingWaitsForASlotBeforeAskingForAUrl) {
    takeAllSlots();
    auto uploader = make(State::uploading(kUrl));
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::waiting(std::nullopt));
    EXPECT_TRUE(uploader->needsSignedUrl());
    EXPECT_TRUE(urlRequests.empty());
    freeSlots();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::requestingUrl());
    EXPECT_EQ(urlRequests.size(), 1u);
    EXPECT_EQ(putCount(), 0u);
}

// An uploaded state inside a failure is nothing to resume from. upload() logs the unexpected
// combination and leaves the state as it was, so the etag is kept.
TEST_F(PartUploaderFixture, ResumeOfAnUploadedStateIsReportedAndChangesNothing) {
    auto uploader = make(State::failed(State::uploaded("etag-1")));
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploaded("etag-1")));
    EXPECT_TRUE(env.log.contains("[Part Uploader, part: 2, file: " + path +
                                 "] Unexpected resume state uploaded(etag: etag-1) while in state "
                                 "failed(recoveryState: uploaded(etag: etag-1)) in response to upload event."))
        << env.log.all();
}

// The state already is uploading(kUrl) when the file is found missing, which is why the failure
// wraps that state and the log names it although no PUT was made.
TEST_F(PartUploaderFixture, UnreadablePartFileFailsBeforeAnythingIsSent) {
    std::filesystem::remove(path);
    auto uploader = makeAndGiveUrl();
    EXPECT_EQ(putCount(), 0u);
    EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
    // Gone for good: no retry, the file uploader is told.
    EXPECT_EQ(env.timers.activeTimers(), 0);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(localizedDescription(*finishes[0].error), "The file is gone: " + path);
    EXPECT_TRUE(env.log.contains("Error in state 'uploading(signedUrl: " + kUrlWithoutQuery + ")'"));
}

// A file that is deleted, cut short or swapped for a link or a FIFO while its
// parts go up cannot give the part's bytes again: the part fails for good with
// a text that says so, whether the change is seen before the PUT or after the
// PUT broke off. A file that still holds the part (it only lost bytes after
// it) goes on.
TEST_F(PartUploaderFixture, FileGoneOrShorterThanThePartFailsThePartForGood) {
    // The link target holds the same ten bytes, so a check that followed the link would find
    // enough data and miss the swap.
    const std::string other = path + ".other";
    std::ofstream(other) << "0123456789";
    auto linkInstead = [&] {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(other, path);
    };
    // Opening a FIFO for reading can block until a writer appears, so the kind of file has to be
    // known before it is read. A failed ASSERT leaves only this lambda, not the test.
    auto fifoInstead = [&] {
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    struct Case {
        const char* name;
        bool duringThePut;
        std::function<void()> change;
        std::string error;  // "" when the transfer's error is retried
    };
    // The file starts with 10 bytes and the upload needs the first 7. Cut to 5 or 6 it is too
    // short and the part fails for good; cut to 7 it still holds everything needed, so the
    // transfer's error is retried.
    const std::vector<Case> cases = {
        {"deleted before", false, [&] { std::filesystem::remove(path); }, "The file is gone: " + path},
        {"cut before", false, [&] { std::filesystem::resize_file(path, 5); },
         "The file shrank during its upload: it has 5 bytes, the upload needs 7: " + path},
        {"deleted during", true, [&] { std::filesystem::remove(path); }, "The file is gone: " + path},
        {"cut during", true, [&] { std::filesystem::resize_file(path, 6); },
         "The file shrank during its upload: it has 6 bytes, the upload needs 7: " + path},
        {"cut after the part", true, [&] { std::filesystem::resize_file(path, 7); }, ""},
        // Swapped for something else under its name: never read through it.
        {"linked before", false, linkInstead, "The file was replaced by a symbolic link: " + path},
        {"linked during", true, linkInstead, "The file was replaced by a symbolic link: " + path},
        {"a FIFO before", false, fifoInstead, "The file is not a regular file any more: " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a link or a FIFO here. Writing without removing it would
        // go through the link into the other file, or block on the FIFO.
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::trunc) << "0123456789";
        finishes.clear();
        if (!c.duringThePut) c.change();
        auto uploader = makeAndGiveUrl();
        if (c.duringThePut) {
            ASSERT_EQ(uploader->state(), State::uploading(kUrl));
            c.change();
            // The same transfer error is used whenever the change comes during the PUT, so the
            // outcome depends only on what the file looks like afterwards.
            env.services->fail(lastPut(), NetworkClientError::network(
                                              brv::Error("brv.http", 26, std::string("read failed"), std::nullopt)));
            drainMainQueue();
        }
        EXPECT_EQ(uploader->state(), State::failed(State::uploading(kUrl)));
        if (c.error.empty()) {
            EXPECT_EQ(env.timers.activeTimers(), 1);
            EXPECT_TRUE(finishes.empty());
        } else {
            EXPECT_EQ(env.timers.activeTimers(), 0);
            ASSERT_EQ(finishes.size(), 1u);
            EXPECT_EQ(localizedDescription(*finishes[0].error), c.error);
            // Also for the file uploader, whose own strategy it meets next.
            EXPECT_EQ(env.context().strategyForError(*finishes[0].error, 1, ErrorContext::file),
                      ErrorStrategy::fault());
        }
        // "cut after the part" ends with a retry pending, while the next case expects no active
        // timer.
        uploader->cancel();
        drainMainQueue();
    }
}

// The entry names the state, the error and, on a second line, the message. The log is cleared
// first so that the count of 1 covers this failure alone, and an error of this kind writes no
// payload block.
TEST_F(PartUploaderFixture, ErrorLogNamesStateErrorAndMessage) {
    auto uploader = makeUploading();
    const UploadError error = ContentStoreError::slowDown();
    env.log.clear();
    env.services->fail(lastPut(), error);
    drainMainQueue();
    const std::string expected = "Error in state 'uploading(signedUrl: " + kUrlWithoutQuery + ")', error: '" +
                                 describe(error) + "'\n'Reduce your request rate.'";
    EXPECT_EQ(env.log.countContaining(expected), 1u) << env.log.all();
    EXPECT_FALSE(env.log.contains("Begin Response Payload"));
}

TEST_F(PartUploaderFixture, ReplyBodiesAreLoggedBetweenMarkersWithoutSignatures) {
    struct Case {
        const char* name;
        UploadError error;
        std::string heading;
    };
    // The error code must survive in the log while the signature value is removed, so the body
    // carries both.
    const std::string body =
        "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>SECRET3</SignatureProvided></Error>";
    const std::vector<Case> cases = {
        {"status", NetworkClientError::unsuccessfulStatus(500, body), "HTTP status error: 500"},
        {"decoding", NetworkClientError::decoding("no ETag element", body), "Decoding error: no ETag element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto uploader = makeUploading();
        env.log.clear();
        env.services->fail(lastPut(), c.error);
        drainMainQueue();
        const auto lines = env.log.messages();
        // Looks for a message equal to the whole text and gives lines.size() when there is none.
        auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
        const auto heading = at(c.heading);
        const auto begin = at("****** Begin Response Payload ******");
        const auto end = at("****** End Response Payload ******");
        // Once the end marker is known to exist, the order checks below also prove that the begin
        // marker and the heading were found, since a missing one would have the index
        // lines.size().
        ASSERT_LT(end, static_cast<long>(lines.size())) << env.log.all();
        EXPECT_LT(heading, begin);
        // Exactly one message lies between the markers, so the body is logged as a single entry.
        EXPECT_EQ(end, begin + 2) << env.log.all();
        EXPECT_NE(lines[begin + 1].find("SignatureDoesNotMatch"), std::string::npos);
        EXPECT_FALSE(env.log.contains("SECRET")) << env.log.all();
        uploader->cancel();
        drainMainQueue();
    }
}

}  // namespace
}  // namespace brivarod::test
