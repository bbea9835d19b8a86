#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "dispatch/Dispatch.h"
#include "recorder/App/AlertPresenter.h"

namespace brivaro::test {

// Keeps every alert a controller asks for; the test answers them in order,
// and the answer reaches the controller posted, as from a real window.
class FakeAlertPresenter final : public app::AlertPresenter {
public:
    void runAlert(const app::AppAlert& alert, std::function<void(std::size_t)> answered) override {
        shown.push_back(alert);
        pending_.push_back(std::move(answered));
    }

    bool hasPending() const { return !pending_.empty(); }

    // Presses button `button` of the oldest alert not yet answered.
    void answer(std::size_t button) {
        auto answered = std::move(pending_.front());
        pending_.pop_front();
        brv::dispatch::mainQueue().async([answered = std::move(answered), button] { answered(button); });
    }

    std::vector<app::AppAlert> shown;

private:
    std::deque<std::function<void(std::size_t)>> pending_;
};

}  // namespace brivaro::test
