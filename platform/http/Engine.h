#pragma once

// The shared transfer engine: one libcurl multi handle driven by the
// "http-transfers" thread, with the bounds on connections per host that
// callers ask for. Private to the HTTP client.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "http/HttpClientTesting.h"
#include "platform/http/TransferState.h"

namespace brv::http {

class Engine {
public:
    using StatePtr = std::shared_ptr<Transfer::State>;

    static Engine& shared();

    void add(StatePtr state);
    void cancel(StatePtr state);

    bool onTransferThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    void failNext(TestFault fault) { faults_ |= bit(fault); }

    // Returns once the transfer thread has gone through a whole round of its
    // loop that began after this call.
    void runOneRound();

private:
    // Bounds on connections per (group, host and port). A transfer holds a
    // place from attach() until it ends; waiting ones queue behind the bound.
    struct Bound {
        int running = 0;
        std::deque<StatePtr> waiting;
    };

    Engine();
    ~Engine();

    static unsigned bit(TestFault fault) { return 1u << static_cast<unsigned>(fault); }
    bool takeFault(TestFault fault) { return (faults_.fetch_and(~bit(fault)) & bit(fault)) != 0; }

    void wake();
    void run();
    void waitForWork();
    static void release(Transfer::State& state);
    void failActive(CURLMcode code, const char* call);
    void expireIdleTransfers();

    static std::optional<std::string> boundKeyOf(const Request& request);
    void admit(const StatePtr& state);
    void releasePlace(Transfer::State& state);
    void forgetWaiting(const StatePtr& state);
    void startWaitingTransfers();

    void failToAttach(const StatePtr& state, CURLcode code, const std::string& reason);
    void attach(const StatePtr& state);
    void detach(Transfer::State& state);
    void finish(const StatePtr& state, CURLcode code);
    void complete(const StatePtr& state, std::optional<Error> error);

    std::mutex mutex_;
    std::condition_variable workArrived_;  // for waits libcurl cannot end
    std::condition_variable roundEnded_;
    std::vector<StatePtr> toAdd_;
    std::vector<StatePtr> toCancel_;
    bool stopping_ = false;
    bool wakeRequested_ = false;
    std::uint64_t roundsStarted_ = 0;
    std::uint64_t roundsEnded_ = 0;

    std::atomic<unsigned> faults_{0};
    std::atomic<bool> wakeupFailed_{false};

    // Set before the transfer thread starts, then only read.
    CURLM* multi_ = nullptr;
    // Transfer thread only.
    std::map<CURL*, StatePtr> active_;
    std::map<std::string, Bound> bounds_;
    std::vector<std::string> boundsToRefill_;
    std::thread thread_;
};

}  // namespace brv::http
