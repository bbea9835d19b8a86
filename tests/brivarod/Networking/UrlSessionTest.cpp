// The session's task life cycle: completions on the delegate queue, cancel,
// a dropped task that still finishes, invalidation, time-outs, and the
// client's reading of status codes.

#include <gtest/gtest.h>

#include <fstream>

#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/Services/ContentStore.h"
#include "tests/brivarod/Networking/NetworkTestSupport.h"

namespace brivarod::test {
namespace {

// Adds the two things the life cycle tests need: a file to upload and a reply that stays back, so
// that a transfer can be caught while it runs.
class UrlSessionTest : public NetworkServerTest {
protected:
    std::string writeFile(std::size_t size) {
        const std::string path = dir_.path().toStdString() + "/part.bin";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is returned. A second call overwrites the same file.
        std::ofstream(path, std::ios::binary) << std::string(size, 'p');
        return path;
    }
    // The held reply leaves its request unanswered until releaseHeldReplies(). It must be queued
    // before the request that is to meet it is sent.
    void holdNextReply() {
        brv::test::ScriptedReply held;
        held.never = true;
        server_->enqueueReply(held);
    }
};

TEST_F(UrlSessionTest, CancellingARunningPutEndsItCancelled) {
    holdNextReply();
    const std::string path = writeFile(4096);
    ResultWaiter<std::string> waiter(session_);
    // The part covers the whole file: number 1, offset 0, size 4096.
    auto task =
        ContentStore::uploadPart(server_->url("/b/k"), Part{path, 1, 0, 4096}, session_, 0.5f, waiter.completion());
    ASSERT_TRUE(task);
    // Once the server has seen the request, the cancel below meets a transfer in flight and not
    // one still waiting to start.
    ASSERT_TRUE(server_->waitForRequests(1));
    EXPECT_EQ(task->state(), DataTask::State::running);

    task->cancel();
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*result));
    EXPECT_TRUE(waiter.ranOnDelegateQueue());
    // A cancelled task ends in the same state as a finished one; only the result tells them apart.
    EXPECT_EQ(task->state(), DataTask::State::completed);

    // The held reply arriving later reports nothing more.
    server_->releaseHeldReplies();
    // Cancelling a task that has already ended must not report a second time.
    task->cancel();
    // An empty block serves as a barrier: a completion already queued there has run before the
    // calls are counted.
    session_->delegateQueue().sync([] {});
    EXPECT_EQ(waiter.calls(), 1);
}

TEST_F(UrlSessionTest, DroppingTheTaskDoesNotCancelItsTransfer) {
    holdNextReply();
    const std::string path = writeFile(1000);
    ResultWaiter<Nothing> waiter(session_);
    {
        // The only handle the test has on this task goes away with the inner scope, while the
        // reply is still held. The waiter lives outside it and can still receive the result.
        auto task = ContentStore::uploadDirect(server_->url("/b/k"), path, 1000, session_, 0.5f, waiter.completion());
        ASSERT_TRUE(task);
    }
    ASSERT_TRUE(server_->waitForRequests(1));
    server_->releaseHeldReplies();
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    successOf(result);
    // The body arrived complete, so the transfer did not depend on the handle.
    EXPECT_EQ(server_->requests().front().body, std::string(1000, 'p'));
}

TEST_F(UrlSessionTest, DroppingTheSessionLetsItsTasksFinish) {
    holdNextReply();
    // Built without the session, so that the waiter cannot hold a share of it and keep it alive
    // past the reset below.
    ResultWaiter<std::string> waiter;
    NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/x")), session_,
                           0.5f, NetworkClient::defaultSuccessfulResponseStatusCodes(), false, waiter.completion());
    ASSERT_TRUE(server_->waitForRequests(1));
    // Gives up the fixture's pointer while the request is unanswered. Only then is the reply
    // released, so the task has to finish without the test's share.
    session_.reset();
    server_->releaseHeldReplies();
    ASSERT_TRUE(waiter.wait());
    // A second wait() gives the result that has already arrived.
    successOf(waiter.wait());
}

TEST_F(UrlSessionTest, InvalidatingCancelsRunningTasksAndRefusesNewOnes) {
    holdNextReply();
    ResultWaiter<std::string> running(session_);
    NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/a")), session_,
                           0.5f, NetworkClient::defaultSuccessfulResponseStatusCodes(), false, running.completion());
    // Makes sure the first task is running when the session is invalidated.
    ASSERT_TRUE(server_->waitForRequests(1));
    session_->invalidateAndCancel();
    auto first = running.wait();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*first));

    // A task refused by an invalidated session still completes, as Cancelled. A caller waiting for
    // it is not left without an answer.
    ResultWaiter<std::string> later(session_);
    NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/b")), session_,
                           0.5f, NetworkClient::defaultSuccessfulResponseStatusCodes(), false, later.completion());
    auto second = later.wait();
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*second));
    // Only "/a" reached the server; "/b" was turned away before sending.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UrlSessionTest, ATaskCancelledBeforeItStartsSendsNothing) {
    ResultWaiter<std::string> waiter(session_);
    // Asks the session directly because NetworkClient::execute() also starts its task, and this
    // test needs one that is still suspended. interpret() turns the raw outcome into the result
    // type the waiter takes.
    auto task = session_->dataTask(
        NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/a")), false,
        [&](DataTask::Outcome outcome) { waiter.completion()(NetworkClient::interpret(std::move(outcome), {200})); });
    EXPECT_EQ(task->state(), DataTask::State::suspended);
    task->cancel();
    // Resuming after the cancel must not revive the task; it only reports Cancelled.
    task->resume();
    auto result = waiter.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*result));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UrlSessionTest, TheSessionsResourceTimeOutEndsATransferWithANetworkError) {
    // A few tens of milliseconds: the transport's own timer, not a delay the daemon waits.
    UrlSessionConfiguration configuration;
    // In seconds, so 50 ms. The reply is held back, which leaves the timer as the only thing that
    // can end the transfer.
    configuration.timeoutIntervalForResource = 0.05;
    auto session = UrlSession::make(configuration, clock_);
    holdNextReply();
    ResultWaiter<std::string> waiter(session);
    NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/slow")),
                           session, 0.5f, NetworkClient::defaultSuccessfulResponseStatusCodes(), false,
                           waiter.completion());
    auto result = waiter.wait();
    // Released only after the result is in, so the reply cannot win against the timer.
    server_->releaseHeldReplies();
    const Failure& failure = failureOf(result);
    auto* error = std::get_if<NetworkClientError>(&failure.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, NetworkClientError::Kind::networkError);
    // Checked before it is dereferenced. The platform error is what tells a time-out from other
    // network errors, which share the same kind.
    ASSERT_TRUE(error->platformError);
    EXPECT_EQ(error->platformError->code(), brv::http::kErrorTimedOut);
}

TEST_F(UrlSessionTest, OnlyTheAcceptedStatusCodesAreSuccess) {
    struct Case {
        int status;
        NetworkClient::StatusCodes accepted;
        bool success;
    };
    // Only membership in the given set counts, not the class of the code: 201 fails when just 200
    // is accepted, an empty set refuses even 200, and 404 succeeds when it is listed.
    const Case cases[] = {
        {200, NetworkClient::defaultSuccessfulResponseStatusCodes(), true},
        {299, NetworkClient::defaultSuccessfulResponseStatusCodes(), true},
        {300, NetworkClient::defaultSuccessfulResponseStatusCodes(), false},
        {404, NetworkClient::defaultSuccessfulResponseStatusCodes(), false},
        {201, {200}, false},
        {200, {}, false},
        {404, {404}, true},
    };
    for (const Case& c : cases) {
        // The code is part of the body, so the text that comes back also shows which reply was
        // read.
        reply(c.status, "body " + std::to_string(c.status), "text/plain");
        ResultWaiter<std::string> waiter(session_);
        NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::put, server_->url("/s")),
                               session_, 0.5f, c.accepted, false, waiter.completion());
        auto result = waiter.wait();
        ASSERT_TRUE(result);
        const std::string body = "body " + std::to_string(c.status);
        if (c.success) {
            EXPECT_EQ(successOf(result).value, body) << c.status;
            EXPECT_EQ(successOf(result).response.status, c.status);
            continue;
        }
        const Failure& failure = failureOf(result);
        auto* error = std::get_if<NetworkClientError>(&failure.error);
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(error->kind, NetworkClientError::Kind::unsuccessfulResponseStatusCode);
        EXPECT_EQ(error->statusCode, c.status);
        // A refused reply keeps its body in the error and its status in both the error and the
        // response, so callers can still inspect it.
        EXPECT_EQ(error->body, body);
        ASSERT_TRUE(failure.response);
        EXPECT_EQ(failure.response->status, c.status);
    }
}

TEST_F(UrlSessionTest, TasksBeyondTheSessionsConnectionLimitWaitForARunningOne) {
    UrlSessionConfiguration configuration;
    configuration.maximumConnectionsPerHost = 1;
    auto session = UrlSession::make(configuration, clock_);
    // One reply is held, for whichever request comes first. Both ask for "/a", so their order does
    // not matter.
    holdNextReply();
    ResultWaiter<std::string> first(session);
    ResultWaiter<std::string> second(session);
    for (auto* waiter : {&first, &second})
        NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, server_->url("/a")),
                               session, 0.5f, NetworkClient::defaultSuccessfulResponseStatusCodes(), false,
                               waiter->completion());
    ASSERT_TRUE(server_->waitForRequests(1));
    // A short real wait for the second request that must not come yet.
    EXPECT_FALSE(server_->waitForRequests(2, std::chrono::milliseconds(50)));
    // Answering the first request frees the session's only connection, and the second can go out.
    server_->releaseHeldReplies();
    successOf(first.wait());
    successOf(second.wait());
    EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(UrlSessionTest, ARefusedConnectionIsANetworkErrorWithoutResponse) {
    // The URL has to be taken while the server still exists; the next line destroys it so that
    // nothing accepts the connection.
    const std::string url = server_->url("/x");
    server_.reset();
    ResultWaiter<std::string> waiter(session_);
    NetworkClient::execute(NetworkClient::makeRequest(NetworkClient::RequestMethod::get, url), session_, 0.5f,
                           NetworkClient::defaultSuccessfulResponseStatusCodes(), false, waiter.completion());
    auto result = waiter.wait();
    const Failure& failure = failureOf(result);
    auto* error = std::get_if<NetworkClientError>(&failure.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, NetworkClientError::Kind::networkError);
    EXPECT_FALSE(failure.response);
}

}  // namespace
}  // namespace brivarod::test
