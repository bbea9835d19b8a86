#include "recorder/App/SessionStatusPoll.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVPoller.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/ListedRecordings.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/ServerRecordAdapters.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/RecorderService.h"

namespace brivaro::app {

// Named, not file-local: the poll's core, declared in the header, holds them.
namespace sessionstatus {

// Owned by the poller queue: what the next call asks for, and of whom. The
// service is made on the main queue, where the sign-in it reads lives.
struct Feed {
    std::vector<std::string> sessionIds;
    std::shared_ptr<RecorderService> service;
};

// One answer being applied: the sessions, how far it got, and each session
// id's first recording in list order.
struct Answer {
    std::vector<SimpleSession> sessions;
    std::size_t next = 0;
    std::unordered_map<std::string, recorder::Recording*> firstRecording;
    // A save deleted recordings, so the map may point at freed ones.
    bool stale = true;
};

}  // namespace sessionstatus

using sessionstatus::Answer;
using sessionstatus::Feed;

struct SessionStatusPoll::Core : std::enable_shared_from_this<Core> {
    explicit Core(AppContext& c) : context(c) {}

    // On the poller queue.
    static bool poll(const std::shared_ptr<Feed>& feed, const std::weak_ptr<Core>& owner);
    void collectSessionIds();
    void take(std::vector<SimpleSession> sessions);
    void applySlice(std::uint64_t answer);

    AppContext& context;
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    // Owned by the main queue.
    int storeObserver = 0;
    std::shared_ptr<RecorderService> service;
    std::string serviceServer;
    bool running = false;
    std::optional<Answer> answer;
    std::uint64_t answers = 0;
};

bool SessionStatusPoll::Core::poll(const std::shared_ptr<Feed>& feed, const std::weak_ptr<Core>& owner) {
    // Nothing to ask: the recordings have no sessions.
    if (feed->sessionIds.empty() || !feed->service) return true;
    std::vector<SimpleSession> sessions;
    try {
        sessions = feed->service->getSessions(feed->sessionIds);
    } catch (const std::exception& e) {
        groundwork::BRVLog("Exception trying to update session status: %s", e.what());
        return false;
    }
    brv::dispatch::postToMainWeakly<Core>(
        owner, [sessions = std::move(sessions)](Core& core) mutable { core.take(std::move(sessions)); });
    return true;
}

void SessionStatusPoll::Core::collectSessionIds() {
    BRV_CHECK_ON_MAIN_QUEUE();
    std::vector<std::string> ids;
    for (recorder::Recording* recording : listedRecordings(context.store())) {
        auto id = recording->SessionID();
        // One id the server cannot read would fail every call.
        if (id && isGuid(*id)) ids.push_back(std::move(*id));
    }
    // A new site (a sign-in since the last collection) gets a service of its own.
    if (!service || serviceServer != context.environment.server()) {
        service = context.environment.service();
        serviceServer = context.environment.server();
    }
    context.pollerQueue->async([feed = feed, ids = std::move(ids), service = service]() mutable {
        feed->sessionIds = std::move(ids);
        feed->service = std::move(service);
    });
}

void SessionStatusPoll::Core::take(std::vector<SimpleSession> sessions) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A newer answer replaces what is left of an older one.
    answer.emplace();
    answer->sessions = std::move(sessions);
    applySlice(++answers);
}

void SessionStatusPoll::Core::applySlice(std::uint64_t current) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!answer || current != answers) return;
    if (answer->stale) {
        answer->firstRecording.clear();
        for (recorder::Recording* recording : listedRecordings(context.store())) {
            if (const auto id = recording->SessionID()) answer->firstRecording.emplace(*id, recording);
        }
        answer->stale = false;
    }
    const std::size_t end = std::min(answer->sessions.size(), answer->next + kSliceSize);
    for (; answer->next < end; ++answer->next) {
        const SimpleSession& session = answer->sessions[answer->next];
        if (!session.publicID) continue;
        const auto found = answer->firstRecording.find(*session.publicID);
        if (found != answer->firstRecording.end()) recorder::updateRecordingWithSession(*found->second, session);
    }
    if (answer->next == answer->sessions.size()) {
        answer.reset();
        return;
    }
    brv::dispatch::postToMainWeakly<Core>(weak_from_this(), [current](Core& core) { core.applySlice(current); });
}

SessionStatusPoll::SessionStatusPoll(AppContext& context) : core_(std::make_shared<Core>(context)) {
    poller_ = std::make_unique<groundwork::BRVPoller>(
        kPollerName, kPollInterval, context.pollerQueue,
        [feed = core_->feed, owner = std::weak_ptr<Core>(core_)] { return Core::poll(feed, owner); }, context.clock);
    // Kept while stopped too: an answer still being applied must hear of deletions.
    core_->storeObserver = context.store().addChangeObserver([&core = *core_](const recorder::StoreChanges& changes) {
        if (changes.deletedCount > 0 && core.answer) core.answer->stale = true;
        if (core.running) core.collectSessionIds();
    });
}

SessionStatusPoll::~SessionStatusPoll() {
    BRV_CHECK_ON_MAIN_QUEUE();
    poller_->stopPolling();
    core_->context.store().removeChangeObserver(core_->storeObserver);
}

void SessionStatusPoll::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (core_->running) return;
    core_->running = true;
    // Handed to the poller queue before the first call is.
    core_->collectSessionIds();
    poller_->startPolling();
}

void SessionStatusPoll::stop() {
    BRV_CHECK_ON_MAIN_QUEUE();
    core_->running = false;
    poller_->stopPolling();
}

void SessionStatusPoll::setRunning(bool running) {
    if (running) {
        start();
    } else {
        stop();
    }
}

bool SessionStatusPoll::isRunning() const { return core_->running; }

}  // namespace brivaro::app
