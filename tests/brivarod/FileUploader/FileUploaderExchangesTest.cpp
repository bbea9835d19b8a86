// What the file uploader sends to the server and the storage in each state,
// and what each answer, failure and cancelled result does.

#include "tests/brivarod/FileUploader/FileUploaderFixture.h"

#include <algorithm>

#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"

namespace brivarod::test {
namespace {

using Answer = std::function<void(FakeNetworkServices&, std::size_t)>;

// One exchange of the uploader, described as data so that the same five tests can run over each of
// the seven calls. A row says how to get the call out, how to answer it and what the log must then
// say.
struct CallRow {
    const char* name;
    State state;
    // Handed to reach() with the state. The file has 100 bytes and so a single part, which is why
    // the two rows that complete a multipart upload list just one uploaded part, E1.
    std::vector<PartUploader::State> parts;
    CallKind kind;
    std::string firstLine;  // "{path}" is the file's path
    // Answers the call at the given index of the fake network. Each row brings its own function
    // because succeed is a template on the answer's type, which differs from call to call.
    Answer succeed;
    // Compared as a whole string with the last entry of transitions(), so it has to spell out the
    // identifiers and the URL text exactly as the state describes itself.
    std::string afterSuccess;  // the state the answer leads to
    std::string cancelLine;    // after "[File: <path>] Received cancel result from "
};

// Replaces each placeholder; 6 is the length of "{path}". The search starts again from the front
// after each replacement, so the path put in must not contain the placeholder itself, or the loop
// would not end.
std::string withPath(std::string text, const std::string& path) {
    for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}")) text.replace(at, 6, path);
    return text;
}

// A row's state decides how its call gets sent: the three states built with U carry a signed URL
// and send when they are reached, the other four wait for upload(). A new row must have a unique
// name, since the name becomes part of the test's name.
const CallRow kCalls[] = {
    {"initiateUpload",
     State::initiatingUpload(),
     {},
     CallKind::initiateUpload,
     "Initiating upload of file: {path}",
     [](FakeNetworkServices& n, std::size_t i) {
         // The server chooses the method in this answer. With DirectUpload the file goes on to a
         // single PUT, whose call then stays unanswered, so uploadingDirect is the last transition
         // the test sees.
         n.succeed<UploadMethod>(i, DirectUpload{F, U});
     },
     "uploadingDirect(fileIdentifier: F-1, signedUrl: " + UText + ")",
     "UploadService.initiateUpload()"},
    {"resetUpload",
     State::resettingUpload(F),
     {},
     CallKind::resetUpload,
     "Resetting multipart upload of file: '{path}'",
     [](FakeNetworkServices& n, std::size_t i) { n.succeed<Nothing>(i, Nothing{}); },
     "initiatingUpload",
     "UploadService.resetUpload()"},
    {"initiateMultipartUpload",
     State::initiatingMultipartUpload(F, U),
     {},
     CallKind::initiateMultipartUpload,
     "Initiating multipart upload of file: '{path}' using: " + UText,
     [](FakeNetworkServices& n, std::size_t i) { n.succeed<InitiateMultipartUploadResponse>(i, {"C-9"}); },
     "uploadingParts(fileIdentifier: F-1, contentStoreUploadId: C-9)",
     "ContentStore.initiateMultipartUpload()"},
    {"uploadDirect",
     State::uploadingDirect(F, U),
     {},
     CallKind::uploadDirect,
     "Uploading file: '{path}' direct to: " + UText,
     [](FakeNetworkServices& n, std::size_t i) { n.succeed<Nothing>(i, Nothing{}); },
     "completingUpload(fileIdentifier: F-1, contentStoreUploadId: none)",
     "ContentStore.uploadDirect()"},
    {"requestUrlToCompleteMultipartUpload",
     State::requestingUrlToCompleteMultipartUpload(F, C),
     {PartUploader::State::uploaded("E1")},
     CallKind::requestUrlToCompleteMultipartUpload,
     "Requesting url to complete multipart upload of file: {path}",
     [](FakeNetworkServices& n, std::size_t i) {
         n.succeed<CompleteUploadUrlResponse>(i, {SignedUrl{U, "POST", "never"}});
         drainMainQueue();
     },
     "completingMultipartUpload(fileIdentifier: F-1, contentStoreUploadId: C-1, signedUrl: " + UText + ")",
     "UploadService.requestUrlToCompleteMultipartUpload()"},
    {"completeMultipartUpload",
     State::completingMultipartUpload(F, C, U),
     {PartUploader::State::uploaded("E1")},
     CallKind::completeMultipartUpload,
     "Completing multipart upload of file: {path}",
     [](FakeNetworkServices& n, std::size_t i) { n.succeed<Nothing>(i, Nothing{}); },
     "completingUpload(fileIdentifier: F-1, contentStoreUploadId: C-1)",
     "ContentStore.completeMultipartUpload()"},
    {"completeUpload",
     State::completingUpload(F, C),
     {},
     CallKind::completeUpload,
     "Completing upload of file: {path}",
     [](FakeNetworkServices& n, std::size_t i) { n.succeed<Nothing>(i, Nothing{}); },
     "uploaded",
     "UploadService.completeUpload()"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CallRow.
// Without it a failing test would print the row as raw bytes.
void PrintTo(const CallRow& row, std::ostream* out) { *out << row.name; }

// Runs each TEST_P below once for each row of kCalls, 35 tests in all. They share startCall(),
// which leaves exactly one call of the row's kind unanswered, and differ in what they then do to
// that call.
class FileUploaderCalls : public FileUploaderFixture, public ::testing::WithParamInterface<CallRow> {
protected:
    // Brings the uploader to the row's state with its call out: a restored
    // state sends it again when told to upload, a state with a signed URL
    // sends it as it is reached.
    std::shared_ptr<FileUploader> startCall(std::size_t* index) {
        const CallRow& row = GetParam();
        auto uploader = reach(row.state, 100, row.parts);
        // Calling upload() for a state with a signed URL as well would be a second command to an
        // uploader whose call is already out, and the check for exactly one call below is there to
        // notice a repeat.
        if (!row.state.signedUrl) {
            uploader->upload();
            drainMainQueue();
        }
        const auto calls = net().indexesOf(row.kind);
        // An EXPECT and not an ASSERT, because ASSERT can only return from a void function and
        // this one returns the uploader. With no call found the index falls back to 0, so that
        // front() is not used on an empty list.
        EXPECT_EQ(calls.size(), 1u) << net().transcript();
        *index = calls.empty() ? 0 : calls.front();
        return uploader;
    }
};

// The first line is checked before the answer is given, so it must come from sending the call. The
// answer is then posted through the main queue, and the state it led to is read after the drain.
TEST_P(FileUploaderCalls, LogsTheCallAndSendsTheSuccessEvent) {
    std::size_t index = 0;
    auto uploader = startCall(&index);
    EXPECT_TRUE(logged(withPath(GetParam().firstLine, path))) << ctx->log.all();
    GetParam().succeed(net(), index);
    drainMainQueue();
    // Stops the test here when nothing was logged as a transition, since back() on an empty list
    // is undefined.
    ASSERT_FALSE(transitions().empty());
    EXPECT_EQ(transitions().back(), GetParam().afterSuccess) << ctx->log.all();
}

// A 503 is worth another try: the uploader goes to failed, wrapped around the state it was in so
// that it can return there, and the owner is not told that the file is finished.
TEST_P(FileUploaderCalls, AFailureIsAnErrorOfTheFile) {
    std::size_t index = 0;
    auto uploader = startCall(&index);
    // Taken as a copy before the failure, because state() gives the wrapped failed state
    // afterwards.
    const State before = uploader->state();
    net().fail(index, NetworkClientError::unsuccessfulStatus(503, ""));
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(before));
    EXPECT_TRUE(finished.empty());
}

// The uploader neither paused nor stopped the call here, so a cancelled result counts as a failure
// of the network. The state before it appears both in the log line and inside the failed state.
TEST_P(FileUploaderCalls, AnUnexpectedCancelIsAnInterruptedNetworkError) {
    std::size_t index = 0;
    auto uploader = startCall(&index);
    const State before = uploader->state();
    net().cancel(index);
    drainMainQueue();
    EXPECT_TRUE(logged("[File: " + path + "] Received cancel result from " + GetParam().cancelLine +
                       " while in state " + before.description()))
        << ctx->log.all();
    EXPECT_EQ(uploader->state(), State::failed(before));
    EXPECT_FALSE(linesContaining("'Received unexpected cancel result while in state " + before.description()).empty())
        << ctx->log.all();
}

// Counterpart of the test above: the pause explains the cancelled result, so it is logged with the
// paused state and has no other effect.
TEST_P(FileUploaderCalls, ACancelWhilePausedChangesNothing) {
    std::size_t index = 0;
    auto uploader = startCall(&index);
    uploader->pause();
    drainMainQueue();
    const State pausedState = uploader->state();
    // Drops the lines written on the way to the pause, the change to paused among them. What the
    // checks below find was then written because of the cancel.
    ctx->log.clear();
    net().cancel(index);
    drainMainQueue();
    EXPECT_TRUE(logged("[File: " + path + "] Received cancel result from " + GetParam().cancelLine +
                       " while in state " + pausedState.description()));
    EXPECT_TRUE(transitions().empty());
    EXPECT_EQ(uploader->state(), pausedState);
}

// The network can answer after the last owner has let go of the uploader. There is no expectation
// after the answer: the test passes when delivering it neither crashes nor trips a memory checker.
TEST_P(FileUploaderCalls, AnAnswerForAGoneUploaderIsDropped) {
    std::size_t index = 0;
    auto uploader = startCall(&index);
    ctx->limiter->forgetUploadables({Uploadable::fileUploader(uploader)});  // a held slot keeps it alive
    drainMainQueue();
    std::weak_ptr<FileUploader> weak = uploader;
    uploader.reset();
    // Work still posted on the main queue may hold a reference too, so the queue has to run dry
    // before the weak pointer can be expected to expire.
    drainMainQueue();
    // If something still owned the uploader, the answer would reach a live object and the test
    // would prove nothing, so it stops here.
    ASSERT_TRUE(weak.expired());
    GetParam().succeed(net(), index);  // must not touch freed memory
    drainMainQueue();
}

// The row's name replaces the default numeric suffix, giving for example
// Calls/FileUploaderCalls.AFailureIsAnErrorOfTheFile/resetUpload. GoogleTest wants such names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, FileUploaderCalls, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Arguments of each call

class FileUploaderExchanges : public FileUploaderFixture {};

// For this call the path sent is the upload name, not the local path of the file, unlike the
// direct PUT tested further down, which gets the local path.
TEST_F(FileUploaderExchanges, InitiateSendsTheUploadNameAndSize) {
    auto uploader = makeUploader(1234);
    uploader->upload();
    drainMainQueue();
    const FakeCall call = net().call(net().last(CallKind::initiateUpload));
    EXPECT_EQ(call.hostname, kHost);
    EXPECT_EQ(call.deliveryId, kDelivery);
    EXPECT_EQ(call.filePath, kUploadName);
    EXPECT_EQ(call.size, 1234u);
    EXPECT_FLOAT_EQ(call.priority, 0.5f);
}

// Walks through the states that restore identifiers from disk and checks that each call repeats
// them. The calls pile up in one record, so last() is needed: completeUpload is sent twice, and
// the second check must not read the first one.
TEST_F(FileUploaderExchanges, ServerCallsCarryTheIdentifiersOfTheState) {
    auto uploader = restore(State::resettingUpload(F), 77);
    uploader->upload();
    drainMainQueue();
    FakeCall reset = net().call(net().last(CallKind::resetUpload));
    EXPECT_EQ(reset.fileIdentifier, F);
    EXPECT_EQ(reset.size, 77u);

    uploader = restore(State::completingUpload(F, std::nullopt), 77);
    uploader->upload();
    drainMainQueue();
    FakeCall complete = net().call(net().last(CallKind::completeUpload));
    EXPECT_EQ(complete.fileIdentifier, F);
    EXPECT_EQ(complete.size, 77u);
    // An upload that went direct has no identifier at the content store, and that absence must be
    // sent as such and not as an empty text.
    EXPECT_EQ(complete.contentStoreUploadIdentifier, std::nullopt);

    uploader = restore(State::completingUpload(F, C), 77);
    uploader->upload();
    drainMainQueue();
    complete = net().call(net().last(CallKind::completeUpload));
    EXPECT_EQ(complete.contentStoreUploadIdentifier, C);

    uploader = restore(State::requestingUrlToCompleteMultipartUpload(F, C), 77);
    uploader->upload();
    drainMainQueue();
    const FakeCall url = net().call(net().last(CallKind::requestUrlToCompleteMultipartUpload));
    EXPECT_EQ(url.fileIdentifier, F);
    EXPECT_EQ(url.contentStoreUploadIdentifier, C);

    // Uses reach() and not restore(), since this state holds a signed URL and sends its call when
    // it is entered.
    uploader = reach(State::initiatingMultipartUpload(F, U), 77);
    EXPECT_EQ(net().call(net().last(CallKind::initiateMultipartUpload)).url, U);  // the store needs the signature
}

// The task of the running PUT is what a pause has to cancel. The test follows it through status(),
// which reports it while the PUT is out and no longer after the pause.
TEST_F(FileUploaderExchanges, DirectUploadStreamsTheWholeFileAndKeepsItsTask) {
    auto uploader = reach(State::uploadingDirect(F, U), 4321);
    const FakeCall call = net().call(net().last(CallKind::uploadDirect));
    EXPECT_EQ(call.url, U);
    EXPECT_EQ(call.filePath, path);
    EXPECT_EQ(call.size, 4321u);
    EXPECT_EQ(uploader->status()["hasDataTask"].toString(), "true");
    // A signed URL lets its holder write to the store, so its signature must not end up in the log
    // even though the URL is logged.
    EXPECT_FALSE(ctx->log.contains("X-Amz-Signature"));

    uploader->pause();
    drainMainQueue();
    // The record was copied before the pause, but its task is a pointer to the same object, so the
    // cancellation shows through the copy.
    EXPECT_TRUE(call.task->wasCancelled());
    EXPECT_EQ(uploader->status()["hasDataTask"].toString(), "false");
}

TEST_F(FileUploaderExchanges, TheLateCancelOfAPutWeStoppedOurselvesFailsNothing) {
    // The cancelled result of a stopped PUT comes back through the session
    // after the owner may already have started the file again.
    const std::vector<std::pair<const char*, State>> restarts = {
        {"pause", State::uploadingDirect(F, U)},
        {"cancel", State::initiatingUpload()},
    };
    // After pause and upload the file is back in uploadingDirect with a second PUT; after cancel
    // and upload it starts over in initiatingUpload. In both cases the old result arrives in a
    // state that did not cause it.
    for (const auto& [command, restarted] : restarts) {
        auto uploader = reach(State::uploadingDirect(F, U), 100);
        // Remembers the first PUT by its index, because a restart may add another call of the same
        // kind and last() would then point to that one.
        const auto put = net().last(CallKind::uploadDirect);
        if (std::string(command) == "pause")
            uploader->pause();
        else
            uploader->cancel();
        // Given before the queue is drained and before the old PUT has reported its end, so the
        // file is already under way again when the cancelled result is delivered by hand below.
        uploader->upload();
        drainMainQueue();
        ASSERT_EQ(uploader->state().description(), restarted.description()) << command;
        const std::size_t callsBefore = net().callCount();

        net().cancel(put);
        drainMainQueue();

        EXPECT_TRUE(logged("[File: " + path +
                           "] Received cancel result from ContentStore.uploadDirect() while in state " +
                           restarted.description()));
        EXPECT_EQ(uploader->state().description(), restarted.description()) << command;
        EXPECT_EQ(net().callCount(), callsBefore) << command;
        // Indexes grow in the order of the calls, so one above put belongs to the restart. Its
        // task must still be running: the late result is about the old task and must not stop the
        // new one.
        for (auto index : net().indexesOf(CallKind::uploadDirect)) {
            if (index > put) {
                EXPECT_FALSE(net().call(index).task->wasCancelled()) << command;
            }
        }
    }
}

// A file that is gone, or was swapped for a link after it was handed over
// (and the daemon restarted), is never read: each state that reads the file
// fails at once, for good, with a text that says so; nothing is sent.
TEST_F(FileUploaderExchanges, AFileGoneOrSwappedForALinkFailsBeforeAnyRequest) {
    // `path` is the restored uploader's file, known once it is restored.
    struct Case {
        const char* name;
        std::function<void()> change;
        // The full text is this prefix followed by the path, and it is compared exactly below.
        std::string error;  // before the path
    };
    const std::vector<Case> cases = {
        {"removed", [&] { std::filesystem::remove(path); }, "The file is gone: "},
        {"linked",
         [&] {
             std::filesystem::remove(path);
             // The link gets an existing target, so the refusal must come from its being a link
             // and not from a target that cannot be opened.
             std::ofstream(path + ".other") << "someone else's bytes";
             std::filesystem::create_symlink(path + ".other", path);
         },
         "The file was replaced by a symbolic link: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finished.clear();
        // The failures must come before any request, so the count has to be the same after all
        // four attempts of this case.
        const std::size_t callsBefore = net().callCount();
        for (const State& state :
             {State::initiatingUpload(), State::resettingUpload(F), State::completingUpload(F, C)}) {
            // Clears what the round before left at this path. For a symbolic link, remove deletes
            // the link and not the file it points to.
            std::filesystem::remove(path);
            auto uploader = restore(state, 10);
            // The change comes after the restore and before the upload, which is the order of a
            // file that was fine when handed over and altered while nobody looked.
            c.change();
            uploader->upload();
            drainMainQueue();
            EXPECT_EQ(uploader->state(), State::failed(state)) << state.description();
        }
        // The direct PUT, entered with the server's answer.
        std::filesystem::remove(path);
        // This uploader is never told to upload, because that would already fail in
        // initiatingUpload. Sending the server's answer as an event takes it straight to the state
        // that reads the file for the PUT.
        auto direct = restore(State::initiatingUpload(), 10);
        c.change();
        direct->sendEvent(Event::initiatedUploadWith(DirectUpload{F, U}));
        drainMainQueue();
        EXPECT_EQ(direct->state(), State::failed(State::uploadingDirect(F, U)));
        EXPECT_EQ(net().callCount(), callsBefore) << net().transcript();
        // Three restored states and the direct PUT, each reported to the owner once. Unlike a 503,
        // these failures are final, so they do reach finished.
        ASSERT_EQ(finished.size(), 4u);
        for (const auto& error : finished) {
            ASSERT_TRUE(error);
            EXPECT_EQ(localizedDescription(*error), c.error + path);
        }
    }
}

// The parts were cut for the file as it was: a file that lost or gained bytes
// since (or is gone) cannot be completed as that file, nor its parts made.
TEST_F(FileUploaderExchanges, FileThatChangedSizeSinceItsPartsWereCutFailsAtTheCompletion) {
    // One byte less and one byte more than the 11 MiB the parts were cut for. Both are wrong, but
    // the texts differ: a short file lacks bytes the upload needs, a long one has bytes no part
    // holds.
    const struct {
        std::uint64_t size;
        std::string error;
    } cases[] = {
        {11 * kMiB - 1, "The file shrank during its upload: it has " + std::to_string(11 * kMiB - 1) +
                            " bytes, the upload needs " + std::to_string(11 * kMiB) + ": "},
        {11 * kMiB + 1, "The file grew during its upload: it has " + std::to_string(11 * kMiB + 1) +
                            " bytes, the upload holds " + std::to_string(11 * kMiB) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        finished.clear();
        // 11 MiB makes parts of 5, 5 and 1 MiB, hence three etags. All are uploaded, so the size
        // check is the one thing left between the file and its completion.
        auto uploader = restore(State::completingUpload(F, C), 11 * kMiB,
                                {PartUploader::State::uploaded("E1"), PartUploader::State::uploaded("E2"),
                                 PartUploader::State::uploaded("E3")});
        // The restored upload still stands for 11 MiB; only the file on disk changes.
        std::filesystem::resize_file(path, c.size);
        uploader->upload();
        drainMainQueue();
        EXPECT_EQ(net().countOf(CallKind::completeUpload), 0u);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(localizedDescription(*finished[0]), c.error + path);
        EXPECT_EQ(uploader->state(), State::failed(State::completingUpload(F, C)));
    }

    finished.clear();
    // No parts are passed in, so they would have to be made from the file when the upload resumes.
    // With the file gone that cannot happen, and the error is the same as for the other states.
    auto fresh = restore(State::uploadingParts(F, C), 11 * kMiB);
    std::filesystem::remove(path);
    fresh->upload();
    drainMainQueue();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(localizedDescription(*finished[0]), "The file is gone: " + path);
}

// The store needs each etag with its part number to put the file together. The numbers start at 1
// while the list starts at 0, so entry 0 must be part 1 with E1, and entry 2 part 3 with E3.
TEST_F(FileUploaderExchanges, CompletionListsTheEtagsInPartOrder) {
    auto uploader = reach(State::completingMultipartUpload(F, C, U), 11 * kMiB,
                          {PartUploader::State::uploaded("E1"), PartUploader::State::uploaded("E2"),
                           PartUploader::State::uploaded("E3")});
    const FakeCall call = net().call(net().last(CallKind::completeMultipartUpload));
    EXPECT_EQ(call.url, U);
    ASSERT_EQ(call.numberedEtags.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(call.numberedEtags[i].partNumber, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(call.numberedEtags[i].etag, "E" + std::to_string(i + 1));
    }
}

// Part 2 of three has no etag. The URL event is sent by hand to get past the network, and the
// uploader must then refuse to complete instead of sending a list with a gap.
TEST_F(FileUploaderExchanges, CompletionBeforeEveryPartHasItsEtagFaults) {
    auto uploader = restore(
        State::requestingUrlToCompleteMultipartUpload(F, C), 11 * kMiB,
        {PartUploader::State::uploaded("E1"), PartUploader::State::initial(), PartUploader::State::uploaded("E3")});
    uploader->sendEvent(Event::receivedUrlToCompleteMultipartUploadWith(U));
    drainMainQueue();
    // The fault has to be found before the request is made, not in the store's answer.
    EXPECT_EQ(net().countOf(CallKind::completeMultipartUpload), 0u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(localizedDescription(*finished[0]),
              "Tried to complete multipart upload before all parts have finished and received their etag.");
    EXPECT_EQ(uploader->state().name(), "failed");
}

// An empty file yields no parts, so no part could ever finish and move the upload on. Waiting
// would last forever, so entering uploadingParts has to fail for good.
TEST_F(FileUploaderExchanges, MultipartUploadOfAnEmptyFileFaults) {
    auto uploader = reach(State::initiatingMultipartUpload(F, U), 0);
    net().succeed<InitiateMultipartUploadResponse>(net().last(CallKind::initiateMultipartUpload), {C});
    drainMainQueue();
    // The wrapped state is uploadingParts and not initiatingMultipartUpload: the answer was
    // accepted first, and the fault arose on entering the next state.
    EXPECT_EQ(uploader->state(), State::failed(State::uploadingParts(F, C)));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(localizedDescription(*finished[0]), "Multipart upload of an empty file has no parts to upload.");
    EXPECT_EQ(net().countOf(CallKind::requestPartUrls), 0u);
}

// ---------------------------------------------------------------------------
// Parts, signed URLs in batches, progress

class FileUploaderParts : public FileUploaderFixture {
protected:
    // A file of `count` parts of 5 MiB, the last one `lastSize` bytes.
    std::shared_ptr<FileUploader> startParts(int count, std::uint64_t lastSize = 5 * kMiB) {
        // For instance, startParts(7) makes a file of 35 MiB, and startParts(5, 100) one of 20 MiB
        // and 100 bytes. The count must be at least 1.
        auto uploader = reach(State::initiatingMultipartUpload(F, U), (count - 1) * 5 * kMiB + lastSize);
        // The answer with the upload's identifier takes the uploader to uploadingParts, and the
        // drain lets the parts that get a slot ask for their URLs. The tests therefore start with
        // a request already out.
        net().succeed<InitiateMultipartUploadResponse>(net().last(CallKind::initiateMultipartUpload), {C});
        drainMainQueue();
        return uploader;
    }
    std::vector<std::int64_t> askedNumbers(std::size_t index) { return net().call(index).partNumbers; }
    // Takes the part number used by the store, which starts at 1; part 2 is the uploader at index
    // 1.
    std::shared_ptr<PartUploader> part(const std::shared_ptr<FileUploader>& uploader, std::int64_t number) {
        return uploader->partUploaders().at(number - 1);
    }
};

TEST_F(FileUploaderParts, BatchesTheAskerWithTheNextPartsThatNeedAUrl) {
    // The limit counts the asker itself, so a batch is the asker and at most two more parts.
    setSetting("BatchedPartSignedUrlLimit", 3);
    useContext({.concurrentUploadLimit = 4});
    auto uploader = startParts(7);

    // Parts 1-4 got slots; 1 asked for itself and 2, 3; 4 asked for itself and 5, 6.
    const auto requests = net().indexesOf(CallKind::requestPartUrls);
    ASSERT_EQ(requests.size(), 2u) << net().transcript();
    EXPECT_EQ(askedNumbers(requests[0]), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(askedNumbers(requests[1]), (std::vector<std::int64_t>{4, 5, 6}));
    EXPECT_EQ(net().call(requests[0]).fileIdentifier, F);
    EXPECT_EQ(net().call(requests[0]).contentStoreUploadIdentifier, C);
    EXPECT_TRUE(logged("Requesting urls for parts: 1,2,3, of file: " + path));
    // Parts 2 and 3 hold slots as well, but their URLs are already on the way with the first
    // batch, so they cause no second request. Part 7 is in neither batch and has to ask later.
    EXPECT_EQ(linesContaining("Received request for signed url from part uploader: [Part: ").size(), 2u);
}

// Part 3 has no parts after it, so the batch is filled with lower ones that still need a URL. The
// request lists them sorted, not with the asker first.
TEST_F(FileUploaderParts, AnAskerWithAHigherNumberRequestsInAscendingOrder) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader =
        restore(State::uploadingParts(F, C), 15 * kMiB,
                {PartUploader::State::initial(), PartUploader::State::initial(), PartUploader::State::initial()});
    uploader->partUploaders()[2]->upload();  // part 3 asks on its own, first
    drainMainQueue();

    ASSERT_EQ(net().countOf(CallKind::requestPartUrls), 1u);
    EXPECT_EQ(askedNumbers(net().last(CallKind::requestPartUrls)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(logged("Requesting urls for parts: 1,2,3, of file: " + path));
}

// The answer may come in any order and name a part that does not exist. Each URL must still reach
// the part with its number, since a signed URL is good for one part and a mix-up would store the
// bytes in the wrong place.
TEST_F(FileUploaderParts, AnswersAreMatchedByIndex) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader = startParts(3);
    const auto request = net().last(CallKind::requestPartUrls);
    answerPartUrls(request, {3, 9, 1, 2});  // any order; 9 is nobody's
    drainMainQueue();

    for (std::int64_t number = 1; number <= 3; ++number) {
        const auto puts = net().indexesOf(CallKind::uploadPart);
        // Looks each PUT up by its part number, because the order in which the PUTs were started
        // is not what is tested here.
        const auto put =
            std::find_if(puts.begin(), puts.end(), [&](auto i) { return net().call(i).part->number == number; });
        ASSERT_NE(put, puts.end()) << net().transcript();
        EXPECT_EQ(net().call(*put).url, partUrl(number));
    }
    const auto received = linesContaining("Received part urls: ");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("Signature"), std::string::npos) << received[0];
}

// Part 2 asked and got nothing. Unless it is told, it would wait for a URL that never comes, so it
// fails on its own and retries, while the others go on.
TEST_F(FileUploaderParts, APartLeftOutOfTheAnswerIsToldAndAsksAgain) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader = startParts(3);
    answerPartUrls(net().last(CallKind::requestPartUrls), {1, 3});
    drainMainQueue();

    const auto two = part(uploader, 2);
    EXPECT_EQ(two->state().name(), "failed") << ctx->log.all();
    EXPECT_TRUE(logged("Signed url missing from answer for part 2")) << ctx->log.all();

    ctx->timers.advance(30.0);  // its retry asks again, in a batch of its own
    drainMainQueue();
    const auto requests = net().indexesOf(CallKind::requestPartUrls);
    ASSERT_EQ(requests.size(), 2u) << net().transcript();
    // Parts 1 and 3 have their URLs by now, so the batch has room but no other part that needs
    // one.
    EXPECT_EQ(askedNumbers(requests[1]), (std::vector<std::int64_t>{2}));
}

// An answer is handed out on its own turn of the main queue, and what it
// hands out is posted: a part can no longer ask while the answer is being
// handed out. Part 1's PUT fails at once and its slot goes to part 2, which
// asks only after the answer (without a URL for it) is done with, and so
// makes a request of its own instead of waiting on one already answered.
TEST_F(FileUploaderParts, APartLeftOutOfAnAnswerAsksAgainAfterwards) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    // With a single slot, part 2 cannot start until part 1 has failed and given the slot up, which
    // puts its request after the answer.
    useContext({.concurrentUploadLimit = 1, .maximumFailures = std::nullopt});
    auto uploader = startParts(3);
    const auto request = net().last(CallKind::requestPartUrls);
    ASSERT_EQ(askedNumbers(request), (std::vector<std::int64_t>{1, 2, 3}));
    // Fails each part's PUT the moment it is made, from inside the call itself. That is the
    // earliest a slot can become free while an answer is being dealt with.
    net().setOnCall([this](std::size_t index) {
        if (net().call(index).kind == CallKind::uploadPart)
            net().fail(index, NetworkClientError::unsuccessfulStatus(503, ""));
    });
    answerPartUrls(request, {1, 3});
    drainMainQueue();
    net().setOnCall({});

    // Part 2 had not asked yet when the answer was handed out, so it is not among the parts to be
    // told.
    EXPECT_FALSE(logged("Signed url missing from answer for part 2")) << ctx->log.all();
    ASSERT_EQ(part(uploader, 2)->state().name(), "requestingUrl") << ctx->log.all();
    const auto again = net().last(CallKind::requestPartUrls);
    EXPECT_NE(again, request);
    // The new request must still be open. Waiting on the old one, already answered, would leave
    // part 2 without a URL for good.
    EXPECT_FALSE(net().call(again).completed);
    const auto asked = askedNumbers(again);
    // Other parts may share the batch, so the test asks only that part 2 is in it.
    EXPECT_NE(std::find(asked.begin(), asked.end(), 2), asked.end()) << net().transcript();
}

// A batch holds the parts that asked and those fetched ahead with them. Only the first kind waits
// for the answer, so an error sent to the others would fail parts that had not begun.
TEST_F(FileUploaderParts, AFailedRequestGoesOnlyToThePartsThatAsked) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader =
        restore(State::uploadingParts(F, C), 15 * kMiB,
                {PartUploader::State::initial(), PartUploader::State::initial(), PartUploader::State::initial()});
    uploader->partUploaders()[0]->upload();  // part 1 asks; 2 and 3 are fetched ahead
    drainMainQueue();
    const auto request = net().last(CallKind::requestPartUrls);
    ASSERT_EQ(askedNumbers(request), (std::vector<std::int64_t>{1, 2, 3}));

    net().fail(request, NetworkClientError::unsuccessfulStatus(503, ""));
    drainMainQueue();

    EXPECT_TRUE(logged("Failed to fetch part urls: error: " +
                       describe(UploadError(NetworkClientError::unsuccessfulStatus(503, "")))));
    EXPECT_TRUE(logged("Failed to fetch part urls. Sending error to part uploaders: 1, for file: " + path));
    EXPECT_TRUE(logged("Failed to fetch part urls. Not sending error to part uploaders: 2, 3, for file: " + path));
    EXPECT_EQ(part(uploader, 1)->state().name(), "failed");
    EXPECT_EQ(part(uploader, 2)->state().name(), "initial");
    // A failed request for URLs is a matter for the part that asked; the file stays in
    // uploadingParts and can go on with its other parts.
    EXPECT_EQ(uploader->state(), State::uploadingParts(F, C));

    // The batch has left both sets: part 2 asking now makes a new request.
    part(uploader, 2)->upload();
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::requestPartUrls), 2u);
}

// The error is handed out on its own turn of the main queue, only to the
// parts that asked. Part 1's failure frees the only slot; part 2 takes it on a
// later turn and asks anew, so it waits on a request of its own rather than
// on the one that failed.
TEST_F(FileUploaderParts, PartsThatAskAfterTheErrorIsDeliveredAskAnew) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    // One slot means that only part 1 has asked when the request fails; 2 and 3 came along in the
    // batch.
    useContext({.concurrentUploadLimit = 1});
    auto uploader = startParts(3);
    const auto request = net().last(CallKind::requestPartUrls);
    ASSERT_EQ(askedNumbers(request), (std::vector<std::int64_t>{1, 2, 3}));

    net().fail(request, NetworkClientError::unsuccessfulStatus(503, ""));
    drainMainQueue();

    const auto sending = linesContaining("Failed to fetch part urls. Sending error to part uploaders: ");
    ASSERT_EQ(sending.size(), 1u) << ctx->log.all();
    EXPECT_EQ(sending[0], "Failed to fetch part urls. Sending error to part uploaders: 1, for file: " + path);
    EXPECT_TRUE(logged("Failed to fetch part urls. Not sending error to part uploaders: 2, 3, for file: " + path));
    EXPECT_EQ(part(uploader, 1)->state().name(), "failed");
    EXPECT_EQ(part(uploader, 2)->state().name(), "requestingUrl");
    const auto again = net().last(CallKind::requestPartUrls);
    ASSERT_NE(again, request);
    EXPECT_FALSE(net().call(again).completed);
    // Numbers are in ascending order, so a first number of 2 also shows that part 1, which has
    // just failed, is not in the new batch.
    EXPECT_EQ(askedNumbers(again).front(), 2);
}

// Pausing stops the request, and its cancelled result must clear the record of who asked and what
// is on the way, although the file itself stays paused.
TEST_F(FileUploaderParts, ACancelledRequestLetsItsPartsAskAgain) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader = startParts(3);
    const auto request = net().last(CallKind::requestPartUrls);
    uploader->pause();
    drainMainQueue();
    net().cancel(request);
    drainMainQueue();
    EXPECT_EQ(uploader->state().name(), "paused");

    uploader->upload();
    drainMainQueue();

    // Without the batch leaving the sets, the resumed parts would only be
    // recorded as waiting for the cancelled request.
    const auto requests = net().indexesOf(CallKind::requestPartUrls);
    ASSERT_GE(requests.size(), 2u) << net().transcript();
    EXPECT_EQ(askedNumbers(requests[1]).front(), 1);
}

// Compare a 503 for the same request, which fails only the parts that asked. A cancel that nobody
// ordered is taken as an error of the whole file, which then retries from uploadingParts.
TEST_F(FileUploaderParts, AnUnexpectedlyCancelledRequestFailsTheFile) {
    auto uploader = startParts(2);
    net().cancel(net().last(CallKind::requestPartUrls));
    drainMainQueue();
    EXPECT_TRUE(logged("[File: " + path +
                       "] Received cancel result from UploadService.requestPartUrls() while in state "
                       "uploadingParts(fileIdentifier: F-1, contentStoreUploadId: C-1)"))
        << ctx->log.all();
    EXPECT_EQ(uploader->state(), State::failed(State::uploadingParts(F, C)));
    EXPECT_TRUE(finished.empty());  // an interrupted call is retried

    // Moves the fake clock on, so the retry runs without the test having to wait.
    ctx->timers.advance(30.0);  // the retry makes a new request for the same parts
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploadingParts(F, C));
    EXPECT_EQ(net().countOf(CallKind::requestPartUrls), 2u) << net().transcript();
}

// 6 MiB makes two parts, of 5 and 1 MiB. A part is started by hand while the file is still
// waiting, when there is no upload yet to request a URL for, so the request is logged and dropped.
TEST_F(FileUploaderParts, AskingInAnUnexpectedStateIsLoggedAsAFault) {
    auto uploader =
        restore(State::waiting(), 6 * kMiB, {PartUploader::State::initial(), PartUploader::State::initial()});
    uploader->partUploaders()[0]->upload();
    drainMainQueue();
    EXPECT_TRUE(logged("File uploader for file file: " + path +
                       " received a request for a signed part url while in an unexpected state waiting"));
    EXPECT_EQ(net().countOf(CallKind::requestPartUrls), 0u);
}

// Differs from the test above in that a pause is an ordinary reason to refuse. The part gets an
// error to act on, and the file stays paused.
TEST_F(FileUploaderParts, AskingWhileTheFileIsPausedIsRefused) {
    auto uploader = restore(State::paused(State::uploadingParts(F, C)), 6 * kMiB,
                            {PartUploader::State::initial(), PartUploader::State::initial()});
    uploader->partUploaders()[0]->upload();
    drainMainQueue();
    EXPECT_TRUE(logged("File uploader for file file: " + path +
                       " received a request for a signed part url while paused. Ignoring signed part url request."));
    EXPECT_EQ(net().countOf(CallKind::requestPartUrls), 0u);
    EXPECT_FALSE(linesContaining("File uploader cannot service requests for signed urls while in state paused").empty())
        << ctx->log.all();
    EXPECT_EQ(uploader->state().name(), "paused");
}

TEST_F(FileUploaderParts, ReportsProgressEveryNPartsWithTheBytesOfTheUploadedParts) {
    setSetting("FileUploadPartsPerProgressReport", 2);
    // Large enough for one batch to cover all five parts, and the ten slots below let all five
    // PUTs run together, so the test can finish them in the order it likes.
    setSetting("BatchedPartSignedUrlLimit", 20);
    useContext({.concurrentUploadLimit = 10});
    auto uploader = startParts(5, 100);  // the last part has 100 bytes
    answerPartUrls(net().last(CallKind::requestPartUrls), {1, 2, 3, 4, 5});
    drainMainQueue();

    // The short last part finishes first: one of the two parts needed for a report, so none is
    // sent.
    finishPendingParts({5});
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::updateUpload), 0u);
    finishPendingParts({1});
    drainMainQueue();
    ASSERT_EQ(net().countOf(CallKind::updateUpload), 1u);
    FakeCall report = net().call(net().last(CallKind::updateUpload));
    EXPECT_EQ(report.fileIdentifier, F);
    // The size adds up the parts really uploaded, 5 and 1, so it is 5 MiB and 100 bytes. Counting
    // two full parts would give 10 MiB.
    EXPECT_EQ(report.size, 5 * kMiB + 100);

    finishPendingParts({2, 3});
    drainMainQueue();
    ASSERT_EQ(net().countOf(CallKind::updateUpload), 2u);
    // Four parts are done now: three full ones and the short one, 15 MiB and 100 bytes. Each
    // report carries the total so far, not what was added since the last.
    EXPECT_EQ(net().call(net().last(CallKind::updateUpload)).size, 3 * 5 * kMiB + 100);
    EXPECT_EQ(uploader->state(), State::uploadingParts(F, C));

    finishPendingParts({4});  // the last one ends the parts instead of reporting
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::updateUpload), 2u);
    EXPECT_EQ(uploader->state(), State::requestingUrlToCompleteMultipartUpload(F, C));
}

// A report only informs the server about progress, so even a rejection that no retry would cure
// must not touch the upload.
TEST_F(FileUploaderParts, AFailedReportIsOnlyLogged) {
    setSetting("FileUploadPartsPerProgressReport", 1);
    auto uploader = startParts(2);
    answerPartUrls(net().last(CallKind::requestPartUrls), {1, 2});
    drainMainQueue();
    finishPendingParts({1});
    drainMainQueue();
    net().fail(net().last(CallKind::updateUpload), UploadServiceError::withWireCode("InvalidParameter", "bad"));
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploadingParts(F, C));
    EXPECT_EQ(linesContaining("[File: " + path +
                              "] Error occurred while attempting to update upload progress for "
                              "file ID: F-1 error: '")
                  .size(),
              1u)
        << ctx->log.all();
}

// No interval is set here, so the test pins the default to more than nine parts. The tenth part
// would be due for a report at an interval of ten, but as the last one it ends the parts instead.
TEST_F(FileUploaderParts, WithTheDefaultIntervalNineFinishedPartsSendNoReport) {
    useContext({.concurrentUploadLimit = 20});
    auto uploader = startParts(10);
    // The batch size is left at its default too, so the test answers whatever requests were made,
    // each with the numbers it asked for.
    for (auto index : net().indexesOf(CallKind::requestPartUrls)) {
        answerPartUrls(index, askedNumbers(index));
        drainMainQueue();
    }
    finishPendingParts({1, 2, 3, 4, 5, 6, 7, 8, 9});
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::updateUpload), 0u);
    finishPendingParts({10});
    drainMainQueue();
    EXPECT_EQ(uploader->state().name(), "requestingUrlToCompleteMultipartUpload");
}

// An internal error of a part is not worth a retry, unlike a failed network call. The file fails
// with it, and the owner gets the part's own text once.
TEST_F(FileUploaderParts, APartFailingForGoodFailsTheFile) {
    auto uploader = startParts(2);
    answerPartUrls(net().last(CallKind::requestPartUrls), {1, 2});
    drainMainQueue();
    const auto put = net().indexesOf(CallKind::uploadPart).front();
    net().fail(put, PartUploaderError{PartUploaderError::Kind::internalError, "part broke"});
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::failed(State::uploadingParts(F, C)));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(localizedDescription(*finished[0]), "part broke");
}

TEST_F(FileUploaderParts, ResumingWithEveryPartUploadedGoesOnToTheCompletion) {
    // No part will finish again, so nobody else would send `uploadedParts`.
    auto uploader = restore(State::paused(State::uploadingParts(F, C)), 6 * kMiB,
                            {PartUploader::State::uploaded("E1"), PartUploader::State::uploaded("E2")});
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::requestingUrlToCompleteMultipartUpload(F, C)) << ctx->log.all();
    EXPECT_EQ(net().countOf(CallKind::requestUrlToCompleteMultipartUpload), 1u);
}

// Both uploads have the same identifiers, F and C, because the server lets the file resume its old
// upload. The uploader therefore cannot tell an old answer from a new one by them.
TEST_F(FileUploaderParts, AStaleAnswerAfterAResetDoesNotBlockTheNewParts) {
    setSetting("BatchedPartSignedUrlLimit", 3);
    auto uploader = startParts(2);
    const auto oldRequest = net().last(CallKind::requestPartUrls);
    uploader->reset();
    drainMainQueue();
    uploader->upload();
    drainMainQueue();
    net().succeed<UploadMethod>(net().last(CallKind::initiateUpload), ResumeMultipartUpload{F, C});
    drainMainQueue();
    const auto requests = net().indexesOf(CallKind::requestPartUrls);
    ASSERT_EQ(requests.size(), 2u) << net().transcript();

    answerPartUrls(oldRequest, {1, 2});  // the answer for the thrown-away parts
    drainMainQueue();
    // The old URLs were meant for parts that no longer exist, and must not start the new ones,
    // which are waiting for their own request.
    EXPECT_EQ(net().countOf(CallKind::uploadPart), 0u);
    // The new request still counts part 2 as having asked: an answer without
    // it tells it so instead of leaving it waiting.
    answerPartUrls(requests[1], {1});
    drainMainQueue();
    EXPECT_EQ(net().countOf(CallKind::uploadPart), 1u);
    EXPECT_EQ(part(uploader, 2)->state().name(), "failed") << ctx->log.all();
}

// Follows a multipart upload from its parts to the end. Part 2 finishes before part 1, yet the
// completion has to list etag-1 first.
TEST_F(FileUploaderParts, EtagsOfTheFinishedPartsReachTheCompletion) {
    auto uploader = startParts(2);
    answerPartUrls(net().last(CallKind::requestPartUrls), {1, 2});
    drainMainQueue();
    finishPendingParts({2, 1});
    drainMainQueue();
    net().succeed<CompleteUploadUrlResponse>(net().last(CallKind::requestUrlToCompleteMultipartUpload),
                                             {SignedUrl{U, "POST", "never"}});
    drainMainQueue();
    const FakeCall call = net().call(net().last(CallKind::completeMultipartUpload));
    ASSERT_EQ(call.numberedEtags.size(), 2u);
    EXPECT_EQ(call.numberedEtags[0].etag, "etag-1");
    EXPECT_EQ(call.numberedEtags[1].etag, "etag-2");
    net().succeed<Nothing>(net().last(CallKind::completeMultipartUpload), Nothing{});
    drainMainQueue();
    net().succeed<Nothing>(net().last(CallKind::completeUpload), Nothing{});
    drainMainQueue();
    EXPECT_EQ(uploader->state(), State::uploaded());
    // The owner hears of a success through the same list as of a final failure, and exactly once.
    EXPECT_EQ(finished.size(), 1u);
}

}  // namespace
}  // namespace brivarod::test
