/*
 * Drives the transfer engine behind brv::http::start() and perform() against a local TLS server
 * and checks how transfers end: by error, time-out or cancel. start() takes a clock, a Deliver
 * that is handed the finished work as a task, and the completion that task calls. By choosing the
 * Deliver a test decides where the completion runs: held back until asked for, queued for a
 * QObject, run at once, or blocked midway. Transfers that must still be running come from
 * startHeld(). Tests call wakeForTesting() between a change and its check, counting on the engine
 * to have acted by then.
 */
#include "http/HttpClient.h"
#include "http/HttpClientTesting.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TlsServerFixture.h"

using namespace std::chrono_literals;
using brv::http::Request;
using brv::http::Result;
using brv::http::TestFault;
using brv::test::ScriptedReply;

namespace {

// A Deliver that keeps what it is handed, noting the thread that handed it.
class HeldDeliveries {
public:
    // The returned function keeps a pointer to this object, so the object must outlive the
    // transfers using it. The tests declare it before the transfer.
    brv::http::Deliver deliver() {
        return [this](std::function<void()> task) {
            std::lock_guard g(mutex_);
            threads_.push_back(std::this_thread::get_id());
            tasks_.push_back(std::move(task));
        };
    }

    // Has one entry for each hand-over so far, since runAll() does not clear it. That makes its
    // size a count of hand-overs as well.
    std::vector<std::thread::id> threads() const {
        std::lock_guard g(mutex_);
        return threads_;
    }

    // Takes the tasks out under the lock and runs them without it, so a task may lead to another
    // hand-over without a deadlock. Each task runs once, on the caller's thread; a later call runs
    // only what has arrived since.
    void runAll() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard g(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
    std::vector<std::function<void()>> tasks_;
};

class HttpTransferEngineTest : public brv::test::TlsServerFixture {
protected:
    // Replies that startHeld() left hanging are let go first, while the server they belong to is
    // still there.
    void TearDown() override {
        server_->releaseHeldReplies();
        TlsServerFixture::TearDown();
    }

    Request trustedRequest() const {
        Request request;
        request.url = server_->url("/");
        request.caBundlePath = authority_->certificatePath();
        return request;
    }

    // Starts a transfer on `clock` whose server never answers, once the server has it.
    std::shared_ptr<brv::http::Transfer> startHeld(Request request, brv::Clock& clock, brv::http::Deliver deliver,
                                                   brv::http::Completion completion) {
        // Queued before the transfer starts, so that it is already waiting when the request
        // arrives.
        ScriptedReply never;
        never.never = true;
        server_->enqueueReply(never);
        // The server also keeps earlier requests, so the wait is for one more than there were: a
        // second held transfer in the same test waits for two.
        const std::size_t before = server_->requests().size();
        auto transfer = brv::http::start(std::move(request), clock, std::move(deliver), std::move(completion));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(server_->waitForRequests(before + 1));
        return transfer;
    }

    brv::ManualClock clock_;
};

TEST_F(HttpTransferEngineTest, TransferThatCannotStartCompletesOnceWithAnErrorAfterStartReturned) {
    struct Case {
        const char* name;
        std::optional<TestFault> fault;
        // Changes a request that is otherwise good, so each case has a single reason to fail.
        std::function<void(Request&)> shape;
        long code;
        std::string reasonPart;
    };
    const std::vector<Case> cases = {
        // libcurl takes no string option longer than 8 MB.
        {"URL refused by libcurl", std::nullopt, [](Request& r) { r.url += std::string(8'000'001, 'a'); },
         43 /* CURLE_BAD_FUNCTION_ARGUMENT */, "URL"},
        {"no transfer handle", TestFault::EasyInit, [](Request&) {}, 2 /* CURLE_FAILED_INIT */, "transfer handle"},
        {"multi handle refuses the transfer", TestFault::AddHandle, [](Request&) {},
         brv::http::kErrorTransferEngineFailed, "curl_multi_add_handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = trustedRequest();
        c.shape(request);
        // Set just before start(), because the fault hits the next use of that step, whichever
        // transfer makes it.
        if (c.fault) brv::http::failNextForTesting(*c.fault);

        HeldDeliveries deliveries;
        // Needs no lock: the completions run inside runAll(), on this thread.
        std::vector<Result> results;
        auto transfer =
            brv::http::start(request, clock_, deliveries.deliver(), [&](Result r) { results.push_back(std::move(r)); });

        // The second wake gives the engine a further round in which a repeated completion would
        // turn up before the count is checked.
        brv::http::wakeForTesting();
        brv::http::wakeForTesting();
        deliveries.runAll();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(deliveries.threads().size(), 1u);
        EXPECT_NE(deliveries.threads()[0], std::this_thread::get_id()) << "handed over inside start()";
        ASSERT_FALSE(results[0].ok());
        EXPECT_EQ(results[0].error->domain(), brv::http::kErrorDomain);
        EXPECT_EQ(results[0].error->code(), c.code);
        ASSERT_TRUE(results[0].error->localizedFailureReason().has_value());
        EXPECT_NE(results[0].error->localizedFailureReason()->find(c.reasonPart), std::string::npos)
            << *results[0].error->localizedFailureReason();
    }
    EXPECT_TRUE(server_->requests().empty());
    // The faults were one-off: the engine still moves requests.
    EXPECT_TRUE(brv::http::perform(trustedRequest(), clock_).ok());
}

TEST_F(HttpTransferEngineTest, FailingMultiHandleEndsTheRunningTransferOnceAndTheEngineGoesOn) {
    HeldDeliveries deliveries;
    std::vector<Result> results;
    auto transfer =
        startHeld(trustedRequest(), clock_, deliveries.deliver(), [&](Result r) { results.push_back(std::move(r)); });

    // The fault is set only once the server has the request, so it strikes a transfer that is
    // already running and not one that is starting.
    brv::http::failNextForTesting(TestFault::MultiPerform);
    brv::http::wakeForTesting();
    brv::http::wakeForTesting();
    deliveries.runAll();

    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error->code(), brv::http::kErrorTransferEngineFailed);
    ASSERT_TRUE(results[0].error->localizedFailureReason().has_value());
    EXPECT_NE(results[0].error->localizedFailureReason()->find("curl_multi_perform"), std::string::npos);
    EXPECT_EQ(*results[0].error->detail(brv::http::kHostKey), "127.0.0.1");

    server_->releaseHeldReplies();
    EXPECT_TRUE(brv::http::perform(trustedRequest(), clock_).ok());
    // Runs whatever was handed over since the first runAll(). A second completion of the failed
    // transfer would raise the count to 2.
    deliveries.runAll();
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(HttpTransferEngineTest, IdleTimeOutIsMeasuredOnTheInjectedClock) {
    QObject context;
    std::vector<Result> results;
    Request request = trustedRequest();  // the default idle time-out of a minute
    auto transfer =
        startHeld(request, clock_, brv::http::deliverOn(&context), [&](Result r) { results.push_back(std::move(r)); });

    // At 59999 ms the transfer must still be alive. The wake lets the engine look at the clock in
    // that state, and processing events would then run a completion that came too early.
    clock_.advance(request.idleTimeout - 1ms);
    brv::http::wakeForTesting();
    brv::test::processEvents();
    EXPECT_TRUE(results.empty());

    // Moving the clock past the deadline is what ends the transfer.
    clock_.advance(1ms);
    // The deadline counts as passed at exactly 60000 ms. The completion is queued for the context,
    // so it runs only while this thread processes events.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !results.empty(); }));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error->code(), brv::http::kErrorTimedOut);
    EXPECT_NE(results[0].error->message().find("No data moved for 60000 ms"), std::string::npos)
        << results[0].error->message();
}

TEST_F(HttpTransferEngineTest, EachTransfersDeadlinePassesOnItsOwnClockOnly) {
    // Two clocks at once, as the parts of two programs in one test process
    // have them: a deadline passes when its own clock is moved past it, and
    // the engine makes no calls of its own on either.
    brv::ManualClock other;
    QObject context;
    std::vector<std::string> ended;
    const Request request = trustedRequest();
    auto onOther = startHeld(request, other, brv::http::deliverOn(&context), [&](Result) { ended.push_back("other"); });
    auto onFixture =
        startHeld(request, clock_, brv::http::deliverOn(&context), [&](Result) { ended.push_back("fixture"); });

    other.advance(request.idleTimeout);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !ended.empty(); }));
    // Another round and another look at the queue, so that a transfer wrongly ended by the other
    // clock would show up in the list.
    brv::http::wakeForTesting();
    brv::test::processEvents();
    EXPECT_EQ(ended, std::vector<std::string>{"other"});

    clock_.advance(request.idleTimeout);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended, (std::vector<std::string>{"other", "fixture"}));
    // Empty lists of delays show that the engine did not ask either clock for a delayed call.
    EXPECT_TRUE(other.delays().empty());
    EXPECT_TRUE(clock_.delays().empty());
}

TEST_F(HttpTransferEngineTest, TheClockOfACancelledTransferMayGoOnceCancelReturns) {
    // A read of a clock gone shows under AddressSanitizer: the engine reads
    // a running transfer's clock every round until it lets go of it.
    for (int i = 0; i < 3; ++i) {
        // On the heap, so that it can be destroyed at a chosen point while the transfer object
        // still exists.
        auto clock = std::make_unique<brv::ManualClock>();
        auto transfer = startHeld(
            trustedRequest(), *clock, [](std::function<void()>) {}, [](Result) {});
        transfer->cancel();
        clock.reset();
        // Puts the engine through a round after the clock is gone; if it had kept the transfer,
        // this is where it would read freed memory.
        brv::http::wakeForTesting();
    }
}

TEST_F(HttpTransferEngineTest, CancelOnTheDeliveryThreadDropsAReplyAlreadyQueuedThere) {
    QObject context;
    std::mutex mutex;
    std::condition_variable handed;
    int handOvers = 0;
    // Queues the task first and counts it afterwards. Once handOvers is 1, the completion is
    // therefore certain to be in the context's queue.
    auto deliver = [&, inner = brv::http::deliverOn(&context)](std::function<void()> task) {
        inner(std::move(task));
        std::lock_guard g(mutex);
        ++handOvers;
        handed.notify_all();
    };
    bool called = false;
    auto transfer = brv::http::start(trustedRequest(), clock_, deliver, [&](Result) { called = true; });
    {
        // Waiting on the condition variable processes no Qt events, so the queued task cannot run
        // before cancel() is called.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(handed.wait_for(lock, 10s, [&] { return handOvers == 1; }));
    }
    transfer->cancel();
    brv::test::processEvents();
    EXPECT_FALSE(called);
}

TEST_F(HttpTransferEngineTest, CompletionRunByTheHandOverItselfMayCancelAndDropItsTransfer) {
    // A Deliver that runs the task at once puts the completion inside the
    // engine's hand-over, on the transfer thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<brv::http::Transfer> transfer;
    int calls = 0;
    // Held across start() so that the completion, on the transfer thread, stops at the mutex until
    // wait_for() releases it. By then the transfer variable has been assigned; otherwise the
    // completion could use it while it is still empty.
    std::unique_lock lock(mutex);
    transfer = brv::http::start(
        trustedRequest(), clock_, [](std::function<void()> task) { task(); },
        [&](Result) {
            std::lock_guard g(mutex);
            ++calls;
            // This cancel() is called from within the hand-over it would otherwise wait for, so it
            // has to return without waiting. The reset then drops the test's own reference while
            // the engine is still in the call.
            transfer->cancel();
            transfer.reset();
            changed.notify_all();
        });
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(transfer, nullptr);
}

TEST_F(HttpTransferEngineTest, CancelWaitsOutAHandOverInProgressOnAnotherThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false, returned = false;
    // Stays inside the hand-over until the test sets release, and notes as its last act that it is
    // about to leave. It drops the task, so the completion does not run.
    auto deliver = [&](std::function<void()>) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        returned = true;
    };
    auto transfer = brv::http::start(trustedRequest(), clock_, deliver, [](Result) {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
    }
    bool returnedWhenCancelReturned = false;
    // On a thread of its own, because cancel() is expected to block until this thread sets
    // release. The flag it reads straight afterwards is true only if cancel() waited for the
    // hand-over to finish.
    std::thread canceller([&] {
        transfer->cancel();
        std::lock_guard g(mutex);
        returnedWhenCancelReturned = returned;
    });
    // Gives a cancel() that did not wait the time to return first.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard g(mutex);
        release = true;
        changed.notify_all();
    }
    // Joining first makes it possible to read the canceller's result without the lock.
    canceller.join();
    EXPECT_TRUE(returnedWhenCancelReturned);
}

}  // namespace
