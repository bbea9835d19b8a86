/*
 * Drives a SOAP caller through TLS round trips against a scripted test server and checks what
 * comes back: parsed data, an HTTP error, a parse failure or a transport error. A test usually
 * queues a reply, sets a callback, starts a call and then pumps the event loop, since the outcome
 * is delivered through that loop. Queued replies are used in order, so they have to be in place
 * before the call that needs them. Other tests cover certificate pinning, cookies, cancelling,
 * release of the caller during delivery, the delivering thread and the contents of the SOAP log.
 */
#include <QThread>

#include <gtest/gtest.h>

#include "dispatch/QtHandOver.h"

#include "Groundwork/HTTPError.h"
#include "http/CookieJar.h"
#include "http/HttpClient.h"
#include "tests/Groundwork/SOAP/SoapTestSupport.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

using namespace std::chrono_literals;

namespace {

// Counts through pointers to the test's own ints, because the spinner itself is handed over to the
// caller in a unique_ptr and the test keeps no handle to it.
class CountingSpinner : public ISpinnerController {
public:
    explicit CountingSpinner(int* starts, int* stops) : starts_(starts), stops_(stops) {}
    void startSpinning() override { ++*starts_; }
    void stopSpinning() override { ++*stops_; }

private:
    int* starts_;
    int* stops_;
};

class SimpleSoapCallerTest : public SoapServerTest {
protected:
    // Calls GetThing and waits for its one outcome.
    RecordingCallback::Outcome callOnce(SimpleSoapCaller& caller, std::any state = std::any()) {
        RecordingCallback callback;
        caller.setCallback(&callback);
        caller.callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::move(state));
        // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, so they
        // cannot be used in a function that returns an Outcome.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() >= 1; }));
        // Exactly one outcome, and nothing after it.
        brv::test::runEventLoopUntil([] { return false; }, 20ms);
        EXPECT_EQ(callback.count(), 1u);
        // The callback lives on this stack frame while the caller lives on, and some tests call
        // again with the same caller. Detaching it here keeps the caller from holding a dangling
        // pointer.
        caller.setCallback(nullptr);
        // A timed-out wait does not stop the function, so the list can still be empty here;
        // front() on an empty container would be undefined. The default Outcome then fails the
        // test's own check for data or an error.
        return callback.outcomes.empty() ? RecordingCallback::Outcome{} : callback.outcomes.front();
    }
};

TEST_F(SimpleSoapCallerTest, SuccessDeliversTheLiftedReplyWithTheState) {
    server_->enqueueReply(xmlReply(
        envelope("<GetThingResponse "
                 "xmlns=\"http://tempuri.org/\"><GetThingResult><A>1</A></GetThingResult></GetThingResponse>")));
    auto caller = trustingCaller();
    int starts = 0, stops = 0;
    caller->setSpinnerController(std::make_unique<CountingSpinner>(&starts, &stops));

    const auto outcome = callOnce(*caller, std::string("my state"));
    ASSERT_TRUE(outcome.data.has_value());
    // Both the GetThingResponse and the GetThingResult wrappers are gone: the children of the
    // result sit directly under the key "response", so an A element holding 1 becomes response ->
    // A -> "1".
    EXPECT_EQ(*outcome.data, (SoapDictionary{{"response", SoapDictionary{{"A", "1"}}}}));
    EXPECT_EQ(std::any_cast<std::string>(outcome.state), "my state");
    // One start matched by one stop shows that the spinner is not left running after a successful
    // call.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
}

TEST_F(SimpleSoapCallerTest, FailedStatusesBecomeHTTPErrors) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        brv::Error::Details details;
        // nullopt and the empty string mean different things: a body that is not valid UTF-8 gives
        // no reason at all, while an empty body gives an empty reason.
        std::optional<std::string> reason;
    };
    const std::string fault = envelope("<soap:Fault><faultstring>Session expired</faultstring></soap:Fault>");
    // Details hold the X-BRVErrorCode header when the server sent one and are empty otherwise; the
    // body text becomes the failure reason. The 300 and 302 rows have no Location header to
    // follow, so they end as errors carrying their own status instead of as redirects.
    const std::vector<Case> cases = {
        {"500 with the server's code", 500, {{"X-BRVErrorCode", "1007"}}, fault, {{"X-BRVErrorCode", "1007"}}, fault},
        {"500 without it", 500, {}, fault, {}, fault},
        {"404, body not UTF-8", 404, {}, std::string("\xff\xfe", 2), {}, std::nullopt},
        {"final 300", 300, {}, "choices", {}, std::string("choices")},
        {"redirect without a location", 302, {}, "", {}, std::string("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::test::ScriptedReply reply = xmlReply(c.body, c.status);
        reply.headers = c.headers;
        server_->enqueueReply(reply);
        // A new caller for each row keeps state from an earlier failure out of the next one.
        auto caller = trustingCaller();
        const auto outcome = callOnce(*caller);
        // Guards the dereferences below. A fatal failure leaves the whole test, so the remaining
        // rows do not run; the trace names the row that stopped it.
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), "Brivaro");
        EXPECT_EQ(outcome.error->code(), c.status);
        EXPECT_EQ(outcome.error->details(), c.details);
        EXPECT_EQ(outcome.error->localizedFailureReason(), c.reason);
        EXPECT_EQ(outcome.error->localizedDescription(),
                  "HTTP Error " + std::to_string(c.status) + " " + HTTPError::reasonPhrase(c.status));
    }
}

TEST_F(SimpleSoapCallerTest, UnparsableSuccessIsCode87WithTheBytes) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        // The error has to hand back the body exactly as received, including NUL bytes and
        // multipart framing, so this repeats the body in each row.
        std::string expectedBytes;
    };
    const std::string noResponse = envelope("<OtherResponse/>");
    const std::string brokenInside = "<soap:Envelope><soap:Body><GetThingResponse><GetThingResult>abc";
    // A single CRLF separates the part's header from its content, so no empty line marks where the
    // headers end and the root part cannot be located.
    const std::string noBlankLine = "--b1\r\nContent-Type: application/xop+xml\r\n<x/>\r\n--b1--";
    // The binary row passes its length explicitly because a C string would end at the leading NUL.
    // In the last row the body is 7 bytes long, but the closing delimiter for boundary b1 (CRLF,
    // two dashes, b1, two dashes) already takes 8, so cutting the trailer off by length alone
    // would run past the start of the body.
    const std::vector<Case> cases = {
        {"no response element", "text/xml; charset=utf-8", noResponse, noResponse},
        {"broken off inside the response", "text/xml", brokenInside, brokenInside},
        {"binary", "text/xml", std::string("\0\x01<", 3), std::string("\0\x01<", 3)},
        {"multipart without a blank line", "multipart/related; boundary=\"b1\"", noBlankLine, noBlankLine},
        {"multipart shorter than its trailer", "multipart/related; boundary=b1", "\r\n\r\n--b", "\r\n\r\n--b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::test::ScriptedReply reply = xmlReply(c.body);
        reply.contentType = c.contentType;
        server_->enqueueReply(reply);
        auto caller = trustingCaller();
        const auto outcome = callOnce(*caller);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), "Brivaro");
        EXPECT_EQ(outcome.error->code(), 87);
        EXPECT_EQ(outcome.error->localizedDescription(), "Webservice Failure");
        EXPECT_EQ(outcome.error->localizedFailureReason(), "Failed to parse server response for method GetThing");
        // detail() returns a pointer that is null when the key is absent, so this has to stop the
        // test before the next line dereferences it.
        ASSERT_NE(outcome.error->detail("responsebodykey"), nullptr);
        EXPECT_EQ(*outcome.error->detail("responsebodykey"), c.expectedBytes);
    }
}

TEST_F(SimpleSoapCallerTest, MultipartReplyIsReadFromItsRootPart) {
    brv::test::ScriptedReply reply = xmlReply(
        "--uuid:b1\r\nContent-Type: application/xop+xml; type=\"text/xml\"\r\n\r\n" +
        envelope("<GetThingResponse><GetThingResult>multi</GetThingResult></GetThingResponse>") + "\r\n--uuid:b1--");
    // The boundary contains a colon, so MIME requires quotes around it in the header. The quotes
    // are not part of the boundary: the delimiters in the body are two dashes followed by the bare
    // uuid:b1.
    reply.contentType = "multipart/related; type=\"application/xop+xml\"; boundary=\"uuid:b1\"";
    server_->enqueueReply(reply);
    auto caller = trustingCaller();
    const auto outcome = callOnce(*caller);
    ASSERT_TRUE(outcome.data.has_value());
    // A result with text and no child elements is lifted to a plain string instead of a nested
    // dictionary.
    EXPECT_EQ(*outcome.data, (SoapDictionary{{"response", "multi"}}));
}

TEST_F(SimpleSoapCallerTest, ACookieJarIsSentFromAndKeptIntoOnlyWhenSet) {
    const std::string ok = envelope(
        "<GetThingResponse xmlns=\"http://tempuri.org/\"><GetThingResult>1</GetThingResult></GetThingResponse>");
    brv::test::ScriptedReply signedIn = xmlReply(ok);
    signedIn.headers = {{"Set-Cookie", ".ASPXAUTH=t0k3n; path=/; secure; HttpOnly"}};
    // Two signing-in replies, then a plain one: the first is for the call without a jar, the
    // second fills the jar, and the third answers the request that should send the cookie back.
    server_->enqueueReply(signedIn);
    server_->enqueueReply(signedIn);
    server_->enqueueReply(xmlReply(ok));

    // Without a jar: no Cookie field, nothing kept.
    auto caller = trustingCaller();
    callOnce(*caller);
    EXPECT_FALSE(server_->requests().back().hasHeader("Cookie"));

    brv::ManualClock clock;
    auto jar = std::make_shared<brv::http::CookieJar>(clock);
    caller->setCookieJar(jar);
    callOnce(*caller);
    // The jar was still empty when this request left, so no cookie is expected yet. It also shows
    // that the cookie from the first reply was not kept anywhere in the caller.
    EXPECT_FALSE(server_->requests().back().hasHeader("Cookie"));
    callOnce(*caller);
    // Only the name and value return to the server; path, secure and HttpOnly are instructions to
    // the client and stay out of the Cookie header.
    EXPECT_EQ(server_->requests().back().header("Cookie"), ".ASPXAUTH=t0k3n");
}

TEST_F(SimpleSoapCallerTest, TransportFailureIsPassedOnUnchanged) {
    SimpleSoapCaller caller(transferClock_, trustingOptions());
    {
        brv::test::TestTlsServer closed(certificate_);
        caller.setURL(closed.url());
    }
    const auto outcome = callOnce(caller);
    ASSERT_TRUE(outcome.error.has_value());
    // The domain stays that of the HTTP layer, which lets the owner tell a failed connection from
    // an HTTP status or an unreadable reply.
    EXPECT_EQ(outcome.error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(outcome.error->code(), 7);
}

TEST_F(SimpleSoapCallerTest, UntrustedServerFailsUnlessItsAuthorityIsTrusted) {
    // A default reply is not used up, so the server could answer either caller; the difference in
    // outcome comes from the trust settings.
    server_->setDefaultReply(
        xmlReply(envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>")));
    SimpleSoapCaller untrusting(transferClock_, SimpleSoapCaller::Options{false, std::nullopt});
    untrusting.setURL(server_->url());
    const auto failed = callOnce(untrusting);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(failed.error->code(), brv::http::kErrorPeerFailedVerification);
    // The error carries the SHA-256 of the certificate the server presented, which ties the
    // failure to one particular certificate.
    EXPECT_EQ(*failed.error->detail(brv::http::kPeerCertificateSha256Key), certificate_.sha256);

    auto trusting = trustingCaller();
    EXPECT_TRUE(callOnce(*trusting).data.has_value());
}

TEST_F(SimpleSoapCallerTest, AcceptingTheWarningPinsTheShownCertificateForThatHostOnly) {
    const std::string ok = envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>");
    server_->setDefaultReply(xmlReply(ok));
    SimpleSoapCaller caller(transferClock_, SimpleSoapCaller::Options{false, std::nullopt});

    // Without a certificate shown, the flag trusts nothing.
    caller.setIgnoreCertificateErrors(true);
    caller.setURL(server_->url());
    ASSERT_TRUE(callOnce(caller).error.has_value());

    // The user sees the warning for this certificate and continues.
    caller.setIgnoreCertificateErrors(false);
    // This failure is a needed step, not just a check: the certificate shown here is the one
    // accepted when the flag is switched on next. Switching it on before any certificate was
    // shown, as above, had no effect.
    ASSERT_TRUE(callOnce(caller).error.has_value());
    caller.setIgnoreCertificateErrors(true);
    EXPECT_TRUE(caller.ignoreCertificateErrors());
    EXPECT_TRUE(callOnce(caller).data.has_value());
    // The second success shows that acceptance is not spent by a single call.
    EXPECT_TRUE(callOnce(caller).data.has_value());

    // Another certificate on the same host is still refused...
    const auto otherCertificate = authority_->issueServerCertificate("other");
    brv::test::TestTlsServer other(otherCertificate);
    other.setDefaultReply(xmlReply(ok));
    caller.setURL(other.url());
    const auto refused = callOnce(caller);
    ASSERT_TRUE(refused.error.has_value());
    // The fingerprint shows that the refusal is about the new certificate and not a leftover of
    // the earlier failure.
    EXPECT_EQ(*refused.error->detail(brv::http::kPeerCertificateSha256Key), otherCertificate.sha256);

    // ...and so is the pinned certificate under another host name.
    caller.setURL(server_->url("/", "localhost"));
    EXPECT_TRUE(callOnce(caller).error.has_value());
}

TEST_F(SimpleSoapCallerTest, ClearingTheCallbackCancelsSilently) {
    brv::test::ScriptedReply slow =
        xmlReply(envelope("<GetThingResponse><GetThingResult>late</GetThingResult></GetThingResponse>"));
    // The delay leaves a window between the arrival of the request and its reply, in which the
    // test can cancel.
    slow.delay = 50ms;
    server_->enqueueReply(slow);
    auto caller = trustingCaller();
    int starts = 0, stops = 0;
    caller->setSpinnerController(std::make_unique<CountingSpinner>(&starts, &stops));
    RecordingCallback callback;
    caller->setCallback(&callback);
    caller->callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::any());
    // Waiting until the server has the request makes sure that a running transfer is cancelled,
    // not one that has yet to start.
    ASSERT_TRUE(server_->waitForRequests(1));

    caller->setCallback(nullptr);
    // Checked before the event loop runs again, so the spinner has to stop within setCallback
    // itself and not in some later event.
    EXPECT_EQ(stops, 1);
    // Give the server time to answer; the reply must go nowhere.
    brv::test::runEventLoopUntil([] { return false; }, 200ms);
    EXPECT_EQ(callback.count(), 0u);
}

TEST_F(SimpleSoapCallerTest, StartingACallEndsTheOneInFlightSilently) {
    // Both requests may reach the server; only the second call may answer.
    brv::test::ScriptedReply reply =
        xmlReply(envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>"));
    reply.delay = 30ms;
    server_->setDefaultReply(reply);
    auto caller = trustingCaller();
    RecordingCallback callback;
    caller->setCallback(&callback);
    caller->callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::string("first"));
    // Without this wait the first call might be replaced before it was ever sent, and the test
    // would not cover a call in flight.
    ASSERT_TRUE(server_->waitForRequests(1));
    caller->callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::string("second"));

    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() >= 1; }));
    // 150 ms is well beyond the 30 ms reply delay, so an answer to the first call would show up
    // here as a second outcome.
    brv::test::runEventLoopUntil([] { return false; }, 150ms);
    ASSERT_EQ(callback.count(), 1u);
    EXPECT_TRUE(callback.outcomes[0].data.has_value());
    // Both replies are identical, so the state is what tells which call was answered.
    EXPECT_EQ(std::any_cast<std::string>(callback.outcomes[0].state), "second");
    // The callback was declared after the caller and is therefore destroyed first; it has to be
    // detached before that.
    caller->setCallback(nullptr);
}

TEST_F(SimpleSoapCallerTest, ReleasingTheCallerInsideItsCallbackIsSafe) {
    server_->enqueueReply(
        xmlReply(envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>")));
    // Owns the caller and destroys it while that caller is still delivering its outcome. It stands
    // for an owner that drops its caller as soon as it has the data, so the caller must not touch
    // its own members once the callback returns.
    struct ReleasingCallback : RecordingCallback {
        std::unique_ptr<SimpleSoapCaller> owned;
        void onSoapData(const SoapDictionary& data, ISoapCaller* caller, const std::any& state) override {
            // Recorded before the release, while the caller pointer passed on still refers to a
            // live object.
            RecordingCallback::onSoapData(data, caller, state);
            owned.reset();
        }
    } callback;
    callback.owned = trustingCaller();
    callback.owned->setCallback(&callback);
    callback.owned->callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::any());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 1; }));
    // Runs whatever events the destroyed caller may have left queued, so that a late use of it
    // would happen inside this test.
    brv::test::processEvents();
    EXPECT_EQ(callback.owned, nullptr);
}

TEST_F(SimpleSoapCallerTest, OutcomeArrivesOnTheThreadThatStartedTheCall) {
    server_->enqueueReply(
        xmlReply(envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>")));
    struct ThreadCallback : RecordingCallback {
        // Atomic because the worker thread writes it and the test thread reads it.
        std::atomic<QThread*> thread{nullptr};
        void onSoapData(const SoapDictionary& data, ISoapCaller* caller, const std::any& state) override {
            // Stored before the outcome is recorded: the test thread waits for the count, so the
            // thread must already be known when the count reaches 1.
            thread = QThread::currentThread();
            RecordingCallback::onSoapData(data, caller, state);
        }
    } callback;

    QThread worker;
    worker.start();
    std::unique_ptr<SimpleSoapCaller> caller;
    QObject context;
    // An object's thread decides where calls invoked on it run, so moving this one to the worker
    // makes the blocks below execute there, served by the event loop that QThread runs by default.
    context.moveToThread(&worker);
    brv::dispatch::invokeBlocking(&context, [&] {
        caller = trustingCaller();
        caller->setCallback(&callback);
        caller->callSoapMethod("GetThing", "http://tempuri.org/", "", {}, {}, std::any());
    });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 1; }));
    // The test thread pumps its own loop during the wait, so an outcome delivered to the wrong
    // thread would still arrive and be caught here.
    EXPECT_EQ(callback.thread.load(), &worker);
    // The caller is released on the thread it was used on, and before quit(): once the worker's
    // loop has ended, nothing would run this block and the blocking call could not return.
    brv::dispatch::invokeBlocking(&context, [&] { caller.reset(); });
    worker.quit();
    // A QThread must not be destroyed while it is still running, so the test waits for it to
    // finish.
    worker.wait();
}

TEST_F(SimpleSoapCallerTest, LogSoapMasksCredentials) {
    // Each secret value contains the marker SECRET: number 0 in the request, 1 and 2 in this
    // reply, 3 in the failed reply below. One search of the log then covers them all.
    server_->enqueueReply(xmlReply(
        envelope("<SignInResponse><SignInResult><User>alice</User><AuthToken>tok-SECRET-1</AuthToken>"
                 "<Url>https://store.example/b/k.mp4?X-Amz-Credential=AKIA&amp;X-Amz-Signature=sig-SECRET-2</Url>"
                 "</SignInResult></SignInResponse>")));
    // Answers the second call, so the log line written for an HTTP error is checked for masking as
    // well.
    server_->enqueueReply(xmlReply("<Fault><Password>pw-SECRET-3</Password></Fault>", 500));

    LogCapture log;
    auto caller = trustingCaller(/*logSoap=*/true);
    RecordingCallback callback;
    caller->setCallback(&callback);
    caller->callSoapMethod("SignIn", "http://tempuri.org/", "", {"userName", "password"}, {"alice", "pw-SECRET-0"},
                           std::any());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 1; }));
    caller->callSoapMethod("SignIn", "http://tempuri.org/", "", {"userName", "password"}, {"alice", "pw-SECRET-0"},
                           std::any());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return callback.count() == 2; }));

    // The owner still receives the real values.
    const SoapValue* token = callback.outcomes[0].data->at("response").find("AuthToken");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(*token->text(), "tok-SECRET-1");

    const std::string text = log.all();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // An empty log would also pass the search for SECRET, so these checks require that each
    // message was written, with the user name and the element names still readable.
    EXPECT_NE(text.find("Calling SOAP method with XML: "), std::string::npos);
    EXPECT_NE(text.find("<userName>alice</userName><password>***</password>"), std::string::npos) << text;
    EXPECT_NE(text.find("Server response loaded SimpleSoapCaller::connectionDidFinishLoading"), std::string::npos);
    EXPECT_NE(text.find("<AuthToken>***</AuthToken>"), std::string::npos) << text;
    // The whole query is replaced, which also removes the X-Amz-Credential value; that one lacks
    // the marker, so only this check covers it.
    EXPECT_NE(text.find("https://store.example/b/k.mp4?***"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP 500: <Fault><Password>***</Password></Fault> "), std::string::npos) << text;
}

TEST_F(SimpleSoapCallerTest, LogSoapWritesAReplyThatIsNoTextAsNull) {
    // The length is given because the text contains a NUL; the bytes are FF, FE, the less-than
    // sign, 00 and x. FF can occur nowhere in valid UTF-8.
    server_->enqueueReply(xmlReply(std::string("\xff\xfe<\0x", 5)));
    LogCapture log;
    auto caller = trustingCaller(/*logSoap=*/true);
    EXPECT_EQ(callOnce(*caller).error->code(), 87);
    const auto lines = log.lines();
    // Compares whole log lines, so the placeholder has to stand on a line of its own and not
    // inside another message.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "(null)"), lines.end()) << log.all();
    EXPECT_EQ(log.all().find('\xff'), std::string::npos);
}

TEST_F(SimpleSoapCallerTest, NothingIsLoggedWithoutLogSoap) {
    server_->enqueueReply(
        xmlReply(envelope("<GetThingResponse><GetThingResult>x</GetThingResult></GetThingResponse>")));
    LogCapture log;
    auto caller = trustingCaller(/*logSoap=*/false);
    // The call has to succeed, otherwise an empty log could simply mean that nothing was sent or
    // received.
    EXPECT_TRUE(callOnce(*caller).data.has_value());
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

}  // namespace
