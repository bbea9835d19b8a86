/*
 * These tests drive BRVJSONRequest against a real HTTP server that listens on loopback in a thread
 * of its own. perform() starts a request, pumps the event loop on the test's thread and gathers
 * whatever the two callbacks deliver into one Outcome. The route handlers run on the server's
 * threads, so what they share with the tests, the request log and the release flag, is guarded by
 * one mutex. SetUp has to finish before url() is meaningful, and TearDown has to free a blocked
 * handler before the server can be joined.
 */
#include <httplib.h>

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "http/HttpClient.h"
#include "recorder/Library/BRVJSONRequest.h"
#include "tests/support/EventLoop.h"

namespace recorder::test {
namespace {

// A loopback HTTP server standing in for the daemon's local API: each path
// answers as the test says and every request is recorded.
class JSONRequestTest : public ::testing::Test {
protected:
    // Nothing moves it: no request here is meant to time out.
    brv::ManualClock clock_;

    void SetUp() override {
        // Handlers run on server threads while a test reads the log, hence the lock. An entry is
        // method, path and body joined by spaces, so a GET without a body leaves a trailing space:
        // "GET /object ".
        auto record = [this](const httplib::Request& request) {
            std::lock_guard lock(mutex);
            seen.push_back(request.method + " " + request.path + " " + request.body);
        };
        // Capturing by value copies `record` into the handler; a reference would dangle once SetUp
        // returns.
        server.Get("/object", [=](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_content(R"({"id":"J-1","state":"running"})", "application/json");
        });
        server.Get("/array", [=](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_content(R"([{"id":"a"},{"id":"b"}])", "application/json");
        });
        server.Get("/missing", [=](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.status = 404;
            res.set_content(R"({"id":"J-1"})", "application/json");
        });
        // The response is left untouched, so the client gets httplib's default status 200 with an
        // empty body.
        server.Get("/empty", [=](const httplib::Request& r, httplib::Response& res) { record(r); });
        server.Get("/scalar", [=](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_content("42", "application/json");
        });
        server.Get("/garbage", [=](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.set_content("{not json", "text/plain");
        });
        // Echoes the body with 201, which lets a test see both what was sent and that a success
        // status other than 200 is accepted.
        server.Put("/jobs/J-1", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            res.status = 201;
            res.set_content(r.body, "application/json");
        });
        // Holds the request open until `release` is set. `record` has to run before the lock is
        // taken, because it locks the same non-recursive mutex; the wait then gives the mutex up,
        // so requestsSeen() can still read the log.
        server.Get("/silent", [this, record](const httplib::Request& r, httplib::Response& res) {
            record(r);
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return release; });
            res.set_content("{}", "application/json");
        });
        // One request per connection, so stopping the server waits for no idle client.
        server.set_keep_alive_max_count(1);
        // Binding comes before the thread starts, so the port is already known and no connection
        // depends on guessing a free one.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop() is called, which is why it needs its own thread.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    // The order matters: a handler still parked in /silent would keep the server from finishing,
    // and join() would hang. The flag is set under the mutex so that a handler about to wait
    // cannot miss the wake-up.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        server.stop();
        thread.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // `json` is filled by the success callback only and `error` by the failure callback only, so
    // they tell which one ran. `response` can stay empty after a failure that happened before any
    // answer came.
    struct Outcome {
        bool done = false;
        std::optional<QJsonValue> json;
        std::optional<brv::Error> error;
        std::optional<brv::http::Response> response;
    };

    // Starts the request and runs the event loop until a callback ran.
    std::shared_ptr<Outcome> perform(const std::shared_ptr<BRVJSONRequest>& request, bool wait = true) {
        // The callbacks share ownership, so the outcome outlives this function when it returns
        // without waiting and a callback comes later.
        auto outcome = std::make_shared<Outcome>();
        request->performRequestSuccess(
            [outcome](const QJsonValue& json, const brv::http::Response& response) {
                EXPECT_TRUE(brv::dispatch::mainQueue().isCurrent());
                // Both callbacks test the same flag, so this catches one callback running twice as
                // well as success and failure both running.
                EXPECT_FALSE(outcome->done) << "one callback, once";
                outcome->done = true;
                outcome->json = json;
                outcome->response = response;
            },
            [outcome](const std::optional<brv::Error>& error, const std::optional<brv::http::Response>& response) {
                EXPECT_TRUE(brv::dispatch::mainQueue().isCurrent());
                EXPECT_FALSE(outcome->done) << "one callback, once";
                outcome->done = true;
                outcome->error = error;
                outcome->response = response;
            });
        // This holds for a request that is refused before sending too: even that failure has to
        // come through the event loop.
        EXPECT_FALSE(outcome->done) << "callbacks never run inside the start";
        // With `wait` false the caller gets an outcome that is still open and pumps the event loop
        // itself, for instance after moving a clock.
        if (wait) {
            EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return outcome->done; }));
        }
        return outcome;
    }

    // Returns a copy made under the lock, since a server thread may append while the caller is
    // still looking at it.
    std::vector<std::string> requestsSeen() {
        std::lock_guard lock(mutex);
        return seen;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable released;
    // Guarded by `mutex`; once true it stays true for the rest of the test.
    bool release = false;
    std::vector<std::string> seen;
};

TEST_F(JSONRequestTest, ObjectsAndArraysReachTheSuccessCallback) {
    auto object = perform(BRVJSONRequest::initWithURL(url("/object"), "GET", std::nullopt, clock_));
    ASSERT_TRUE(object->json);
    EXPECT_EQ(object->json->toObject().value("state").toString(), "running");
    EXPECT_EQ(object->response->status, 200);

    auto array = perform(BRVJSONRequest::initWithURL(url("/array"), "GET", std::nullopt, clock_));
    ASSERT_TRUE(array->json);
    ASSERT_TRUE(array->json->isArray());
    EXPECT_EQ(array->json->toArray().size(), 2);
}

TEST_F(JSONRequestTest, TheBodyGoesOutAsCompactJsonWithTheMethod) {
    QJsonObject job{{"id", "J-1"}, {"state", "running"}, {"file_list", QJsonArray{}}};
    auto outcome = perform(BRVJSONRequest::initWithURL(url("/jobs/J-1"), "PUT", QJsonValue(job), clock_));
    ASSERT_TRUE(outcome->json);
    EXPECT_EQ(outcome->response->status, 201);
    // QJsonObject keeps its keys sorted, so id, state, file_list goes out as file_list, id, state.
    // Comparing the whole list also proves that exactly one request was sent.
    EXPECT_EQ(requestsSeen(),
              std::vector<std::string>{R"(PUT /jobs/J-1 {"file_list":[],"id":"J-1","state":"running"})"});
}

TEST_F(JSONRequestTest, FailuresCarryTheirErrorAndTheResponse) {
    // A `code` of -1 means that only the domain is checked. The /scalar case shows that a bare 42
    // is refused although it is well-formed JSON: only an object or an array counts as an answer.
    struct Case {
        const char* path;
        std::string domain;
        long code;
        long status;
    };
    const Case cases[] = {
        // A failing status wins over a JSON body.
        {"/missing", BRVJSONRequest::kErrorDomain, BRVJSONRequest::kHTTPStatusErrorCode, 404},
        {"/empty", BRVJSONRequest::kJSONErrorDomain, -1, 200},
        {"/scalar", BRVJSONRequest::kJSONErrorDomain, -1, 200},
        {"/garbage", BRVJSONRequest::kJSONErrorDomain, -1, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = perform(BRVJSONRequest::initWithURL(url(c.path), "GET", std::nullopt, clock_));
        EXPECT_FALSE(outcome->json);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain(), c.domain);
        if (c.code != -1) {
            EXPECT_EQ(outcome->error->code(), c.code);
        }
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->status, c.status);
    }
    auto notFound = perform(BRVJSONRequest::initWithURL(url("/missing"), "GET", std::nullopt, clock_));
    ASSERT_TRUE(notFound->error);
    // The status is also kept as text in the error's details, so a caller can read it without the
    // response.
    EXPECT_EQ(*notFound->error->detail(BRVJSONRequest::kHTTPStatusCodeKey), "404");
}

// A bare string is neither an object nor an array. The failure comes without a response and the
// server's log stays empty, so the check happens before any connection is used.
TEST_F(JSONRequestTest, ABodyThatIsNoJsonTextIsRefusedWithoutSendingAnything) {
    auto outcome = perform(BRVJSONRequest::initWithURL(url("/jobs/J-1"), "PUT", QJsonValue("just text"), clock_));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), BRVJSONRequest::kJSONErrorDomain);
    EXPECT_FALSE(outcome->response);
    EXPECT_TRUE(requestsSeen().empty());
}

TEST_F(JSONRequestTest, ARefusedConnectionFailsWithTheTransportError) {
    // A port that was free a moment ago and that nobody listens on.
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick a free one, and getsockname() reads the choice back.
    // The socket never listens, so connecting to that port after the close is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int freePort = ntohs(address.sin_port);
    ::close(socket);
    auto outcome = perform(BRVJSONRequest::initWithURL("http://127.0.0.1:" + std::to_string(freePort) + "/jobs", "GET",
                                                       std::nullopt, clock_));
    ASSERT_TRUE(outcome->error);
    // The error keeps the domain of the HTTP layer rather than one of BRVJSONRequest's own, so
    // callers can tell a transport failure from a bad status or bad JSON.
    EXPECT_EQ(outcome->error->domain(), brv::http::kErrorDomain);
    EXPECT_FALSE(outcome->response);
}

TEST_F(JSONRequestTest, AnUnansweredRequestTimesOutOnTheInjectedClock) {
    // A clock of its own, because this test moves time and `clock_` is meant to stand still.
    brv::ManualClock clock;
    auto request = BRVJSONRequest::initWithURL(url("/silent"), "GET", std::nullopt, clock);
    request->setTimeoutInterval(0.8);
    auto outcome = perform(request, false);
    // Time moves only after the server has logged the request, so the timeout hits a request that
    // is really waiting for its answer.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !requestsSeen().empty(); }));
    clock.advance(brv::Clock::Seconds(0.79));
    // Gives a timeout that fired too early the chance to show itself. At 0.79 s of 0.8 s nothing
    // may have happened; the next 0.01 s reaches the limit.
    brv::test::processEvents();
    EXPECT_FALSE(outcome->done);
    clock.advance(brv::Clock::Seconds(0.01));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(outcome->error->code(), brv::http::kErrorTimedOut);
}

TEST_F(JSONRequestTest, ACancelledRequestCallsNeitherCallback) {
    auto request = BRVJSONRequest::initWithURL(url("/silent"), "GET", std::nullopt, clock_);
    auto outcome = perform(request, false);
    // Cancelling only after the request has arrived covers the harder case, where an answer is
    // still to come.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !requestsSeen().empty(); }));
    request->cancel();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // The server answers now; that answer must go nowhere, while a later
    // request still gets its own.
    auto after = perform(BRVJSONRequest::initWithURL(url("/object"), "GET", std::nullopt, clock_));
    EXPECT_TRUE(after->done);
    // Waiting for the second request pumped the event loop, so a stray callback of the cancelled
    // one had its chance to run before this check.
    EXPECT_FALSE(outcome->done);
}

}  // namespace
}  // namespace recorder::test
