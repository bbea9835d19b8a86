#pragma once

// An UploadContext for uploader tests: scripted network calls, hand-fired
// timers, a real limiter, a persistence coordinator that counts saves, and a
// logger whose lines the test can read. Keep it alive as long as the uploaders.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/Clock.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadLimiter.h"
#include "tests/brivarod/support/FakeNetworkServices.h"
#include "tests/brivarod/support/LogLines.h"

namespace brivarod::test {

struct TestUploadContextOptions {
    long long concurrentUploadLimit = 4;
    std::optional<std::uint64_t> maximumFailures = std::nullopt;
};

class TestUploadContext {
public:
    explicit TestUploadContext(TestUploadContextOptions options = {});
    ~TestUploadContext();
    TestUploadContext(const TestUploadContext&) = delete;
    TestUploadContext& operator=(const TestUploadContext&) = delete;

    // A fresh copy each time, all sharing the members below.
    UploadContext context() const;

    // Saves asked for since the last call (runs the coordinator's save now);
    // the coordinator saves at most once however often it was asked.
    bool takeSaveRequest();
    int saveCount() const { return *saves_; }

    LogLines log;             // declared before the others so it outlives their logging
    brv::ManualClock timers;  // the one clock of the uploaders under test
    // Never moved: the coordinator's scheduled save never falls due, so the
    // test alone decides when it saves (takeSaveRequest), and `timers` holds
    // only the uploaders' own timers.
    brv::ManualClock heldSaveClock;
    std::shared_ptr<FakeNetworkServices> services = std::make_shared<FakeNetworkServices>();
    std::shared_ptr<UploadLimiter> limiter;
    std::shared_ptr<PersistenceCoordinator> persistence;
    std::optional<std::uint64_t> maximumFailures = std::nullopt;

private:
    std::shared_ptr<std::atomic<int>> saves_ = std::make_shared<std::atomic<int>>(0);
    int savesTaken_ = 0;
};

}  // namespace brivarod::test
