/*
 * Drives the HTTP client against a local TLS server with scripted replies, through the blocking
 * perform() and through start(), which passes its completion to a deliver function. The TLS tests
 * vary what a request trusts (the test's authority, a pinned leaf or neither) and check the error
 * and its details; others cover the size cap, idle time, headers and upload progress. The start()
 * tests settle on which thread a completion runs and that a cancelled or dropped transfer never
 * calls it. Most transfers get a ManualClock that no test moves, so time measured on it stands
 * still.
 */
#include "http/HttpClient.h"

#include "dispatch/QtHandOver.h"

#include <QEventLoop>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TlsServerFixture.h"

using namespace std::chrono_literals;
using brv::http::Request;
using brv::http::Result;
using brv::test::ScriptedReply;

namespace {

class HttpClientTest : public brv::test::TlsServerFixture {
protected:
    // The default bundle path belongs to the whole process: left set, it would change what later
    // tests that name no bundle verify against.
    void TearDown() override {
        brv::http::setDefaultCaBundlePath(std::nullopt);
        TlsServerFixture::TearDown();
    }

    // Names the authority behind the server's certificate, so that verification succeeds. Tests
    // about trust build a bare Request instead.
    Request trustedRequest(const std::string& path = "/") const {
        Request request;
        request.url = server_->url(path);
        request.caBundlePath = authority_->certificatePath();
        return request;
    }

    brv::ManualClock clock_;
};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReadsTheReply) {
    ScriptedReply reply;
    reply.status = 201;
    reply.contentType = "application/octet-stream";
    reply.headers = {{"X-Reply-Token", "abc"}};
    // The length is given because a plain C string would end at the zero byte; this way all 3
    // bytes are kept.
    reply.body = std::string("r\0s", 3);
    server_->enqueueReply(reply);

    Request request = trustedRequest("/svc/endpoint?x=1");
    request.method = "POST";
    request.headers.add("Content-Type", "text/plain");
    request.headers.add("SOAPAction", "\"urn:a/b\"");
    // Six bytes with a zero and a line break among them: a body handled as text would arrive cut
    // short or changed.
    const std::string body("a\0b\r\nc", 6);
    request.body = brv::http::RequestBody::fromBytes(body);

    const Result result = brv::http::perform(request, clock_);

    ASSERT_TRUE(result.ok()) << result.error->message();
    EXPECT_EQ(result.response.status, 201);
    EXPECT_EQ(result.response.body, std::string("r\0s", 3));
    // Header names are looked up without regard to case.
    EXPECT_EQ(result.response.headers.value("x-reply-token"), "abc");
    EXPECT_EQ(result.response.headers.value("CONTENT-TYPE"), "application/octet-stream");

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/svc/endpoint?x=1");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].header("SOAPAction"), "\"urn:a/b\"");
    // An Expect header would have the client wait for an interim reply before it sends the body.
    EXPECT_FALSE(requests[0].hasHeader("Expect"));
}

TEST_F(HttpClientTest, GetWithoutBodySendsNoContentType) {
    const Result result = brv::http::perform(trustedRequest(), clock_);
    ASSERT_TRUE(result.ok());
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
}

TEST_F(HttpClientTest, UntrustedChainFailsAndReportsTheLeafFingerprint) {
    Request request;
    request.url = server_->url();
    const Result result = brv::http::perform(request, clock_);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(result.error->code(), brv::http::kErrorPeerFailedVerification);
    // detail() gives null when the entry is absent, so this has to be an assertion: the next line
    // dereferences the pointer.
    ASSERT_NE(result.error->detail(brv::http::kPeerCertificateSha256Key), nullptr);
    EXPECT_EQ(*result.error->detail(brv::http::kPeerCertificateSha256Key), certificate_.sha256);
    EXPECT_EQ(*result.error->detail(brv::http::kHostKey), "127.0.0.1");
    // The handshake failed, so no HTTP request was sent over the connection.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, ProcessWideCaBundleIsUsedUnlessTheRequestNamesItsOwn) {
    brv::http::setDefaultCaBundlePath(authority_->certificatePath());
    Request request;
    request.url = server_->url();
    EXPECT_TRUE(brv::http::perform(request, clock_).ok());

    QTemporaryDir otherDir;
    brv::test::TestCertificateAuthority unrelated(otherDir.path().toStdString(), "Unrelated CA");
    // The request's own bundle has to replace the default, not add to it: with both in force the
    // server's chain would still verify.
    request.caBundlePath = unrelated.certificatePath();
    const Result result = brv::http::perform(request, clock_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), brv::http::kErrorPeerFailedVerification);
}

TEST_F(HttpClientTest, PinnedLeafIsAcceptedOnlyWhenItMatches) {
    struct Case {
        const char* name;
        // Makes the pin from the real fingerprint, which is known only once the fixture has its
        // certificate.
        std::function<std::string(const std::string&)> pin;
        bool accepted;
    };
    // The first two pins are one fingerprint written in two ways. The third has the right length
    // but other digits, and the last is cut to 62 of the 64 digits.
    const std::vector<Case> cases = {
        {"exact", [](const std::string& sha) { return sha; }, true},
        {"upper case with colons",
         [](const std::string& sha) {
             std::string out;
             // Takes the digits in pairs and puts a colon before each pair but the first: "ab12"
             // becomes "AB:12".
             for (std::size_t i = 0; i < sha.size(); i += 2) {
                 if (i) out += ':';
                 out += static_cast<char>(std::toupper(sha[i]));
                 out += static_cast<char>(std::toupper(sha[i + 1]));
             }
             return out;
         },
         true},
        {"other certificate", [](const std::string& sha) { return std::string(64, 'a'); }, false},
        {"malformed", [](const std::string& sha) { return sha.substr(2); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No CA bundle is named, so that acceptance can come only from the pin.
        Request request;
        request.url = server_->url();
        request.pinnedCertificateSha256 = c.pin(certificate_.sha256);
        const Result result = brv::http::perform(request, clock_);
        EXPECT_EQ(result.ok(), c.accepted) << (result.error ? result.error->message() : "");
    }
}

TEST_F(HttpClientTest, ConnectionAcceptedByPinIsNotReusedWithoutIt) {
    Request pinned;
    pinned.url = server_->url();
    pinned.pinnedCertificateSha256 = certificate_.sha256;
    ASSERT_TRUE(brv::http::perform(pinned, clock_).ok());

    // Same URL straight after the pinned transfer, when its connection may still be open. Reusing
    // that connection would skip the verification, which has to fail for this request.
    Request plain;
    plain.url = server_->url();
    const Result result = brv::http::perform(plain, clock_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), brv::http::kErrorPeerFailedVerification);
}

TEST_F(HttpClientTest, RefusedConnectionIsATransportError) {
    Request request;
    {
        // A port that was just free: nothing listens there any more.
        brv::test::TestTlsServer closed(certificate_);
        request.url = closed.url();
    }
    const Result result = brv::http::perform(request, clock_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(result.error->code(), 7);  // CURLE_COULDNT_CONNECT
    // No connection was made, so there was no certificate to report: the detail is absent, not
    // empty.
    EXPECT_EQ(result.error->detail(brv::http::kPeerCertificateSha256Key), nullptr);
}

TEST_F(HttpClientTest, SilentServerTimesOutAfterTheIdleTime) {
    ScriptedReply never;
    never.never = true;
    server_->enqueueReply(never);
    Request request = trustedRequest();
    // The test really waits this long, so the time is short.
    request.idleTimeout = 100ms;
    // On the real clock, whose deadlines the transfer thread keeps by
    // waiting, with no one to move the clock on.
    const Result result = brv::http::perform(request, brv::Clock::system());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), brv::http::kErrorTimedOut);
}

TEST_F(HttpClientTest, ReplyLongerThanTheCapFails) {
    ScriptedReply big;
    big.body = std::string(5000, 'x');
    // The default reply, not a queued one, because two transfers have to get the same body.
    server_->setDefaultReply(big);

    Request request = trustedRequest();
    request.maxResponseBytes = 4999;
    Result result = brv::http::perform(request, clock_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), brv::http::kErrorResponseTooLarge);
    // What had arrived before the cap was passed is not handed on as if it were a reply.
    EXPECT_TRUE(result.response.body.empty());

    // The cap is inclusive: 5000 bytes are one too many for 4999 and just fit 5000.
    request.maxResponseBytes = 5000;
    result = brv::http::perform(request, clock_);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response.body.size(), 5000u);
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
    Request request = trustedRequest();
    // Sent as it stands, the value would end at the line break and the server would read X-Evil as
    // a header of its own. The empty request list below shows that nothing went out.
    request.headers.add("X-Injected", "a\r\nX-Evil: 1");
    const Result result = brv::http::perform(request, clock_);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, CompletionRunsOnTheContextsThread) {
    // A worker thread with an event loop and a task receiver on it, as the
    // blocking SOAP caller's worker has; joined at the end, so that its whole
    // life is one ThreadSanitizer can follow.
    struct Worker {
        // These point to objects that live on the worker's stack, so they are good only until its
        // loop.exec() returns.
        brv::dispatch::TaskReceiver* context = nullptr;
        QThread* thread = nullptr;
        QEventLoop* loop = nullptr;
    };
    std::promise<Worker> started;
    std::thread worker([&] {
        brv::dispatch::TaskReceiver context;
        QEventLoop loop;
        // Set only after both objects exist, so that get() on the main thread hands back pointers
        // that can be used at once.
        started.set_value({&context, QThread::currentThread(), &loop});
        loop.exec();
    });
    const Worker running = started.get_future().get();

    std::atomic<QThread*> ranOn{nullptr};
    std::atomic<long> status{0};
    auto transfer =
        brv::http::start(trustedRequest(), clock_, brv::http::deliverOn(running.context), [&](Result result) {
            // Stored before ranOn, which the main thread waits for: once ranOn is set, the status
            // is there too.
            status = result.response.status;
            ranOn = QThread::currentThread();
        });
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return ranOn.load() != nullptr; }));
    EXPECT_EQ(ranOn.load(), running.thread);
    EXPECT_EQ(status.load(), 200);
    // Posted, not called from here, so that the quit runs on the worker inside its loop. The
    // pointers in `running` must not be used after this.
    running.context->post([loop = running.loop] { loop->quit(); });
    worker.join();
}

TEST_F(HttpClientTest, CancelledTransferDeliversNothingEvenWhenTheServerAnswersLater) {
    ScriptedReply slow;
    slow.delay = 50ms;
    server_->enqueueReply(slow);

    QObject context;
    bool called = false;
    auto transfer =
        brv::http::start(trustedRequest(), clock_, brv::http::deliverOn(&context), [&](Result) { called = true; });
    // The cancel has to hit a transfer that is under way, so the test first waits until the server
    // has the request; the reply is held back for 50 ms.
    ASSERT_TRUE(server_->waitForRequests(1));
    transfer->cancel();
    EXPECT_TRUE(transfer->isCancelled());

    // The next transfer proves the engine moved on; the cancelled one stays silent.
    bool secondDone = false;
    auto second =
        brv::http::start(trustedRequest(), clock_, brv::http::deliverOn(&context), [&](Result) { secondDone = true; });
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return secondDone; }));
    // The condition is never true, so this runs the loop for the full 100 ms and gives the
    // cancelled transfer's late reply time to come in.
    brv::test::runEventLoopUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
}

TEST_F(HttpClientTest, CancelAfterTheReplyWasHandedOverStillDeliversNothing) {
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    // Only stores the task, which opens the gap the test needs between the hand-over and the run.
    // The mutex guards the list because the client may call this from another thread.
    auto deliver = [&](std::function<void()> task) {
        std::lock_guard g(mutex);
        posted.push_back(std::move(task));
    };
    bool called = false;
    auto transfer = brv::http::start(trustedRequest(), clock_, deliver, [&](Result) { called = true; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        std::lock_guard g(mutex);
        return !posted.empty();
    }));
    transfer->cancel();
    // The task was handed over before the cancel, so whether the transfer is cancelled has to be
    // looked at when the task runs, not when it is posted.
    for (auto& task : posted) task();
    EXPECT_FALSE(called);
}

TEST_F(HttpClientTest, DroppingTheHandleCancels) {
    ScriptedReply slow;
    slow.delay = 30ms;
    server_->enqueueReply(slow);
    QObject context;
    bool called = false;
    {
        // The only handle goes at the end of this block, while the reply is still held back; that
        // alone has to act as a cancel.
        auto transfer =
            brv::http::start(trustedRequest(), clock_, brv::http::deliverOn(&context), [&](Result) { called = true; });
        ASSERT_TRUE(server_->waitForRequests(1));
    }
    // Runs for the full 150 ms, well past the 30 ms delay of the reply.
    brv::test::runEventLoopUntil([] { return false; }, 150ms);
    EXPECT_FALSE(called);
}

TEST_F(HttpClientTest, UploadProgressReachesTheBodySize) {
    Request request = trustedRequest();
    request.method = "PUT";
    request.body = brv::http::RequestBody::fromBytes(std::string(200000, 'u'));
    // Atomic, as progress may be reported from another thread. Only the last report is kept, so
    // the test checks where the counts end, not the steps between.
    std::atomic<std::uint64_t> lastSent{0}, lastTotal{0};
    request.uploadProgress = [&](std::uint64_t sent, std::uint64_t total) {
        lastSent = sent;
        lastTotal = total;
    };
    ASSERT_TRUE(brv::http::perform(request, clock_).ok());
    EXPECT_EQ(lastTotal.load(), 200000u);
    EXPECT_EQ(lastSent.load(), 200000u);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].method, "PUT");
    EXPECT_EQ(server_->requests()[0].body.size(), 200000u);
}

TEST(HttpUrlTest, HostOfUrl) {
    // The host comes back in lower case, without its port and, for IPv6, without brackets. The ftp
    // URL gives nothing although its host is well formed.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://Example.COM:8443/a?b=c", "example.com"},
        {"http://127.0.0.1/", "127.0.0.1"},
        {"https://[::1]:9/x", "::1"},
        {"ftp://example.com/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(brv::http::hostOfUrl(url), host) << url;
}

}  // namespace
