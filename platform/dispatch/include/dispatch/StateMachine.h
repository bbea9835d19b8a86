#pragma once

// The scaffold every event-driven state machine of the tree is built on. Each
// machine keeps its own transition table, in one function; what they share
// lives here, once:
//
// - one name table per machine (its saved type name, its state names and its
//   event names), declared in one place in the machine's source;
// - one transition line and one event line, the same for every machine,
//   written through the machine's own logger;
// - one retry-timer rule: a pending retry is stopped on every state change
//   and on a fault; every retry timer is made here, on the machine's clock,
//   firing on the machine's queue;
// - one bounded reader for saved states that nest (a paused or failed state
//   holds the state it stands for): no recursion, and at most
//   kMaximumSavedNesting levels, so that a crafted saved state is refused
//   with a text naming the type rather than exhausting the stack.
//
// Events themselves are posted to the machine's queue (MainThread.h), never
// handled inside the call that raised them.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/SystemLog.h"

namespace brv::dispatch::machine {

// ---------------------------------------------------------------------------
// Names

template <class Kind>
struct Named {
    Kind kind;
    const char* name;
};

template <class Kind, std::size_t N>
using NameTable = std::array<Named<Kind>, N>;

// The names of one machine: the type name its saved state goes by (as in
// "Invalid case 'x' for type FileUploader.State"), its states and its events.
template <class StateKind, std::size_t S, class EventKind, std::size_t E>
struct Names {
    const char* stateType;
    NameTable<StateKind, S> states;
    NameTable<EventKind, E> events;

    constexpr const char* name(StateKind kind) const { return lookUp(states, kind); }
    constexpr const char* name(EventKind kind) const { return lookUp(events, kind); }

    // The state kind of a saved name; none for a name no state has.
    std::optional<StateKind> stateNamed(std::string_view name) const {
        for (const auto& entry : states)
            if (name == entry.name) return entry.kind;
        return std::nullopt;
    }

private:
    template <class Kind, std::size_t N>
    static constexpr const char* lookUp(const NameTable<Kind, N>& table, Kind kind) {
        for (const auto& entry : table)
            if (entry.kind == kind) return entry.name;
        return "unknown";
    }
};

template <class StateKind, std::size_t S, class EventKind, std::size_t E>
constexpr Names<StateKind, S, EventKind, E> names(const char* stateType, const Named<StateKind> (&states)[S],
                                                  const Named<EventKind> (&events)[E]) {
    return {stateType, std::to_array(states), std::to_array(events)};
}

// "Invalid case '<name>' for type <stateType>".
std::string invalidCaseText(const std::string& name, const char* stateType);

// ---------------------------------------------------------------------------
// Log lines every machine writes alike, through any logger with
// logText(brv::log::Level, text). `subject` names the machine and what it
// works on, as in "[File Uploader, file: /path]".

// "<subject> Transitioning from state <from> to state <to>"
std::string transitionText(const std::string& subject, const std::string& from, const std::string& to);
// "<subject> Handling event: <event>"
std::string handlingText(const std::string& subject, const std::string& event);

template <class Logger>
void logTransition(const Logger& logger, const std::string& subject, const std::string& from, const std::string& to) {
    logger.logText(brv::log::Level::Default, transitionText(subject, from, to));
}

template <class Logger>
void logHandling(const Logger& logger, const std::string& subject, const std::string& event) {
    logger.logText(brv::log::Level::Default, handlingText(subject, event));
}

// ---------------------------------------------------------------------------
// Retry timers

// One pending retry at most. The rule every machine follows: stop() on every
// state change (a resume, a pause, a cancel, a reset, another failure) and on
// a fault; start() only after the move into the failed state.
class RetryTimer {
public:
    // After `seconds` on `clock`, `retry` runs on `queue`, the machine's
    // owner; it should only post events. Replaces a retry still pending.
    void start(Clock& clock, Queue& queue, double seconds, Task retry);
    void stop() { timer_.reset(); }
    bool isPending() const { return timer_ && timer_->isActive(); }

private:
    std::unique_ptr<Timer> timer_;
};

// What every machine does when it changes state, before it enters the new
// one: the transition line, and the retry timer stopped.
template <class Logger>
void changingState(RetryTimer& retryTimer, const Logger& logger, const std::string& subject, const std::string& from,
                   const std::string& to) {
    logTransition(logger, subject, from, to);
    retryTimer.stop();
}

// ---------------------------------------------------------------------------
// Saved states that nest

// A paused or failed state holds the state it stands for; no state we save
// nests deeper than a few levels.
inline constexpr int kMaximumSavedNesting = 64;

// "States nested too deeply for type <stateType>".
std::string tooDeepText(const char* stateType);

// How one machine's saved states nest, in whatever form they are saved
// (`Saved`, a JSON object for the daemon's state files).
template <class State, class Saved>
struct NestedStateReader {
    const char* stateType;
    // The case name of a saved state.
    std::function<std::optional<std::string>(const Saved& saved, std::string* error)> readName;
    // The key holding the nested state when `name` is a wrapping case
    // ("resumeState", "recoveryState"); nullptr for a leaf case.
    std::function<const char*(const std::string& name)> nestedKey;
    // The saved state under `key`.
    std::function<std::optional<Saved>(const Saved& saved, const char* key, std::string* error)> readNested;
    // Reads a leaf case (its name is `name`).
    std::function<std::optional<State>(const std::string& name, const Saved& saved, std::string* error)> readLeaf;
    // Wraps `inner` in the wrapping case `name`.
    std::function<State(const std::string& name, State inner)> wrap;
    // Told when a saved state is refused for nesting too deeply (to log it).
    std::function<void(const char* stateType)> refusedTooDeep;
};

// Reads a saved state without recursion: down through the wrapping cases to
// the leaf, then back up. More than kMaximumSavedNesting wrappers are refused
// with tooDeepText().
template <class State, class Saved>
std::optional<State> readNestedState(const Saved& saved, const NestedStateReader<State, Saved>& reader,
                                     std::string* error) {
    std::vector<std::string> wrappers;  // outermost first
    Saved current = saved;
    for (;;) {
        auto name = reader.readName(current, error);
        if (!name) return std::nullopt;
        const char* key = reader.nestedKey(*name);
        if (!key) {
            auto state = reader.readLeaf(*name, current, error);
            if (!state) return std::nullopt;
            for (auto wrapper = wrappers.rbegin(); wrapper != wrappers.rend(); ++wrapper)
                state = reader.wrap(*wrapper, std::move(*state));
            return state;
        }
        if (static_cast<int>(wrappers.size()) >= kMaximumSavedNesting) {
            if (reader.refusedTooDeep) reader.refusedTooDeep(reader.stateType);
            if (error) *error = tooDeepText(reader.stateType);
            return std::nullopt;
        }
        auto inner = reader.readNested(current, key, error);
        if (!inner) return std::nullopt;
        wrappers.push_back(std::move(*name));
        current = std::move(*inner);
    }
}

}  // namespace brv::dispatch::machine
