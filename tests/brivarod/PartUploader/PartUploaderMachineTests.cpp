// The part uploader's reaction to every event in every state, and what
// entering a state does.

#include <thread>

#include "tests/brivarod/PartUploader/PartUploaderFixture.h"
#include "tests/support/EventLoop.h"

namespace brivarod::test {
namespace {

// The six events a row can send. send() gives each of them fixed arguments.
enum class Ev { receivedUrl, completedUpload, error, upload, cancel, pause };
// What the log must say besides the new state. none stands for a real transition; each of the
// others names one log line and means that the part stayed where it was.
enum class Note { none, ignored, unhandled, continuesWaiting };

// One cell of the state and event matrix: start in `from`, send `event`, expect `to`. The name
// becomes part of the test's name.
struct Row {
    const char* name;
    State from;
    Ev event;
    // False fills the single slot before the part is brought into its starting state, so that an
    // upload event is refused one.
    bool slotFree;
    State to;
    // Left out in rows with a transition, so a row that names a note is one where nothing may
    // change.
    Note note = Note::none;
};

// The same error that the fixture uses to bring a part into a failed state.
UploadError connectionLost() { return NetworkClientError::network(brv::Error{"NSURLErrorDomain", -1005, {}}); }

// Sends one event and lets the main queue run dry, because events are handled there and not inside
// the call. Without the drain the caller would still see the old state.
void send(PartUploader& uploader, Ev event) {
    switch (event) {
    // Deliberately not the URL the starting states hold. The state then shows whether the new one
    // was taken, as in waitingUrl_url, or the old one kept, as in received_url.
    case Ev::receivedUrl: uploader.receiveUrl(kOtherUrl); break;
    // Sent as a raw event, without a finished transfer behind it. "etag-9" differs from the
    // "etag-1" of the uploaded state, so uploaded_etag proves that the first value is kept.
    case Ev::completedUpload: uploader.sendEvent({PartUploader::Event::Kind::completedUpload, "etag-9", {}}); break;
    case Ev::error: uploader.receiveError(connectionLost()); break;
    case Ev::upload: uploader.upload(); break;
    case Ev::cancel: uploader.cancel(); break;
    case Ev::pause: uploader.pause(); break;
    }
    drainMainQueue();
}

// These constants must stay above kTable. Within a file, objects are initialised in the order of
// their definitions, and the table copies them while it is built.
const State kInitial = State::initial();
const State kRequesting = State::requestingUrl();
const State kReceived = State::receivedUrl(kUrl);
// Waiting comes in two forms, without and with a URL. The difference decides where a granted slot
// leads: to requestingUrl without one, straight to uploading with one.
const State kWaitingNone = State::waiting(std::nullopt);
const State kWaitingUrl = State::waiting(kUrl);
const State kUploading = State::uploading(kUrl);
const State kUploaded = State::uploaded("etag-1");
// A failed or paused state wraps the state it came from. With the URL kept inside, an upload event
// continues with it: failed_upload_slot goes to uploading and not back to requestingUrl.
const State kFailed = State::failed(kReceived);
const State kPaused = State::paused(kReceived);
const State kCancelled = State::cancelled();

// Rows start from a restored state, or, for a state with a signed URL, one
// reached by handing the URL in: an uploading part holds its transfer, and a
// part waits with its URL only while every slot is taken.
const std::vector<Row> kTable = {
    {"initial_url", kInitial, Ev::receivedUrl, true, State::receivedUrl(kOtherUrl)},
    {"initial_etag", kInitial, Ev::completedUpload, true, kInitial, Note::unhandled},
    {"initial_error", kInitial, Ev::error, true, State::failed(kInitial)},
    {"initial_upload_slot", kInitial, Ev::upload, true, kRequesting},
    {"initial_upload_noSlot", kInitial, Ev::upload, false, kWaitingNone},
    {"initial_cancel", kInitial, Ev::cancel, true, kCancelled},
    {"initial_pause", kInitial, Ev::pause, true, State::paused(kInitial)},

    {"requesting_url", kRequesting, Ev::receivedUrl, true, State::uploading(kOtherUrl)},
    {"requesting_etag", kRequesting, Ev::completedUpload, true, kRequesting, Note::unhandled},
    {"requesting_error", kRequesting, Ev::error, true, State::failed(kRequesting)},
    {"requesting_upload_slot", kRequesting, Ev::upload, true, kRequesting},
    {"requesting_upload_noSlot", kRequesting, Ev::upload, false, kWaitingNone},
    {"requesting_cancel", kRequesting, Ev::cancel, true, kCancelled},
    {"requesting_pause", kRequesting, Ev::pause, true, State::paused(kRequesting)},

    {"received_url", kReceived, Ev::receivedUrl, true, kReceived, Note::unhandled},
    {"received_etag", kReceived, Ev::completedUpload, true, kReceived, Note::unhandled},
    {"received_error", kReceived, Ev::error, true, State::failed(kReceived)},
    // A URL that came before the part was told to upload (a batch answer)
    // does not let its transfer bypass the slots.
    {"received_upload_slot", kReceived, Ev::upload, true, kUploading},
    {"received_upload_noSlot", kReceived, Ev::upload, false, kWaitingUrl},
    {"received_cancel", kReceived, Ev::cancel, true, kCancelled},
    {"received_pause", kReceived, Ev::pause, true, State::paused(kReceived)},

    {"waitingNone_url", kWaitingNone, Ev::receivedUrl, true, State::waiting(kOtherUrl)},
    {"waitingUrl_url", kWaitingUrl, Ev::receivedUrl, false, State::waiting(kOtherUrl)},
    {"waiting_etag", kWaitingUrl, Ev::completedUpload, false, kWaitingUrl, Note::ignored},
    {"waiting_error", kWaitingUrl, Ev::error, false, kWaitingUrl, Note::ignored},
    {"waitingNone_upload_slot", kWaitingNone, Ev::upload, true, kRequesting},
    {"waitingUrl_upload_noSlot", kWaitingUrl, Ev::upload, false, kWaitingUrl, Note::continuesWaiting},
    {"waiting_cancel", kWaitingUrl, Ev::cancel, false, kCancelled},
    {"waitingNone_pause", kWaitingNone, Ev::pause, true, State::paused(kWaitingNone)},

    {"uploading_url", kUploading, Ev::receivedUrl, true, kUploading, Note::unhandled},
    {"uploading_etag", kUploading, Ev::completedUpload, true, State::uploaded("etag-9")},
    {"uploading_error", kUploading, Ev::error, true, State::failed(kUploading)},
    {"uploading_upload", kUploading, Ev::upload, true, kUploading, Note::ignored},
    {"uploading_cancel", kUploading, Ev::cancel, true, kCancelled},
    {"uploading_pause", kUploading, Ev::pause, true, State::paused(kUploading)},

    {"uploaded_url", kUploaded, Ev::receivedUrl, true, kUploaded, Note::unhandled},
    {"uploaded_etag", kUploaded, Ev::completedUpload, true, kUploaded, Note::unhandled},
    {"uploaded_lateError", kUploaded, Ev::error, true, kUploaded, Note::ignored},
    {"uploaded_upload", kUploaded, Ev::upload, true, kUploaded, Note::ignored},
    {"uploaded_cancel", kUploaded, Ev::cancel, true, kUploaded, Note::ignored},
    {"uploaded_pause", kUploaded, Ev::pause, true, kUploaded, Note::ignored},

    {"failed_url", kFailed, Ev::receivedUrl, true, kFailed, Note::unhandled},
    {"failed_etag", kFailed, Ev::completedUpload, true, kFailed, Note::unhandled},
    {"failed_error", kFailed, Ev::error, true, State::failed(kFailed)},
    {"failed_upload_slot", kFailed, Ev::upload, true, kUploading},
    {"failed_upload_noSlot", kFailed, Ev::upload, false, kWaitingUrl},
    {"failed_cancel", kFailed, Ev::cancel, true, kCancelled},
    {"failed_pause", kFailed, Ev::pause, true, State::paused(kFailed)},

    {"paused_url", kPaused, Ev::receivedUrl, true, kPaused, Note::ignored},
    {"paused_etag", kPaused, Ev::completedUpload, true, kPaused, Note::ignored},
    {"paused_error", kPaused, Ev::error, true, kPaused, Note::ignored},
    {"paused_upload_slot", kPaused, Ev::upload, true, kUploading},
    {"paused_upload_noSlot", kPaused, Ev::upload, false, kWaitingUrl},
    {"paused_cancel", kPaused, Ev::cancel, true, kCancelled},
    {"paused_pause", kPaused, Ev::pause, true, kPaused, Note::ignored},

    {"cancelled_url", kCancelled, Ev::receivedUrl, true, State::receivedUrl(kOtherUrl)},
    {"cancelled_etag", kCancelled, Ev::completedUpload, true, kCancelled, Note::unhandled},
    {"cancelled_error", kCancelled, Ev::error, true, kCancelled, Note::ignored},
    {"cancelled_upload_slot", kCancelled, Ev::upload, true, kRequesting},
    {"cancelled_upload_noSlot", kCancelled, Ev::upload, false, kWaitingNone},
    {"cancelled_cancel_again", kCancelled, Ev::cancel, true, kCancelled},
    {"cancelled_pause", kCancelled, Ev::pause, true, State::paused(kCancelled)},
};

// GoogleTest finds this by argument type and prints the row's name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PartUploaderTable : public PartUploaderFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(PartUploaderTable, EventMovesStateAsTheTableSays) {
    const Row& row = GetParam();
    // Must come before reach(), which needs every slot taken for a part waiting with its URL and
    // skips that step when a blocker already exists.
    if (!row.slotFree) takeAllSlots();
    auto uploader = reach(row.from);
    // Reaching the starting state logs transitions and may ask for a save. Both are cleared here
    // so that the checks below see only the effect of the one event.
    env.log.clear();
    env.takeSaveRequest();
    // A part that starts in uploading has already made its PUT, so only the difference counts.
    const std::size_t putsBefore = putCount();

    send(*uploader, row.event);

    EXPECT_EQ(uploader->state(), row.to) << uploader->state().description() << "\n" << env.log.all();

    // Taken from the note and not from comparing `from` with `to`, because a transition can lead
    // back to the same state: requesting_upload_slot and cancelled_cancel_again both count as
    // changes.
    const bool changed = row.note == Note::none;
    EXPECT_EQ(env.log.countContaining("Transitioning from state "), changed ? 1u : 0u) << env.log.all();
    // A save is requested exactly when the state machine moved; an ignored or unhandled event must
    // not cause one.
    EXPECT_EQ(env.takeSaveRequest(), changed);
    EXPECT_EQ(env.log.countContaining("Ignoring event "), row.note == Note::ignored ? 1u : 0u) << env.log.all();
    EXPECT_EQ(env.log.countContaining("Unhandled event '"), row.note == Note::unhandled ? 1u : 0u) << env.log.all();
    EXPECT_EQ(env.log.countContaining("Continuing to wait"), row.note == Note::continuesWaiting ? 1u : 0u);

    // Entry actions: uploading starts exactly one PUT to its URL, requestingUrl asks once.
    const bool puts = row.to.kind == State::Kind::uploading && changed;
    ASSERT_EQ(putCount() - putsBefore, puts ? 1u : 0u) << env.services->transcript();
    if (puts) {
        auto call = env.services->call(lastPut());
        // Compared with the URL of the target state: requesting_url must use the one just
        // received, paused_upload_slot the one kept from before the pause.
        EXPECT_EQ(call.url, *row.to.signedUrl);
        EXPECT_EQ(call.part, part);
    }
    // reach() has emptied the list, so it holds only what this event caused. In
    // requesting_upload_slot the part enters requestingUrl again and therefore asks again.
    EXPECT_EQ(urlRequests.size(), row.to.kind == State::Kind::requestingUrl && changed ? 1u : 0u);
    // Whatever it did, no log line shows a URL's credentials.
    EXPECT_FALSE(env.log.contains("SECRET")) << env.log.all();
}

// GoogleTest needs a distinct name for each instance, so no two rows may share one.
INSTANTIATE_TEST_SUITE_P(EveryStateAndEvent, PartUploaderTable, ::testing::ValuesIn(kTable),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartUploaderFixture, NormalCourseTakesASlotPutsTheRangeAndReleasesTheSlotWhenUploaded) {
    auto uploader = make();
    // Set before there is a transfer. The PUT must start with this value, and a later change must
    // reach the task that is already running.
    uploader->setPriority(0.75f);
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::requestingUrl());
    // The slot is held from the moment the URL is requested, not only during the PUT.
    EXPECT_EQ(env.limiter->uploadingCount(), 1u);
    ASSERT_EQ(urlRequests.size(), 1u);
    EXPECT_EQ(urlRequests[0], uploader);
    EXPECT_TRUE(env.log.contains("Requesting url for part: 2, of file: " + path));

    uploader->receiveUrl(kUrl);
    drainMainQueue();
    ASSERT_EQ(putCount(), 1u);
    // The copy keeps the task reachable after the uploader has let go of it, for the checks at the
    // end.
    auto put = env.services->call(lastPut());
    EXPECT_EQ(put.url, kUrl);
    EXPECT_EQ(put.part, part);
    EXPECT_FLOAT_EQ(put.priority, 0.75f);
    EXPECT_TRUE(env.log.contains("Uploading part: 2, of file: " + path + " (offset: 3, size: 4)"));

    uploader->setPriority(0.25f);
    EXPECT_FLOAT_EQ(put.task->priority(), 0.25f);

    // Finishes the scripted PUT. Its value becomes the etag, and entering uploaded gives back the
    // slot and reports the part as done.
    env.services->succeed<std::string>(lastPut(), "etag-1");
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploaded("etag-1"));
    EXPECT_EQ(uploader->etag(), "etag-1");
    EXPECT_TRUE(uploader->isUploaded());
    EXPECT_EQ(env.limiter->uploadingCount(), 0u);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].uploader, uploader);
    // An empty error is how the handler is told of success.
    EXPECT_FALSE(finishes[0].error);
    EXPECT_FALSE(put.task->wasCancelled()) << "a finished transfer is dropped, not cancelled";
    EXPECT_TRUE(env.log.contains("Uploaded part: 2, of file: " + path + " (offset: 3, size: 4), etag: etag-1"));
}

// A file uploader that was cancelled while a batch of URLs was on its way
// hands them to parts that were not told to upload; when the file starts
// again, every such part must still queue for a slot.
TEST_F(PartUploaderFixture, UrlReceivedBeforeUploadStillTakesASlot) {
    // A cancelled part accepts a URL without a slot and moves to receivedUrl; no PUT starts until
    // it is told to upload.
    auto uploader = make(State::cancelled());
    uploader->receiveUrl(kUrl);
    drainMainQueue();
    ASSERT_EQ(uploader->state(), State::receivedUrl(kUrl));
    // The rest of the 10-byte file: offset 7 plus size 3 ends at 10. Its own number makes it a
    // different part for the limiter.
    auto second = make(State::cancelled(), Part{path, 3, 7, 3});
    second->receiveUrl(kOtherUrl);
    drainMainQueue();

    // Draining between the two calls settles the order: the first part has the only slot before
    // the second one asks.
    uploader->upload();
    drainMainQueue();
    second->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_EQ(second->state(), State::waiting(kOtherUrl)) << "one slot, already taken";
    EXPECT_EQ(putCount(), 1u);
    EXPECT_EQ(env.limiter->uploadingCount(), 1u);

    // Success releases the slot, and the limiter passes it on by sending the waiting part its
    // upload event.
    env.services->succeed<std::string>(lastPut(), "etag-1");
    drainMainQueue();
    EXPECT_EQ(second->state(), State::uploading(kOtherUrl)) << "the released slot goes to the waiting part";
    EXPECT_EQ(putCount(), 2u);
    // Both parts already had their URLs, so neither asked for one.
    EXPECT_TRUE(urlRequests.empty());
}

TEST_F(PartUploaderFixture, UrlArrivingWhileQueuedIsUsedWhenTheSlotIsGranted) {
    // Another part occupies the slot from the start, which sends this one to the limiter's queue.
    takeAllSlots();
    auto uploader = make();
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::waiting(std::nullopt));
    // A queued part without a URL still reports that it needs one, so the URL can be fetched while
    // it waits.
    EXPECT_TRUE(uploader->needsSignedUrl());
    EXPECT_EQ(env.limiter->waitingCount(), 1u);

    // The URL is stored in the waiting state. It does not move the part out of the queue, since
    // the slot is still missing.
    uploader->receiveUrl(kUrl);
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::waiting(kUrl));
    EXPECT_FALSE(uploader->needsSignedUrl());

    freeSlots();  // the limiter hands the slot over and sends upload
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_TRUE(urlRequests.empty()) << "the URL it already had is used";
    ASSERT_EQ(putCount(), 1u);
    EXPECT_EQ(env.services->call(lastPut()).url, kUrl);
}

TEST_F(PartUploaderFixture, LeavingUploadingForAnyPauseOrCancelStopsTheTransferAndFreesTheSlot) {
    // All three ways out run in one fixture, one after the other, so each round has to clean up
    // before the next.
    for (auto event : {Ev::pause, Ev::cancel, Ev::error}) {
        auto uploader = makeUploading();
        // Held here because the uploader drops its own hold on the task when it leaves uploading.
        auto task = env.services->call(lastPut()).task;
        ASSERT_EQ(env.limiter->uploadingCount(), 1u);

        send(*uploader, event);

        EXPECT_TRUE(task->wasCancelled());
        EXPECT_EQ(env.limiter->uploadingCount(), 0u);
        // The status holds text, so the comparison is with the word "false".
        EXPECT_EQ(uploader->status().value("hasDataTask").toString(), "false");
        // The transfer's own cancel report comes after the part has left uploading. It must be
        // logged and ignored, without undoing the new state.
        env.services->cancel(lastPut());  // the cancelled transfer reports back
        drainMainQueue();
        EXPECT_TRUE(env.log.contains("Ignoring cancel result from ContentStore.uploadPart() while in state"));
        EXPECT_NE(uploader->state().kind, State::Kind::uploading);
        // After a pause or an error the part is not yet in its final state, so it is cancelled
        // here. Clearing the log then keeps this round's "Ignoring cancel result" line from
        // satisfying the next round's check.
        uploader->cancel();
        drainMainQueue();
        env.log.clear();
    }
}

TEST_F(PartUploaderFixture, CancelInCancelledRunsItsEntryActionAgain) {
    auto uploader = makeUploading();
    uploader->cancel();
    drainMainQueue();
    env.log.clear();
    // Takes a slot in the part's name although it is already cancelled, so that there is something
    // for the second cancel to release.
    ASSERT_TRUE(env.limiter->takeUploadSlot(Uploadable::partUploader(uploader)));
    uploader->cancel();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::cancelled());
    EXPECT_EQ(env.limiter->uploadingCount(), 0u) << "the slot taken meanwhile is released again";
}

TEST_F(PartUploaderFixture, UploadWhileATransferIsHeldStartsNoSecondOne) {
    auto uploader = makeUploading();
    uploader->upload();
    drainMainQueue();
    // Still the one PUT that makeUploading() started.
    EXPECT_EQ(putCount(), 1u);
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    EXPECT_TRUE(env.log.contains("Ignoring event upload when in state uploading"));
}

TEST_F(PartUploaderFixture, ReplyDeliveredBeforeThePutReturnsLeavesNoTransferBehind) {
    // The hook answers while the uploader is still inside the call that starts the PUT, so the
    // result arrives before the task has been returned to it.
    env.services->setOnCall([this](std::size_t index) {
        // The hook runs for other calls too; only an uploadPart takes a string as its result.
        if (env.services->call(index).kind == CallKind::uploadPart)
            env.services->succeed<std::string>(index, "etag-fast");
    });
    // makeUploading() would not do here, since it expects the part to be still uploading
    // afterwards.
    auto uploader = makeAndGiveUrl();
    EXPECT_EQ(uploader->state(), State::uploaded("etag-fast"));
    // The task returned after the reply must not be kept, or a finished part would seem to hold a
    // transfer.
    EXPECT_EQ(uploader->status().value("hasDataTask").toString(), "false");
    EXPECT_EQ(finishes.size(), 1u);
}

TEST_F(PartUploaderFixture, EventsFromAnotherThreadAreHandledOnTheMainThreadInOrder) {
    auto uploader = make();
    // Joining ends the thread before the state is read. Both events have been sent by then, but
    // neither has been handled, because the main queue has not run.
    std::thread([uploader] {
        uploader->upload();
        uploader->receiveUrl(kUrl);
    }).join();
    EXPECT_EQ(uploader->state(), State::initial()) << "nothing runs off the main thread";
    // Runs the real event loop, which takes the two waiting events and brings the part from
    // initial to uploading.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return uploader->state().kind == State::Kind::uploading; }));
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
}

TEST_F(PartUploaderFixture, PutReplyOnAnotherQueueIsHandledOnTheMainThread) {
    auto uploader = makeUploading();
    // Delivered through the main queue instead of inside this call, which is why the next line
    // still finds the part uploading.
    env.services->succeed<std::string>(lastPut(), "etag-2", Delivery::mainQueue);
    EXPECT_EQ(uploader->state(), State::uploading(kUrl));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return uploader->isUploaded(); }));
    EXPECT_EQ(uploader->etag(), "etag-2");
}

TEST_F(PartUploaderFixture, IdentityIsNumberAndPath) {
    auto a = make();
    // Same number 2 and same path, but another range (offset 0, size 1) and another state. Neither
    // of these counts for identity.
    auto sameNumberAndPath = make(State::uploaded("x"), Part{path, 2, 0, 1});
    auto otherNumber = make(State::initial(), Part{path, 3, 3, 4});
    auto otherPath = make(State::initial(), Part{path + ".b", 2, 3, 4});
    EXPECT_TRUE(a->sameIdentity(*sameNumberAndPath));
    // Equal parts must have equal hashes. For the unequal ones below no hash is compared, since a
    // collision would be allowed.
    EXPECT_EQ(a->identityHash(), sameNumberAndPath->identityHash());
    EXPECT_FALSE(a->sameIdentity(*otherNumber));
    EXPECT_FALSE(a->sameIdentity(*otherPath));
}

}  // namespace
}  // namespace brivarod::test
