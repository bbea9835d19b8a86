#pragma once

// Ends the idle service, the way the system ends a service that allows it:
// while any client is connected or any work has disabled termination, the
// process stays; once neither holds for the idle time, `exit` runs. Disabling
// and enabling are counted, so each disable is paired with one enable.

#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"

namespace keynote {

class AutomaticTermination {
public:
    // Owned by `queue`; every method runs there.
    AutomaticTermination(brv::Clock& clock, brv::dispatch::Queue& queue, brv::Clock::Seconds idleTime,
                         std::function<void()> exit);
    ~AutomaticTermination();
    AutomaticTermination(const AutomaticTermination&) = delete;
    AutomaticTermination& operator=(const AutomaticTermination&) = delete;

    void disableAutomaticTermination(const std::string& reason);
    void enableAutomaticTermination(const std::string& reason);
    void connectionOpened();
    void connectionClosed();

    bool idleTimerRunning() const { return timer_ != nullptr; }

private:
    void update();

    brv::Clock& clock_;
    brv::dispatch::Queue& queue_;
    brv::Clock::Seconds idleTime_;
    std::function<void()> exit_;
    int disabledCount_ = 0;
    int connections_ = 0;
    std::unique_ptr<brv::Timer> timer_;
};

}  // namespace keynote
