/*
 * Splits each batch from the directory watcher into single delegate calls, and ends a batch early
 * once the watch it belongs to is over.
 */
#include "Groundwork/BRVFileEventsHelper.h"

#include "Groundwork/BRVLog.h"

namespace groundwork {

BRVFileEventsHelper::BRVFileEventsHelper(brv::Clock::Seconds latency) : watcher_(latency) {}

BRVFileEventsHelper::~BRVFileEventsHelper() { stopWatching(); }

bool BRVFileEventsHelper::startWatchingDirectory(const std::string& path) {
    stopWatching();
    brv::Error error;
    const bool started = watcher_.start(
        path, [this](const std::vector<std::string>& paths) { batchArrived(paths); }, &error);
    if (!started) {
        BRVLogError("Unable to watch directory %s: %s", path.c_str(), error.message().c_str());
        return false;
    }
    // Set only after a successful start, so a failed one leaves the path empty, as stopWatching()
    // left it.
    path_ = path;
    return true;
}

void BRVFileEventsHelper::stopWatching() {
    ++*generation_;
    watcher_.stop();
    path_.clear();
}

void BRVFileEventsHelper::pathUpdated(const std::string& path) {
    if (delegate_) delegate_->fileEventsHelper(this, path);
}

void BRVFileEventsHelper::batchArrived(const std::vector<std::string>& paths) {
    // The delegate may destroy this helper, so the loop holds the counter weakly and checks it
    // before touching a member again. If the first of three paths makes the delegate stop, the
    // counter no longer matches and the other two are dropped.
    std::weak_ptr<unsigned> alive = generation_;
    const unsigned batchGeneration = *generation_;
    for (const std::string& path : paths) {
        auto generation = alive.lock();
        if (!generation || *generation != batchGeneration) return;
        pathUpdated(path);
    }
}

}  // namespace groundwork
