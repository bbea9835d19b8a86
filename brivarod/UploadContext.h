#pragma once

// What every uploader of a recording shares: the session, the slots, the
// state saver, the logger, the failure bound, the network calls and the timers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "brivarod/Logger.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class NetworkServices;
class PersistenceCoordinator;
class UploadLimiter;
class UrlSession;

struct ErrorStrategy {
    enum class Kind { resetAndRetry, retry, fault };
    Kind kind = Kind::fault;
    double afterSeconds = 0;  // resetAndRetry and retry

    static ErrorStrategy resetAndRetry(double seconds) { return {Kind::resetAndRetry, seconds}; }
    static ErrorStrategy retry(double seconds) { return {Kind::retry, seconds}; }
    static ErrorStrategy fault() { return {Kind::fault, 0}; }
    bool operator==(const ErrorStrategy&) const = default;
};

enum class ErrorContext { file, part };

// After this many failures in a row the storage's "Access Denied" is taken as
// final: a URL that expired once is renewed, a store that refuses every part is not.
inline constexpr std::uint64_t kAccessDeniedFailureLimit = 12;

// Counts the changes to what one top-level uploader (a recording uploader with
// its file and part uploaders, or a log uploader with its file uploader) saves,
// so that the state files encode again only the uploaders that changed. The
// file and part uploaders hold copies of their owner's context and so count
// on the owner's revision. Main thread only, like the uploaders.
struct StateRevision {
    std::uint64_t value = 0;
};

struct UploadContext {
    std::shared_ptr<UrlSession> session;
    std::shared_ptr<UploadLimiter> uploadLimiter;
    std::shared_ptr<PersistenceCoordinator> persistenceCoordinator;
    Logger logger = daemonLogger();
    std::optional<std::uint64_t> maximumFailures;
    std::shared_ptr<NetworkServices> services;  // the live calls unless a test scripts them
    // Tells the time and fires the retry timers (on the main queue): the
    // daemon's clock, set by whoever makes the context.
    brv::Clock* clock = nullptr;
    // A context made afresh counts on a revision of its own; copies share it.
    std::shared_ptr<StateRevision> stateRevision = std::make_shared<StateRevision>();

    // After every change to what the uploader saves: counts the change and
    // asks for a save in the next turn of the event loop. A change made
    // without it may never reach the state file.
    void stateChanged() const;
    // The same for a part, whose changes are saved at most once per save
    // interval (PersistenceCoordinator).
    void partStateChanged() const;

    ErrorStrategy strategyForError(const UploadError& error, std::uint64_t failureCount, ErrorContext context) const;
};

std::string describe(const ErrorStrategy& strategy);

}  // namespace brivarod
