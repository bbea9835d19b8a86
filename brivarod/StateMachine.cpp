/*
 * Builds the texts the state machines log or report, starts their retry timers and reads the
 * pieces of a saved state from JSON. The transition and event lines go to the logger the caller
 * passes in, while a refusal for depth goes to the daemon's own.
 */
#include "StateMachine.h"

#include "Extensions/JsonReading.h"
#include "UploadContext.h"

namespace brivarod::machine {

// The name "paused" with the type "PartState" gives: Invalid case 'paused' for type PartState.
std::string invalidCaseText(const std::string& name, const char* stateType) {
    return "Invalid case '" + name + "' for type " + stateType;
}

void logTransition(const Logger& logger, const std::string& subject, const std::string& from, const std::string& to) {
    logger.logText(LogType::Default, subject + " Transitioning from state " + from + " to state " + to);
}

void logHandling(const Logger& logger, const std::string& subject, const std::string& event) {
    logger.logText(LogType::Default, subject + " Handling event: " + event);
}

// Without a context, or with one whose clock is null, the system clock is used.
void RetryTimer::start(const std::optional<UploadContext>& context, double seconds, std::function<void()> retry) {
    // The one place the machines' retry timers are made, on the context's
    // clock, firing on the main queue that owns the machines.
    brv::Clock& clock = context && context->clock ? *context->clock : brv::Clock::system();
    // The handle replaces the one from an earlier start, so a RetryTimer holds one timer at a
    // time.
    timer_ =
        brv::dispatch::scheduleOnce(clock, brv::Clock::Seconds(seconds), brv::dispatch::mainQueue(), std::move(retry));
}

std::string tooDeepText(const char* stateType) { return std::string("States nested too deeply for type ") + stateType; }

void logTooDeep(const char* stateType) {
    // The arguments are matched to %s and %d by position, so stateType must be a valid C string.
    daemonLogger().log(LogType::Error, "Refused a saved %s nested more than %d levels deep", stateType,
                       kMaximumSavedNesting);
}

std::optional<std::string> readStateName(const QJsonObject& object, std::string* error) {
    return readString(object, "name", error);
}

std::optional<QJsonObject> readNestedObject(const QJsonObject& object, const char* key, std::string* error) {
    return readObject(object, key, error);
}

}  // namespace brivarod::machine
