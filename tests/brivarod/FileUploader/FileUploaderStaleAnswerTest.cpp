// Calls to the server and the storage are not stopped one by one: an answer
// to a call sent before a pause, cancel, reset or failed-and-retried attempt
// may arrive while the file is already at work again. Such an answer must not
// act on the attempt running now; the file goes on and is uploaded.

#include "tests/brivarod/FileUploader/FileUploaderFixture.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <tuple>

namespace brivarod::test {
namespace {

// What a call of each kind answers when it goes well. The initiate call of a
// file in parts resumes its multipart upload.
void succeedCall(FakeNetworkServices& net, std::size_t index, bool multipart) {
    // Read before the answer goes out, since answering may make the uploader send more calls.
    const FakeCall call = net.call(index);
    // There is no default branch: every kind listed returns by itself. A kind added to CallKind
    // needs its own case here, or its call would stay pending and answerUntilUploaded() would pick
    // it again at the next step.
    switch (call.kind) {
    case CallKind::initiateUpload:
        // The flag chooses the branch, not the file's size. A file in parts is given F and C and
        // goes on with its parts; a direct one is given the URL U for a single upload.
        if (multipart)
            net.succeed<UploadMethod>(index, ResumeMultipartUpload{F, C});
        else
            net.succeed<UploadMethod>(index, DirectUpload{F, U});
        return;
    case CallKind::requestPartUrls: {
        PartUrlsResponse response;
        // The answer covers just the parts the call asked for: part numbers 1 and 2 give two
        // entries, with partUrl(1) and partUrl(2).
        for (auto number : call.partNumbers)
            response.uploadPartUrls.push_back(
                UploadPartUrlWithIndex{number, SignedUrl{partUrl(number), "PUT", "never"}});
        net.succeed<PartUrlsResponse>(index, response);
        drainMainQueue();
        return;
    }
    case CallKind::requestUrlToCompleteMultipartUpload:
        net.succeed<CompleteUploadUrlResponse>(index, {SignedUrl{U, "POST", "never"}});
        drainMainQueue();
        return;
    case CallKind::initiateMultipartUpload: net.succeed<InitiateMultipartUploadResponse>(index, {C}); return;
    // The part's number goes into its ETag, so part 2 answers "etag-2". A call of this kind must
    // carry a part, as the pointer is followed without a check.
    case CallKind::uploadPart: net.succeed<std::string>(index, "etag-" + std::to_string(call.part->number)); return;
    case CallKind::updateUpload:
    case CallKind::resetUpload:
    case CallKind::completeUpload:
    case CallKind::uploadDirect:
    case CallKind::completeMultipartUpload: net.succeed<Nothing>(index, Nothing{}); return;
    }
}

// What the cases need of the test fixture.
class Driver {
public:
    // The case tables below are written before the fixture class exists, so their functions reach
    // it through this interface. An uploader restored this way has not sent its call yet; upload()
    // does that.
    virtual std::shared_ptr<FileUploader> restoreIn(const State& state, std::uint64_t size,
                                                    const std::vector<PartUploader::State>& parts) = 0;
    // A state with a signed URL, reached with its call out.
    virtual std::shared_ptr<FileUploader> reachIn(const State& state, std::uint64_t size,
                                                  const std::vector<PartUploader::State>& parts) = 0;
    virtual FakeNetworkServices& network() = 0;
    virtual void setting(const std::string& storedName, long long value) = 0;
    virtual void advanceTimers(double seconds) = 0;

protected:
    // Protected and not virtual: the cases are handed a reference and can't delete the fixture
    // through it.
    ~Driver() = default;
};

// One kind of call that is left unanswered while the file is restarted. The strings and flags say
// what the log must show when the answer comes late.
struct CallCase {
    const char* name;
    const char* call;  // as the log names it
    // Compared with the call that `start` found, so a case that reaches the wrong call stops
    // before the restart.
    CallKind kind;
    // Passed to succeedCall() for the late answer and for those of the new attempt. It follows the
    // state rather than the size: the 100 byte file waiting for its completion URL is true here,
    // because its state holds C.
    bool multipart;
    // A report's cancelled result is of no interest to anyone; the others are logged.
    bool logsCancel;
    // Brings a new file uploader to where the call is out; answers the index.
    std::function<std::size_t(Driver&, std::shared_ptr<FileUploader>&)> start;
};

// Restores `state` and lets `upload` send its call again; the call of `kind`.
auto restoredIn(State state, std::uint64_t size, CallKind kind, std::vector<PartUploader::State> parts = {}) {
    // Captured by value, because the function is kept in a static table and runs long after the
    // arguments of this helper are gone.
    return [state, size, kind, parts](Driver& d, std::shared_ptr<FileUploader>& uploader) {
        uploader = d.restoreIn(state, size, parts);
        // Restoring alone sends nothing. The queue is drained before the index is looked up, so
        // that the call has been recorded by then.
        uploader->upload();
        drainMainQueue();
        return d.network().last(kind);
    };
}

// Reaches `state`, which holds a signed URL and so is never restored: its
// call, of `kind`, goes out as it is entered.
auto reachedIn(State state, std::uint64_t size, CallKind kind, std::vector<PartUploader::State> parts = {}) {
    return [state, size, kind, parts](Driver& d, std::shared_ptr<FileUploader>& uploader) {
        uploader = d.reachIn(state, size, parts);
        return d.network().last(kind);
    };
}

// Has to stand above the table, whose rows copy it: objects in one source file are initialised
// from top to bottom.
const PartUploader::State kUploaded = PartUploader::State::uploaded("E1");

// The part states must match the way the size is cut. With parts of 5 MiB, 6 MiB makes two parts
// and 11 MiB makes three, while 100 bytes make a single one.
const CallCase kStaleCalls[] = {
    {"initiateUpload", "UploadService.initiateUpload()", CallKind::initiateUpload, false, true,
     restoredIn(State::initiatingUpload(), 100, CallKind::initiateUpload)},
    {"resetUpload", "UploadService.resetUpload()", CallKind::resetUpload, false, true,
     restoredIn(State::resettingUpload(F), 100, CallKind::resetUpload)},
    {"initiateMultipartUpload", "ContentStore.initiateMultipartUpload()", CallKind::initiateMultipartUpload, true, true,
     reachedIn(State::initiatingMultipartUpload(F, U), 6 * kMiB, CallKind::initiateMultipartUpload)},
    {"uploadDirect", "ContentStore.uploadDirect()", CallKind::uploadDirect, false, true,
     reachedIn(State::uploadingDirect(F, U), 100, CallKind::uploadDirect)},
    {"requestPartUrls", "UploadService.requestPartUrls()", CallKind::requestPartUrls, true, true,
     restoredIn(State::uploadingParts(F, C), 6 * kMiB, CallKind::requestPartUrls,
                {PartUploader::State::initial(), PartUploader::State::initial()})},
    {"updateUpload", "UploadService.updateUpload()", CallKind::updateUpload, true, false,
     [](Driver& d, std::shared_ptr<FileUploader>& uploader) {
         // With a value of 1, one finished part is enough to bring out a report. It is set before
         // the uploader is restored. Three parts are used so that two are still unfinished and the
         // file stays in uploadingParts while the report is out.
         d.setting("FileUploadPartsPerProgressReport", 1);
         uploader = d.restoreIn(
             State::uploadingParts(F, C), 11 * kMiB,
             {PartUploader::State::initial(), PartUploader::State::initial(), PartUploader::State::initial()});
         uploader->upload();
         drainMainQueue();
         auto& net = d.network();
         // Part 1 gets its URL and finishes; the report of that is out.
         const auto request = net.indexesOf(CallKind::requestPartUrls).front();
         succeedCall(net, request, true);
         drainMainQueue();
         // Parts 2 and 3 stay unanswered on purpose. If they finished too, the file would leave
         // uploadingParts and the report would no longer be a call out in that state.
         for (auto index : net.pending())
             if (net.call(index).kind == CallKind::uploadPart && net.call(index).part->number == 1)
                 succeedCall(net, index, true);
         // The file uploader hears of the finished part through the queue, so the report can be
         // found after this drain.
         drainMainQueue();
         return net.last(CallKind::updateUpload);
     }},
    {"requestUrlToCompleteMultipartUpload", "UploadService.requestUrlToCompleteMultipartUpload()",
     CallKind::requestUrlToCompleteMultipartUpload, true, true,
     restoredIn(State::requestingUrlToCompleteMultipartUpload(F, C), 100, CallKind::requestUrlToCompleteMultipartUpload,
                {kUploaded})},
    {"completeMultipartUpload", "ContentStore.completeMultipartUpload()", CallKind::completeMultipartUpload, true, true,
     reachedIn(State::completingMultipartUpload(F, C, U), 100, CallKind::completeMultipartUpload, {kUploaded})},
    {"completeUpload", "UploadService.completeUpload()", CallKind::completeUpload, false, true,
     restoredIn(State::completingUpload(F, std::nullopt), 100, CallKind::completeUpload)},
};

// A way to end the attempt that sent the stale call and begin another with the same uploader. It
// must not answer the stale call, and must leave the file out of the failed state.
struct Restart {
    const char* name;
    std::function<void(Driver&, FileUploader&)> run;
};

const Restart kRestarts[] = {
    {"PauseUpload",
     [](Driver&, FileUploader& u) {
         // Both calls are made before the queue is drained, so the new attempt is asked for while
         // the old call is still unanswered.
         u.pause();
         u.upload();
     }},
    {"CancelUpload",
     [](Driver&, FileUploader& u) {
         u.cancel();
         u.upload();
     }},
    {"ResetUpload",
     [](Driver&, FileUploader& u) {
         u.reset();
         u.upload();
     }},
    // Another call of the same attempt fails; the retry starts a new attempt.
    {"FailRetry",
     [](Driver& d, FileUploader& u) {
         // The failure is sent as an event instead of through a pending call, which keeps the
         // stale call open. Status 503 can be retried, unlike the 401 used for a refusal below.
         u.sendEvent(Event::errorWith(NetworkClientError::unsuccessfulStatus(503, "")));
         drainMainQueue();
         // An ASSERT leaves just this function, not the test, and it needs a function that returns
         // void.
         ASSERT_EQ(u.state().name(), "failed");
         // An hour of the fake timers' time, to get past the wait before the retry. The test
         // checks afterwards that the file is no longer failed.
         d.advanceTimers(3600.0);
     }},
};

// How the late answer ends. Success and refusal must both be ignored with a log line; a cancel is
// logged in other words, or not at all for a report.
enum class Outcome { success, refusal, cancel };

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::success: return "Success";
    case Outcome::refusal: return "Refusal";
    case Outcome::cancel: return "Cancel";
    }
    // Reached just for a value outside the enum; it gives every path a result.
    return "?";
}

// GoogleTest finds these by the namespace of the argument's type, so they have to stay beside the
// types. Without them a failing case would be printed as raw bytes.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Restart& r, std::ostream* out) { *out << r.name; }
void PrintTo(Outcome o, std::ostream* out) { *out << outcomeName(o); }

using Param = std::tuple<CallCase, Restart, Outcome>;

// Takes the parameter through WithParamInterface and not TestWithParam, because the fixture
// already brings the test base class and a second one would be ambiguous. The overrides open the
// fixture's helpers to the case tables.
class FileUploaderStaleAnswers : public FileUploaderFixture,
                                 public Driver,
                                 public ::testing::WithParamInterface<Param> {
public:
    std::shared_ptr<FileUploader> restoreIn(const State& state, std::uint64_t size,
                                            const std::vector<PartUploader::State>& parts) override {
        return restore(state, size, parts);
    }
    std::shared_ptr<FileUploader> reachIn(const State& state, std::uint64_t size,
                                          const std::vector<PartUploader::State>& parts) override {
        return reach(state, size, parts);
    }
    FakeNetworkServices& network() override { return net(); }
    void setting(const std::string& storedName, long long value) override { setSetting(storedName, value); }
    void advanceTimers(double seconds) override { ctx->timers.advance(seconds); }

protected:
    // Answers the calls sent since `mark`, oldest first, until the file is up.
    void answerUntilUploaded(FileUploader& uploader, std::size_t mark, bool multipart) {
        // One call is answered per step. The limit of 40 makes an uploader that keeps sending
        // calls fail at the last check instead of looping without end.
        for (int step = 0; step < 40 && !(uploader.state() == State::uploaded()); ++step) {
            std::optional<std::size_t> next;
            // Calls from before the mark are passed over, even when still pending: with mark 5 and
            // calls 3, 5 and 6 open, 5 is answered. The file must therefore finish on the new
            // attempt's calls alone, as with parts 2 and 3 of the updateUpload case.
            for (auto index : net().pending())
                if (index >= mark) {
                    next = index;
                    break;
                }
            // Without this check an uploader that waits for an answer nobody owes it would make
            // the next line read an empty optional.
            ASSERT_TRUE(next) << "nothing left to answer in state " << uploader.state().description() << "\n"
                              << net().transcript();
            succeedCall(net(), *next, multipart);
            drainMainQueue();
        }
        EXPECT_EQ(uploader.state(), State::uploaded()) << net().transcript() << ctx->log.all();
    }
};

TEST_P(FileUploaderStaleAnswers, AreDroppedAndTheCurrentAttemptCompletes) {
    const auto& [callCase, restart, outcome] = GetParam();
    useContext({.concurrentUploadLimit = 8});
    std::shared_ptr<FileUploader> uploader;
    const std::size_t stale = callCase.start(*this, uploader);
    ASSERT_TRUE(uploader);
    ASSERT_EQ(net().call(stale).kind, callCase.kind);
    // The case means nothing if the call was answered already, so this is settled before the
    // restart.
    ASSERT_FALSE(net().call(stale).completed) << net().transcript();

    // Taken before the restart, so that calls the restart sends count as new. Indexes start at 0:
    // with three calls made so far, the first new one has index 3.
    const std::size_t firstOfNewAttempt = net().callCount();
    restart.run(*this, *uploader);
    drainMainQueue();
    ASSERT_NE(uploader->state().name(), "failed") << ctx->log.all();
    // State and call count are noted after the restart has settled, and the log is emptied, so
    // whatever differs below comes from the late answer.
    const State current = uploader->state();
    const std::size_t callsBefore = net().callCount();
    ctx->log.clear();

    switch (outcome) {
    case Outcome::success: succeedCall(net(), stale, callCase.multipart); break;
    // A refusal that would fail the file for good at once.
    case Outcome::refusal: net().fail(stale, NetworkClientError::unsuccessfulStatus(401, "")); break;
    case Outcome::cancel: net().cancel(stale); break;
    }
    drainMainQueue();

    const std::string where = "[File: " + path + "] ";
    if (outcome == Outcome::cancel) {
        if (callCase.logsCancel) {
            EXPECT_TRUE(logged(where + "Received cancel result from " + callCase.call + " while in state " +
                               current.description()))
                << ctx->log.all();
        }
    } else {
        // The line names the state the file is in now, not the one it was in when the call was
        // sent.
        const std::string line = where + "Ignoring result of " + callCase.call +
                                 " from an earlier attempt while in state " + current.description();
        const auto entries = ctx->log.entries();
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const LogLine& entry) { return entry.message == line; });
        // Must stop the test when nothing is found, since the entry is read on the next line.
        ASSERT_NE(found, entries.end()) << line << "\n" << ctx->log.all();
        EXPECT_EQ(found->level, brv::log::Level::Default);
    }
    EXPECT_EQ(uploader->state(), current) << ctx->log.all();
    // A late success must not move the file on either, for instance by sending the next step's
    // call a second time.
    EXPECT_EQ(net().callCount(), callsBefore) << net().transcript();
    EXPECT_TRUE(finished.empty());
    EXPECT_FALSE(ctx->log.contains("Error in state")) << ctx->log.all();
    EXPECT_FALSE(ctx->log.contains("Unhandled event")) << ctx->log.all();

    // The new attempt was left unanswered until now, so it was still under way when the stale
    // answer came. Finishing it shows that the answer did no damage.
    answerUntilUploaded(*uploader, firstOfNewAttempt, callCase.multipart);
    // One entry means the end was reported once, and an empty optional in it means without an
    // error.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], std::nullopt);
}

// Nine calls, four restarts and three outcomes give 108 tests.
INSTANTIATE_TEST_SUITE_P(Calls, FileUploaderStaleAnswers,
                         ::testing::Combine(::testing::ValuesIn(kStaleCalls), ::testing::ValuesIn(kRestarts),
                                            ::testing::Values(Outcome::success, Outcome::refusal, Outcome::cancel)),
                         [](const auto& info) {
                             // Builds names such as uploadDirect_PauseUpload_Refusal. GoogleTest
                             // wants them unique and made of letters, digits and underscores, so
                             // the `name` fields must keep to that.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
                                    "_" + outcomeName(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace brivarod::test
