/*
 * Runs the blocking SOAP caller against a scripted TLS server on the local machine. A test first
 * queues the replies, then calls callSoapMethod, which blocks until a reply, an error or the 120
 * second time-out ends the wait. The time-out runs on the clock handed to makeCaller, so a test
 * moves a ManualClock instead of waiting. Where the clock has to move during a call, the call runs
 * on a second thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Groundwork/SOAP/SynchronousSoapCaller.h"
#include "base/Clock.h"
#include "tests/Groundwork/SOAP/SoapTestSupport.h"

using namespace groundwork;

using namespace std::chrono_literals;

namespace {

class SynchronousSoapCallerTest : public SoapServerTest {
protected:
    // The new caller takes ownership of the one that does the transfer. Tests with a ManualClock
    // declare it before the caller, so the clock is destroyed after it.
    std::unique_ptr<SynchronousSoapCaller> makeCaller(brv::Clock& clock = brv::Clock::system()) {
        return std::make_unique<SynchronousSoapCaller>(trustingCaller(), clock);
    }
    std::string result(const std::string& text) {
        return envelope("<PingResponse><PingResult>" + text + "</PingResult></PingResponse>");
    }
};

TEST_F(SynchronousSoapCallerTest, ReturnsTheReplyAndClearsTheErrorOut) {
    server_->enqueueReply(xmlReply(result("pong")));
    auto caller = makeCaller();
    // Starts with a stale error, so the test shows that success resets it to the default value and
    // does not merely leave it alone.
    brv::Error error("stale", 1);
    const auto reply = caller->callSoapMethod("Ping", "http://tempuri.org/", "", {"a"}, {"x"}, &error);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (SoapDictionary{{"response", "pong"}}));
    EXPECT_EQ(error, brv::Error());
}

TEST_F(SynchronousSoapCallerTest, ErrorsComeBackThroughTheOutParameter) {
    // The replies serve the calls in the order they are queued: status 500 for the first, and a
    // text that is not XML under status 200 for the second.
    server_->enqueueReply(xmlReply("fault text", 500));
    server_->enqueueReply(xmlReply("not xml"));
    auto caller = makeCaller();

    brv::Error error;
    EXPECT_FALSE(caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, &error));
    EXPECT_EQ(error.code(), 500);
    EXPECT_EQ(error.localizedFailureReason(), "fault text");

    // Without an error out the return value alone tells failure.
    EXPECT_FALSE(caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, nullptr));
}

TEST_F(SynchronousSoapCallerTest, NoParameterNamesSendsAnEmptyMethodElement) {
    server_->enqueueReply(xmlReply(result("ok")));
    auto caller = makeCaller();
    // Values without names are dropped with them.
    ASSERT_TRUE(caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {"orphan"}, nullptr));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The closing tag follows the opening one directly, so the value cannot have slipped into the
    // element.
    EXPECT_NE(requests[0].body.find("<Ping xmlns=\"http://tempuri.org/\"></Ping>"), std::string::npos);
}

TEST_F(SynchronousSoapCallerTest, TimesOutWith88AndALateReplyNeverBecomesTheNextOutcome) {
    // The first reply comes while the second call waits for its own. The
    // delays leave room for the first call's time-out on a slow, busy machine:
    // should the late reply beat it, the first call would end with "late".
    brv::test::ScriptedReply late = xmlReply(result("late"));
    late.delay = 400ms;
    server_->enqueueReply(late);
    brv::test::ScriptedReply second = xmlReply(result("second"));
    second.delay = 800ms;
    server_->enqueueReply(second);

    brv::ManualClock clock;
    auto caller = makeCaller(clock);
    // The call blocks its thread, and this thread has to stay free to move the clock.
    auto first = std::async(std::launch::async, [&] {
        brv::Error error;
        auto reply = caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, &error);
        return std::make_pair(reply, error);
    });
    // Both waits are needed before the clock moves. If it moved before the caller had begun to
    // wait on it, the time-out would count from the later time and the steps below would not reach
    // it.
    ASSERT_TRUE(server_->waitForRequests(1));
    while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
    // At 119.9 seconds the call must still be waiting, and the 20 ms of real time give an early
    // end the chance to show. The next step makes 120.1 seconds, just past the limit.
    clock.advance(brv::Clock::Seconds(119.9));
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    clock.advance(brv::Clock::Seconds(0.2));
    const auto [reply, error] = first.get();
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(error.domain(), "Brivaro");
    EXPECT_EQ(error.code(), 88);
    EXPECT_EQ(error.localizedDescription(), "Webservice Failure");
    EXPECT_EQ(error.localizedFailureReason(), "Timeout waiting on SOAP call");

    // The clock no longer moves, so this call cannot time out. It has to outlast the first reply,
    // and would give "late" if that were taken for its own.
    const auto next = caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, nullptr);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, (SoapDictionary{{"response", "second"}}));
}

TEST_F(SynchronousSoapCallerTest, ReplyWithinTheTimeOutEndsTheWaitAtOnce) {
    brv::test::ScriptedReply slow = xmlReply(result("slow"));
    slow.delay = 30ms;
    server_->enqueueReply(slow);
    brv::ManualClock clock;  // never advanced: only the reply can end the wait
    auto caller = makeCaller(clock);
    const auto reply = caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (SoapDictionary{{"response", "slow"}}));
}

TEST_F(SynchronousSoapCallerTest, ReleasingDuringNoCallEndsTheWorkerPromptly) {
    auto caller = makeCaller();
    // Makes sure the release below meets a running, idle worker and not one that is still
    // starting.
    caller->workerThread().waitForStart();
    EXPECT_NE(caller->workerThread().thread(), nullptr);
    const auto started = std::chrono::steady_clock::now();
    caller.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(SynchronousSoapCallerTest, ReleasingWithARequestInFlightCancelsIt) {
    brv::test::ScriptedReply never = xmlReply("");
    // The server never answers this request, so only the time-out can end the call.
    never.never = true;
    server_->enqueueReply(never);
    brv::ManualClock clock;
    auto caller = makeCaller(clock);
    auto call = std::async(std::launch::async,
                           [&] { return caller->callSoapMethod("Ping", "http://tempuri.org/", "", {}, {}, nullptr); });
    ASSERT_TRUE(server_->waitForRequests(1));
    while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
    // Exactly 120 seconds is enough, which with the 119.9 above pins down the limit.
    clock.advance(brv::Clock::Seconds(120));
    // get returns once the call has ended, so no thread is inside the caller when it is released
    // below, although its request was never answered.
    EXPECT_FALSE(call.get().has_value());
    // The check is that this returns at all: the release must not wait for a reply.
    caller.reset();
}

}  // namespace
