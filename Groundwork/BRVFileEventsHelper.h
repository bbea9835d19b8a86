#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Groundwork/BRVFileEventsHelperDelegate.h"
#include "base/Clock.h"
#include "watch/DirectoryWatcher.h"

namespace groundwork {

// Watches one directory (and the folders below it) and tells its delegate, one
// path at a time, in which directories something changed. Changes are
// gathered over `latency` (5 s unless told otherwise) and handed over
// together, on the Qt event loop of the thread that started watching.
class BRVFileEventsHelper {
public:
    explicit BRVFileEventsHelper(brv::Clock::Seconds latency = brv::Clock::Seconds(5.0));
    ~BRVFileEventsHelper();
    BRVFileEventsHelper(const BRVFileEventsHelper&) = delete;
    BRVFileEventsHelper& operator=(const BRVFileEventsHelper&) = delete;

    // Watches `path` from now on; a watch already running is stopped first.
    // Returns false (and logs why) when the directory cannot be watched.
    bool startWatchingDirectory(const std::string& path);
    // Stops reporting; changes gathered but not yet handed over are dropped.
    void stopWatching();
    // Hands one changed path to the delegate.
    void pathUpdated(const std::string& path);

    BRVFileEventsHelperDelegate* delegate() const { return delegate_; }
    void setDelegate(BRVFileEventsHelperDelegate* delegate) { delegate_ = delegate; }
    // The watched directory; empty while not watching.
    const std::string& path() const { return path_; }
    bool isWatching() const { return watcher_.isWatching(); }

private:
    void batchArrived(const std::vector<std::string>& paths);

    BRVFileEventsHelperDelegate* delegate_ = nullptr;
    std::string path_;
    brv::watch::DirectoryWatcher watcher_;
    // Bumped by every start and stop, so that a delegate that stops (or
    // destroys) the helper ends the batch being handed over.
    std::shared_ptr<unsigned> generation_ = std::make_shared<unsigned>(0);
};

}  // namespace groundwork
