/*
 * Runs one save probe as a small state machine. waitForPresentationToSaveCompletion sets up the
 * probe and starts the ticks on queue_; tick() moves step_ from 0 (open) through 1 (save) and 2
 * (file exists) to 3 (file has content), and finish() hands the result to the completion queue. A
 * non-null completion_ means the probe is still running. self_ keeps the monitor alive meanwhile,
 * so finish() and cancel() both have to clear it.
 */
#include "deckhand/BRVFileSaveMonitor.h"

#include <QUuid>

#include "Groundwork/BRVLog.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"

namespace keynote {

std::shared_ptr<BRVFileSaveMonitor> BRVFileSaveMonitor::create(std::shared_ptr<brv::scripting::Application> application,
                                                               std::filesystem::path temporaryDirectory,
                                                               Environment environment) {
    // The constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<BRVFileSaveMonitor>(
        new BRVFileSaveMonitor(std::move(application), std::move(temporaryDirectory), std::move(environment)));
}

BRVFileSaveMonitor::BRVFileSaveMonitor(std::shared_ptr<brv::scripting::Application> application,
                                       std::filesystem::path temporaryDirectory, Environment environment)
    : application_(std::move(application)),
      temporaryDirectoryURL_(std::move(temporaryDirectory)),
      environment_(std::move(environment)),
      queue_(std::make_unique<brv::dispatch::SerialQueue>("BRVFileSaveMonitor queue")) {}

BRVFileSaveMonitor::~BRVFileSaveMonitor() {
    // The timer posts to *queue_, so it goes before the queue does.
    timer_.reset();
    // A thread cannot join itself: the completion queue ends this one, through a
    // hand-over every tool can follow.
    if (queue_ && queue_->isCurrent())
        environment_.completionQueue.async([queue = std::shared_ptr<brv::dispatch::SerialQueue>(std::move(queue_))] {});
}

void BRVFileSaveMonitor::waitForPresentationToSaveCompletion(Completion completion) {
    completion_ = std::move(completion);
    // A fresh name per probe, so a file left from an earlier one cannot pass for this copy.
    std::string name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".key";
    probeCopy_ = temporaryDirectoryURL_ / name;
    startTime_ = environment_.clock.now();
    self_ = shared_from_this();
    std::weak_ptr<BRVFileSaveMonitor> weak = self_;
    auto run = [weak] {
        if (auto monitor = weak.lock()) monitor->tick();
    };
    timer_ = brv::dispatch::scheduleRepeating(environment_.clock, brv::Clock::Seconds(1), *queue_, run);
    // The first tick comes at once.
    queue_->async(run);
}

void BRVFileSaveMonitor::cancel() {
    // Runs between ticks; a tick already queued then finds no completion_ and returns at once.
    queue_->sync([this] {
        if (timer_) timer_->stop();
        completion_ = nullptr;
        self_.reset();
    });
}

void BRVFileSaveMonitor::tick() {
    if (!completion_) return;
    // Checked only after the request, since the first tick is what starts the program.
    if (documentRequested_ && !application_->isRunning()) {
        groundwork::BRVLog("Failed to launch Keynote to detect save status");
        return finish(keynoteStoppedWhileSavingError());
    }
    std::chrono::duration<double> elapsed = environment_.clock.now() - startTime_;
    if (elapsed > environment_.overallTimeout) {
        groundwork::BRVLog("Keynote did not finish saving within %.0f s", environment_.overallTimeout.count());
        return finish(keynoteStoppedWhileSavingError());
    }
    // The steps fall through, so one tick may pass several. A failed open leaves step_ at 0, and
    // the next tick tries again.
    if (step_ == 0) {
        application_->activate();
        environment_.workspace.openFile(environment_.emptyDocumentPath.string(), "Keynote");
        probeDocument_ = application_->open(environment_.emptyDocumentPath.string());
        documentRequested_ = true;
        if (!probeDocument_) {
            groundwork::BRVLog("Couldn't open document");
            return;
        }
        step_ = 1;
    }
    if (step_ == 1) {
        probeDocument_->saveTo(probeCopy_.string());
        step_ = 2;
    }
    std::error_code ec;
    if (step_ == 2) {
        if (!std::filesystem::exists(probeCopy_, ec)) {
            groundwork::BRVLog("File doesn't exist");
            return;
        }
        step_ = 3;
    }
    if (step_ == 3) {
        auto size = std::filesystem::file_size(probeCopy_, ec);
        // On failure file_size returns the largest value, which would pass as content below.
        if (ec) size = 0;
        groundwork::BRVLog("File size %llu", static_cast<unsigned long long>(size));
        if (size > 0) {
            probeDocument_->close(brv::scripting::SaveOption::No);
            // Removed here because finish() removes the copy only on an error.
            std::filesystem::remove(probeCopy_, ec);
            finish(std::nullopt);
        }
    }
}

void BRVFileSaveMonitor::finish(const std::optional<brv::Error>& error) {
    if (timer_) timer_->stop();
    if (error) {
        std::error_code ec;
        std::filesystem::remove(probeCopy_, ec);
    }
    Completion completion = std::move(completion_);
    // A moved-from std::function has an unspecified value; tick() relies on this one being empty.
    completion_ = nullptr;
    environment_.completionQueue.async([completion, error] { completion(error); });
    // The tick that runs this holds the monitor until it returns.
    self_.reset();
}

}  // namespace keynote
