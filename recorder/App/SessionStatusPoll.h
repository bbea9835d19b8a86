#pragma once

// The server's state of the listed recordings' sessions (status, viewer and
// share links, viewable and webcast flags), polled every five seconds while
// Manage Recordings is shown and somebody is signed in.
//
// Main queue, but for the blocking GetSessions call, which runs on the
// context's poller queue. The session ids it asks for are collected on the
// main queue and handed to the poller queue as a task of its own, so neither
// side ever waits for the other; they are collected again whenever the store
// saves. The answer is applied on the main queue a slice at a time, so that
// thousands of recordings never hold the queue for long. A failed call is
// logged and retried by the poller on the clock; the recordings keep their
// last server status.

#include <cstddef>
#include <memory>

namespace groundwork {
class BRVPoller;
}

namespace brivaro::app {

struct AppContext;

class SessionStatusPoll {
public:
    static constexpr const char* kPollerName = "SessionStatus";
    static constexpr double kPollInterval = 5.0;
    // Sessions applied per turn of the main queue.
    static constexpr std::size_t kSliceSize = 200;

    // The context, its store and its environment must outlive the poll.
    explicit SessionStatusPoll(AppContext& context);
    ~SessionStatusPoll();
    SessionStatusPoll(const SessionStatusPoll&) = delete;
    SessionStatusPoll& operator=(const SessionStatusPoll&) = delete;

    // Polls at once and then every interval; starting a running poll changes nothing.
    void start();
    // A call already under way still completes and is applied.
    void stop();
    // What the recordings window decides: polling wanted and somebody signed in.
    void setRunning(bool running);
    bool isRunning() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::unique_ptr<groundwork::BRVPoller> poller_;
};

}  // namespace brivaro::app
