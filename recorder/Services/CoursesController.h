#pragma once

// The list of folders (session groups with their sessions) the user may
// record into, polled from the recorder service every five seconds while
// somebody is signed in and polling is wanted. The recording window switches
// polling off while it records. Each new list replaces the content on the
// main queue and is announced to the "CoursesUpdated" observers; a failed
// poll keeps the list and is retried by the poller.
//
// Main queue only. A poll blocks the poller queue for its SOAP call and
// posts its list to the main queue; nothing waits for the other side. A list
// that arrives after the signed-in state changed belongs to the earlier
// sign-in and is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/BRVPoller.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/RecorderService.h"

namespace brv {
class Clock;
class UserDefaults;
namespace dispatch {
class Queue;
}
}  // namespace brv

namespace brivaro {

class LoginController;

class CoursesController : public std::enable_shared_from_this<CoursesController> {
public:
    struct Environment {
        brv::Clock* clock = nullptr;  // required: the poll interval, the retry pauses and the calls' time-outs
        // required: the application's serial poller queue, not the main queue
        std::shared_ptr<brv::dispatch::Queue> pollerQueue;
        brv::UserDefaults* settings = nullptr;  // required: "Server", read by each poll
        // CA bundle, cookie storage and SOAP logging of the polls; the clock is the one above.
        RecorderService::Options serviceOptions;
        groundwork::BRVRetryController::RandomSource random;  // the retry pauses' jitter; empty: the process's
    };

    static constexpr const char* kPollerName = "GetSessionGroups";
    static constexpr double kPollInterval = 5.0;

    // Polling is wanted from the start; it runs once somebody is signed in.
    static std::shared_ptr<CoursesController> create(std::shared_ptr<LoginController> loginController,
                                                     Environment environment);
    ~CoursesController();
    CoursesController(const CoursesController&) = delete;
    CoursesController& operator=(const CoursesController&) = delete;

    bool updating() const { return updating_; }
    // A change starts or stops polling; the same value changes nothing.
    void setUpdating(bool updating);

    // The current folder list, in the server's order.
    const std::vector<SimpleSessionGroup>& content() const { return content_; }
    // The first folder whose publicID is exactly `guid` (letter case included).
    std::optional<SimpleSessionGroup> sessionGroupWithGUID(const std::string& guid) const;

    // A list has arrived since the signed-in state last changed.
    bool updatedSinceLastLogin() const { return updatedSinceLastLogin_; }
    void setUpdatedSinceLastLogin(bool updated) { updatedSinceLastLogin_ = updated; }

    groundwork::BRVPoller& sessionGroupPoller() { return *poller_; }

    // "CoursesUpdated": called on the main queue after the content was
    // replaced; `isUpdate` false for the first list after each change of the
    // signed-in state, true for every later one. Observers may add or remove
    // observers. Returns a token for removing the observer.
    using CoursesUpdatedObserver = std::function<void(bool isUpdate)>;
    int addCoursesUpdatedObserver(CoursesUpdatedObserver observer);
    void removeCoursesUpdatedObserver(int token);

private:
    // What a poll on the poller queue reads: its settings, and the sign-in
    // its list belongs to.
    struct PollContext {
        brv::UserDefaults* settings = nullptr;
        RecorderService::Options serviceOptions;
        std::atomic<std::uint64_t> signIn{0};
    };

    CoursesController(std::shared_ptr<LoginController> loginController, Environment environment);
    void start();
    static bool poll(const std::shared_ptr<PollContext>& context, const std::weak_ptr<CoursesController>& owner);
    void loggedInChanged();
    void switchPolling();
    void takeList(std::uint64_t signIn, std::vector<SimpleSessionGroup> groups);

    std::shared_ptr<LoginController> loginController_;
    Environment env_;
    std::shared_ptr<PollContext> pollContext_ = std::make_shared<PollContext>();
    std::unique_ptr<groundwork::BRVPoller> poller_;
    int loggedInObserver_ = 0;
    bool updating_ = true;
    bool updatedSinceLastLogin_ = false;
    std::vector<SimpleSessionGroup> content_;
    std::map<int, CoursesUpdatedObserver> observers_;
    int nextObserver_ = 1;
};

}  // namespace brivaro
