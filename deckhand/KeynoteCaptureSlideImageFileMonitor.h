#pragma once

// Waits for the program's exported slide images and moves each wanted one
// into the presentation folder under the name the application was told.
// Checks come every 0.5 s on the monitor's own file queue, which also makes
// the moves and the finish, so a check never races a move. A move replaces
// an existing file atomically; one that fails keeps its image expected. The
// monitor finishes with success when every image is in place, or with code 5
// at the first check after 90 s. It keeps itself alive until it has finished
// or is cancelled, and ends on its owner's queue (a thread cannot join
// itself).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/Dispatch.h"

namespace keynote {

inline constexpr double KeynoteCaptureSlideImageFileMonitorTimeout = 90.0;

class KeynoteCaptureSlideImageFileMonitor : public std::enable_shared_from_this<KeynoteCaptureSlideImageFileMonitor> {
public:
    using Completion = std::function<void(const std::optional<brv::Error>&)>;

    static std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> create(std::set<std::string> imageFileNames,
                                                                       std::filesystem::path inDirectory,
                                                                       std::filesystem::path toTargetDirectory,
                                                                       brv::Clock& clock, brv::dispatch::Queue& owner);
    ~KeynoteCaptureSlideImageFileMonitor();

    double timeout() const { return KeynoteCaptureSlideImageFileMonitorTimeout; }
    // The completion runs once, on the monitor's file queue.
    void startWithCompletion(Completion completion);
    // For an owner that goes before the monitor finishes: stops the checks
    // and drops the completion, and returns once no check is running, so
    // nothing reaches the clock any more. True when the completion had not
    // run yet (it never will now).
    bool cancel();

    std::set<std::string> filesLeftToVerify() const;

private:
    KeynoteCaptureSlideImageFileMonitor(std::set<std::string> names, std::filesystem::path in,
                                        std::filesystem::path target, brv::Clock& clock, brv::dispatch::Queue& owner);
    void check();
    bool moveIfPresent(const std::string& name);
    void monitorDidFinishWithSuccess(bool success);

    mutable std::mutex mutex_;  // guards filesLeftToVerify_ for readers off the file queue
    std::set<std::string> filesLeftToVerify_;
    std::filesystem::path inDirectoryURL_;
    std::filesystem::path targetDirectoryURL_;
    brv::Clock& clock_;
    // Where the monitor ends when its own queue drops the last reference.
    brv::dispatch::Queue& owner_;
    brv::Clock::TimePoint startTime_;
    Completion completion_;
    std::unique_ptr<brv::Timer> imageFileVerificationTimer_;
    std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> self_;
    std::unique_ptr<brv::dispatch::SerialQueue> moveImageFileQueue_;
};

}  // namespace keynote
