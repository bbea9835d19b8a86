/*
 * Builds the shared message texts and arms the retry timer.
 */
#include "dispatch/StateMachine.h"

namespace brv::dispatch::machine {

std::string invalidCaseText(const std::string& name, const char* stateType) {
    return "Invalid case '" + name + "' for type " + stateType;
}

std::string transitionText(const std::string& subject, const std::string& from, const std::string& to) {
    return subject + " Transitioning from state " + from + " to state " + to;
}

std::string handlingText(const std::string& subject, const std::string& event) {
    return subject + " Handling event: " + event;
}

// The new timer is made before the assignment destroys the old one, which cancels a pending retry.
// Call it on the queue's own thread, where that cancellation is certain to hold.
void RetryTimer::start(Clock& clock, Queue& queue, double seconds, Task retry) {
    timer_ = scheduleOnce(clock, Clock::Seconds(seconds), queue, std::move(retry));
}

std::string tooDeepText(const char* stateType) { return std::string("States nested too deeply for type ") + stateType; }

}  // namespace brv::dispatch::machine
