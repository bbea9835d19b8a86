#pragma once

// Probes that the presentation program has finished the saves it was asked
// for: it has the program open a small document of our own, save it under a
// new name, and waits until that file exists and is not empty. The program
// handles its commands in order, so once the probe's copy is written every
// save asked for before it is too. Ticks come every second on the monitor's
// own queue; the probe fails with code 6 when the program stops running
// after it was asked, or when the overall time-out passes. The probe copy is
// removed once it has been seen.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/Dispatch.h"
#include "scripting/Scripting.h"

namespace keynote {

class BRVFileSaveMonitor : public std::enable_shared_from_this<BRVFileSaveMonitor> {
public:
    using Completion = std::function<void(const std::optional<brv::Error>&)>;

    struct Environment {
        brv::scripting::Workspace& workspace;
        brv::Clock& clock;
        brv::dispatch::Queue& completionQueue;  // the main queue
        std::filesystem::path emptyDocumentPath;
        brv::Clock::Seconds overallTimeout;
    };

    static std::shared_ptr<BRVFileSaveMonitor> create(std::shared_ptr<brv::scripting::Application> application,
                                                      std::filesystem::path temporaryDirectory,
                                                      Environment environment);
    ~BRVFileSaveMonitor();

    // The completion runs once, on the completion queue.
    void waitForPresentationToSaveCompletion(Completion completion);
    // For an owner that goes before the probe ends: stops the ticks and
    // drops the completion, and returns once no tick is running, so nothing
    // reaches the workspace or the clock of the environment any more.
    void cancel();

private:
    BRVFileSaveMonitor(std::shared_ptr<brv::scripting::Application> application,
                       std::filesystem::path temporaryDirectory, Environment environment);
    void tick();
    void finish(const std::optional<brv::Error>& error);

    std::shared_ptr<brv::scripting::Application> application_;
    std::filesystem::path temporaryDirectoryURL_;
    Environment environment_;
    std::filesystem::path probeCopy_;
    brv::Clock::TimePoint startTime_;
    bool documentRequested_ = false;
    int step_ = 0;
    std::shared_ptr<brv::scripting::Document> probeDocument_;
    Completion completion_;
    std::unique_ptr<brv::Timer> timer_;
    std::shared_ptr<BRVFileSaveMonitor> self_;
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
};

}  // namespace keynote
