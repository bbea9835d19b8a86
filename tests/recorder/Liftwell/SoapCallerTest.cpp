// The daemon's SOAP client against a loopback TLS server that records whole
// requests: the exact bytes of an upload chunk, and how replies, faults and
// time-outs come back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Clock.h"
#include "recorder/Liftwell/Server/BRVRemoteMethodCaller_sync.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"
#include "recorder/Liftwell/Server/BRVSOAPXMLAccumulator.h"
#include "recorder/Liftwell/Server/BRVUploadService.h"
#include "tests/support/TlsServerFixture.h"

using namespace liftwell;

namespace {

// Builds the envelope a server answers with: method "M" and result "ok" give MResponse holding
// MResult holding "ok". The result goes in unescaped, so tests can pass child elements as well as
// text.
std::string reply(const std::string& method, const std::string& result) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><" + method +
           "Response xmlns=\"http://tempuri.org/\"><" + method + "Result>" + result + "</" + method + "Result></" +
           method + "Response></s:Body></s:Envelope>";
}

// Ties a client to the scripted server. A test queues its replies with answer before it makes the
// calls, and the server hands them out in that order.
class UploadServiceTest : public brv::test::TlsServerFixture {
protected:
    // Without a clock the service runs on replyClock_, which is never moved, so no limit can run
    // out. A test that passes its own clock moves it while the call waits, so that clock must
    // outlive the service.
    std::unique_ptr<BRVUploadServiceWithVerify> service(const std::string& path = "/Brivaro/Services/WCFReceiver.svc",
                                                        brv::Clock* clock = nullptr) {
        BRVUploadServiceOptions options;
        // The server's certificate comes from the fixture's own authority, so the client has to be
        // told to accept that one.
        options.caBundlePath = authority_->certificatePath();
        auto made =
            std::make_unique<BRVUploadServiceWithVerify>(server_->url(path), clock ? *clock : replyClock_, options);
        // Fixed values, so that a test can compare these headers exactly.
        made->caller().caller().client().userAgent = "Liftwell/1.0.0 (Linux test)";
        made->caller().caller().client().acceptLanguage = "en;q=1";
        return made;
    }
    // Replies come from the test's server at once; nothing waits for a time-out.
    brv::ManualClock replyClock_;
    void answer(const std::string& body, int status = 200,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        brv::test::ScriptedReply scripted;
        scripted.status = status;
        scripted.body = body;
        scripted.headers = std::move(headers);
        server_->enqueueReply(scripted);
    }
};

}  // namespace

// The chunk travels beside the XML and not inside it, so its bytes need neither escaping nor
// base64. The expected body is spelled out in full because a single stray line break would change
// the message.
TEST_F(UploadServiceTest, AChunkGoesAsOneMtomRequestWithTheEnvelopeAndTheRawBytes) {
    answer(reply("UploadChunk", "kAFQmDzST7DWlj99KOF/cg=="));
    auto upload = service();
    brv::Error error;
    // The length is given because a string made from the literal alone would end at the zero byte,
    // after 6 characters. The bytes also include a line break followed by two dashes, the way a
    // boundary line begins, to show that they are passed through untouched.
    const auto bytes = std::make_shared<const std::string>(std::string("ab\r\n--\0z", 8));
    // The offset is 5 times 1024 cubed, above the 4294967296 values that 32 bits can hold, so a
    // narrowed offset would show in the request. The "&" in the file name must arrive escaped.
    const auto hash = upload->uploadChunk("S-1", "a&b.mp4", bytes, 5368709120ull, &error);
    EXPECT_EQ(hash, "kAFQmDzST7DWlj99KOF/cg==") << error.message();

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const brv::test::RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // The service's address is given without a last slash, and the request is sent with one.
    EXPECT_EQ(request.path, "/Brivaro/Services/WCFReceiver.svc/");
    EXPECT_EQ(request.header("SOAPAction"), "\"http://tempuri.org/IWCFReceiver/UploadChunk\"");
    EXPECT_EQ(request.header("Content-Type"),
              "multipart/related;type=\"application/xop+xml\";boundary=Liftwell-MTOM-7c3f9a1e5b2d48a6;"
              "start=\"http://tempuri.org/0\";start-info=\"text/xml\"");
    EXPECT_EQ(request.header("User-Agent"), "Liftwell/1.0.0 (Linux test)");
    EXPECT_EQ(request.header("Accept-Language"), "en;q=1");
    // The buffer element holds only a reference, and its cid must match the Content-ID of the
    // second part or the server could not join the two. The last boundary ends in two more dashes,
    // which closes the message.
    const std::string expected =
        "--Liftwell-MTOM-7c3f9a1e5b2d48a6\r\n"
        "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
        "Content-ID: <http://tempuri.org/0>\r\n"
        "\r\n"
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"http://tempuri.org/\">"
        "<soap:Body><UploadChunk xmlns=\"http://tempuri.org/\">"
        "<sessionID>S-1</sessionID><fileName>a&amp;b.mp4</fileName>"
        "<buffer><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:http://tempuri.org/1\"/>"
        "</buffer><offset>5368709120</offset></UploadChunk></soap:Body></soap:Envelope>"
        "\r\n--Liftwell-MTOM-7c3f9a1e5b2d48a6\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: binary\r\n"
        "Content-ID: <http://tempuri.org/1>\r\n"
        "\r\n" +
        std::string("ab\r\n--\0z", 8) + "\r\n--Liftwell-MTOM-7c3f9a1e5b2d48a6--\r\n";
    EXPECT_EQ(request.body, expected);
    // The length covers the whole multipart body, with boundaries and part headers, and not just
    // the chunk.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
}

// A call that carries no bytes is sent as plain text/xml instead of multipart, and a method
// without parameters still gets its own, empty element.
TEST_F(UploadServiceTest, CallsWithoutBytesArePlainXmlAndChunkSizeHasNoParameters) {
    answer(reply("ChunkSize", "1024"));
    answer(reply("ChunkSize", "lots"));
    auto upload = service("");
    brv::Error error;
    EXPECT_EQ(upload->chunkSizeError(&error), 1024);
    // A reply that is no number gives 0 and leaves the error empty, so a caller has to look at the
    // size itself and cannot rely on the error.
    EXPECT_EQ(upload->chunkSizeError(&error), 0);
    EXPECT_EQ(error, brv::Error());
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(requests[0].header("SOAPAction"), "\"http://tempuri.org/IWCFReceiver/ChunkSize\"");
    EXPECT_NE(requests[0].body.find("<soap:Body><ChunkSize xmlns=\"http://tempuri.org/\"></ChunkSize></soap:Body>"),
              std::string::npos)
        << requests[0].body;
}

// The four replies are used up by the four calls below in the same order, so adding or moving a
// call shifts every later answer.
TEST_F(UploadServiceTest, RepliesAndFaultsComeBackAsTheCallersReadThem) {
    answer(reply("VerifyFile", "true"));
    answer(reply("VerifyFile", "True"));
    answer("<s:Envelope xmlns:s=\"x\"><s:Body><s:Fault>no</s:Fault></s:Body></s:Envelope>", 500,
           {{"X-BRVErrorCode", "OutOfOrderUploadChunk"}});
    answer("<html>not soap</html>");
    auto upload = service();

    // An error filled in beforehand shows that a successful call does not touch it.
    brv::Error untouched("kept", 1);
    EXPECT_TRUE(upload->verifyFile("a.mp4", "S", "1B2M2Y8AsgTpgAmY7PhCfg==", &untouched));
    EXPECT_EQ(untouched, brv::Error("kept", 1));

    brv::Error error;
    // The server answered "True" here. Only the lower-case "true" counts as verified; anything
    // else in this test's reply is turned into an error with a code of its own.
    EXPECT_FALSE(upload->verifyFile("a.mp4", "S", "x", &error));
    EXPECT_EQ(error.domain(), "Brivaro");
    EXPECT_EQ(error.code(), 111);

    // Cleared before each call so that the checks cannot pass on what the call before left.
    error = {};
    EXPECT_FALSE(upload->uploadChunk("S", "a.mp4", std::make_shared<const std::string>("x"), 0, &error));
    EXPECT_EQ(error.domain(), kHTTPClientErrorDomain);
    EXPECT_EQ(error.code(), kHTTPClientBadServerResponse);
    // The header of the failed response is kept as a detail of the error, so the caller can tell
    // an out-of-order chunk from other server errors.
    ASSERT_TRUE(error.detail("X-BRVErrorCode"));
    EXPECT_EQ(*error.detail("X-BRVErrorCode"), "OutOfOrderUploadChunk");

    error = {};
    // The status is 200 but the body is not SOAP, so the call fails while reading the reply. The
    // body is kept with the error to show what the server sent.
    EXPECT_FALSE(upload->tryCloseFile("a.mp4", "S", &error));
    EXPECT_EQ(error.code(), 87);
    ASSERT_TRUE(error.detail("responsebodykey"));
    EXPECT_EQ(*error.detail("responsebodykey"), "<html>not soap</html>");
}

TEST_F(UploadServiceTest, ABlockingCallGivesUpAfterTwoMinutesAndALateReplyChangesNothing) {
    // The wait on its own clock: the request runs on the never moved
    // replyClock_, so its idle limit (a minute) does not end the call first,
    // as it would for a server that keeps the connection busy.
    brv::ManualClock clock;
    brv::test::ScriptedReply held;
    held.body = reply("TryCloseFile", "Uploaded");
    // The server takes the request but keeps this reply back until releaseHeldReplies is called.
    held.never = true;
    server_->enqueueReply(held);
    answer(reply("TryCloseFile", "Uploading"));
    auto soap =
        std::make_unique<BRVSOAPMethodCaller>("http://tempuri.org/", BRVUploadService_impl::kContract, replyClock_);
    soap->client().baseURL = server_->url("/r");
    soap->client().caBundlePath = authority_->certificatePath();
    BRVRemoteMethodCaller_sync blocking(std::move(soap), clock);
    // Turns the two callbacks into one return value. They write to locals of this call, so they
    // must not run once it has returned, which matters for the late reply further down.
    const auto tryCloseFile = [&](brv::Error* error) {
        std::optional<std::string> result;
        blocking.callRemoteMethod(
            "TryCloseFile", {}, {},
            [&](const SoapDictionary& reply, const BRVHTTPResponse&) {
                const auto response = reply.find("response");
                if (response != reply.end() && response->second.text()) result = *response->second.text();
            },
            [&](const brv::Error& failure, const std::optional<BRVHTTPResponse>&) { *error = failure; });
        return result;
    };

    std::optional<std::string> first;
    brv::Error firstError;
    // The call blocks, so it needs a thread of its own while this one moves the clock.
    std::thread caller([&] { first = tryCloseFile(&firstError); });
    // The request must have arrived and the caller must be waiting on the clock before time moves.
    // If the clock were advanced earlier, the wait would count from the later time and the steps
    // below would not reach its end.
    ASSERT_TRUE(server_->waitForRequests(1));
    while (clock.waiters() == 0) std::this_thread::yield();
    // At 119 seconds the caller must still be waiting; 1.5 more makes 120.5, just past the two
    // minutes.
    clock.advance(119.0);
    EXPECT_EQ(clock.waiters(), 1);
    clock.advance(1.5);
    caller.join();
    EXPECT_FALSE(first);
    EXPECT_EQ(firstError.code(), 88);

    server_->releaseHeldReplies();  // "Uploaded" arrives for a call that stopped waiting
    brv::Error error;
    // The same caller is used again and must get the second reply, not the one that came too late.
    EXPECT_EQ(tryCloseFile(&error), "Uploading");
}

// Here the request and the blocking wait share one clock, so the shorter limit decides. The error
// is therefore the request's time-out and not the code 88 of the two-minute wait.
TEST_F(UploadServiceTest, ASilentServerEndsTheCallAtTheRequestsIdleLimitOnTheServicesClock) {
    brv::ManualClock clock;
    brv::test::ScriptedReply held;
    held.never = true;
    server_->enqueueReply(held);
    auto upload = service("/r", &clock);

    std::optional<std::string> result;
    brv::Error error;
    std::thread caller([&] { result = upload->tryCloseFile("a", "S", &error); });
    ASSERT_TRUE(server_->waitForRequests(1));
    while (clock.waiters() == 0) std::this_thread::yield();
    // One second short of the limit: the call must still be waiting.
    clock.advance(59.0);
    EXPECT_EQ(clock.waiters(), 1);
    // A minute without a byte moving, well before the call's two minutes.
    clock.advance(1.0);
    caller.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error.domain(), kURLErrorDomain);
    EXPECT_EQ(error.code(), kURLErrorTimedOut);
    server_->releaseHeldReplies();
}

// The cancelled call does not just return; it reports the cancellation as an error, which is read
// only after the thread has been joined.
TEST_F(UploadServiceTest, CancellingTheCallInFlightEndsItWithACancellation) {
    brv::test::ScriptedReply held;
    held.body = reply("TryCloseFile", "Uploaded");
    held.never = true;
    server_->enqueueReply(held);
    auto upload = service();
    brv::Error error;
    std::thread caller([&] { upload->tryCloseFile("a", "S", &error); });
    // Arrival at the server is not enough. The loop below also waits until the caller has noted
    // its operation, because a cancel before that would find nothing to cancel.
    ASSERT_TRUE(server_->waitForRequests(1));
    while (!upload->caller().syncOperation()) std::this_thread::yield();
    upload->cancelCurrentOperation();
    caller.join();
    EXPECT_EQ(error.domain(), kURLErrorDomain);
    EXPECT_EQ(error.code(), kURLErrorCancelled);
    server_->releaseHeldReplies();
}

TEST_F(UploadServiceTest, AServiceLetsGoOfItsLastRequestWhenItGoes) {
    answer(reply("TryCloseFile", "Uploaded"));
    auto upload = service();
    brv::Error error;
    EXPECT_EQ(upload->tryCloseFile("a", "S", &error), "Uploaded") << error.message();
    // A weak pointer watches the request without keeping it alive. It has not expired after the
    // call has returned, so the service still holds its last request at this point.
    const std::weak_ptr<BRVHTTPRequestOperation> weak = upload->caller().syncOperation();
    ASSERT_FALSE(weak.expired());

    upload.reset();
    // The completing thread may still be dropping its own reference.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(weak.expired()) << "the request and the blocks it keeps outlive the service";
}

// Here the caller is used without the blocking layer, so the test itself holds the operation and
// the outcome comes through callbacks.
TEST_F(UploadServiceTest, AFinishedRequestIsFreedWithItsBody) {
    answer(reply("UploadChunk", "x"));
    BRVSOAPMethodCaller caller("http://tempuri.org/", "IWCFReceiver", replyClock_);
    caller.client().baseURL = server_->url("/r");
    caller.client().caBundlePath = authority_->certificatePath();
    // Atomic because the callback sets it on another thread while this one polls it. Success and
    // failure both set it, since only the end of the request matters here.
    std::atomic<bool> done = false;
    caller.setCallbackQueue(globalCallbackQueue());
    // The body is 1 << 20, or 1048576, bytes, so a request that is kept would hold a noticeable
    // amount of memory.
    std::shared_ptr<BRVHTTPRequestOperation> operation = caller.callRemoteMethod(
        "UploadChunk", {"buffer"}, {BRVSOAPData{std::make_shared<const std::string>(std::string(1 << 20, 'x'))}},
        [&](const SoapDictionary&, const BRVHTTPResponse&) { done = true; },
        [&](const brv::Error&, const std::optional<BRVHTTPResponse>&) { done = true; });
    // Real time, unlike the manual clock the request runs on. Both loops below share this one
    // limit of ten seconds, so the test ends even if the request never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(done);
    // The holder lets go once it has its outcome: the callback runs just
    // before the completing thread drops its own reference, so wait for that.
    std::weak_ptr<BRVHTTPRequestOperation> weak = operation;
    operation.reset();
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(weak.expired()) << "the request and its megabyte of body are still held";
}

TEST(SoapEncodingTest, ParametersAreEscapedTypedAndNullsLeftOut) {
    brv::ManualClock clock;  // nothing is sent
    BRVSOAPMethodCaller caller("http://tempuri.org/", "IWCFReceiver", clock);
    // Names and values are paired by position, so a null value still needs its place in the list
    // even though its element is left out of the body.
    const std::string body = caller.createSOAPBodyFromMethod(
        "M", {"text", "none", "big", "dict", "list"},
        {"a&amp;<b>'\"", BRVSOAPParameter(), BRVSOAPNumber::int64(5368709120),
         BRVSOAPDictionary{
             {"n", BRVSOAPNumber::int64(7)}, {"i", BRVSOAPNumber::int32(3)}, {"d", BRVSOAPNumber::real(1.5)}},
         BRVSOAPArray{"x", BRVGuid{"G"}}},
        -1);
    // The text is taken as raw, so an "&amp;" in it is escaped once more to "&amp;amp;". Numbers
    // inside a dictionary carry a type element: the 64-bit 7 becomes a double and the 32-bit 3 an
    // int, while 1.5 stands bare. The same 64-bit kind as a direct parameter has no type element.
    EXPECT_NE(body.find("<M xmlns=\"http://tempuri.org/\"><text>a&amp;amp;&lt;b&gt;&apos;&quot;</text>"
                        "<big>5368709120</big><dict><n><double>7</double></n><i><int>3</int></i><d>1.5</d></dict>"
                        "<list>x<guid xsi:type=\"s1:guid\">G</guid></list></M>"),
              std::string::npos)
        << body;
    // Empty parts add nothing, not even a slash, and surplus slashes at the joints shrink to one.
    EXPECT_EQ(BRVSOAPMethodCaller::combineNamespace("http://tempuri.org/", "", ""), "http://tempuri.org/");
    EXPECT_EQ(BRVSOAPMethodCaller::combineNamespace("http://tempuri.org//", "/IWCFReceiver/", "VerifyFile"),
              "http://tempuri.org/IWCFReceiver/VerifyFile");
}

// The shape of the value follows the XML: text stays text, child elements become a dictionary, and
// a name that occurs twice becomes a list. Code that reads a repeated element must therefore
// expect a bare value when there is only one.
TEST(SoapReplyTest, ReplyDictionariesFollowTheResultElement) {
    // An empty result element and a missing one are told apart: the first gives a null value, the
    // second an empty dictionary. The boundary is set only for the multipart case, where the
    // envelope must first be cut out of its part.
    const struct {
        const char* what;
        std::string body;
        std::optional<std::string> boundary;
        SoapValue expected;
    } cases[] = {
        {"text result", reply("M", "ok"), std::nullopt, SoapValue("ok")},
        {"white space kept", reply("M", " ok\n"), std::nullopt, SoapValue(" ok\n")},
        {"empty result", reply("M", ""), std::nullopt, SoapValue()},
        {"one child", reply("M", "<a>1</a>"), std::nullopt, SoapValue(SoapValue::Dictionary{{"a", SoapValue("1")}})},
        {"two children of a name", reply("M", "<a>1</a><a>2</a>"), std::nullopt,
         SoapValue(SoapValue::Dictionary{{"a", SoapValue(SoapValue::List{SoapValue("1"), SoapValue("2")})}})},
        {"empty response", "<e><MResponse/></e>", std::nullopt, SoapValue(SoapValue::Dictionary{})},
        {"multipart", "--b\r\nContent-Type: text/xml\r\n\r\n" + reply("M", "ok") + "\r\n--b--", std::string("b"),
         SoapValue("ok")},
    };
    for (const auto& c : cases) {
        brv::Error error;
        auto dictionary = BRVSOAPMethodCaller::soapResultsFromData(c.body, "M", c.boundary, &error);
        ASSERT_TRUE(dictionary) << c.what << ": " << error.message();
        EXPECT_EQ(dictionary->at("response"), c.expected) << c.what << ": " << SoapValue(*dictionary).description();
    }
    // The quotes around the boundary are removed and the parameter after it is left out. A content
    // type without a boundary gives nothing, which marks the reply as plain XML.
    EXPECT_EQ(MTOMBoundary(std::string("multipart/related; boundary=\"uuid:1\"; type=x")), "uuid:1");
    EXPECT_EQ(MTOMBoundary(std::string("text/xml; charset=utf-8")), std::nullopt);
}
