#pragma once

// The daemon's machines on the shared state-machine scaffold: their saved
// states live in the state files as JSON objects, a case under "name" and a
// nested state as an object under its key, and a refused state is logged to
// the daemon's log.

#include <functional>
#include <optional>
#include <string>

#include <QJsonObject>

#include "brivarod/UploadContext.h"
#include "dispatch/StateMachine.h"

namespace brivarod {

namespace machine = ::brv::dispatch::machine;

template <class State>
using SavedStateReader = machine::NestedStateReader<State, QJsonObject>;

std::optional<std::string> readSavedStateName(const QJsonObject& object, std::string* error);
std::optional<QJsonObject> readSavedNestedState(const QJsonObject& object, const char* key, std::string* error);
void logSavedStateTooDeep(const char* stateType);

// A reader of one machine's saved states from the state files.
template <class State>
SavedStateReader<State> savedStateReader(
    const char* stateType, std::function<const char*(const std::string& name)> nestedKey,
    std::function<std::optional<State>(const std::string& name, const QJsonObject& object, std::string* error)>
        readLeaf,
    std::function<State(const std::string& name, State inner)> wrap) {
    return {stateType,           readSavedStateName, std::move(nestedKey), readSavedNestedState,
            std::move(readLeaf), std::move(wrap),    logSavedStateTooDeep};
}

// The clock an uploader's retry timers run on: its context's, which must
// have one. An uploader without a context fails at once and never retries.
brv::Clock& retryClock(const std::optional<UploadContext>& context);

}  // namespace brivarod
