// The file uploader's transition table, its failure handling and its retry
// timers, driven by events against a scripted network.

#include "tests/brivarod/FileUploader/FileUploaderFixture.h"

#include <thread>

#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

// These texts are compared with the transition log lines and with description(), so they must
// follow the wording of the states to the letter.
const std::string kDirect = "uploadingDirect(fileIdentifier: F-1, signedUrl: " + UText + ")";
const std::string kResetting = "resettingUpload(fileIdentifier: F-1)";
const std::string kInitiatingMultipart = "initiatingMultipartUpload(fileIdentifier: F-1, signedUrl: " + UText + ")";
const std::string kParts = "uploadingParts(fileIdentifier: F-1, contentStoreUploadId: C-1)";
const std::string kRequestingComplete =
    "requestingUrlToCompleteMultipartUpload(fileIdentifier: F-1, contentStoreUploadId: C-1)";
const std::string kCompletingMultipart =
    "completingMultipartUpload(fileIdentifier: F-1, contentStoreUploadId: C-1, signedUrl: " + UText + ")";
const std::string kCompletingAfterParts = "completingUpload(fileIdentifier: F-1, contentStoreUploadId: C-1)";
// A direct upload has no multipart upload in the store, so its completing state shows "none" where
// the multipart one shows C-1.
const std::string kCompletingAfterDirect = "completingUpload(fileIdentifier: F-1, contentStoreUploadId: none)";

// Both wrappers can be nested the way the states are: failed(failed("initial")) gives
// "failed(recoveryState: failed(recoveryState: initial))".
std::string failed(const std::string& inner) { return "failed(recoveryState: " + inner + ")"; }
std::string paused(const std::string& inner) { return "paused(resumeState: " + inner + ")"; }

Event plain(Event::Kind kind) { return Event::of(kind); }
// The retryable error of these tests: it puts the uploader in a failed state with a retry timer
// running, and the owner isn't told until the failure limit is passed.
Event slowDown() { return Event::errorWith(ContentStoreError::slowDown()); }

// One event sent in one state. An empty list of transitions means that the state must stay exactly
// as it was, and an empty line means that no log line is checked.
struct Row {
    const char* name;
    State from;
    Event event;
    std::vector<std::string> transitions;  // every state entered, in order
    std::string line;                      // a log line expected exactly; "{path}" is the file's path
};

// GoogleTest finds this overload by the type of its argument and names the row in its messages;
// without it a failing row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FileUploaderTable : public FileUploaderFixture, public ::testing::WithParamInterface<Row> {};

// Brings an uploader to the row's state, sends the one event and compares all the states entered
// since then, so an extra step in between fails the row just as a wrong last state does.
TEST_P(FileUploaderTable, FollowsTheRow) {
    const Row& row = GetParam();
    // A completion is sent with the tag of the file's one part.
    std::vector<PartUploader::State> parts;
    if (row.from.kind == State::Kind::completingMultipartUpload) parts = {PartUploader::State::uploaded("E1")};
    auto uploader = reach(row.from, 100, parts);
    ASSERT_TRUE(uploader);
    // Reaching a state with a signed URL logs a transition of its own. Clearing the log leaves
    // only what the row's event causes.
    ctx->log.clear();

    uploader->sendEvent(row.event);
    drainMainQueue();

    EXPECT_EQ(transitions(), row.transitions) << ctx->log.all();
    // After a transition the last text of the row is also checked against the uploader itself.
    // Without one, the whole state is compared, which covers what the text leaves out, such as the
    // query of a signed URL.
    if (!row.transitions.empty())
        EXPECT_EQ(uploader->state().description(), row.transitions.back());
    else
        EXPECT_EQ(uploader->state(), row.from);
    if (!row.line.empty()) {
        std::string line = row.line;
        // The test folder is known only at run time, so the row holds a placeholder, whose six
        // characters are replaced by the real path.
        if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
        const auto messages = ctx->log.messages();
        // The whole message has to match, not a part of it, so a row must write the uploader's
        // prefix exactly where the log has it.
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << "missing: " << line << "\n"
                                                                                     << ctx->log.all();
    }
}

// Rows must stay below the text constants they use, because objects at this level are initialized
// in the order they are defined. The upload rows show three behaviours: a wrapped state is
// unwrapped down to the step inside, so paused(failed(completingUpload)) enters completingUpload
// in one transition; a state whose step can be repeated is entered again; and uploaded ignores the
// event. Errors wrap the current state in failed, except in paused and uploaded, where nothing
// changes.
const Row kRows[] = {
    {"initiatedDirect", State::initiatingUpload(), Event::initiatedUploadWith(DirectUpload{F, U}), {kDirect}, ""},
    {"initiatedMultipart",
     State::initiatingUpload(),
     Event::initiatedUploadWith(MultipartUpload{F, U}),
     {kInitiatingMultipart},
     ""},
    {"initiatedResume",
     State::initiatingUpload(),
     Event::initiatedUploadWith(ResumeMultipartUpload{F, C}),
     {kParts},
     ""},
    {"initiatedUploadOutsideItsState",
     State::initial(),
     Event::initiatedUploadWith(DirectUpload{F, U}),
     {},
     "Unhandled event 'initiatedUpload(uploadMethod: directUpload(fileIdentifier: F-1, signedUrl: " + UText +
         "))' when in state 'initial'"},
    {"initiatedMultipartUpload",
     State::initiatingMultipartUpload(F, U),
     Event::initiatedMultipartUploadWith(F, C),
     {kParts},
     ""},
    // No part uploaders hold an etag, so the completion faults at once.
    {"receivedCompletionUrl",
     State::requestingUrlToCompleteMultipartUpload(F, C),
     Event::receivedUrlToCompleteMultipartUploadWith(U),
     {kCompletingMultipart, failed(kCompletingMultipart)},
     ""},
    {"uploadResumesPaused", State::paused(State::resettingUpload(F)), plain(Event::Kind::upload), {kResetting}, ""},
    {"uploadResumesFailedThroughSlot",
     State::failed(State::initial()),
     plain(Event::Kind::upload),
     {"initiatingUpload"},
     ""},
    {"uploadUnwrapsNesting",
     State::paused(State::failed(State::completingUpload(F, C))),
     plain(Event::Kind::upload),
     {kCompletingAfterParts},
     ""},
    {"uploadInInitial", State::initial(), plain(Event::Kind::upload), {"initiatingUpload"}, ""},
    {"uploadInCancelled", State::cancelled(), plain(Event::Kind::upload), {"initiatingUpload"}, ""},
    {"uploadInWaiting", State::waiting(), plain(Event::Kind::upload), {"initiatingUpload"}, ""},
    {"uploadAgainInitiating", State::initiatingUpload(), plain(Event::Kind::upload), {"initiatingUpload"}, ""},
    {"uploadAgainResetting", State::resettingUpload(F), plain(Event::Kind::upload), {kResetting}, ""},
    {"uploadAgainInitiatingMultipart",
     State::initiatingMultipartUpload(F, U),
     plain(Event::Kind::upload),
     {kInitiatingMultipart},
     ""},
    {"uploadAgainParts", State::uploadingParts(F, C), plain(Event::Kind::upload), {kParts}, ""},
    {"uploadAgainRequestingComplete",
     State::requestingUrlToCompleteMultipartUpload(F, C),
     plain(Event::Kind::upload),
     {kRequestingComplete},
     ""},
    {"uploadAgainCompleting", State::completingUpload(F, C), plain(Event::Kind::upload), {kCompletingAfterParts}, ""},
    {"uploadInUploaded",
     State::uploaded(),
     plain(Event::Kind::upload),
     {},
     "[File Uploader, file: {path}] Ignoring event 'upload' when in state 'uploaded'"},
    {"completedResetting",
     State::resettingUpload(F),
     plain(Event::Kind::completedResettingUpload),
     {"initiatingUpload"},
     ""},
    {"uploadedDirect", State::uploadingDirect(F, U), plain(Event::Kind::uploadedDirect), {kCompletingAfterDirect}, ""},
    {"uploadedParts", State::uploadingParts(F, C), plain(Event::Kind::uploadedParts), {kRequestingComplete}, ""},
    {"uploadedPartsTwice",
     State::requestingUrlToCompleteMultipartUpload(F, C),
     plain(Event::Kind::uploadedParts),
     {},
     "Ignoring event 'uploadedParts' when in state '" + kRequestingComplete + "'"},
    {"completedMultipart",
     State::completingMultipartUpload(F, C, U),
     plain(Event::Kind::completedMultipartUpload),
     {kCompletingAfterParts},
     ""},
    {"completedUpload",
     State::completingUpload(F, std::nullopt),
     plain(Event::Kind::completedUpload),
     {"uploaded"},
     "Uploaded file: {path}"},
    {"cancelInUploaded",
     State::uploaded(),
     plain(Event::Kind::cancel),
     {},
     "Ignoring event 'cancel' when in state 'uploaded'"},
    {"cancelInCancelled", State::cancelled(), plain(Event::Kind::cancel), {"cancelled"}, ""},
    {"cancelInParts", State::uploadingParts(F, C), plain(Event::Kind::cancel), {"cancelled"}, ""},
    {"cancelInPaused", State::paused(State::initial()), plain(Event::Kind::cancel), {"cancelled"}, ""},
    {"pauseInPaused",
     State::paused(State::initial()),
     plain(Event::Kind::pause),
     {},
     "Ignoring event 'pause' when in state 'paused(resumeState: initial)'"},
    {"pauseInUploaded",
     State::uploaded(),
     plain(Event::Kind::pause),
     {},
     "Ignoring event 'pause' when in state 'uploaded'"},
    {"pauseInFailed", State::failed(State::initial()), plain(Event::Kind::pause), {paused(failed("initial"))}, ""},
    {"pauseInWaiting", State::waiting(), plain(Event::Kind::pause), {paused("waiting")}, ""},
    {"pauseInDirect", State::uploadingDirect(F, U), plain(Event::Kind::pause), {paused(kDirect)}, ""},
    {"resetInUploaded", State::uploaded(), plain(Event::Kind::reset), {"initial"}, ""},
    {"resetInPaused", State::paused(State::uploadingParts(F, C)), plain(Event::Kind::reset), {"initial"}, ""},
    {"errorInUploadedIsIgnored",
     State::uploaded(),
     slowDown(),
     {},
     "[File Uploader, file: {path}] Ignoring event 'error(error: " + describe(ContentStoreError::slowDown()) +
         ")' when in state 'uploaded'"},
    {"otherEventInPaused",
     State::paused(State::completingUpload(F, C)),
     plain(Event::Kind::completedUpload),
     {},
     "Ignoring event 'completedUpload' when in state 'paused(resumeState: " + kCompletingAfterParts + ")'"},
    {"errorInPaused", State::paused(State::initiatingUpload()), slowDown(), {}, ""},
    {"errorInInitiating", State::initiatingUpload(), slowDown(), {failed("initiatingUpload")}, ""},
    {"errorInCancelled", State::cancelled(), slowDown(), {failed("cancelled")}, ""},
    {"errorInFailedNests", State::failed(State::initial()), slowDown(), {failed(failed("initial"))}, ""},
    {"completedUploadInCancelled",
     State::cancelled(),
     plain(Event::Kind::completedUpload),
     {},
     "Unhandled event 'completedUpload' when in state 'cancelled'"},
    {"uploadedDirectInInitiating",
     State::initiatingUpload(),
     plain(Event::Kind::uploadedDirect),
     {},
     "Unhandled event 'uploadedDirect' when in state 'initiatingUpload'"},
};

// The row's name becomes the last part of the test's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, FileUploaderTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class FileUploaderMachine : public FileUploaderFixture {};

// Calling upload() must come out as a single handled event. The exact lines are checked because
// transitions() in the fixture finds its states by this prefix and wording.
TEST_F(FileUploaderMachine, HandlesEveryEventWithOneLineNamingTheFile) {
    auto uploader = makeUploader(10);
    uploader->upload();
    drainMainQueue();
    const auto lines = linesContaining("Handling event");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[File Uploader, file: " + path + "] Handling event: upload");
    EXPECT_EQ(linesContaining("Transitioning")[0],
              "[File Uploader, file: " + path + "] Transitioning from state initial to state initiatingUpload");
}

TEST_F(FileUploaderMachine, WaitsForASlotAndStartsWhenOneFrees) {
    // With a limit of one, the first uploader takes the only slot, and the second must wait
    // without making any network call.
    useContext({.concurrentUploadLimit = 1});
    auto first = makeUploader(10);
    path = makeFile(10, "second.mp4");
    // The second uploader gets a handler that does nothing, so only the first could add to the
    // fixture's list of outcomes.
    auto second = FileUploader::make(std::make_shared<File>(path, "second.mp4"), kHost, kDelivery, ctx->context(),
                                     [](auto&, auto&) {});
    first->upload();
    drainMainQueue();
    second->upload();
    drainMainQueue();
    EXPECT_EQ(first->state(), State::initiatingUpload());
    EXPECT_EQ(second->state(), State::waiting());
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 1u);

    first->pause();  // gives its slot back; the limiter starts the waiting one
    drainMainQueue();
    EXPECT_EQ(second->state(), State::initiatingUpload());
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 2u);
}

// The saved form keeps no signed URL: a step saved with one starts again
// from the call that brings a new one, and the store is sent the new URL.
TEST_F(FileUploaderMachine, AStepSavedWithItsSignedUrlAsksForANewOneWhenRestored) {
    const std::string newUrl = "https://store.example.com/bucket/key?X-Amz-Signature=new";
    // The completion needs the etag of each part, so the case that completes a multipart upload is
    // saved with its one part already uploaded.
    const std::vector<PartUploader::State> tagged = {PartUploader::State::uploaded("E1")};
    struct Case {
        State saved;
        std::vector<PartUploader::State> parts;
        std::string restarted;  // the state the upload goes to
        CallKind asks;          // the call that brings the new URL
        CallKind sends;         // the store call that uses it
    };
    // The first two cases go back through a server reset, as their next URL comes only with a new
    // initiate call. The third keeps its uploaded part and goes back a single step, to ask for the
    // completion URL again. It is also saved as paused, which shows that the step is replaced
    // inside a wrapper too.
    const Case cases[] = {
        {State::uploadingDirect(F, U), {}, kResetting, CallKind::initiateUpload, CallKind::uploadDirect},
        {State::initiatingMultipartUpload(F, U),
         {},
         kResetting,
         CallKind::initiateUpload,
         CallKind::initiateMultipartUpload},
        {State::paused(State::completingMultipartUpload(F, C, U)), tagged, kRequestingComplete,
         CallKind::requestUrlToCompleteMultipartUpload, CallKind::completeMultipartUpload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.description());
        // A new context for each case starts the call counts at zero, so the checks for exactly
        // one call hold in every round.
        useContext({});
        // The uploader is restored and not reached: reach() would hand in a URL, while the point
        // here is what the saved form comes back as.
        auto uploader = restore(c.saved, 100, c.parts);
        ctx->log.clear();
        uploader->upload();
        drainMainQueue();
        EXPECT_EQ(transitions(), std::vector<std::string>{c.restarted}) << net().transcript();
        // After a reset, two answers are needed before the store is called: the reset's own, then
        // an upload method with the new URL. The other path needs only the answer with the
        // completion URL.
        if (c.restarted == kResetting) {
            ASSERT_EQ(net().countOf(CallKind::resetUpload), 1u) << net().transcript();
            net().succeed<Nothing>(net().last(CallKind::resetUpload), Nothing{});
            drainMainQueue();
            ASSERT_EQ(net().countOf(CallKind::initiateUpload), 1u) << net().transcript();
            // The server's answer decides how the upload goes on, so it must be of the kind that
            // leads to the store call the case expects.
            const UploadMethod method = c.sends == CallKind::uploadDirect ? UploadMethod{DirectUpload{F, newUrl}}
                                                                          : UploadMethod{MultipartUpload{F, newUrl}};
            net().succeed<UploadMethod>(net().last(c.asks), method);
        } else {
            ASSERT_EQ(net().countOf(c.asks), 1u) << net().transcript();
            net().succeed<CompleteUploadUrlResponse>(net().last(c.asks), {SignedUrl{newUrl, "POST", "never"}});
        }
        drainMainQueue();
        ASSERT_EQ(net().countOf(c.sends), 1u) << net().transcript();
        // Comparing the full URL, query included, proves that the new signature is the one sent;
        // the logged text would look the same for both.
        EXPECT_EQ(net().call(net().last(c.sends)).url, newUrl);
    }
}

TEST_F(FileUploaderMachine, ADirectUploadSavedWhileItsPutRanWaitsForASlotAfterItsReset) {
    useContext({.concurrentUploadLimit = 1});
    // The other upload needs a file name of its own, because the path is what identifies an
    // uploader.
    auto other = makeUploader(10, "other.mp4");
    other->upload();  // holds the only slot
    drainMainQueue();
    auto restored = restore(State::uploadingDirect(F, U), 10);
    restored->upload();
    drainMainQueue();
    // The reset went out although the only slot was taken, so resetting needs none. The slot is
    // asked for when the upload starts over, and that is where the restored uploader has to wait.
    net().succeed<Nothing>(net().last(CallKind::resetUpload), Nothing{});
    drainMainQueue();
    EXPECT_EQ(restored->state(), State::waiting());
    EXPECT_EQ(net().countOf(CallKind::uploadDirect), 0u);
}

// Unlike the states that a second upload event enters again, a running PUT is left alone: entering
// the state again would send the file a second time.
TEST_F(FileUploaderMachine, UploadWhileThePutRunsChangesNothing) {
    auto uploader = reach(State::uploadingDirect(F, U), 100);
    ASSERT_EQ(net().countOf(CallKind::uploadDirect), 1u);
    ctx->log.clear();

    uploader->upload();
    drainMainQueue();

    EXPECT_EQ(net().countOf(CallKind::uploadDirect), 1u);
    EXPECT_TRUE(transitions().empty());
    EXPECT_TRUE(logged("[File Uploader, file: " + path + "] Ignoring event 'upload' when in state '" + kDirect + "'"));
}

TEST_F(FileUploaderMachine, EveryStateChangeAsksForASave) {
    auto uploader = makeUploader(10);
    // Taking a request also clears it. This first call throws away anything asked for while the
    // uploader was made, so the later ones see only the effect of the state change.
    ctx->takeSaveRequest();
    uploader->upload();
    drainMainQueue();
    EXPECT_TRUE(ctx->takeSaveRequest());
    EXPECT_FALSE(ctx->takeSaveRequest());
}

TEST_F(FileUploaderMachine, UploadedTellsTheOwnerOnceAndALateErrorIsIgnored) {
    // A completing state without a multipart upload id is the end of a direct upload, so no parts
    // are needed to reach uploaded from here.
    auto uploader = restore(State::completingUpload(F, std::nullopt), 10);
    uploader->sendEvent(plain(Event::Kind::completedUpload));
    drainMainQueue();
    ASSERT_EQ(finished.size(), 1u);
    // An empty error in the handler's list stands for success.
    EXPECT_FALSE(finished[0].has_value());

    uploader->sendEvent(slowDown());
    drainMainQueue();
    // An hour is far beyond the retry delay, so a retry wrongly set up by the late error would
    // have fired by now.
    ctx->timers.advance(3600.0);
    drainMainQueue();

    EXPECT_EQ(uploader->state(), State::uploaded());
    EXPECT_EQ(finished.size(), 1u);
}

// ---------------------------------------------------------------------------
// Failure strategy

TEST_F(FileUploaderMachine, RetryWaitsTheStrategysDelayThenResumesTheSameState) {
    auto uploader = restore(State::initiatingUpload(), 10);
    // Restoring a state doesn't make its network call; the upload event enters the state again and
    // sends the first one.
    uploader->upload();
    drainMainQueue();
    ASSERT_EQ(net().countOf(CallKind::initiateUpload), 1u);
    net().fail(net().last(CallKind::initiateUpload), NetworkClientError::unsuccessfulStatus(503, ""));
    drainMainQueue();
    EXPECT_EQ(uploader->state().description(), failed("initiatingUpload"));

    ctx->timers.advance(4.9);  // the default strategy waits 5 s after the first failure
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 1u);
    // The clock is now at 5.1 s in all, just past the delay, after the check at 4.9 s showed that
    // nothing went out early.
    ctx->timers.advance(0.2);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::initiatingUpload());
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 2u);
    // The owner hears nothing of a failure that will be retried.
    EXPECT_TRUE(finished.empty());
}

TEST_F(FileUploaderMachine, ResetAndRetryRecoversThroughTheServerResetAndDropsTheParts) {
    // A file of 6 MiB is cut into two parts, which makes it the small case in which dropping
    // several part uploaders can be seen.
    auto uploader = restore(State::uploadingParts(F, C), 6 * kMiB);
    uploader->upload();
    drainMainQueue();
    ASSERT_EQ(uploader->partUploaders().size(), 2u);
    // The list is copied because the uploader empties its own on the error. The copies keep the
    // part uploaders alive, so their cancelled state can still be checked.
    const auto parts = uploader->partUploaders();

    uploader->sendEvent(Event::errorWith(UploadServiceError::withWireCode("UploadNotFound", "gone")));
    drainMainQueue();

    // The state to recover to is the reset and not the uploading of parts, since the server no
    // longer knows the upload that those parts belong to.
    EXPECT_EQ(uploader->state().description(), failed(kResetting));
    EXPECT_TRUE(uploader->partUploaders().empty());
    for (const auto& part : parts) EXPECT_EQ(part->state().name(), "cancelled");
    // This recovery has no delay: its timer is due at once, so moving the clock by nothing is
    // enough to fire it.
    ctx->timers.advance(0.0);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::resettingUpload(F));
    ASSERT_EQ(net().countOf(CallKind::resetUpload), 1u);
    net().succeed<Nothing>(net().last(CallKind::resetUpload), Nothing{});
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::initiatingUpload());
}

// While initiating, the uploader has no file identifier yet, so there is nothing to reset on the
// server. Recovery goes to initial instead, and the retry leads straight on to initiatingUpload
// without a reset call.
TEST_F(FileUploaderMachine, ResetAndRetryWithoutAFileIdentifierStartsFromInitial) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->sendEvent(Event::errorWith(UploadServiceError::withWireCode("UploadNotFound", "gone")));
    drainMainQueue();
    EXPECT_EQ(uploader->state().description(), failed("initial"));
    ctx->timers.advance(0.0);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::initiatingUpload());
}

TEST_F(FileUploaderMachine, FaultFailsForGoodAndTellsTheOwnerTheError) {
    auto uploader = restore(State::completingUpload(F, C), 10);
    const FileUploaderError error{FileUploaderError::Kind::internalError, "broken"};
    uploader->sendEvent(Event::errorWith(error));
    drainMainQueue();

    // A fault still records the step it happened in, though no timer is left to resume it, so that
    // the owner can start the upload again from there.
    EXPECT_EQ(uploader->state().description(), failed(kCompletingAfterParts));
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_TRUE(finished[0].has_value());
    EXPECT_EQ(localizedDescription(*finished[0]), "broken");
    EXPECT_EQ(ctx->timers.activeTimers(), 0);
    // The error is logged as one message of two lines: the state and the full error first, then
    // the short text that the owner can show.
    EXPECT_TRUE(logged("Error in state '" + kCompletingAfterParts + "', error: '" + describe(UploadError(error)) +
                       "'\n'broken"));
}

// The retry timer from the first error is still running when the fault arrives. Unless the fault
// disarms it, the timer would resume an upload that the owner has been told is over.
TEST_F(FileUploaderMachine, AFaultWhileARetryIsPendingStaysFailed) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->sendEvent(slowDown());  // a retry in 5 s
    drainMainQueue();
    uploader->sendEvent(Event::errorWith(FileUploaderError{FileUploaderError::Kind::internalError, "broken"}));
    drainMainQueue();
    ASSERT_EQ(finished.size(), 1u);

    ctx->timers.advance(3600.0);
    drainMainQueue();

    // The owner was told the file failed: it must not start again, nor
    // report a second outcome later.
    EXPECT_EQ(uploader->state().name(), "failed");
    // Restoring sent no call and neither did the errors, so even one initiate call here would come
    // from the old timer.
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 0u) << net().transcript();
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(FileUploaderMachine, ALateErrorAfterAFaultNeitherRetriesNorTellsTheOwnerAgain) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->upload();
    drainMainQueue();
    uploader->upload();  // the owner asked twice: two initiate calls are out
    drainMainQueue();
    const auto calls = net().indexesOf(CallKind::initiateUpload);
    ASSERT_EQ(calls.size(), 2u);
    // An unknown session is a fault, not something to retry: the owner is told at once, while the
    // second call is still unanswered.
    net().fail(calls[0], UploadServiceError::withWireCode("SessionNotFound", "no such session"));
    drainMainQueue();
    ASSERT_EQ(finished.size(), 1u);
    const State faulted = uploader->state();

    net().fail(calls[1], NetworkClientError::unsuccessfulStatus(503, ""));
    drainMainQueue();
    ctx->timers.advance(3600.0);
    drainMainQueue();

    // Comparing the full text also shows that the late error didn't wrap the failed state in
    // another one, as an error does while a retry is still possible.
    EXPECT_EQ(uploader->state().description(), faulted.description());
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 2u) << net().transcript();
    EXPECT_EQ(finished.size(), 1u);

    // The owner starting it again is another matter.
    uploader->upload();
    drainMainQueue();
    // The fault blocks only what comes by itself, late errors and timers. An upload event from the
    // owner unwraps the failed state and starts the step again.
    EXPECT_EQ(uploader->state(), State::initiatingUpload());
}

TEST_F(FileUploaderMachine, FailuresAddUpAcrossRetriesUntilTheBound) {
    // The limit counts the failures that are still retried: with 2, the first and second are
    // followed by a retry, and the third tells the owner.
    useContext({.maximumFailures = 2});
    auto uploader = restore(State::initiatingUpload(), 10);
    for (int i = 0; i < 2; ++i) {
        uploader->sendEvent(slowDown());
        drainMainQueue();
        EXPECT_TRUE(finished.empty());
        // An hour covers the delay of either retry, so the loop doesn't depend on how long the
        // strategy waits each time.
        ctx->timers.advance(3600.0);
        drainMainQueue();
        EXPECT_EQ(uploader->state(), State::initiatingUpload());
    }
    uploader->sendEvent(slowDown());
    drainMainQueue();
    // Entering the state again after a retry must not clear the count. If it did, this third error
    // would be retried like the others and the list of outcomes would stay empty.
    EXPECT_EQ(uploader->state().description(), failed("initiatingUpload"));
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(FileUploaderMachine, RetryTimerDoesNothingAfterAPause) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->sendEvent(slowDown());
    drainMainQueue();
    uploader->pause();
    drainMainQueue();
    // The failure and the pause have logged their transitions already, so the log is emptied to
    // leave only what the timer might do.
    ctx->log.clear();
    ctx->timers.advance(3600.0);
    drainMainQueue();
    EXPECT_TRUE(transitions().empty());
    // Pausing wraps the failed state and keeps the step inside it, so a later upload event can
    // still resume where the error struck.
    EXPECT_EQ(uploader->state().description(), paused(failed("initiatingUpload")));
}

TEST_F(FileUploaderMachine, RetryTimerDoesNothingOnceTheUploaderIsGone) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->sendEvent(slowDown());
    drainMainQueue();
    std::weak_ptr<FileUploader> weak = uploader;
    uploader.reset();
    drainMainQueue();
    // The weak pointer has expired while the retry is still due, which proves that the timer
    // doesn't keep the uploader alive. The clock is moved on only after that.
    EXPECT_TRUE(weak.expired());
    ctx->timers.advance(3600.0);  // must not touch the freed uploader
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::initiateUpload), 0u);
}

TEST_F(FileUploaderMachine, StatusErrorsLogTheReplyWithoutSignatures) {
    auto uploader = restore(State::initiatingUpload(), 10);
    const std::string body = "<Error><Code>AccessDenied</Code><SignatureProvided>abc123</SignatureProvided></Error>";
    uploader->sendEvent(Event::errorWith(NetworkClientError::unsuccessfulStatus(502, body)));
    drainMainQueue();

    const auto messages = ctx->log.messages();
    const auto at = std::find(messages.begin(), messages.end(), "HTTP status error: 502");
    ASSERT_NE(at, messages.end()) << ctx->log.all();
    // Four messages are needed from the status line on: the status, the opening marker, the reply
    // and the closing marker. Checking that first keeps the reads below inside the list.
    ASSERT_GE(messages.end() - at, 4);
    EXPECT_EQ(*(at + 1), "****** Begin Response Payload ******");
    EXPECT_NE((at + 2)->find("<Code>AccessDenied</Code>"), std::string::npos);
    EXPECT_EQ(*(at + 3), "****** End Response Payload ******");
    // The error code must stay readable in the logged reply, while the text of the signature
    // element must not appear in any message.
    EXPECT_FALSE(ctx->log.contains("abc123"));
}

// An answer that can't be decoded is logged with its reason and with the reply between the same
// markers as a status error, so the cause can be found from the log alone.
TEST_F(FileUploaderMachine, DecodingErrorsLogTheReply) {
    auto uploader = restore(State::initiatingUpload(), 10);
    uploader->sendEvent(Event::errorWith(NetworkClientError::decoding("Missing key UploadId", "{\"x\":1}")));
    drainMainQueue();
    EXPECT_TRUE(logged("Decoding error: Missing key UploadId"));
    EXPECT_TRUE(logged("****** Begin Response Payload ******"));
}

TEST_F(FileUploaderMachine, EventsFromAnotherThreadAreHandledOnTheMainQueue) {
    auto uploader = makeUploader(10);
    // Joining the thread makes sure the event has been posted before the state is read. The main
    // queue hasn't run in between, so the uploader must still be in its initial state.
    std::thread([uploader] { uploader->upload(); }).join();
    EXPECT_EQ(uploader->state(), State::initial());  // posted, not handled yet
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return uploader->state() == State::initiatingUpload(); }));
}

TEST_F(FileUploaderMachine, ANewUploaderStartsEmpty) {
    auto uploader = makeUploader(10);
    EXPECT_EQ(uploader->state(), State::initial());
    EXPECT_TRUE(uploader->partUploaders().empty());
    EXPECT_FLOAT_EQ(uploader->priority(), 0.5f);
    EXPECT_EQ(net().callCount(), 0u);
    // Making an uploader has no effects outside it: neither a network call nor a save happens
    // before the first event.
    EXPECT_EQ(ctx->saveCount(), 0);
}

// Two uploaders of one path count as the same whatever their states, and their hashes have to
// agree as well, or a hashed container would treat them as two.
TEST_F(FileUploaderMachine, IdentityIsTheFilePath) {
    auto a = restore(State::uploaded(), 10);
    auto b = restore(State::initial(), 10);  // same path, another state
    EXPECT_TRUE(a->sameIdentity(*b));
    EXPECT_EQ(a->identityHash(), b->identityHash());
    path = makeFile(10, "other.mp4");
    auto c = FileUploader::make(std::make_shared<File>(path, "other.mp4"), kHost, kDelivery, ctx->context(), {});
    EXPECT_FALSE(a->sameIdentity(*c));
}

TEST_F(FileUploaderMachine, PriorityReachesTheTaskAndTheParts) {
    // Reaching the direct state has already sent the PUT, so there is a running task for the new
    // priority to be passed on to.
    auto uploader = reach(State::uploadingDirect(F, U), 10);
    auto task = net().call(net().last(CallKind::uploadDirect)).task;
    uploader->setPriority(0.25f);
    EXPECT_FLOAT_EQ(task->priority(), 0.25f);

    auto multipart = restore(State::uploadingParts(F, C), 6 * kMiB, {}, "large.mp4");
    // The priority is set before the upload starts and before any part uploader exists, so the
    // parts made later have to take it over from the file uploader.
    multipart->setPriority(0.25f);
    multipart->upload();
    drainMainQueue();
    for (const auto& part : multipart->partUploaders()) EXPECT_FLOAT_EQ(part->priority(), 0.25f);
}

}  // namespace
}  // namespace brivarod::test
