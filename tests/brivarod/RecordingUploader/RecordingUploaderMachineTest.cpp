// The recording uploader's state machine: every state and event, what it
// tells its file uploaders, when it reports to the daemon, and how it gives
// up its upload slots.

#include "tests/brivarod/RecordingUploader/RecordingUploaderFixture.h"

#include <algorithm>

#include "brivarod/UploadLimiter.h"

namespace brivarod::test {
namespace {

using EventKind = RecordingUploader::Event::Kind;

// Its description, Access Denied, is the text that kFailedNow and the failure rows expect.
const UploadError kAccessDenied = ContentStoreError::accessDenied();

// Stands for an error that ends a file for good; its message is expected word for word as the
// recording's failure message.
UploadError fatalServiceError() {
    return UploadServiceError::withWireCode("SessionNotFound", "The session could not be found.");
}

// ---------------------------------------------------------------------------
// The transition table, one row per state and event.

enum class Report { none, success, failure };

// One expectation for the table test. from and to are compared whole, message included, and
// transitions also predicts whether a save is requested. from may equal to while transitions is
// true, as in initial_reset: the state is entered again, so it is logged and saved and its entry
// action runs.
struct Row {
    const char* name;
    RState from;
    EventKind event;
    RState to;
    Report report;
    bool transitions;                  // a state change (logged, saved, entry action run)
    std::string logged;                // the line that shows what was done
    std::optional<FKind> filesBecome;  // nothing: the files keep their state
};

// These states are built at start-up in the order they stand, so they must stay above kRows, which
// copies them.
const RState kInitial{RKind::initial, ""};
const RState kUploading{RKind::uploading, ""};
const RState kUploaded{RKind::uploaded, ""};
const RState kPaused{RKind::paused, ""};
// The text differs from kFailedNow so that a row can tell an old failure that was kept from one
// that was overwritten.
const RState kFailed = failedState("Earlier failure");
const RState kFailedNow = failedState("Access Denied");

// Only the start of the event's text is matched, since what follows depends on how the error
// describes itself.
const char* const kErrorEvent = "error(error: ";

// Five states by five events give 25 rows. A new state or event needs its rows added by hand, as
// nothing checks that the table is complete. Success is reported only from uploading, and failure
// from initial, uploading and paused; in uploaded and failed an error is logged and dropped, so
// one attempt never reports twice.
const Row kRows[] = {
    {"initial_upload", kInitial, EventKind::upload, kUploading, Report::none, true,
     "Transitioning from state initial to state uploading", FKind::initiatingUpload},
    {"initial_uploadedFiles", kInitial, EventKind::uploadedFiles, kInitial, Report::none, false,
     "Unhandled event 'uploadedFiles' when in state 'initial'", std::nullopt},
    {"initial_reset", kInitial, EventKind::reset, kInitial, Report::none, true,
     "Transitioning from state initial to state initial", FKind::initial},
    {"initial_pause", kInitial, EventKind::pause, kPaused, Report::none, true,
     "Transitioning from state initial to state paused", FKind::paused},
    {"initial_error", kInitial, EventKind::error, kFailedNow, Report::failure, true,
     "Error in state 'initial', error: '", FKind::cancelled},

    {"uploading_upload", kUploading, EventKind::upload, kUploading, Report::none, true,
     "Transitioning from state uploading to state uploading", FKind::initiatingUpload},
    {"uploading_uploadedFiles", kUploading, EventKind::uploadedFiles, kUploaded, Report::success, true,
     "Uploaded recording: ", std::nullopt},
    {"uploading_reset", kUploading, EventKind::reset, kInitial, Report::none, true,
     "Transitioning from state uploading to state initial", FKind::initial},
    {"uploading_pause", kUploading, EventKind::pause, kPaused, Report::none, true,
     "Transitioning from state uploading to state paused", FKind::paused},
    {"uploading_error", kUploading, EventKind::error, kFailedNow, Report::failure, true,
     "Error in state 'uploading', error: '", FKind::cancelled},

    {"uploaded_upload", kUploaded, EventKind::upload, kUploaded, Report::none, false,
     "Unhandled event 'upload' when in state 'uploaded'", std::nullopt},
    {"uploaded_uploadedFiles", kUploaded, EventKind::uploadedFiles, kUploaded, Report::none, false,
     "Unhandled event 'uploadedFiles' when in state 'uploaded'", std::nullopt},
    {"uploaded_reset", kUploaded, EventKind::reset, kInitial, Report::none, true,
     "Transitioning from state uploaded to state initial", FKind::initial},
    {"uploaded_pause", kUploaded, EventKind::pause, kUploaded, Report::none, false,
     "Ignoring event 'pause' when in state 'uploaded'", std::nullopt},
    // Uploaded is final: a late error is not a second, contrary outcome.
    {"uploaded_error", kUploaded, EventKind::error, kUploaded, Report::none, false,
     "Ignoring event 'error(error: ", std::nullopt},

    {"paused_upload", kPaused, EventKind::upload, kUploading, Report::none, true,
     "Transitioning from state paused to state uploading", FKind::initiatingUpload},
    {"paused_uploadedFiles", kPaused, EventKind::uploadedFiles, kPaused, Report::none, false,
     "Unhandled event 'uploadedFiles' when in state 'paused'", std::nullopt},
    {"paused_reset", kPaused, EventKind::reset, kInitial, Report::none, true,
     "Transitioning from state paused to state initial", FKind::initial},
    {"paused_pause", kPaused, EventKind::pause, kPaused, Report::none, false,
     "Ignoring event 'pause' when in state 'paused'", std::nullopt},
    {"paused_error", kPaused, EventKind::error, kFailedNow, Report::failure, true, "Error in state 'paused', error: '",
     FKind::cancelled},

    {"failed_upload", kFailed, EventKind::upload, kUploading, Report::none, true,
     "Transitioning from state failed(message: Earlier failure) to state uploading", FKind::initiatingUpload},
    {"failed_uploadedFiles", kFailed, EventKind::uploadedFiles, kFailed, Report::none, false,
     "Unhandled event 'uploadedFiles' when in state 'failed(message: Earlier failure)'", std::nullopt},
    {"failed_reset", kFailed, EventKind::reset, kInitial, Report::none, true,
     "Transitioning from state failed(message: Earlier failure) to state initial", FKind::initial},
    {"failed_pause", kFailed, EventKind::pause, kFailed, Report::none, false,
     "Ignoring event 'pause' when in state 'failed(message: Earlier failure)'", std::nullopt},
    {"failed_error", kFailed, EventKind::error, kFailed, Report::none, false,
     "Error while already in error state 'failed(message: Earlier failure)'. Ignoring subsequent error: '",
     std::nullopt},
};

// The test library finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Joins the fixture's helpers with a row as parameter, so each row runs with a fresh folder,
// context and completion list.
class RecordingUploaderTable : public RecordingUploaderFixture, public ::testing::WithParamInterface<Row> {};

// Restores an uploader directly into the row's state, sends one event, then checks state, log,
// save request, report and files. Restoring avoids having to reach each state through earlier
// events, whose effects would mix with those under test.
TEST_P(RecordingUploaderTable, Row) {
    const Row& row = GetParam();
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}});
    // Waiting files show every command: upload starts them, reset, pause and
    // cancel each move them somewhere else. Files of an uploaded recording are uploaded.
    const FState files = row.from.kind == RKind::uploaded ? FState::uploaded() : FState::waiting();
    auto uploader = restore(savedForm(*recording, row.from, {files, files}));
    ASSERT_TRUE(uploader);
    // Without this check, a state lost in decoding would make a row test a different transition
    // from the one it names.
    ASSERT_EQ(uploader->state(), row.from);
    const auto before = fileKinds(*uploader);
    // Clears what restoring may have left behind, so that the save request and log lines checked
    // later come from the event alone.
    ctx->takeSaveRequest();
    ctx->log.clear();

    RecordingUploader::Event event{row.event, std::nullopt};
    // Only error rows carry an error; for the other events the field stays empty.
    if (row.event == EventKind::error) event.error = kAccessDenied;
    uploader->sendEvent(event);
    // The checks below need the event's follow-up work done, including what it queued for the
    // files.
    drainMainQueue();

    EXPECT_EQ(uploader->state(), row.to);
    // Expected in every row: an event is logged as handled even when the state then ignores it.
    EXPECT_TRUE(ctx->log.contains(std::string("[Recording Uploader, guid: ") + kGuid + "] Handling event: " +
                                  (row.event == EventKind::error ? kErrorEvent : event.description())))
        << ctx->log.all();
    EXPECT_TRUE(ctx->log.contains(row.logged)) << ctx->log.all();
    // Compared with the flag, not just searched for, so an ignored event that still caused a
    // transition would fail.
    EXPECT_EQ(ctx->log.contains("] Transitioning from state "), row.transitions) << ctx->log.all();
    // A save is due exactly when a transition happened, even one back into the same state.
    EXPECT_EQ(ctx->takeSaveRequest(), row.transitions);

    switch (row.report) {
    case Report::none: EXPECT_TRUE(completions.empty()); break;
    case Report::success:
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].uploader, uploader);
        EXPECT_FALSE(completions[0].error);
        break;
    case Report::failure:
        ASSERT_EQ(completions.size(), 1u);
        ASSERT_TRUE(completions[0].error);
        EXPECT_EQ(localizedDescription(*completions[0].error), "Access Denied");
        break;
    }

    if (row.filesBecome) {
        // Both files must have moved, so the expected list holds the same kind twice.
        EXPECT_EQ(fileKinds(*uploader), std::vector<FKind>(2, *row.filesBecome));
    } else {
        // Compared with the kinds read before the event, which covers rows starting from uploaded
        // files as well as waiting ones.
        EXPECT_EQ(fileKinds(*uploader), before);
    }
    // The commands went to the files in the recording's order.
    if (row.filesBecome == FKind::initiatingUpload) {
        EXPECT_EQ(initiatedNames(), (std::vector<std::string>{recording->files[0]->pathRelativeToRecording,
                                                              recording->files[1]->pathRelativeToRecording}));
    }
}

// The row's name becomes part of the test's name, as in
// EveryStateAndEvent/RecordingUploaderTable.Row/paused_error. It must therefore be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryStateAndEvent, RecordingUploaderTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reporting to the daemon

using RecordingUploaderMachine = RecordingUploaderFixture;

// With a single slot a second file has to wait, which makes taking and freeing the slot visible.
TestUploadContextOptions oneSlot() {
    TestUploadContextOptions options;
    options.concurrentUploadLimit = 1;
    return options;
}

TEST_F(RecordingUploaderMachine, ReportsSuccessOnceWhenTheLastFileIsUploaded) {
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();
    // Both files must be under way at once, or the last one could not be finished first.
    ASSERT_EQ(initiatedNames().size(), 2u);

    // Finished in reverse order, so success has to depend on all files being uploaded and not on
    // the last in the list.
    finishDirectUpload(*recording->files[1]);
    EXPECT_EQ(uploader->state().kind, RKind::uploading);
    EXPECT_TRUE(completions.empty());

    finishDirectUpload(*recording->files[0]);
    EXPECT_EQ(uploader->state().kind, RKind::uploaded);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].error);

    // A late error from anywhere changes nothing and reports nothing.
    uploader->sendEvent({RecordingUploader::Event::Kind::error, kAccessDenied});
    drainMainQueue();
    EXPECT_EQ(uploader->state().kind, RKind::uploaded);
    EXPECT_EQ(completions.size(), 1u);
}

// One file's fatal error becomes the recording's failure, and entering that state cancels the
// other file. The error then reported is the file's own.
TEST_F(RecordingUploaderMachine, FailsOnceWhenAFileFailsForGoodAndStopsTheOthers) {
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();
    // The indexes are kept because the second call is answered only after its file has been
    // cancelled.
    const auto calls = net().indexesOf(CallKind::initiateUpload);
    ASSERT_EQ(calls.size(), 2u);

    net().fail(calls[0], fatalServiceError());
    drainMainQueue();
    EXPECT_EQ(uploader->state(), failedState("The session could not be found."));
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_TRUE(completions[0].error);
    EXPECT_EQ(localizedDescription(*completions[0].error), "The session could not be found.");
    EXPECT_EQ(uploader->fileUploaders()[1]->state().kind, FKind::cancelled);
    // Both slots are back: the one of the file that failed and the one of the file that was
    // cancelled.
    EXPECT_EQ(ctx->limiter->uploadingCount(), 0u);

    // The other file's answer comes in late; a second failure is only logged.
    net().fail(calls[1], fatalServiceError());
    drainMainQueue();
    uploader->sendEvent({RecordingUploader::Event::Kind::error, kAccessDenied});
    drainMainQueue();
    // Neither the late answer nor the direct error adds a report, and the first failure's message
    // stays.
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(uploader->state(), failedState("The session could not be found."));
    EXPECT_TRUE(
        ctx->log.contains("Error while already in error state 'failed(message: The session could not be "
                          "found.)'. Ignoring subsequent error: '"))
        << ctx->log.all();
}

// An answer never acts inside the call that asked for it: every file has been
// told to upload before the first refusal is handled, which then stops them all.
TEST_F(RecordingUploaderMachine, AFileFailingAtOnceStopsEveryFile) {
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}, {"c.mp4", 30}});
    auto uploader = makeUploader(recording);
    // The server refuses the first file before the call even returns.
    net().setOnCall([this](std::size_t index) {
        // Only a.mp4 is refused; the calls for b.mp4 and c.mp4 stay open until the failure cancels
        // those files.
        if (net().call(index).kind == CallKind::initiateUpload && net().call(index).filePath == "a.mp4")
            net().fail(index, fatalServiceError());
    });
    uploader->upload();
    drainMainQueue();

    EXPECT_EQ(uploader->state().kind, RKind::failed);
    // All three names prove the order: had the refusal been handled at once, b.mp4 and c.mp4 would
    // never have been registered.
    EXPECT_EQ(initiatedNames(), (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
    // a.mp4 ends as cancelled too, because the failing recording cancels every file, including the
    // one that caused it.
    EXPECT_EQ(fileKinds(*uploader), (std::vector<FKind>{FKind::cancelled, FKind::cancelled, FKind::cancelled}));
    EXPECT_EQ(ctx->limiter->uploadingCount(), 0u);
    EXPECT_EQ(completions.size(), 1u);
}

// The recording is already uploading when upload arrives, so it enters that state again and starts
// only what is left. Here that is b.mp4, and the two files uploaded earlier count towards
// completion.
TEST_F(RecordingUploaderMachine, UploadSkipsFilesAlreadyUploaded) {
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}, {"c.mp4", 30}});
    auto uploader =
        restore(savedForm(*recording, kUploading, {FState::uploaded(), FState::initial(), FState::uploaded()}));
    ASSERT_TRUE(uploader);
    uploader->upload();
    drainMainQueue();

    EXPECT_EQ(initiatedNames(), std::vector<std::string>{recording->files[1]->pathRelativeToRecording});
    // This one file is enough to complete the recording, since the other two were restored as
    // uploaded.
    finishDirectUpload(*recording->files[1]);
    EXPECT_EQ(uploader->state().kind, RKind::uploaded);
    EXPECT_EQ(completions.size(), 1u);
}

// No file will finish and trigger completion here, so entering the uploading state must itself
// notice that nothing is left to do.
TEST_F(RecordingUploaderMachine, RestoredWithEveryFileUploadedCompletesOnUpload) {
    // The daemon stopped after the last file but before the recording moved on.
    auto recording = makeRecording({{"a.mp4", 10}});
    auto uploader = restore(savedForm(*recording, kUploading, {FState::uploaded()}));
    ASSERT_TRUE(uploader);
    uploader->upload();
    drainMainQueue();

    EXPECT_EQ(uploader->state().kind, RKind::uploaded);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].error);
    // Completion comes from the restored states alone, without asking the server again.
    EXPECT_EQ(net().callCount(), 0u);
}

// With no files, the condition that all are uploaded holds from the start. The recording still
// passes through uploading, as the two log lines show.
TEST_F(RecordingUploaderMachine, EmptyRecordingIsUploadedAtOnce) {
    auto recording = makeRecording({});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();

    EXPECT_EQ(uploader->state().kind, RKind::uploaded);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_FALSE(completions[0].error);
    const auto messages = ctx->log.messages();
    const auto uploading = std::find(messages.begin(), messages.end(), "Uploading recording: " + recording->path);
    // The search below starts from this position, so it must point at a real message.
    ASSERT_NE(uploading, messages.end()) << ctx->log.all();
    // Searching from the first message onwards checks the order as well: Uploaded must come after
    // Uploading.
    EXPECT_NE(std::find(uploading, messages.end(), "Uploaded recording: " + recording->path), messages.end());
}

// ---------------------------------------------------------------------------
// Upload slots

TEST_F(RecordingUploaderMachine, PauseTakesTheFilesOutOfTheLimiter) {
    // Must come before makeUploader, which hands the current context to the uploader.
    useContext(oneSlot());
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();
    // The first file holds the only slot and the second is queued behind it, so the pause has to
    // deal with both cases.
    EXPECT_EQ(fileKinds(*uploader), (std::vector<FKind>{FKind::initiatingUpload, FKind::waiting}));

    uploader->pause();
    drainMainQueue();
    EXPECT_EQ(ctx->limiter->uploadingCount(), 0u);
    // The waiting file must leave the queue as well, or a slot freed later could start a paused
    // file.
    EXPECT_EQ(ctx->limiter->waitingCount(), 0u);
    // The freed slot did not start the waiting file before it was paused.
    EXPECT_EQ(initiatedNames().size(), 1u);
    EXPECT_EQ(fileKinds(*uploader), (std::vector<FKind>{FKind::paused, FKind::paused}));
}

// Two recordings share one slot. Deleting the one that holds it must hand the slot to the other,
// remove the deleted one's token and report nothing for it.
TEST_F(RecordingUploaderMachine, DeletionFreesTheSlotsForOtherRecordings) {
    useContext(oneSlot());
    auto first = makeUploader(makeRecording({{"a.mp4", 10}}, kGuid));
    // A second guid keeps the folders and the stored tokens of the two recordings apart.
    auto second = makeUploader(makeRecording({{"b.mp4", 10}}, kOtherGuid));
    first->upload();
    // Draining before the second upload makes sure that the first recording gets the slot.
    drainMainQueue();
    second->upload();
    drainMainQueue();
    const std::string firstName = first->recording()->files[0]->pathRelativeToRecording;
    const std::string secondName = second->recording()->files[0]->pathRelativeToRecording;
    ASSERT_EQ(initiatedNames(), std::vector<std::string>{firstName});
    ASSERT_EQ(second->fileUploaders()[0]->state().kind, FKind::waiting);

    first->cancelForDeletion();
    drainMainQueue();

    EXPECT_EQ(first->fileUploaders()[0]->state().kind, FKind::cancelled);
    EXPECT_EQ(second->fileUploaders()[0]->state().kind, FKind::initiatingUpload);
    // The second file registers without a new upload call: the freed slot alone sets it going.
    EXPECT_EQ(initiatedNames(), (std::vector<std::string>{firstName, secondName}));
    // Its token goes with it; the other recording keeps its own.
    EXPECT_FALSE(keychain.contains(TokenStore::service(), kGuid));
    EXPECT_TRUE(keychain.contains(TokenStore::service(), kOtherGuid));

    // Answers for the deleted recording's file reach nobody.
    const std::size_t firstCall = net().indexesOf(CallKind::initiateUpload)[0];
    // The call was made before the deletion, so its answer can still arrive and has to be ignored.
    net().fail(firstCall, fatalServiceError());
    drainMainQueue();
    // The same error is sent straight to the file uploader, which tests the path to its recording
    // without the network call in between.
    first->fileUploaders()[0]->sendEvent(FileUploader::Event::errorWith(fatalServiceError()));
    drainMainQueue();
    // Deletion is not an outcome: neither the cancelling nor the two late errors may reach the
    // completion handler.
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(second->fileUploaders()[0]->state().kind, FKind::initiatingUpload);
    // The one slot in use belongs to the second recording; the late errors must not release it a
    // second time.
    EXPECT_EQ(ctx->limiter->uploadingCount(), 1u);
}

// ---------------------------------------------------------------------------
// The file-finished callback holds the recording uploader weakly

TEST_F(RecordingUploaderMachine, AFileFinishingAfterTheRecordingUploaderIsGoneReportsNothing) {
    auto recording = makeRecording({{"a.mp4", 10}});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();
    // The test's own reference keeps the file uploader alive after its recording uploader is gone.
    const std::shared_ptr<FileUploader> file = uploader->fileUploaders()[0];
    std::weak_ptr<RecordingUploader> weak = uploader;
    uploader.reset();
    // Queued work may still hold a reference to the uploader, so it has to run before expiry is
    // checked.
    drainMainQueue();
    // Proves that neither the file uploader nor its callback owns the recording uploader;
    // otherwise the rest would test nothing.
    EXPECT_TRUE(weak.expired());

    // The file's three calls are still answered and carry it to uploaded, so its callback is due
    // with nobody left to receive it.
    finishDirectUpload(*recording->files[0]);
    EXPECT_EQ(file->state().kind, FKind::uploaded);
    EXPECT_TRUE(completions.empty());
}

}  // namespace
}  // namespace brivarod::test
