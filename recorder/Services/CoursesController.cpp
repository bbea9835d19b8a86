/*
 * Runs the folder polling as a static poll that needs no living controller: it reads the shared
 * PollContext on the poller queue, fetches the groups and posts them to takeList on the main
 * queue. The context's signIn number ties the two sides together, since loggedInChanged raises it
 * and takeList compares it. switchPolling is the one place that starts or stops the poller, from
 * the wish in updating_ and the coordinator's signed-in state.
 */
#include "recorder/Services/CoursesController.h"

#include <exception>

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

std::shared_ptr<CoursesController> CoursesController::create(std::shared_ptr<LoginController> loginController,
                                                             Environment environment) {
    std::shared_ptr<CoursesController> controller(
        new CoursesController(std::move(loginController), std::move(environment)));
    // Must follow the shared_ptr above: inside the constructor weak_from_this() would still be
    // empty, and neither the poller nor the observer could reach the controller.
    controller->start();
    return controller;
}

CoursesController::CoursesController(std::shared_ptr<LoginController> loginController, Environment environment)
    : loginController_(std::move(loginController)), env_(std::move(environment)) {
    pollContext_->settings = env_.settings;
    pollContext_->serviceOptions = env_.serviceOptions;
    pollContext_->serviceOptions.clock = env_.clock;
}

void CoursesController::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The poller's function owns the context but holds the controller weakly, so a poll still
    // blocked in its call keeps its settings without prolonging the controller's life.
    poller_ = std::make_unique<groundwork::BRVPoller>(
        kPollerName, kPollInterval, env_.pollerQueue,
        [context = pollContext_, owner = weak_from_this()] { return poll(context, owner); }, *env_.clock, env_.random);
    loggedInObserver_ = loginController_->addLoggedInObserver([weak = weak_from_this()](bool) {
        if (const auto self = weak.lock()) self->loggedInChanged();
    });
    // Somebody may be signed in already, and no notice would announce that again.
    switchPolling();
}

CoursesController::~CoursesController() { loginController_->removeLoggedInObserver(loggedInObserver_); }

void CoursesController::setUpdating(bool updating) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (updating == updating_) return;
    updating_ = updating;
    switchPolling();
}

// Runs at every notice, even one repeating the same state, so a second sign-in also makes the next
// list a first one.
void CoursesController::loggedInChanged() {
    updatedSinceLastLogin_ = false;
    ++pollContext_->signIn;
    switchPolling();
}

void CoursesController::switchPolling() {
    if (updating_ && loginController_->loggedIn()) {
        poller_->startPolling();
    } else {
        poller_->stopPolling();
    }
}

bool CoursesController::poll(const std::shared_ptr<PollContext>& context,
                             const std::weak_ptr<CoursesController>& owner) {
    // Read before the request: a poll begun under number 3 whose reply comes after a change to 4
    // still carries 3 and is dropped.
    const std::uint64_t signIn = context->signIn;
    const auto server = context->settings->stringForKey(settingkeys::kServer);
    if (!server || server->empty()) {
        groundwork::BRVLog("Exception getting group: no server");
        return false;
    }
    std::vector<SimpleSessionGroup> groups;
    try {
        RecorderService service(*server, false, context->serviceOptions);
        groups = service.getSessionGroups();
    } catch (const std::exception& e) {
        groundwork::BRVLog("Exception getting group: %s", e.what());
        return false;
    }
    brv::dispatch::postToMainWeakly<CoursesController>(
        owner, [signIn, groups = std::move(groups)](CoursesController& self) mutable {
            self.takeList(signIn, std::move(groups));
        });
    return true;
}

void CoursesController::takeList(std::uint64_t signIn, std::vector<SimpleSessionGroup> groups) {
    if (signIn != pollContext_->signIn) return;
    content_ = std::move(groups);
    // Taken before the flag is set, otherwise the first list would be announced as an update.
    const bool isUpdate = updatedSinceLastLogin_;
    updatedSinceLastLogin_ = true;
    // A copy: an observer may add or remove observers.
    const auto observers = observers_;
    for (const auto& [token, observer] : observers) {
        // Skips an observer that an earlier one removed during this round.
        if (observers_.count(token) && observer) observer(isUpdate);
    }
}

std::optional<SimpleSessionGroup> CoursesController::sessionGroupWithGUID(const std::string& guid) const {
    for (const auto& group : content_) {
        if (group.publicID == guid) return group;
    }
    return std::nullopt;
}

int CoursesController::addCoursesUpdatedObserver(CoursesUpdatedObserver observer) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void CoursesController::removeCoursesUpdatedObserver(int token) { observers_.erase(token); }

}  // namespace brivaro
