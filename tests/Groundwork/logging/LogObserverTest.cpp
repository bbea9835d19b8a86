#include "Groundwork/BRVLog.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace groundwork;

namespace {

// The code under test logs for real; keep its log file out of the user's home.
const bool kPrivateLogFolder = [] {
    static const brv::test::TempDir folder("brv-logobserver-tests");  // removed at exit
    if (folder.isValid()) setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    return true;
}();

// A one-way signal between two threads.
class Latch {
public:
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace

// Tests remove their observer and then free what it captured, while other
// threads may still be logging: once removal returns, the observer must
// never be called again.
TEST(LogObserver, ARemovedObserverIsNotCalledByALogCallAlreadyUnderWay) {
    Latch firstReached, removed;
    std::atomic<int> afterRemoval{0};
    std::atomic<bool> removalReturned{false};
    const int first = BRVAddLogObserver([&](BRVLogLevel, const std::string& line) {
        if (line != "from the worker") return;
        firstReached.open();
        removed.wait();
    });
    const int second = BRVAddLogObserver([&](BRVLogLevel, const std::string& line) {
        if (line == "from the worker" && removalReturned) ++afterRemoval;
    });
    std::thread worker([] { BRVLog("from the worker"); });
    firstReached.wait();  // the worker's call has taken its list of observers
    BRVRemoveLogObserver(second);
    removalReturned = true;
    removed.open();
    worker.join();
    BRVRemoveLogObserver(first);
    EXPECT_EQ(afterRemoval.load(), 0);
}

TEST(LogObserver, AnObserverMayRemoveItselfAndLogFromInside) {
    std::vector<std::string> seen;
    int token = 0;
    token = BRVAddLogObserver([&](BRVLogLevel, const std::string& line) {
        seen.push_back(line);
        if (line == "outer") BRVLog("inner");
        if (line == "inner") BRVRemoveLogObserver(token);
    });
    BRVLog("outer");
    BRVLog("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}
