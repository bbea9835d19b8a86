#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "recorder/Liftwell/BRVLiftwellLocator.h"

namespace recorder {

// The legacy client's link to Liftwell, a machine on the main queue: the
// locator watches the locator directory for the daemon; while it is located
// the link polls it every second, and a second after it went away the link
// asks whether the user must be told. The locator's reports and the link's
// invalidation are events, each handled in a turn of its own.
//
// searching: no daemon located yet; located: polling it; lost: it went away;
// invalidated: no more polling until a daemon is located again.
//
// Main thread only.
class BRVLiftwellLink final : public liftwell::BRVLiftwellLocatorDelegate {
public:
    enum class Kind { searching, located, lost, invalidated };
    enum class Event { found, removed, invalidate };

    struct Hooks {
        // On being located and then every poll interval while located.
        std::function<void()> poll;
        // Once located, and a second after the daemon went away.
        std::function<void()> daemonChanged;
    };

    BRVLiftwellLink(brv::Clock& clock, double pollInterval, Hooks hooks);
    ~BRVLiftwellLink() override;
    BRVLiftwellLink(const BRVLiftwellLink&) = delete;
    BRVLiftwellLink& operator=(const BRVLiftwellLink&) = delete;

    // Starts looking for the daemon in `directory` (nothing: the argument
    // after "-p" of this process, else the locator's default directory); the
    // watch gathers changes for `fileEventsLatency` seconds before it reports.
    void start(std::optional<std::string> directory, double fileEventsLatency);
    void invalidate();

    bool hasLocatedService() const { return locator_ && locator_->hasLocatedService(); }
    std::int64_t port() const { return locator_ ? locator_->currentPort() : 0; }
    // Read for each request: a restarted daemon publishes a new token.
    std::optional<std::string> accessToken() { return locator_ ? locator_->accessToken() : std::nullopt; }
    bool isPolling() const { return pollTimer_ != nullptr; }
    Kind state() const { return state_; }

    // The locator's reports.
    void locator(liftwell::BRVLiftwellLocator* locator, std::int64_t foundLocalServiceWithPort) override;
    void locatorRemovedLocalService(liftwell::BRVLiftwellLocator* locator) override;

private:
    void post(Event event);
    void handle(Event event);
    void transition(Kind to);

    brv::Clock& clock_;
    double pollInterval_;
    Hooks hooks_;
    Kind state_ = Kind::searching;
    std::unique_ptr<liftwell::BRVLiftwellLocator> locator_;
    std::unique_ptr<brv::Timer> pollTimer_;
    // Not stopped by an invalidation: the user still hears of a daemon gone.
    std::unique_ptr<brv::Timer> missingDaemonTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace recorder
