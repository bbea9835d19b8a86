/*
 * Checks the bound on how many transfers run at once for one connection group and host: those over
 * the limit wait in order, and a place comes free when a transfer completes, fails or is
 * cancelled. GatedServer holds requests under "/held/" in its handler until the test releases
 * them, so the test decides how long a place stays taken, and it records arrivals and the peak per
 * path segment. The fixture starts transfers by name and collects their statuses on the main
 * thread, which happens only while the event loop runs. One test checks on which thread the
 * caller's objects are let go.
 */
#include "http/HttpClient.h"
#include "http/HttpClientTesting.h"

#include <httplib.h>

#include <QObject>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"

using namespace std::chrono_literals;
using brv::http::Request;
using brv::http::Result;

namespace {

// An HTTPS server that holds every request whose path starts with "/held/"
// until the test releases that path (or opens the gate), and counts, per first
// path segment, how many requests it is handling at once.
class GatedServer {
public:
    explicit GatedServer(const brv::test::TestCertificate& certificate)
        : server_(certificate.certificatePath.c_str(), certificate.privateKeyPath.c_str()) {
        // This and the failed bind throw before thread_ starts: a constructor that throws gets no
        // destructor call, and destroying a thread that was never joined would end the program.
        if (!server_.is_valid()) throw std::runtime_error("gated server: certificate not usable");
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        server_.Get(".*", handler);
        server_.Put(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("gated server: cannot bind");
        server_.set_keep_alive_timeout(1);
        // listen_after_bind() blocks until stop(), hence the thread. The constructor returns only
        // once the server says it is running, so a test can connect at once and the destructor's
        // stop() finds it running.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }

    ~GatedServer() {
        // Has to come first: a handler still waiting for its release would not return, and the
        // join below would wait for good.
        openGate();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    void release(const std::string& path) {
        std::lock_guard g(mutex_);
        // Releases are remembered, so a path released before its request arrives passes straight
        // through.
        released_.insert(path);
        // Handlers of several paths and waitForArrivals() share this one condition, so waking a
        // single waiter could wake the wrong one.
        changed_.notify_all();
    }

    void openGate() {
        std::lock_guard g(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }

    // Paths in the order their requests arrived.
    std::vector<std::string> arrivals() const {
        std::lock_guard g(mutex_);
        return arrivals_;
    }

    // `count` is the total since the server started, not the number of new arrivals. False after
    // 10 seconds without reaching it.
    bool waitForArrivals(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrivals_.size() >= count; });
    }

    int maxInFlight(const std::string& segment) const {
        std::lock_guard g(mutex_);
        auto it = maxInFlight_.find(segment);
        return it == maxInFlight_.end() ? 0 : it->second;
    }

private:
    static std::string firstSegment(const std::string& path) {
        // The search starts after the leading slash, which the path must have: "/held/3" finds 5
        // and gives "held", while "/x" finds none and gives "x".
        const auto end = path.find('/', 1);
        return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        const std::string segment = firstSegment(request.path);
        std::unique_lock lock(mutex_);
        arrivals_.push_back(request.path);
        const int now = ++inFlight_[segment];
        // The count goes up only here, so this is the one place where a new peak can appear.
        maxInFlight_[segment] = std::max(maxInFlight_[segment], now);
        // Before the wait below, so that the test sees a held request as arrived. The wait itself
        // lets go of mutex_, so other requests still get in and are counted.
        changed_.notify_all();
        if (request.path.rfind("/held/", 0) == 0)
            changed_.wait(lock, [&] { return gateOpen_ || released_.count(request.path) > 0; });
        // Counted down before the response goes out, so a transfer that starts because of this
        // reply is never counted together with it.
        --inFlight_[segment];
        response.set_content("done " + request.path, "text/plain");
    }

    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> arrivals_;
    std::set<std::string> released_;
    bool gateOpen_ = false;
    std::map<std::string, int> inFlight_;
    std::map<std::string, int> maxInFlight_;
};

class ConnectionBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        authority_ = std::make_unique<brv::test::TestCertificateAuthority>(dir_.path().string());
        server_ = std::make_unique<GatedServer>(authority_->issueServerCertificate("server"));
    }

    Request request(const std::string& path, std::uint64_t group, int limit,
                    const std::string& host = "127.0.0.1") const {
        Request r;
        r.url = server_->url(path, host);
        r.caBundlePath = authority_->certificatePath();
        r.connectionGroup = group;
        r.maxConnectionsPerHost = limit;
        return r;
    }

    // Starts a transfer whose completion records its status under `name`.
    void start(const std::string& name, Request r) {
        // A failure is recorded as -1, so a name is in statuses_ once its completion has run,
        // whatever the outcome. Tests of cancelled transfers rely on its absence.
        transfers_[name] = brv::http::start(
            std::move(r), clock_, brv::http::deliverOn(&context_),
            [this, name](Result result) { statuses_[name] = result.ok() ? result.response.status : -1; });
    }

    bool waitForCompletions(const std::vector<std::string>& names) {
        // Looks names up with count(): statuses_[name] would add an entry and make an unfinished
        // transfer look complete.
        return brv::test::runEventLoopUntil([&] {
            for (const auto& name : names)
                if (!statuses_.count(name)) return false;
            return true;
        });
    }

    std::vector<std::string> heldArrivals() const {
        std::vector<std::string> held;
        for (const auto& path : server_->arrivals())
            if (path.rfind("/held/", 0) == 0) held.push_back(path);
        return held;
    }

    brv::test::TempDir dir_{"brv-http-bound"};
    std::unique_ptr<brv::test::TestCertificateAuthority> authority_;
    std::unique_ptr<GatedServer> server_;
    QObject context_;
    // Real: one case fails by the idle time-out passing while the server is silent.
    brv::Clock& clock_ = brv::Clock::system();
    // Kept for the whole test, because dropping a handle cancels its transfer. Declared after
    // server_ and context_, so the handles go before either of them.
    std::map<std::string, std::shared_ptr<brv::http::Transfer>> transfers_;
    std::map<std::string, long> statuses_;  // main thread only
};

TEST_F(ConnectionBoundTest, TransfersBeyondTheLimitWaitAndStartInOrder) {
    const std::uint64_t group = brv::http::newConnectionGroup();
    const std::uint64_t otherGroup = brv::http::newConnectionGroup();
    ASSERT_NE(group, 0u);
    ASSERT_NE(group, otherGroup);

    // With a limit of 2, the first two run and are held at the server, and the other three wait in
    // the client.
    for (int i = 0; i < 5; ++i) start("a" + std::to_string(i), request("/held/" + std::to_string(i), group, 2));
    // Started after the five, yet neither waits behind them: another group to
    // the same host, and the same group to another host.
    start("other group", request("/free/other-group", otherGroup, 2));
    start("other host", request("/free/other-host", group, 2, "localhost"));
    ASSERT_TRUE(waitForCompletions({"other group", "other host"}));
    EXPECT_EQ(statuses_["other group"], 200);
    EXPECT_EQ(statuses_["other host"], 200);

    // Two held requests and the two free ones.
    ASSERT_TRUE(server_->waitForArrivals(4));
    std::vector<std::string> held = heldArrivals();
    ASSERT_EQ(held.size(), 2u);
    // Compared as sets, because the first two run side by side and may arrive in either order.
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), (std::set<std::string>{"/held/0", "/held/1"}));

    // Each transfer that ends lets exactly the next one in line start.
    for (int next = 2; next < 5; ++next) {
        SCOPED_TRACE(next);
        // For next = 2 this releases "/held/0"; the fifth request (4 + 2 - 1) then arrives, three
        // held paths are on record, and the last is "/held/2".
        server_->release("/held/" + std::to_string(next - 2));
        ASSERT_TRUE(server_->waitForArrivals(4 + next - 1));
        held = heldArrivals();
        ASSERT_EQ(held.size(), static_cast<std::size_t>(next + 1));
        EXPECT_EQ(held.back(), "/held/" + std::to_string(next));
    }
    server_->openGate();
    ASSERT_TRUE(waitForCompletions({"a0", "a1", "a2", "a3", "a4"}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(statuses_["a" + std::to_string(i)], 200) << i;
    // The peak over the whole run, so it also catches a moment of three at once that the checks in
    // the loop missed.
    EXPECT_EQ(server_->maxInFlight("held"), 2);
}

TEST_F(ConnectionBoundTest, CancelledWaitingTransferNeverStartsAndCancelledRunningOneFreesItsPlace) {
    const std::uint64_t group = brv::http::newConnectionGroup();
    // With a limit of 1, A runs and B, C and D wait in that order.
    for (const char* name : {"A", "B", "C", "D"}) start(name, request(std::string("/held/") + name, group, 1));
    ASSERT_TRUE(server_->waitForArrivals(1));
    EXPECT_EQ(server_->arrivals(), std::vector<std::string>{"/held/A"});

    // B goes before A: the other way round, A's place would come free with B next in line, and B
    // might start.
    transfers_["B"]->cancel();  // waiting
    transfers_["A"]->cancel();  // running, still held at the server
    // A's handler is still waiting at the server, so C can arrive only because the client gave A's
    // place away on the cancel.
    ASSERT_TRUE(server_->waitForArrivals(2));
    EXPECT_EQ(server_->arrivals().back(), "/held/C");

    server_->release("/held/C");
    ASSERT_TRUE(waitForCompletions({"C"}));
    ASSERT_TRUE(server_->waitForArrivals(3));
    EXPECT_EQ(server_->arrivals().back(), "/held/D");
    server_->openGate();
    ASSERT_TRUE(waitForCompletions({"D"}));

    EXPECT_EQ(statuses_["C"], 200);
    EXPECT_EQ(statuses_["D"], 200);
    EXPECT_EQ(server_->arrivals(), (std::vector<std::string>{"/held/A", "/held/C", "/held/D"}));
    // Lets a completion that is already queued for A or B run, so that the two checks below would
    // see it.
    brv::test::processEvents();
    EXPECT_FALSE(statuses_.count("A"));
    EXPECT_FALSE(statuses_.count("B"));
}

// A completion refers to its caller's objects, and so does the context that
// deliverOn() guards: both are let go on the caller's thread, whether the
// transfer completed, was cancelled while running or while waiting, and
// whichever side drops the transfer last. Let go on the transfer thread, they
// race with the caller deleting its objects.
TEST_F(ConnectionBoundTest, WhatTheCallerHandedOverIsLetGoOnItsThread) {
    struct Release {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    };
    struct Witness {
        std::shared_ptr<Release> release;
        // Runs when the last reference goes, so it notes the thread on which the completion's
        // captures were let go.
        ~Witness() {
            std::lock_guard g(release->mutex);
            release->threads.push_back(std::this_thread::get_id());
        }
    };
    enum class End { completed, cancelledRunning, cancelledWaiting };
    for (End end : {End::completed, End::cancelledRunning, End::cancelledWaiting}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto release = std::make_shared<Release>();
        const std::uint64_t group = brv::http::newConnectionGroup();
        const std::string tag = std::to_string(static_cast<int>(end));
        bool delivered = false;
        // The server serves all three rounds and its arrivals add up, so each round counts from
        // here.
        const std::size_t arrived = server_->arrivals().size();
        std::shared_ptr<brv::http::Transfer> blocker, transfer;
        {
            // The test's own reference ends with this block. From then on only the completion
            // holds the witness, so its destruction marks the moment the completion is let go.
            auto witness = std::make_shared<Witness>();
            witness->release = release;
            // Takes the group's only place, so that the transfer started after it has to wait.
            if (end == End::cancelledWaiting)
                blocker = brv::http::start(request("/held/blocker" + tag, group, 1), clock_,
                                           brv::http::deliverOn(&context_), [](Result) {});
            transfer = brv::http::start(request("/held/" + tag, group, 1), clock_, brv::http::deliverOn(&context_),
                                        [witness, &delivered](Result) { delivered = true; });
        }
        if (end == End::completed) {
            server_->release("/held/" + tag);
            ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delivered; }));
        } else {
            // Running: its request is held at the server; waiting: the
            // blocker's is, and it waits for the blocker's place.
            ASSERT_TRUE(server_->waitForArrivals(arrived + 1));
            transfer->cancel();
        }
        // The caller drops its handle first; the engine lets go of its own
        // share once the server has answered.
        transfer.reset();
        server_->release("/held/" + tag);
        server_->release("/held/blocker" + tag);
        blocker.reset();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
            brv::http::wakeForTesting();
            // The witness may be destroyed on another thread if the rule is broken, so even
            // reading the list needs the lock.
            std::lock_guard g(release->mutex);
            return !release->threads.empty();
        }));
        std::lock_guard g(release->mutex);
        // One entry and no more: there is a single witness, and it has to go on this thread.
        EXPECT_EQ(release->threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    }
}

TEST_F(ConnectionBoundTest, FailedTransferFreesItsPlace) {
    struct Case {
        const char* name;
        std::function<void(Request&)> spoil;
    };
    // One fails before its request is sent, the other while its request is held at the server and
    // no bytes come. Both have to give back the group's only place, or "next" would never start.
    const std::vector<Case> cases = {
        {"refused-before-connecting", [](Request& r) { r.headers.add("X-Bad", "a\r\nb"); }},
        {"timed-out-at-the-server", [](Request& r) { r.idleTimeout = 50ms; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rounds use the same names, and a status left from the first would end the second
        // round's wait at once.
        statuses_.clear();
        // A new group for each case, so that a place lost in one cannot hold up the other.
        const std::uint64_t group = brv::http::newConnectionGroup();
        Request failing = request(std::string("/held/") + c.name, group, 1);
        c.spoil(failing);
        start("failing", failing);
        start("next", request("/free/next", group, 1));
        ASSERT_TRUE(waitForCompletions({"failing", "next"}));
        EXPECT_EQ(statuses_["failing"], -1);
        EXPECT_EQ(statuses_["next"], 200);
    }
}

TEST_F(ConnectionBoundTest, NoGroupOrNoLimitMeansNoBound) {
    struct Case {
        const char* name;
        std::uint64_t group;
        int limit;
    };
    // Each case leaves out one half of the bound: group 0 with a limit of 1, then a real group
    // with a limit of 0. Had the limit of 1 counted, two of the three would wait.
    const std::vector<Case> cases = {
        {"no-group", 0, 1},
        {"no-limit", brv::http::newConnectionGroup(), 0},
    };
    std::size_t arrived = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i)
            start(std::string(c.name) + std::to_string(i),
                  request("/held/" + std::string(c.name) + std::to_string(i), c.group, c.limit));
        // The first case's requests are still held during the second, so the totals to wait for
        // are 3 and then 6.
        arrived += 3;
        // All three reach the server while none has ended.
        EXPECT_TRUE(server_->waitForArrivals(arrived));
    }
    server_->openGate();
    // Ended before the test goes, so that nothing of them is left for after it.
    EXPECT_TRUE(waitForCompletions({"no-group0", "no-group1", "no-group2", "no-limit0", "no-limit1", "no-limit2"}));
}

}  // namespace
