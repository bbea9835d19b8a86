#include "deckhand/KeynoteCaptureSlideImageFileMonitor.h"

#include <cstdio>

#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "deckhand/DirectoryHandle.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"

namespace keynote {

namespace {

constexpr brv::Clock::Seconds kCheckInterval{0.5};

std::string joined(const std::set<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : "\n") + name;
    return text;
}

}  // namespace

std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> KeynoteCaptureSlideImageFileMonitor::create(
    std::set<std::string> imageFileNames, std::filesystem::path inDirectory, std::filesystem::path toTargetDirectory,
    brv::Clock& clock, brv::dispatch::Queue& owner) {
    return std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>(new KeynoteCaptureSlideImageFileMonitor(
        std::move(imageFileNames), std::move(inDirectory), std::move(toTargetDirectory), clock, owner));
}

KeynoteCaptureSlideImageFileMonitor::KeynoteCaptureSlideImageFileMonitor(std::set<std::string> names,
                                                                         std::filesystem::path in,
                                                                         std::filesystem::path target,
                                                                         brv::Clock& clock, brv::dispatch::Queue& owner)
    : filesLeftToVerify_(std::move(names)),
      inDirectoryURL_(std::move(in)),
      targetDirectoryURL_(std::move(target)),
      clock_(clock),
      owner_(owner),
      moveImageFileQueue_(
          std::make_unique<brv::dispatch::SerialQueue>("KeynoteCaptureSlideImageFileMonitor file queue")) {}

KeynoteCaptureSlideImageFileMonitor::~KeynoteCaptureSlideImageFileMonitor() {
    imageFileVerificationTimer_.reset();
    // The last reference may go on the file queue itself (the tick that
    // finished), whose thread cannot join itself: the owner's queue ends it,
    // through a hand-over every tool can follow.
    if (moveImageFileQueue_ && moveImageFileQueue_->isCurrent())
        owner_.async([queue = std::shared_ptr<brv::dispatch::SerialQueue>(std::move(moveImageFileQueue_))] {});
}

std::set<std::string> KeynoteCaptureSlideImageFileMonitor::filesLeftToVerify() const {
    std::lock_guard lock(mutex_);
    return filesLeftToVerify_;
}

void KeynoteCaptureSlideImageFileMonitor::startWithCompletion(Completion completion) {
    completion_ = std::move(completion);
    startTime_ = clock_.now();
    self_ = shared_from_this();
    groundwork::BRVLog("Image File Monitor - Waiting for these expected slide images:\n%s",
                       joined(filesLeftToVerify()).c_str());
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weak = self_;
    imageFileVerificationTimer_ =
        brv::dispatch::scheduleRepeating(clock_, kCheckInterval, *moveImageFileQueue_, [weak] {
            if (auto monitor = weak.lock()) monitor->check();
        });
}

bool KeynoteCaptureSlideImageFileMonitor::cancel() {
    bool pending = false;
    moveImageFileQueue_->sync([this, &pending] {
        if (imageFileVerificationTimer_) imageFileVerificationTimer_->stop();
        pending = static_cast<bool>(completion_);
        completion_ = nullptr;
        // The caller holds the monitor: it does not end on its own queue here.
        self_.reset();
    });
    return pending;
}

bool KeynoteCaptureSlideImageFileMonitor::moveIfPresent(const std::string& name) {
    std::error_code ec;
    std::filesystem::path plain = inDirectoryURL_ / name;
    std::string alternativeName = name.substr(0, name.size() - 4) + ".jpeg";
    // Only an image the program wrote: a link in its place would bring
    // whatever it points to into the recording.
    std::filesystem::path candidate = plain;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(candidate, ec))) {
        candidate = inDirectoryURL_ / alternativeName;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(candidate, ec))) return false;
    }
    std::filesystem::path target = targetDirectoryURL_ / name;
    // Into the folder the target path is, not one a link leads to; rename()
    // replaces a file already there in one step.
    int failure = 0;
    DirectoryHandle folder = DirectoryHandle::open(targetDirectoryURL_, DirectoryHandle::Missing::Fail, &failure);
    if (folder.isOpen()) failure = folder.moveHere(candidate, name);
    if (failure != 0) {
        groundwork::BRVLog("Image File Monitor - Could not move slide image file from:%s to:%s\nError: %s",
                           plain.c_str(), target.c_str(), brv::systemText(failure).c_str());
        return false;
    }
    return true;
}

void KeynoteCaptureSlideImageFileMonitor::check() {
    if (!completion_) return;
    std::chrono::duration<double> elapsed = clock_.now() - startTime_;
    if (std::abs(elapsed.count()) > timeout()) {
        groundwork::BRVLog("Image File Monitor - timeout waiting for files");
        std::set<std::string> left = filesLeftToVerify();
        if (!left.empty()) groundwork::BRVLog("Image File Monitor - files still missing:\n%s", joined(left).c_str());
        monitorDidFinishWithSuccess(left.empty());
        return;
    }
    std::set<std::string> stillExpected;
    for (const auto& name : filesLeftToVerify())
        if (!moveIfPresent(name)) stillExpected.insert(name);
    {
        std::lock_guard lock(mutex_);
        filesLeftToVerify_ = stillExpected;
    }
    if (stillExpected.empty()) monitorDidFinishWithSuccess(true);
}

void KeynoteCaptureSlideImageFileMonitor::monitorDidFinishWithSuccess(bool success) {
    if (imageFileVerificationTimer_) imageFileVerificationTimer_->stop();
    groundwork::BRVLog("Image File Monitor - monitor did finish with success: %d", success ? 1 : 0);
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completion(success ? std::nullopt : std::optional<brv::Error>(slideImagesMissingError()));
    // Let go on the owner's queue, so that the monitor (and its queue's
    // thread) mostly ends there; the tick that runs this still holds it.
    owner_.async([self = std::move(self_)] {});
}

}  // namespace keynote
