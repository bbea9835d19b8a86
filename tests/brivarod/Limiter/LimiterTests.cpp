// Upload slots: who holds one, who waits, in which order waiting uploaders
// are started, and the lines each step leaves in the recording's log.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivarod/FileUploader.h"
#include "brivarod/PartUploader.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"

namespace brivarod {
namespace {

using test::TestUploadContext;

// Part uploaders of made-up files; being told to upload shows as a request
// for a signed URL, which the test records in order. A start is posted to the
// main queue: it shows once the test has let the queue run.
class Limiter : public testing::Test {
protected:
    explicit Limiter(long long limit = 2) : env({.concurrentUploadLimit = limit}) {}
    void TearDown() override { test::drainMainQueue(); }

    Uploadable part(const std::string& name, std::int64_t number = 1) {
        auto uploader = PartUploader::make(
            Part{"/r/" + name, number, 0, 5242880}, env.context(),
            [this, name](const std::shared_ptr<PartUploader>&) {
                // Never from inside the limiter: its starts are posted.
                EXPECT_FALSE(insideLimiter) << name << " was started from inside the limiter";
                started.push_back(name);
                if (onStart) onStart(name);
            },
            nullptr);
        keep.push_back(uploader);
        return Uploadable::partUploader(uploader);
    }

    static std::string line(const char* text, const std::string& name) {
        return std::string(text) + "part: 1, of file: /r/" + name + " (offset: 0 size: 5242880)";
    }

    UploadLimiter& limiter() { return *env.limiter; }
    std::vector<std::string> limiterLines() {
        std::vector<std::string> lines;
        for (const auto& m : env.log.messages())
            if (m.find("uploadable") != std::string::npos) lines.push_back(m);
        return lines;
    }

    // Runs `call` into the limiter, marking the time spent inside it.
    template <class Call>
    void inLimiter(Call call) {
        insideLimiter = true;
        call();
        insideLimiter = false;
    }

    TestUploadContext env;
    bool insideLimiter = false;
    std::vector<std::shared_ptr<PartUploader>> keep;
    std::vector<std::string> started;
    std::function<void(const std::string&)> onStart;
};

TEST_F(Limiter, ThirdUploaderWaitsAndIsStartedWhenASlotFrees) {
    auto a = part("a"), b = part("b"), c = part("c");
    EXPECT_TRUE(limiter().takeUploadSlot(a));
    EXPECT_TRUE(limiter().takeUploadSlot(b));
    EXPECT_FALSE(limiter().takeUploadSlot(c));
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 1u);
    EXPECT_TRUE(started.empty());

    inLimiter([&] { limiter().releaseUploadSlot(a); });
    // C's slot was granted before the release returned; C is told on the main queue.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(limiter().isUploading(c));
    test::drainMainQueue();
    EXPECT_EQ(started, std::vector<std::string>{"c"});
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 0u);

    const std::vector<std::string> expected = {
        line("Adding uploadable to upload queue: ", "a"),
        line("Adding uploadable to upload queue: ", "b"),
        line("Adding uploadable to waiting queue: ", "c"),
        line("Removing uploadable from upload queue: ", "a"),
        line("Moving uploadable from waiting queue to upload queue: ", "c"),
    };
    EXPECT_EQ(limiterLines(), expected) << env.log.all();
    // The lines go to the recording's log at default level.
    for (const auto& entry : env.log.entries())
        if (entry.message.find("uploadable") != std::string::npos) {
            EXPECT_EQ(entry.level, brv::log::Level::Default);
            EXPECT_EQ(entry.category, "uploads");
        }
}

TEST_F(Limiter, AskingTwiceWhileWaitingKeepsOneQueueEntry) {
    auto a = part("a"), b = part("b"), c = part("c"), d = part("d");
    limiter().takeUploadSlot(a);
    limiter().takeUploadSlot(b);
    EXPECT_FALSE(limiter().takeUploadSlot(c));
    EXPECT_FALSE(limiter().takeUploadSlot(d));
    EXPECT_FALSE(limiter().takeUploadSlot(c));
    EXPECT_EQ(limiter().waitingCount(), 2u);
    const auto lines = limiterLines();
    ASSERT_EQ(lines.size(), 6u) << env.log.all();
    EXPECT_EQ(lines[4], line("Adding uploadable to waiting queue: ", "c"));
    EXPECT_EQ(lines[5], line("Detected duplicate addition of uploadable to waiting queue: ", "c"));

    // The queue keeps the first arrival's place: C before D.
    limiter().releaseUploadSlot(a);
    test::drainMainQueue();
    EXPECT_EQ(started, std::vector<std::string>{"c"});
}

TEST_F(Limiter, AskingAgainWhileHoldingAnswersTrueSilently) {
    auto a = part("a");
    EXPECT_TRUE(limiter().takeUploadSlot(a));
    env.log.clear();
    EXPECT_TRUE(limiter().takeUploadSlot(a));
    EXPECT_TRUE(limiterLines().empty()) << env.log.all();
    EXPECT_EQ(limiter().uploadingCount(), 1u);
}

// The slots are all granted before anyone is told; a started uploader that
// asks again (on its own turn of the main queue) finds its slot held.
TEST_F(Limiter, StartedUploadersAskingAgainFindTheirSlotsHeld) {
    auto a = part("a"), b = part("b"), c = part("c"), d = part("d");
    for (const auto& u : {a, b, c, d}) limiter().takeUploadSlot(u);
    bool dGranted = false;
    onStart = [&](const std::string& name) {
        if (name == "c") inLimiter([&] { dGranted = limiter().takeUploadSlot(d); });
    };
    inLimiter([&] { limiter().forgetUploadables({a, b}); });
    EXPECT_TRUE(started.empty());
    test::drainMainQueue();
    EXPECT_TRUE(dGranted);
    EXPECT_EQ(started, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 0u);
    EXPECT_EQ(limiterLines().back(), line("Moving uploadable from waiting queue to upload queue: ", "d"));
}

TEST_F(Limiter, ForgettingAnUnknownUploaderStillFillsFreeSlots) {
    auto a = part("a"), b = part("b"), c = part("c"), d = part("d"), stranger = part("stranger");
    for (const auto& u : {a, b, c, d}) limiter().takeUploadSlot(u);
    onStart = [&](const std::string& name) {
        if (name == "c") inLimiter([&] { limiter().forgetUploadables({stranger}); });
    };
    inLimiter([&] { limiter().forgetUploadables({a, b}); });
    test::drainMainQueue();
    EXPECT_EQ(started, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 0u);
    EXPECT_EQ(env.log.countContaining("stranger"), 0u) << env.log.all();
}

TEST_F(Limiter, ForgettingAnUnknownUploaderWithNoFreeSlotChangesNothing) {
    auto a = part("a"), b = part("b"), c = part("c"), stranger = part("stranger");
    for (const auto& u : {a, b, c}) limiter().takeUploadSlot(u);
    env.log.clear();
    limiter().forgetUploadables({stranger});
    EXPECT_TRUE(limiterLines().empty()) << env.log.all();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 1u);
}

TEST_F(Limiter, ForgettingSeveralHoldersFillsTheSlotsInQueueOrder) {
    auto a = part("a"), b = part("b"), c = part("c"), d = part("d"), e = part("e");
    for (const auto& u : {a, b, c, d, e}) limiter().takeUploadSlot(u);
    EXPECT_EQ(limiter().waitingCount(), 3u);
    inLimiter([&] { limiter().forgetUploadables({b, a}); });
    test::drainMainQueue();
    EXPECT_EQ(started, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(limiter().uploadingCount(), 2u);
    EXPECT_EQ(limiter().waitingCount(), 1u);
    const auto lines = limiterLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{line("Removing uploadable from upload queue: ", "b"),
                                        line("Removing uploadable from upload queue: ", "a"),
                                        line("Moving uploadable from waiting queue to upload queue: ", "c"),
                                        line("Moving uploadable from waiting queue to upload queue: ", "d")}));
}

TEST_F(Limiter, ForgettingAWaitingUploaderDropsItSilently) {
    auto a = part("a"), b = part("b"), c = part("c");
    limiter().takeUploadSlot(a);
    limiter().takeUploadSlot(b);
    limiter().takeUploadSlot(c);
    env.log.clear();
    limiter().forgetUploadables({c});
    EXPECT_EQ(limiter().waitingCount(), 0u);
    EXPECT_TRUE(limiterLines().empty()) << env.log.all();
    limiter().releaseUploadSlot(a);
    test::drainMainQueue();
    EXPECT_TRUE(started.empty());
}

class LimiterOfZero : public Limiter {
protected:
    LimiterOfZero() : Limiter(0) {}
};

TEST_F(LimiterOfZero, GrantsNothingAndStartsNoOne) {
    auto a = part("a"), b = part("b");
    EXPECT_FALSE(limiter().takeUploadSlot(a));
    EXPECT_FALSE(limiter().takeUploadSlot(b));
    limiter().releaseUploadSlot(a);
    limiter().forgetUploadables({});
    test::drainMainQueue();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(limiter().uploadingCount(), 0u);
    EXPECT_EQ(limiter().waitingCount(), 1u);
}

// A start is posted; a slot given back before its turn came (its owner paused
// or cancelled the uploader meanwhile) starts nothing.
TEST_F(Limiter, AStartWhoseSlotWasGivenBackMeanwhileIsDropped) {
    auto a = part("a"), b = part("b"), c = part("c");
    for (const auto& u : {a, b, c}) limiter().takeUploadSlot(u);
    limiter().releaseUploadSlot(a);  // grants C, posts its start
    limiter().releaseUploadSlot(c);  // C is stopped before the start's turn
    test::drainMainQueue();
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(limiter().uploadingCount(), 1u);

    // Granted again: only the start of the newest grant acts.
    limiter().takeUploadSlot(a);
    limiter().takeUploadSlot(c);  // waits behind A and B
    limiter().releaseUploadSlot(a);
    test::drainMainQueue();
    EXPECT_EQ(started, std::vector<std::string>{"c"});
}

// Neither taking nor giving back a slot calls into an uploader: every start
// runs on a later turn of the main queue.
TEST_F(Limiter, NeverCallsIntoAnUploaderWhileBeingCalled) {
    auto a = part("a"), b = part("b"), c = part("c"), d = part("d"), e = part("e");
    inLimiter([&] {
        for (const auto& u : {a, b, c, d, e}) limiter().takeUploadSlot(u);
        limiter().releaseUploadSlot(a);
        limiter().forgetUploadables({b, c});
        limiter().takeUploadSlot(a);
    });
    EXPECT_TRUE(started.empty());
    test::drainMainQueue();
    // C's start was dropped: C was forgotten before its turn.
    EXPECT_EQ(started, (std::vector<std::string>{"d", "e"}));
}

TEST_F(Limiter, IdentityIsTheFileAndPartNumberNotTheObject) {
    auto samePart = part("a", 3);
    auto samePartAgain = part("a", 3);
    auto otherNumber = part("a", 4);
    auto otherFile = part("b", 3);
    EXPECT_EQ(samePart, samePartAgain);
    EXPECT_EQ(samePart.hash(), samePartAgain.hash());
    EXPECT_FALSE(samePart == otherNumber);
    EXPECT_FALSE(samePart == otherFile);

    auto file = [this](const std::string& path) {
        return Uploadable::fileUploader(
            FileUploader::make(std::make_shared<File>(path, "x"), "h", "d", env.context(), nullptr));
    };
    EXPECT_EQ(file("/r/a"), file("/r/a"));
    EXPECT_EQ(file("/r/a").hash(), file("/r/a").hash());
    EXPECT_FALSE(file("/r/a") == file("/r/b"));
    // A file uploader and a part uploader of the same path differ.
    EXPECT_FALSE(file("/r/a") == samePart);
    EXPECT_EQ(file("/r/a").description(), "file: /r/a");
    EXPECT_EQ(samePart.description(), "part: 3, of file: /r/a (offset: 0 size: 5242880)");

    // Two uploaders of one part take one slot.
    EXPECT_TRUE(limiter().takeUploadSlot(samePart));
    EXPECT_TRUE(limiter().takeUploadSlot(samePartAgain));
    EXPECT_EQ(limiter().uploadingCount(), 1u);
}

}  // namespace
}  // namespace brivarod
