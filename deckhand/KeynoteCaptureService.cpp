#include "KeynoteCaptureService.h"

#include <cstdio>
#include <fstream>

#include <QUuid>

#include "BRVFileSaveMonitor.h"
#include "BRVLog.h"
#include "KeynoteCaptureConstants.h"
#include "KeynoteCaptureServiceErrors.h"
#include "KeynoteInstallHelper.h"
#include "KeynoteTextExtractor.h"

namespace keynote {

namespace {

using groundwork::BRVLog;
namespace fs = std::filesystem;

constexpr const char* kTerminationReason = "Keynote Detection Started";
constexpr std::chrono::duration<double> kScriptingTimeout{30};

std::string newUpperCaseUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

void logScriptingFailure(const brv::Error& error) {
    if (error.code() == brv::scripting::kReplyTimedOutCode)
        BRVLog("<!> Got an AppleEvent timeout");
    else
        BRVLog("<!> Sending Apple Event to Keynote failed. Error:\n%s", error.message().c_str());
}

std::string rectText(const brv::scripting::Rect& r) {
    char text[128];
    std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", r.x, r.y, r.width, r.height);
    return text;
}

// Replaces the file in one step, so a reader never sees half of it.
void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    fs::path temporary = path;
    temporary += ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
}

}  // namespace

std::shared_ptr<KeynoteCaptureService> KeynoteCaptureService::create(
    const KeynoteCaptureEnvironment& environment, std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) {
    std::shared_ptr<KeynoteCaptureService> service(new KeynoteCaptureService(environment, std::move(delegate)));
    brv::Error error;
    if (!createDirectoryIfNeededAtFilePath(service->temporaryDirectoryURL_, &error)) {
        BRVLog("Failed to create temporary directory: %s", service->temporaryDirectoryURL_.c_str());
        return nullptr;
    }
    BRVLog("KeynoteCaptureService is initialized with sandbox directory: %s", environment.workingFolder.c_str());
    return service;
}

KeynoteCaptureService::KeynoteCaptureService(const KeynoteCaptureEnvironment& environment,
                                             std::shared_ptr<KeynoteCaptureServiceDelegate> delegate)
    : environment_(environment),
      delegate_(std::move(delegate)),
      temporaryDirectoryURL_(environment.workingFolder / "temp") {}

KeynoteCaptureService::~KeynoteCaptureService() {
    observedWorkspace_.reset();
    periodicTimer_.reset();
    if (terminationDisabled_ && environment_.termination)
        environment_.termination->enableAutomaticTermination(kTerminationReason);
}

std::shared_ptr<KeynoteCaptureServiceDelegate> KeynoteCaptureService::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_;
}

void KeynoteCaptureService::setDelegate(std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

bool KeynoteCaptureService::createDirectoryIfNeededAtFilePath(const std::optional<fs::path>& path, brv::Error* error) {
    if (!path || path->empty()) {
        BRVLog("Can't create directory, specified path is nil.");
        brv::assignError(error, directoryCreationFailureError());
        return false;
    }
    std::error_code ec;
    fs::file_status status = fs::status(*path, ec);
    if (fs::is_directory(status)) return true;
    if (fs::exists(status)) {
        BRVLog("Can't create capture directory, file with same name already exists");
        brv::assignError(error, capturePathNotADirectoryError(path->string()));
        return false;
    }
    fs::create_directories(*path, ec);
    if (ec) {
        BRVLog("Could not create capture directory. Error: %s", ec.message().c_str());
        brv::assignError(error, brv::Error("NSCocoaErrorDomain", ec.value(), ec.message(), std::nullopt,
                                           {{"NSFilePath", path->string()}}));
        return false;
    }
    return true;
}

std::string KeynoteCaptureService::imageFileNameForSlideNumber(int64_t slideNumber) {
    char name[48];
    std::snprintf(name, sizeof name, "%s.%03lld.jpg", "slide", static_cast<long long>(slideNumber));
    return name;
}

// ---------------------------------------------------------------------------
// Calls

void KeynoteCaptureService::startDetectionAndCaptureTo(const std::optional<std::string>& captureDirectory,
                                                       const std::optional<std::string>& recordingId,
                                                       ErrorReply withErrorReply) {
    BRVLog("Start detection and capture requested to: %s", captureDirectory.value_or("(null)").c_str());
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    environment_.mainQueue.async([weak, captureDirectory, recordingId, reply = std::move(withErrorReply)] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->terminationDisabled_ && self->environment_.termination) {
            self->environment_.termination->disableAutomaticTermination(kTerminationReason);
            self->terminationDisabled_ = true;
        }
        auto fail = [&](const brv::Error& error) {
            if (reply) reply(error);
        };
        if (!captureDirectory) return fail(missingFileURLError());
        if (!recordingId) return fail(missingRecordingIDError());
        self->baseCaptureDirectoryURL_ = fs::path(*captureDirectory);
        self->baseWorkingDirectoryURL_ = self->environment_.workingFolder / *recordingId;
        brv::Error error;
        if (!createDirectoryIfNeededAtFilePath(self->baseCaptureDirectoryURL_, &error) ||
            !createDirectoryIfNeededAtFilePath(self->baseWorkingDirectoryURL_, &error))
            return fail(error);
        self->startMonitoring();
    });
}

void KeynoteCaptureService::stopDetectionAndCapture() {
    BRVLog("Stop detection and capture.");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    auto stop = [](KeynoteCaptureService& self) {
        if (self.terminationDisabled_ && self.environment_.termination) {
            self.environment_.termination->enableAutomaticTermination(kTerminationReason);
            self.terminationDisabled_ = false;
        }
        self.stopMonitoring();
        self.baseCaptureDirectoryURL_.reset();
        self.baseWorkingDirectoryURL_.reset();
    };
    // An invalidated connection drops its object right after this call, so
    // the stop cannot wait for a later turn.
    if (environment_.mainQueue.isCurrent()) return stop(*this);
    environment_.mainQueue.async([weak, stop] {
        if (auto self = weak.lock()) stop(*self);
    });
}

void KeynoteCaptureService::stopPresenting() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog("Stop presenting.");
    if (auto document = documentWithCurrentId()) document->stop();
}

void KeynoteCaptureService::setKeynotePollingInterval(double seconds) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (seconds < 0.25) BRVLog("polling of %f less than 0.25, not recommended", seconds);
    pollingInterval_ = seconds;
    if (periodicTimer_) scheduleTimer();
}

void KeynoteCaptureService::descriptionOfScriptableWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    std::optional<std::string> text;
    if (isKeynoteRunning()) text = descriptionOfCurrentScriptableWindows();
    environment_.mainQueue.async([reply, text] { reply(text); });
}

void KeynoteCaptureService::descriptionOfKeynoteWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    std::optional<std::string> text;
    if (isKeynoteRunning()) text = descriptionOfCurrentKeynoteWindows();
    environment_.mainQueue.async([reply, text] { reply(text); });
}

// ---------------------------------------------------------------------------
// Monitoring

void KeynoteCaptureService::startMonitoring() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (monitoringActive_) {
        BRVLog("Detection was already started! Stopping and restarting");
        stopMonitoring();
    }
    BRVLog("Started monitoring...");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    observedWorkspace_ = environment_.workspace.observe(environment_.mainQueue, [weak](const auto& notice) {
        if (auto self = weak.lock()) self->handleWorkspaceNotice(notice);
    });
    monitoringActive_ = true;
    // The running applications are evaluated at once, as if they had just changed.
    handleRunningApplicationsChanged();
}

void KeynoteCaptureService::stopMonitoring() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog("Stopped monitoring...");
    observedWorkspace_.reset();
    slideImageMonitors_.clear();
    handleKeynoteStopped();
    monitoringActive_ = false;
}

void KeynoteCaptureService::handleWorkspaceNotice(const brv::scripting::WorkspaceNotice& notice) {
    if (!observedWorkspace_) return;
    using Kind = brv::scripting::WorkspaceNotice::Kind;
    if (notice.kind == Kind::ProcessIdentifierChanged) {
        if (currentKeynoteRunningApplication_ &&
            currentKeynoteRunningApplication_->instanceId == notice.application.instanceId) {
            currentKeynoteRunningApplication_->processIdentifier = notice.application.processIdentifier;
            handleKeynotePIDChanged();
        }
        return;
    }
    handleRunningApplicationsChanged();
}

void KeynoteCaptureService::handleRunningApplicationsChanged() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog(">>> Running applications state has changed");
    std::vector<brv::scripting::RunningApplication> supported;
    for (const auto& application : environment_.workspace.runningApplications())
        if (application.bundleIdentifier == keynoteBundleIdentifier && application.bundle &&
            KeynoteInstallHelper::isSupportedKeynoteVersionForNewPlugin(application.bundle->shortVersion))
            supported.push_back(application);
    if (supported.size() > 1) BRVLog("More than 1 running Keynote application? Using the last.");

    // The watched copy has quit: it is stopped, and another supported copy,
    // if one runs, is watched in its place.
    if (currentKeynoteRunningApplication_) {
        bool stillRunning = false;
        for (const auto& application : supported)
            if (application.instanceId == currentKeynoteRunningApplication_->instanceId) stillRunning = true;
        if (stillRunning) return;
        handleKeynoteStopped();
        if (supported.empty()) {
            BRVLog("Notifying that Keynote terminated");
            if (auto d = delegate()) d->detectedKeynoteTerminated();
            return;
        }
    }
    if (supported.empty()) return;
    currentKeynoteRunningApplication_ = supported.back();
    handleKeynoteStarted();
    BRVLog("Notifying that Keynote launched");
    if (auto d = delegate()) d->detectedKeynoteLaunched();
}

void KeynoteCaptureService::handleKeynoteStarted() { scheduleTimer(); }

void KeynoteCaptureService::handleKeynoteStopped() {
    keynoteApplication_.reset();
    currentKeynoteRunningApplication_.reset();
    removeTimer();
    updateKeynotePresentingState();
}

void KeynoteCaptureService::handleKeynotePIDChanged() {
    BRVLog(">>> Running Keynote Application process ID changed.");
    keynoteApplication_.reset();
}

void KeynoteCaptureService::scheduleTimer() {
    periodicTimer_.reset();
    if (!currentKeynoteRunningApplication_) return;
    BRVLog("Started polling Keynote for status...");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    periodicTimer_ = brv::dispatch::scheduleRepeating(environment_.clock, brv::Clock::Seconds(pollingInterval_),
                                                      environment_.mainQueue, [weak] {
                                                          if (auto self = weak.lock()) self->performPeriodicTask();
                                                      });
    performPeriodicTask();
}

void KeynoteCaptureService::removeTimer() {
    if (!periodicTimer_) return;
    periodicTimer_.reset();
    BRVLog("Stopped polling keynote for status.");
}

void KeynoteCaptureService::updateScriptingApplicationIfNeeded() {
    if (keynoteApplication_ || !currentKeynoteRunningApplication_) return;
    keynoteApplication_ =
        environment_.bridge.applicationWithProcessIdentifier(currentKeynoteRunningApplication_->processIdentifier);
    keynoteApplication_->setTimeout(kScriptingTimeout);
    keynoteApplication_->setFailureHandler(&logScriptingFailure);
}

void KeynoteCaptureService::performPeriodicTask() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!currentKeynoteRunningApplication_) return;
    updateScriptingApplicationIfNeeded();
    if (keynoteApplication_->isRunning()) {
        updateKeynotePresentingState();
    } else {
        BRVLog("Scripting Application is not running yet.");
        keynoteApplication_.reset();
    }
}

// ---------------------------------------------------------------------------
// Presenting state

void KeynoteCaptureService::updateKeynotePresentingWindows() {
    presentingWindowDescriptions_.clear();
    if (!currentKeynoteRunningApplication_) return;
    std::vector<brv::scripting::Size> screens = environment_.windowServer.screenSizes();
    for (const auto& window : environment_.windowServer.windowList()) {
        if (window.ownerProcessIdentifier != currentKeynoteRunningApplication_->processIdentifier) continue;
        for (const auto& screen : screens)
            if (window.bounds.width == screen.width && window.bounds.height == screen.height)
                presentingWindowDescriptions_.push_back(window);
    }
}

void KeynoteCaptureService::updateKeynotePresentingState() {
    updateKeynotePresentingWindows();
    bool now = false;
    if (currentKeynoteRunningApplication_) {
        if (keynoteApplication_ && keynoteApplication_->hasPlayingProperty() && keynoteApplication_->isRunning()) {
            std::optional<bool> playing = keynoteApplication_->playing();
            if (auto error = keynoteApplication_->lastError()) {
                BRVLog(
                    "Apple Event error occured when checking Keynote presenting state. Skipping this polling "
                    "update. %s %s (%ld)",
                    error->domain().c_str(), error->localizedDescription().c_str(), error->code());
                return;
            }
            now = playing.value_or(false);
        } else {
            now = !presentingWindowDescriptions_.empty();
            BRVLog(
                "Keynote does not have scripting property for 'playing', falling back to detecting presentation "
                "window.");
        }
    }
    bool wasPresenting = keynotePresenting_;
    int64_t oldSlide = currentSlideNumber_;
    keynotePresenting_ = now;
    updatePresentedDocumentState();
    if (wasPresenting != keynotePresenting_) handlePresentingStateChanged();
    if (currentSlideNumber_ != oldSlide && keynotePresenting_) handleCurrentSlideChanged();
}

void KeynoteCaptureService::updatePresentedDocumentState() {
    if (keynotePresenting_ && keynoteApplication_ && keynoteApplication_->isRunning()) {
        auto documents = keynoteApplication_->documents();
        if (documents && !documents->empty()) {
            const auto& front = documents->front();
            currentDocumentID_ = front->id();
            currentDocumentFilePath_ = front->file();
            if (auto slide = front->currentSlideNumber(); slide && *slide != currentSlideNumber_)
                currentSlideNumber_ = *slide;
        }
        return;
    }
    currentDocumentFilePath_.reset();
    currentSlideNumber_ = 0;
}

std::shared_ptr<brv::scripting::Document> KeynoteCaptureService::documentWithCurrentId() {
    if (!keynoteApplication_ || currentDocumentID_.empty()) return nullptr;
    return keynoteApplication_->documentWithId(currentDocumentID_);
}

bool KeynoteCaptureService::prepareCaptureDirectoryForNewPresentation(brv::Error* error) {
    currentPresentationID_ = newUpperCaseUUID();
    if (!baseCaptureDirectoryURL_ || !baseWorkingDirectoryURL_) {
        currentPresentationCaptureDirectoryURL_.reset();
        currentPresentationWorkingDirectoryURL_.reset();
    } else {
        currentPresentationCaptureDirectoryURL_ = *baseCaptureDirectoryURL_ / currentPresentationID_;
        currentPresentationWorkingDirectoryURL_ = *baseWorkingDirectoryURL_ / currentPresentationID_;
    }
    return createDirectoryIfNeededAtFilePath(currentPresentationCaptureDirectoryURL_, error) &&
           createDirectoryIfNeededAtFilePath(currentPresentationWorkingDirectoryURL_, error);
}

void KeynoteCaptureService::handlePresentingStateChanged() {
    if (keynotePresenting_) {
        brv::Error folderError;
        if (!prepareCaptureDirectoryForNewPresentation(&folderError)) {
            BRVLog("Notifying that Keynote STARTED presenting.");
            if (auto d = delegate())
                d->startedPresenting(currentPresentationID_, currentDocumentFilePath_, std::nullopt, folderError);
            return;
        }
        std::optional<std::string> archive = saveCopyOfKeynoteDocument(documentWithCurrentId());
        std::optional<brv::Error> error;
        if (!archive) error = keynoteSaveFailureError();
        capturedSlideImageFileNames_ = std::set<std::string>();
        BRVLog("Notifying that Keynote STARTED presenting.");
        if (auto d = delegate()) d->startedPresenting(currentPresentationID_, currentDocumentFilePath_, archive, error);
        return;
    }

    if (currentPresentationWorkingDirectoryURL_ && currentPresentationCaptureDirectoryURL_) {
        fs::path slideFolder = *currentPresentationWorkingDirectoryURL_ / "slide";
        if (auto document = documentWithCurrentId()) beginExportOfSlideImagesForDocument(document, slideFolder);
        startVerificationOfSlideImages(capturedSlideImageFileNames_.value_or(std::set<std::string>()), slideFolder,
                                       *currentPresentationCaptureDirectoryURL_, currentPresentationID_);
    }
    // A new presentation may start while the old one's monitor still waits.
    capturedSlideImageFileNames_.reset();
    currentDocumentID_.clear();
    currentPresentationCaptureDirectoryURL_.reset();
    currentPresentationWorkingDirectoryURL_.reset();
    currentPresentationID_.clear();
}

void KeynoteCaptureService::handleCurrentSlideChanged() {
    if (currentSlideNumber_ < 1) {
        BRVLog(
            "Warning: erroneous slide %lld reported from Keynote presentation %s with running state %d presenting "
            "state %d and Keynote pid %lld",
            static_cast<long long>(currentSlideNumber_), currentPresentationID_.c_str(), isKeynoteRunning() ? 1 : 0,
            keynotePresenting_ ? 1 : 0,
            static_cast<long long>(
                currentKeynoteRunningApplication_ ? currentKeynoteRunningApplication_->processIdentifier : -1));
        return;
    }
    std::string name = imageFileNameForSlideNumber(currentSlideNumber_);
    if (capturedSlideImageFileNames_) capturedSlideImageFileNames_->insert(name);
    std::optional<fs::path> folder = currentPresentationCaptureDirectoryURL_;
    std::string presentationId = currentPresentationID_;
    int64_t slide = currentSlideNumber_;
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    brv::dispatch::asyncAfter(
        environment_.clock, brv::Clock::Seconds(pollingInterval_ / 2), environment_.mainQueue,
        [weak, folder, presentationId, slide, name] {
            auto self = weak.lock();
            if (!self) return;
            std::string imagePath = folder ? (*folder / name).string() : name;
            auto timestamp = self->environment_.clock.wallNow();
            BRVLog("\nNotifying of transition to\n\tslide: %lld\n\tat: %lld\n\twith image file: %s",
                   static_cast<long long>(slide),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count()),
                   imagePath.c_str());
            // The slide belongs to the presentation it was shown in, even when
            // that one has ended within the delay.
            if (auto d = self->delegate()) d->slideDeck(presentationId, slide, timestamp, imagePath);
        });
}

// ---------------------------------------------------------------------------
// Slide images, the deck copy, extraction

void KeynoteCaptureService::beginExportOfSlideImagesForDocument(
    const std::shared_ptr<brv::scripting::Document>& document, const fs::path& workingDirectory) {
    BRVLog("Starting export of slide images...");
    if (!document) return;
    brv::scripting::SlideImageExport settings;
    settings.imageFormat = brv::scripting::SlideImageExport::ImageFormat::Jpeg;
    settings.compressionFactor = KeynoteCaptureServiceImageCompressionFactor;
    document->exportSlideImages(workingDirectory.string(), settings);
}

void KeynoteCaptureService::startVerificationOfSlideImages(const std::set<std::string>& names,
                                                           const fs::path& inDirectory,
                                                           const fs::path& toTargetDirectory,
                                                           const std::string& documentID) {
    auto monitor =
        KeynoteCaptureSlideImageFileMonitor::create(names, inDirectory, toTargetDirectory, environment_.clock);
    slideImageMonitors_.push_back(monitor);
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weakMonitor = monitor;
    brv::dispatch::Queue& mainQueue = environment_.mainQueue;
    monitor->startWithCompletion([weak, weakMonitor, documentID, &mainQueue](const std::optional<brv::Error>& error) {
        if (error)
            BRVLog("Could not find all expected slide images: %s", error->message().c_str());
        else
            BRVLog("Finished verification of captured slide images.");
        auto self = weak.lock();
        if (!self) return;
        // The list belongs to the main queue.
        mainQueue.async([weak, weakMonitor] {
            auto owner = weak.lock();
            auto finished = weakMonitor.lock();
            if (owner && finished) std::erase(owner->slideImageMonitors_, finished);
        });
        BRVLog("Notifying that Keynote STOPPED presenting.");
        if (auto d = self->delegate()) d->stoppedPresenting(documentID, error);
    });
}

std::optional<std::string> KeynoteCaptureService::saveCopyOfKeynoteDocument(
    const std::shared_ptr<brv::scripting::Document>& document) {
    std::string name = currentPresentationID_ + ".key";
    std::error_code ec;
    if (!currentPresentationCaptureDirectoryURL_ || !fs::is_directory(*currentPresentationCaptureDirectoryURL_, ec)) {
        BRVLog("Can't save archive copy of presentation, capture directory does not exist.");
        return std::nullopt;
    }
    fs::path copy = *currentPresentationCaptureDirectoryURL_ / name;
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        if (!out) {
            BRVLog("Can't save archive copy of presentation, Can not write file in capture directory (permissions?)");
            return std::nullopt;
        }
    }
    if (document) document->saveTo(copy.string());
    return name;
}

void KeynoteCaptureService::extractTextFromKeynoteDocument(const std::shared_ptr<brv::scripting::Document>& document,
                                                           const fs::path& toTargetDirectory,
                                                           const std::string& documentID) {
    if (!document) return;
    KeynoteTextExtractor extractor(environment_.bridge, document);
    writeFileAtomically(toTargetDirectory / (documentID + ".key.text.xml"), extractor.xmlData());
}

void KeynoteCaptureService::extractSlideFiles(const std::vector<std::string>& slideFileNames,
                                              const std::string& forPresentationAt) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    std::string names;
    for (const auto& name : slideFileNames) names += (names.empty() ? "" : ", ") + name;
    BRVLog("Extracting files (%s) from presentation %s", names.c_str(), forPresentationAt.c_str());
    keynoteApplication_ = KeynoteTextExtractor::keynoteApplication(environment_.bridge);
    keynoteApplication_->setFailureHandler(&logScriptingFailure);
    environment_.workspace.openFile(forPresentationAt, "Keynote");
    std::shared_ptr<brv::scripting::Document> document = keynoteApplication_->open(forPresentationAt);

    fs::path presentationFolder = fs::path(forPresentationAt).parent_path();
    fs::path workingFolder = environment_.workingFolder / newUpperCaseUUID();
    currentPresentationCaptureDirectoryURL_ = presentationFolder;
    currentPresentationWorkingDirectoryURL_ = workingFolder;
    brv::Error folderError;
    if (!createDirectoryIfNeededAtFilePath(workingFolder, &folderError)) {
        BRVLog("Failed to create working directory: %s", workingFolder.c_str());
        std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
        environment_.mainQueue.async([weak, forPresentationAt, folderError] {
            if (auto self = weak.lock())
                if (auto d = self->delegate()) d->extractedSlideFilesForPresentation(forPresentationAt, folderError);
        });
        return;
    }
    BRVLog("Starting export of text...");
    extractTextFromKeynoteDocument(document, presentationFolder, presentationFolder.filename().string());
    fs::path slideFolder = workingFolder / "slide";
    beginExportOfSlideImagesForDocument(document, slideFolder);

    auto monitor =
        KeynoteCaptureSlideImageFileMonitor::create(std::set<std::string>(slideFileNames.begin(), slideFileNames.end()),
                                                    slideFolder, presentationFolder, environment_.clock);
    slideImageMonitors_.push_back(monitor);
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weakMonitor = monitor;
    brv::dispatch::Queue& mainQueue = environment_.mainQueue;
    monitor->startWithCompletion([weak, weakMonitor, document, workingFolder, forPresentationAt,
                                  &mainQueue](const std::optional<brv::Error>& error) {
        if (error)
            BRVLog("Could not find all expected slide images: %s", error->message().c_str());
        else
            BRVLog("Finished verification of captured slide images.");
        if (document) document->close(brv::scripting::SaveOption::Ask);
        std::error_code ec;
        std::filesystem::remove_all(workingFolder, ec);
        auto self = weak.lock();
        if (!self) return;
        mainQueue.async([weak, weakMonitor] {
            auto owner = weak.lock();
            auto finished = weakMonitor.lock();
            if (owner && finished) std::erase(owner->slideImageMonitors_, finished);
        });
        if (auto d = self->delegate()) d->extractedSlideFilesForPresentation(forPresentationAt, error);
    });
}

void KeynoteCaptureService::waitForSavingToCompleteAsync() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    keynoteApplication_ = environment_.bridge.applicationWithBundleIdentifier(keynoteBundleIdentifier);
    keynoteApplication_->setFailureHandler(&logScriptingFailure);
    auto monitor = BRVFileSaveMonitor::create(
        keynoteApplication_, temporaryDirectoryURL_,
        BRVFileSaveMonitor::Environment{environment_.workspace, environment_.clock, environment_.mainQueue,
                                        environment_.emptyDocumentPath, environment_.saveProbeTimeout});
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    monitor->waitForPresentationToSaveCompletion([weak](const std::optional<brv::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        auto d = self->delegate();
        if (!d) return;
        if (error)
            d->failedToSaveArchiveDocumentError(*error);
        else
            d->savedArchiveDocuments();
    });
}

// ---------------------------------------------------------------------------
// Diagnosis

std::string KeynoteCaptureService::descriptionOfCurrentScriptableWindows() {
    std::string text;
    if (!keynoteApplication_) return text;
    for (const auto& window :
         keynoteApplication_->windows().value_or(std::vector<brv::scripting::ScriptableWindow>{})) {
        char line[512];
        std::snprintf(line, sizeof line, "Window Name: %s\nBounds:%s\nIndex:%lld\nID:%lld\n\n", window.name.c_str(),
                      rectText(window.bounds).c_str(), static_cast<long long>(window.index),
                      static_cast<long long>(window.id));
        text += line;
    }
    return text;
}

std::string KeynoteCaptureService::descriptionOfCurrentKeynoteWindows() {
    std::string text;
    if (!currentKeynoteRunningApplication_) return text;
    for (const auto& window : environment_.windowServer.windowList()) {
        if (window.ownerProcessIdentifier != currentKeynoteRunningApplication_->processIdentifier) continue;
        text += "{ number = " + std::to_string(window.windowNumber) +
                "; owner = " + std::to_string(window.ownerProcessIdentifier) + "; name = \"" + window.name +
                "\"; bounds = " + rectText(window.bounds) + " }\n";
    }
    return text;
}

}  // namespace keynote
