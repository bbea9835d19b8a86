#pragma once

// A data task that does nothing by itself: the test reads what the uploader
// did to it (resumed, cancelled, priority) and sets what the uploader reads.

#include <atomic>
#include <functional>

#include "brivarod/Networking/UrlSession.h"

namespace brivarod::test {

class FakeDataTask final : public DataTask {
public:
    explicit FakeDataTask(State state = State::running) : state_(state) {}

    void resume() override;
    void cancel() override;
    State state() const override { return state_.load(); }
    std::uint64_t countOfBytesSent() const override { return bytesSent_.load(); }
    void setPriority(float priority) override { priority_ = priority; }
    float priority() const override { return priority_.load(); }

    void setState(State state) { state_ = state; }
    void setCountOfBytesSent(std::uint64_t count) { bytesSent_ = count; }
    bool wasResumed() const { return resumeCount_.load() > 0; }
    bool wasCancelled() const { return cancelCount_.load() > 0; }
    int cancelCount() const { return cancelCount_.load(); }
    // Runs inside cancel(), e.g. to deliver the cancelled completion at once
    // as the real session may.
    void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

private:
    std::atomic<State> state_;
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<float> priority_{0.5f};
    std::atomic<int> resumeCount_{0};
    std::atomic<int> cancelCount_{0};
    std::function<void()> onCancel_;
};

}  // namespace brivarod::test
