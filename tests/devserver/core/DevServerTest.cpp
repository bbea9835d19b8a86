// The whole server in-process, without a store: routes, request log, fault
// rules, the control endpoint and the body cap, as a client sees them.
#include "devserver/core/DevServerHarness.h"
#include "tests/devserver/core/CurlCall.h"

#include "base/Clock.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <filesystem>
#include <future>

namespace devserver {
namespace {

using test::curlCall;

// A group with one route of each kind the tests need.
class ProbeService final : public Service {
public:
    // The second argument of each registration is the route's name. Fault rules and the request
    // log refer to routes by that name and not by the path.
    void registerRoutes(Router& router) override {
        router.get("/probe/echo", "probe.echo", [](const Request& request, Response& response, Exchange& exchange) {
            // Ends up under "notes" in the request's log line, where the first test looks for it.
            exchange.note("soapMethod", "Echo");
            response.set_content("echo:" + request.get_param_value("say"), "text/plain");
        });
        router.post("/probe/upload", "probe.upload", [](const Request& request, Response& response, Exchange&) {
            // Answers with the number of bytes that arrived, so a test can tell that the whole
            // body reached the handler without sending it back.
            response.set_content(std::to_string(request.body.size()), "text/plain");
        });
        router.get("/probe/throw", "probe.throw",
                   [](const Request&, Response&, Exchange&) { throw std::runtime_error("handler broke"); });
        router.get("/probe/big", "probe.big", [](const Request&, Response& response, Exchange&) {
            // The size is exactly eight pieces of 1 KiB, which the slow-body test counts on.
            response.set_content(std::string(8192, 'b'), "application/octet-stream");
        });
    }
};

// Builds the options most tests start from. The factory makes a new ProbeService for each server,
// so no state passes from one server to the next. The body cap is set to 65536 bytes, small enough
// for a test to exceed it cheaply.
HarnessOptions probeOptions(std::vector<std::string> faults = {}) {
    HarnessOptions options;
    options.services = {[](ServiceContext&) { return std::make_unique<ProbeService>(); }};
    options.faults = std::move(faults);
    options.adjust = [](DevServerOptions& server) { server.maxBodyBytes = 64 * 1024; };
    return options;
}

// Qt gives an empty string for a missing value or one that is not a string, so a comparison with
// "" does not tell those apart from an empty text.
std::string str(const QJsonValue& value) { return value.toString().toStdString(); }

TEST(DevServerTest, ServesOverTlsTrustedThroughItsCaAndLogsEachRequest) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0u);

    // The request carries three secrets, two in the query and one in a header. Each is looked for
    // again in the raw log at the end of the test.
    auto reply = curlCall("GET", server.baseUrl() + "/probe/echo?say=hi&token=abc&Signature=xyz", server.caPath(), "",
                          {"Authorization: Bearer secret-value", "User-Agent: probe/1"});
    ASSERT_EQ(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "echo:hi");

    const auto lines = server.requestLog("probe.echo");
    // Asserted and not just expected, because the next line takes the first element.
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject& line = lines[0];
    EXPECT_EQ(str(line["method"]), "GET");
    EXPECT_EQ(str(line["path"]), "/probe/echo");
    EXPECT_EQ(str(line["query"]), "say=hi&token=***&Signature=***");
    EXPECT_EQ(line["status"].toInt(), 200);
    EXPECT_EQ(str(line["headers"].toObject()["Authorization"]), "present");
    EXPECT_EQ(str(line["headers"].toObject()["User-Agent"]), "probe/1");
    EXPECT_EQ(str(line["notes"].toObject()["soapMethod"]), "Echo");
    EXPECT_EQ(str(line["fault"]), "");
    // The raw log file never holds the secrets.
    const std::string raw = curlCall("GET", server.baseUrl() + "/_control/requests", server.caPath(), "",
                                     {"X-Control-Token: " + server.controlToken()})
                                .body;
    EXPECT_EQ(raw.find("secret-value"), std::string::npos);
    EXPECT_EQ(raw.find("xyz"), std::string::npos);
    EXPECT_EQ(raw.find("abc"), std::string::npos);
}

// A server stopped at once after it started must still end: a stop that
// reaches the accept loop before it runs would be lost, and the stop would hang.
TEST(DevServerTest, StopRightAfterStartEnds) {
    // The fault this looks for is a race between start and stop, so one round could pass by luck.
    for (int round = 0; round < 20; ++round) {
        auto stopped = std::async(std::launch::async, [] {
            DevServerHarness server(probeOptions());
            // The result is worked out first, then the harness is destroyed, and only then does
            // the future become ready. A ready future therefore proves that the stop has finished.
            return server.ok();
        });
        // Waits with a limit so that a stop that hangs is reported with its round number.
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
        EXPECT_TRUE(stopped.get());
    }
}

TEST(DevServerTest, RefusesUntrustedClientsAndAnswersUnknownRoutesWith404) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    // The system's CA bundle does not know devserver's CA.
    auto untrusted = curlCall("GET", server.baseUrl() + "/probe/echo", "/etc/ssl/certs/ca-certificates.crt");
    // The client gives up during the TLS handshake, before any HTTP request is sent. Only the
    // failure counts here, not which libcurl code it has.
    EXPECT_NE(untrusted.curlCode, CURLE_OK);

    auto missing = curlCall("PUT", server.baseUrl() + "/no/such/route", server.caPath(), "x");
    EXPECT_EQ(missing.status, 404);
    // A request that matches no route is still logged, under the fixed route name "unknown", and
    // can be found by it.
    const auto lines = server.requestLog("unknown");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(str(lines[0]["path"]), "/no/such/route");
    EXPECT_EQ(lines[0]["status"].toInt(), 404);
}

TEST(DevServerTest, HandlerExceptionBecomes500AndTheServerGoesOn) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    // The exception must not end the server: the next request, on a new connection, is answered as
    // usual.
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/throw", server.caPath()).status, 500);
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo?say=ok", server.caPath()).body, "echo:ok");
    const auto lines = server.requestLog("probe.throw");
    ASSERT_EQ(lines.size(), 1u);
    // The text of the exception goes into the log line's notes.
    EXPECT_EQ(str(lines[0]["notes"].toObject()["exception"]), "handler broke");
}

TEST(DevServerTest, BodyOverTheCapIsRefusedAndLogged) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_EQ(curlCall("POST", server.baseUrl() + "/probe/upload", server.caPath(), std::string(1000, 'a')).body,
              "1000");
    // 65 * 1024 is 66560 bytes, 1024 over the cap, while the 1000 bytes before were well under it.
    auto big = curlCall("POST", server.baseUrl() + "/probe/upload", server.caPath(), std::string(65 * 1024, 'a'));
    EXPECT_EQ(big.status, 413);
    // Takes the whole log without a route filter. The refused request has to be in it as the
    // second line, recognised by its path.
    const auto lines = server.requestLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["status"].toInt(), 413);
    EXPECT_EQ(str(lines[1]["path"]), "/probe/upload");
}

// What one TLS connection to the server got back for the pieces it sent, and
// whether the server ended the connection after that (rather than leaving it
// open until the read below gave up). Each piece but the last is sent once the
// answer to the one before has begun to arrive.
struct RawExchange {
    bool connected = false;
    // Holds the bytes of all answers one after another, status lines included, so a test can count
    // how many answers came.
    std::string received;
    bool closedByServer = false;
};

// Works on a bare socket with OpenSSL because the test has to decide where a request is cut and
// what follows on the same connection, which curlCall cannot do. If the socket, the connection or
// the handshake fails, the result comes back with connected still false.
RawExchange exchangeOnOneConnection(const std::string& baseUrl, const std::string& caPath,
                                    const std::vector<std::string>& pieces) {
    RawExchange result;
    const int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A safety limit for a server that keeps the connection open.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // The server's certificate is checked here too, so the handshake succeeds only if it chains to
    // the given CA.
    SSL_CTX_load_verify_locations(context, caPath.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    // The conditions run in this order and stop at the first failure: the socket must be connected
    // before the TLS handshake can use it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
        result.connected = true;
        char buffer[4096];
        for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
            const std::string& bytes = pieces[piece];
            std::size_t sent = 0;
            // Carries on after a partial write. A failed write only ends this loop; the read below
            // then finds out how the connection ended.
            while (sent < bytes.size()) {
                const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            const bool last = piece + 1 == pieces.size();
            // After the last piece it reads until the connection ends or the time limit passes, so
            // that unwanted further answers are caught as well. Before that it reads only until a
            // blank line shows that an answer's header has arrived.
            while (last || result.received.find("\r\n\r\n") == std::string::npos) {
                // Cleared before each read, because an orderly TLS close does not set errno, and
                // an old EAGAIN would then be taken for a timeout.
                errno = 0;
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) {
                    result.received.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                // A receive timeout shows as EAGAIN or EWOULDBLOCK and means that the server kept
                // the connection open. Any other end of the read counts as closed by the server.
                result.closedByServer = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            if (result.closedByServer) break;
        }
    }
    // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves the socket
    // open and it is closed separately.
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return result;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A header line over the server's limit is refused with 400 before the rest
// of the header was read; the connection must end there, or the rest would be
// taken for requests of their own.
TEST(DevServerTest, AnOversizedHeaderIsRefusedAndItsConnectionClosed) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    // Ends after the long X-Big line without the blank line that would close the header, so the
    // request is still unfinished when the server refuses it.
    const std::string head =
        "GET /probe/echo?say=big HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n";
    // If the server went on reading, it would take these lines for a new request whose method is
    // "Content-Length:" or "X-After:". The loop below looks for exactly those methods in the log.
    const std::string rest = "Content-Length: 0\r\nX-After: 1\r\n\r\n";
    const RawExchange exchange = exchangeOnOneConnection(server.baseUrl(), server.caPath(), {head, rest});
    ASSERT_TRUE(exchange.connected);
    EXPECT_EQ(exchange.received.rfind("HTTP/1.1 400 ", 0), 0u) << exchange.received;
    // One status line means one answer: the rest was not answered as a second request.
    EXPECT_EQ(countOf(exchange.received, "HTTP/1.1 "), 1) << exchange.received;
    EXPECT_TRUE(exchange.closedByServer);
    for (const QJsonObject& line : server.requestLog()) {
        EXPECT_NE(str(line["method"]), "Content-Length:");
        EXPECT_NE(str(line["method"]), "X-After:");
    }
    // The request was refused before it reached its route, so the handler's route name must not
    // show up in the log.
    EXPECT_TRUE(server.requestLog("probe.echo").empty());

    // The server goes on serving new connections.
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo?say=ok", server.caPath()).body, "echo:ok");
}

// Which requests to a route a rule hits, as 1-based numbers among `total`.
struct FaultCase {
    const char* rule;
    int total;
    std::vector<int> hit;
};

TEST(DevServerTest, StatusFaultHitsExactlyTheRequestsItNames) {
    // With every=2 and five requests the hits are 2 and 4, and the fifth passes. The last rule
    // names a route that the probe service does not have: the server still starts, and no request
    // is hit.
    const std::vector<FaultCase> cases = {
        {"route=probe.echo,nth=3,status=500", 5, {3}},
        {"route=probe.echo,every=2,status=503,body=busy, try later", 5, {2, 4}},
        {"route=probe.echo,every,status=404", 3, {1, 2, 3}},
        {"route=probe.other,nth=1,status=500", 3, {}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each case gets its own server, so the counting starts from zero again.
        DevServerHarness server(probeOptions({c.rule}));
        ASSERT_TRUE(server.ok()) << server.error();
        std::vector<int> hit;
        for (int i = 1; i <= c.total; ++i) {
            // Requests to another route must not move the count.
            curlCall("GET", server.baseUrl() + "/probe/big", server.caPath());
            auto reply = curlCall("GET", server.baseUrl() + "/probe/echo?say=x", server.caPath());
            // The handler itself answers with 200, so any other status can only come from the
            // rule.
            if (reply.status != 200) hit.push_back(i);
        }
        EXPECT_EQ(hit, c.hit);
        for (const QJsonObject& line : server.requestLog("probe.echo")) {
            // The log has to agree with what the client saw: the fault field is filled exactly on
            // the lines whose status is not 200.
            EXPECT_EQ(!str(line["fault"]).empty(), line["status"].toInt() != 200);
        }
    }
}

TEST(DevServerTest, FaultBodyAndStatusReachTheClient) {
    // The comma belongs to the body, since the body value takes the rest of the rule. The client
    // has to receive it whole.
    DevServerHarness server(probeOptions({"route=probe.echo,nth=1,status=503,body=busy, try later"}));
    ASSERT_TRUE(server.ok()) << server.error();
    auto reply = curlCall("GET", server.baseUrl() + "/probe/echo", server.caPath());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "busy, try later");
}

TEST(DevServerTest, DroppedConnectionAndTruncatedReplyHappenOnlyWhereAsked) {
    // Runs the same rules over TLS and over plain HTTP, because the broken connection has to reach
    // the client as an error in both.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain HTTP" : "TLS");
        HarnessOptions options = probeOptions({"route=probe.echo,nth=2,drop", "route=probe.big,nth=2,truncate"});
        options.plainHttp = plain;
        DevServerHarness server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        std::vector<int> echoCodes, bigSizes;
        for (int i = 0; i < 3; ++i) {
            auto echo = curlCall("GET", server.baseUrl() + "/probe/echo?say=x", server.caPath());
            // -1 stands for a failed transfer. A dropped connection gives no reply at all, and a
            // truncated one ends before the announced length, which libcurl reports as an error as
            // well.
            echoCodes.push_back(echo.curlCode == CURLE_OK ? static_cast<int>(echo.status) : -1);
            auto big = curlCall("GET", server.baseUrl() + "/probe/big", server.caPath());
            bigSizes.push_back(big.curlCode == CURLE_OK ? static_cast<int>(big.body.size()) : -1);
        }
        EXPECT_EQ(echoCodes, (std::vector<int>{200, -1, 200}));
        EXPECT_EQ(bigSizes, (std::vector<int>{8192, -1, 8192}));
        const auto echoLines = server.requestLog("probe.echo");
        ASSERT_EQ(echoLines.size(), 3u);
        // No status was ever sent for the dropped request, so the log shows 0, together with the
        // rule that caused it.
        EXPECT_EQ(echoLines[1]["status"].toInt(), 0);
        EXPECT_EQ(str(echoLines[1]["fault"]), "route=probe.echo,nth=2,drop");
    }
}

TEST(DevServerTest, DelayAndSlowBodyWaitOnTheInjectedClock) {
    // Declared before the server, which keeps a pointer to it, and therefore destroyed after it.
    brv::ManualClock clock;
    // The delay is 250000 milliseconds, far beyond the 60 seconds curlCall waits, so a server that
    // really slept would fail the next request.
    HarnessOptions options = probeOptions({"route=probe.echo,nth=1,delay=250000", "route=probe.big,nth=1,slow=700"});
    options.clock = &clock;
    DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo?say=late", server.caPath()).body, "echo:late");
    // The clock records each sleep in seconds, while the rules give milliseconds: 250000 becomes
    // 250.0, and 700 becomes 0.7 further down.
    EXPECT_EQ(clock.sleeps(), std::vector<double>{250.0});
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/big", server.caPath()).body, std::string(8192, 'b'));
    // 8 KiB in 1 KiB pieces: seven pauses between eight pieces.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{250.0, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7}));
}

// A group that counts its requests and keeps the count across restarts.
class CountingService final : public Service {
public:
    void registerRoutes(Router& router) override {
        router.post("/count", "count.bump", [this](const Request&, Response& response, Exchange&) {
            // Counts first and answers with the new value, so the first request to a fresh service
            // gets "1".
            response.set_content(std::to_string(++count_), "text/plain");
        });
    }
    QJsonObject saveState() const override { return QJsonObject{{"count", count_.load()}}; }
    // A state without "count" gives 0, the same as a fresh start.
    void loadState(const QJsonObject& state) override { count_ = state["count"].toInt(); }

private:
    std::atomic<int> count_{0};
};

// The process's random source, replaced by one with nothing to give while
// this lives (OpenSSL's hook for that is deprecated but still honoured).
class NoRandomBytes {
public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Replaces the source for the whole process and not just this thread, so nothing else that
    // needs random bytes may run while the object lives.
    NoRandomBytes() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&method_); }
    ~NoRandomBytes() { RAND_set_rand_method(saved_); }

private:
    // OpenSSL takes 1 for success, so 0 means that no bytes were delivered.
    static int none(unsigned char*, int) { return 0; }
    static int notSeeded() { return 0; }
    // The method that was in place before, put back by the destructor.
    const RAND_METHOD* saved_;
    // OpenSSL keeps a pointer to this table, so it has to exist for as long as it is installed.
    // The entries go by position: the two that deliver bytes both fail, the last one reports the
    // source as not seeded, and the null ones are not provided.
    RAND_METHOD method_{nullptr, none, nullptr, nullptr, none, notSeeded};
#pragma GCC diagnostic pop
};

TEST(DevServerTest, RefusesToStartWithoutRandomBytes) {
    // A fresh state folder needs them for the certificates (keys, serial
    // numbers); one with certificates already made, for the control token.
    for (const bool certificatesMade : {false, true}) {
        char pattern[] = "/tmp/devserver-random-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        const std::string stateDir = pattern;
        std::string error;
        if (certificatesMade) {
            // Makes the certificates while random bytes are still to be had, in the "tls" folder
            // where the server will look for them. The server then gets past that step and fails
            // at the next one.
            ASSERT_TRUE(ensureTlsFiles(stateDir + "/tls", &error)) << error;
        }
        HarnessOptions options = probeOptions();
        // Replaces the adjust function that probeOptions set, so the small body cap does not apply
        // here.
        options.adjust = [&](DevServerOptions& server) { server.stateDir = stateDir; };
        {
            // Declared before the server, so the random source is missing during its start and its
            // stop. The block ends before the next round, which needs the real source again.
            NoRandomBytes none;
            DevServerHarness server(options);
            EXPECT_FALSE(server.ok()) << "certificates made: " << certificatesMade;
            // The message shows which step failed. With certificates already made it has to be the
            // control token; otherwise it has to be the making of the certificate files.
            EXPECT_NE(server.error().find(certificatesMade ? "control token" : "cannot make the"), std::string::npos)
                << server.error();
        }
        std::filesystem::remove_all(stateDir);
    }
}

TEST(DevServerTest, KeptStateSurvivesARestartOnlyWhenAsked) {
    char pattern[] = "/tmp/devserver-keep-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string stateDir = pattern;
    // One call is one life of the server: it starts on the shared folder, answers one request and
    // stops as the lambda returns. Only keepState differs between the calls.
    auto run = [&](bool keep) {
        HarnessOptions options;
        options.services = {[](ServiceContext&) { return std::make_unique<CountingService>(); }};
        options.adjust = [&](DevServerOptions& server) {
            server.stateDir = stateDir;
            server.keepState = keep;
        };
        DevServerHarness server(options);
        EXPECT_TRUE(server.ok()) << server.error();
        return curlCall("POST", server.baseUrl() + "/count", server.caPath()).body;
    };
    // The first two runs count on from 0 to 1 and 2. The run without keeping starts again at 0 and
    // answers "1". The last run answers "3", which shows that the run before it left the saved 2
    // alone; had it saved its own count, the answer would be "2".
    EXPECT_EQ(run(true), "1");
    EXPECT_EQ(run(true), "2");
    EXPECT_EQ(run(false), "1");
    EXPECT_EQ(run(true), "3");
    std::filesystem::remove_all(stateDir);
}

TEST(DevServerTest, ControlEndpointNeedsTheTokenAndManagesRules) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string control = server.baseUrl() + "/_control/faults";
    const std::string token = "X-Control-Token: " + server.controlToken();

    // Tries no token, a wrong one and the right one without its first character, so a comparison
    // of only part of the token would be noticed.
    for (const std::string& header : {std::string(), std::string("X-Control-Token: wrong"),
                                      "X-Control-Token: " + server.controlToken().substr(1)}) {
        SCOPED_TRACE(header);
        // The rule itself is valid, so the missing or wrong token is the only ground for a
        // refusal.
        auto refused = curlCall("POST", control, server.caPath(), "route=probe.echo,nth=1,status=500",
                                header.empty() ? std::vector<std::string>{} : std::vector<std::string>{header});
        EXPECT_EQ(refused.status, 401);
    }
    // A rule with nth=1 would hit this very request if one of the refused calls had added it after
    // all.
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo", server.caPath()).status, 200);

    // With the right token the request gets as far as the parser, so a malformed rule gives 400
    // and not 401.
    EXPECT_EQ(curlCall("POST", control, server.caPath(), "route=probe.echo,oops", {token}).status, 400);
    auto added = curlCall("POST", control, server.caPath(), "route=probe.echo,nth=2,status=502",
                          {"Authorization: Bearer " + server.controlToken()});
    EXPECT_EQ(added.status, 201);
    auto listed = curlCall("GET", control, server.caPath(), "", {token});
    const QJsonArray rules =
        QJsonDocument::fromJson(QByteArray::fromStdString(listed.body)).object()["faults"].toArray();
    // Exactly one rule is listed, so neither the refused nor the malformed one was stored.
    ASSERT_EQ(rules.size(), 1);
    EXPECT_EQ(str(rules[0].toObject()["rule"]), "route=probe.echo,nth=2,status=502");

    // Counted from the moment the rule was added: the earlier request does not count.
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo", server.caPath()).status, 200);
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo", server.caPath()).status, 502);

    // A DELETE removes all rules and answers with 204, which has no body; the listing below then
    // has to be empty.
    EXPECT_EQ(curlCall("DELETE", control, server.caPath(), "", {token}).status, 204);
    EXPECT_EQ(curlCall("GET", server.baseUrl() + "/probe/echo", server.caPath()).status, 200);
    auto empty = curlCall("GET", control, server.caPath(), "", {token});
    EXPECT_EQ(empty.body, "{\"faults\":[]}");
}

TEST(DevServerTest, ControlEndpointIssuesSignInTokensForFixtureUsers) {
    DevServerHarness server(probeOptions());
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string tokens = server.baseUrl() + "/_control/tokens";
    const std::string control = "X-Control-Token: " + server.controlToken();
    // Gives an empty string when the body is not a JSON object or has no token, so it works for
    // refusals as well.
    auto tokenIn = [](const test::CurlReply& reply) {
        return str(QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object()["token"]);
    };

    auto withoutControl =
        curlCall("POST", tokens, server.caPath(), R"({"user":"ada"})", {"Content-Type: application/json"});
    EXPECT_EQ(withoutControl.status, 401);
    // Looks for the end of a "token" key in the raw text, so it would find one even if the answer
    // were not valid JSON.
    EXPECT_EQ(withoutControl.body.find("token\":"), std::string::npos);

    auto first = curlCall("POST", tokens, server.caPath(), R"({"user":"ada"})", {control});
    auto second = curlCall("POST", tokens, server.caPath(), R"({"user":"ada"})", {control});
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(second.status, 201) << second.body;
    const std::string token = tokenIn(first);
    ASSERT_FALSE(token.empty());
    EXPECT_NE(token, tokenIn(second));
    // The token signs in as that user, like one from the sign-in service.
    const std::optional<User> user = server.server().accounts().userForToken(token);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userName, "ada");

    // A well-formed request for a user who does not exist gives 404, and "ADA" counts as such
    // because names are case-sensitive. Everything that is not one JSON object with a string
    // "user" gives 400, including a valid object followed by more text.
    const struct {
        std::string body;
        long status;
    } refusals[] = {
        {R"({"user":"nobody"})", 404},
        {R"({"user":"ADA"})", 404},
        {"", 400},
        {"user=ada", 400},
        {R"({"user":5})", 400},
        {R"(["ada"])", 400},
        {R"({"name":"ada"})", 400},
        {R"({"user":"ada"} {})", 400},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.body);
        auto reply = curlCall("POST", tokens, server.caPath(), refusal.body, {control});
        EXPECT_EQ(reply.status, refusal.status);
        EXPECT_TRUE(tokenIn(reply).empty());
    }

    // The log names the user but never holds a token it handed out.
    const auto lines = server.requestLog("control.issueToken");
    // One call without the control token, two that issued tokens and eight refusals make 11, so
    // refused calls are logged too. Index 0 is the 401, which is why the first issued token is at
    // index 1.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[1]["status"].toInt(), 201);
    EXPECT_EQ(str(lines[1]["notes"].toObject()["user"]), "ada");
    const std::string raw =
        curlCall("GET", server.baseUrl() + "/_control/requests", server.caPath(), "", {control}).body;
    EXPECT_EQ(raw.find(token), std::string::npos);
    EXPECT_EQ(raw.find(tokenIn(second)), std::string::npos);
}

}  // namespace
}  // namespace devserver
