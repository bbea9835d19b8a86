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
    state_.emplace<Idle>();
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
// Calls to the program

// What one poll of the watched copy found.
struct KeynoteCaptureService::ProgramPoll {
    // False: the scripting object finds no program (yet); it is made anew.
    bool running = false;
    // None when the program could not say; the poll then changes nothing.
    std::optional<bool> showRunning;
    // While a show runs: whether the program still answered when asked for
    // its front document, and that document (none when it listed none).
    bool documentAnswered = false;
    std::optional<std::string> documentId;
    std::optional<std::string> documentFile;
    std::optional<int64_t> slideNumber;
};

namespace {

using brv::scripting::Application;

// On the scripting pool.
std::optional<bool> askShowRunning(Application& keynote, brv::scripting::WindowServer& windowServer, int64_t pid) {
    if (keynote.hasPlayingProperty() && keynote.isRunning()) {
        std::optional<bool> playing = keynote.playing();
        if (auto error = keynote.lastError()) {
            BRVLog(
                "Apple Event error occured when checking Keynote presenting state. Skipping this polling "
                "update. %s %s (%ld)",
                error->domain().c_str(), error->localizedDescription().c_str(), error->code());
            return std::nullopt;
        }
        return playing.value_or(false);
    }
    // Without the property, a window of a screen's size is the show.
    bool fullScreenWindow = false;
    std::vector<brv::scripting::Size> screens = windowServer.screenSizes();
    for (const auto& window : windowServer.windowList()) {
        if (window.ownerProcessIdentifier != pid) continue;
        for (const auto& screen : screens)
            if (window.bounds.width == screen.width && window.bounds.height == screen.height) fullScreenWindow = true;
    }
    BRVLog(
        "Keynote does not have scripting property for 'playing', falling back to detecting presentation "
        "window.");
    return fullScreenWindow;
}

}  // namespace

// Calls to the program wait for its answer for as long as their time-out, so
// they run on the scripting pool and their results come back in a later turn
// of the main queue; without a pool they run on the main queue, each in a
// turn of its own.
template <class Work, class Reply>
void KeynoteCaptureService::callProgram(Work work, Reply reply) {
    if (environment_.scriptingPool)
        brv::dispatch::postWithReply(*environment_.scriptingPool, std::move(work), environment_.mainQueue,
                                     std::move(reply));
    else
        brv::dispatch::postWithReply(environment_.mainQueue, std::move(work), environment_.mainQueue, std::move(reply));
}

namespace {

// A call whose answer nobody waits for.
void tellProgramOn(brv::dispatch::WorkerPool* pool, brv::dispatch::Queue& mainQueue, brv::dispatch::Task task) {
    if (pool)
        pool->async(std::move(task));
    else
        mainQueue.async(std::move(task));
}

}  // namespace

void KeynoteCaptureService::tellProgram(brv::dispatch::Task task) {
    tellProgramOn(environment_.scriptingPool, environment_.mainQueue, std::move(task));
}

// ---------------------------------------------------------------------------
// State

namespace {

const char* stateName(const auto& state) {
    static constexpr const char* kNames[] = {"idle", "watching", "presenting", "collecting"};
    return kNames[state.index()];
}

}  // namespace

void KeynoteCaptureService::enter(State next) {
    if (next.index() != state_.index()) BRVLog("Deckhand %s -> %s", stateName(state_), stateName(next));
    state_ = std::move(next);
}

KeynoteCaptureService::Detection* KeynoteCaptureService::detection() {
    return std::visit(
        [](auto& state) -> Detection* {
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Idle>)
                return nullptr;
            else
                return &state.detection;
        },
        state_);
}

KeynoteCaptureService::WatchedProgram* KeynoteCaptureService::watchedProgram() {
    Detection* current = detection();
    return current && current->program ? &*current->program : nullptr;
}

bool KeynoteCaptureService::isKeynoteRunning() const {
    return std::visit(
        [](const auto& state) {
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Idle>)
                return false;
            else
                return state.detection.program.has_value();
        },
        state_);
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
        Detection next;
        next.captureDirectory = fs::path(*captureDirectory);
        next.workingDirectory = self->environment_.workingFolder / *recordingId;
        brv::Error error;
        if (!createDirectoryIfNeededAtFilePath(next.captureDirectory, &error) ||
            !createDirectoryIfNeededAtFilePath(next.workingDirectory, &error)) {
            // A detection that runs goes on, but for the recording asked for
            // now: its next presentation fails for want of these folders
            // rather than landing in the earlier recording's.
            if (Detection* current = self->detection()) {
                current->captureDirectory = next.captureDirectory;
                current->workingDirectory = next.workingDirectory;
            }
            return fail(error);
        }
        self->startWatching(std::move(next));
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
        self.stopWatching();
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
    auto* presenting = std::get_if<Presenting>(&state_);
    if (!presenting) return;
    tellProgram([find = presentedDocument(*presenting)] {
        if (auto document = find()) document->stop();
    });
}

void KeynoteCaptureService::setKeynotePollingInterval(double seconds) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (seconds < 0.25) BRVLog("polling of %f less than 0.25, not recommended", seconds);
    pollingInterval_ = seconds;
    if (WatchedProgram* program = watchedProgram(); program && program->pollTimer) scheduleTimer();
}

void KeynoteCaptureService::descriptionOfScriptableWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    WatchedProgram* program = watchedProgram();
    if (!program) {
        environment_.mainQueue.async([reply] { reply(std::nullopt); });
        return;
    }
    callProgram([keynote = program->scripting] { return descriptionOfScriptableWindows(keynote.get()); },
                [reply](std::optional<std::string> text) { reply(text); });
}

void KeynoteCaptureService::descriptionOfKeynoteWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    std::optional<std::string> text;
    if (isKeynoteRunning()) text = descriptionOfCurrentKeynoteWindows();
    environment_.mainQueue.async([reply, text] { reply(text); });
}

// ---------------------------------------------------------------------------
// Watching

void KeynoteCaptureService::startWatching(Detection next) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (detection()) {
        BRVLog("Detection was already started! Stopping and restarting");
        stopWatching();
    }
    BRVLog("Started monitoring...");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    next.workspaceObservation = environment_.workspace.observe(environment_.mainQueue, [weak](const auto& notice) {
        if (auto self = weak.lock()) self->handleWorkspaceNotice(notice);
    });
    enter(Watching{std::move(next)});
    // The running applications are evaluated at once, as if they had just changed.
    handleRunningApplicationsChanged();
}

void KeynoteCaptureService::stopWatching() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog("Stopped monitoring...");
    if (Detection* current = detection()) current->workspaceObservation.reset();
    slideImageMonitors_.clear();
    handleKeynoteStopped();
    enter(Idle{});
}

void KeynoteCaptureService::handleWorkspaceNotice(const brv::scripting::WorkspaceNotice& notice) {
    Detection* current = detection();
    if (!current || !current->workspaceObservation) return;
    using Kind = brv::scripting::WorkspaceNotice::Kind;
    if (notice.kind == Kind::ProcessIdentifierChanged) {
        if (current->program && current->program->application.instanceId == notice.application.instanceId) {
            current->program->application.processIdentifier = notice.application.processIdentifier;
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
    if (WatchedProgram* program = watchedProgram()) {
        bool stillRunning = false;
        for (const auto& application : supported)
            if (application.instanceId == program->application.instanceId) stillRunning = true;
        if (stillRunning) return;
        handleKeynoteStopped();
        if (supported.empty()) {
            BRVLog("Notifying that Keynote terminated");
            if (auto d = delegate()) d->detectedKeynoteTerminated();
            return;
        }
    }
    Detection* current = detection();
    if (supported.empty() || !current) return;
    current->program = WatchedProgram{supported.back(), nullptr, nullptr};
    scheduleTimer();
    BRVLog("Notifying that Keynote launched");
    if (auto d = delegate()) d->detectedKeynoteLaunched();
}

// The watched copy is gone (or no longer watched): a show it gave ends.
void KeynoteCaptureService::handleKeynoteStopped() {
    if (Detection* current = detection()) {
        if (current->program) {
            removeTimer();
            current->program.reset();
        }
    }
    ProgramPoll noShow;
    noShow.showRunning = false;
    updateKeynotePresentingState(noShow);
}

void KeynoteCaptureService::handleKeynotePIDChanged() {
    BRVLog(">>> Running Keynote Application process ID changed.");
    if (WatchedProgram* program = watchedProgram()) program->scripting.reset();
}

void KeynoteCaptureService::scheduleTimer() {
    WatchedProgram* program = watchedProgram();
    if (!program) return;
    program->pollTimer.reset();
    BRVLog("Started polling Keynote for status...");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    program->pollTimer = brv::dispatch::scheduleRepeating(environment_.clock, brv::Clock::Seconds(pollingInterval_),
                                                          environment_.mainQueue, [weak] {
                                                              if (auto self = weak.lock()) self->performPeriodicTask();
                                                          });
    performPeriodicTask();
}

void KeynoteCaptureService::removeTimer() {
    WatchedProgram* program = watchedProgram();
    if (!program || !program->pollTimer) return;
    program->pollTimer.reset();
    BRVLog("Stopped polling keynote for status.");
}

void KeynoteCaptureService::updateScriptingApplicationIfNeeded() {
    WatchedProgram* program = watchedProgram();
    if (!program || program->scripting) return;
    program->scripting = environment_.bridge.applicationWithProcessIdentifier(program->application.processIdentifier);
    program->scripting->setTimeout(kScriptingTimeout);
    program->scripting->setFailureHandler(&logScriptingFailure);
}

void KeynoteCaptureService::performPeriodicTask() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    WatchedProgram* program = watchedProgram();
    // A program that does not answer is asked once, not once more every interval.
    if (!program || program->pollRunning) return;
    updateScriptingApplicationIfNeeded();
    program->pollRunning = true;
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    callProgram(
        [keynote = program->scripting, pid = program->application.processIdentifier,
         &windowServer = environment_.windowServer] {
            ProgramPoll poll;
            poll.running = keynote->isRunning();
            if (!poll.running) return poll;
            poll.showRunning = askShowRunning(*keynote, windowServer, pid);
            if (!poll.showRunning.value_or(false) || !keynote->isRunning()) return poll;
            poll.documentAnswered = true;
            auto documents = keynote->documents();
            if (documents && !documents->empty()) {
                const auto& front = documents->front();
                poll.documentId = front->id();
                poll.documentFile = front->file();
                poll.slideNumber = front->currentSlideNumber();
            }
            return poll;
        },
        [weak, keynote = program->scripting, instanceId = program->application.instanceId](ProgramPoll poll) {
            if (auto self = weak.lock()) self->handlePoll(instanceId, keynote, poll);
        });
}

void KeynoteCaptureService::handlePoll(const std::string& instanceId, const std::shared_ptr<Application>& keynote,
                                       const ProgramPoll& poll) {
    WatchedProgram* program = watchedProgram();
    if (!program || program->application.instanceId != instanceId) return;
    program->pollRunning = false;
    // The process id changed while the poll ran: the next poll asks the new process.
    if (program->scripting != keynote) return;
    if (!poll.running) {
        BRVLog("Scripting Application is not running yet.");
        program->scripting.reset();
        return;
    }
    updateKeynotePresentingState(poll);
}

// ---------------------------------------------------------------------------
// Presenting

// What a poll found, or (with no program watched) that no show runs.
void KeynoteCaptureService::updateKeynotePresentingState(const ProgramPoll& poll) {
    if (!poll.showRunning) return;
    if (auto* presenting = std::get_if<Presenting>(&state_)) {
        if (!*poll.showRunning) return endPresentation();
        int64_t shownSlide = presenting->slideNumber;
        updatePresentedDocument(*presenting, poll);
        if (presenting->slideNumber != shownSlide) handleCurrentSlideChanged(*presenting);
        return;
    }
    if (!*poll.showRunning) return;
    if (auto* watching = std::get_if<Watching>(&state_)) return beginPresentation(std::move(watching->detection), poll);
    if (auto* collecting = std::get_if<Collecting>(&state_))
        return beginPresentation(std::move(collecting->detection), poll);
}

// Watching or collecting -> presenting.
void KeynoteCaptureService::beginPresentation(Detection current, const ProgramPoll& poll) {
    Presenting presenting;
    presenting.presentationId = newUpperCaseUUID();
    presenting.captureDirectory = current.captureDirectory / presenting.presentationId;
    presenting.workingDirectory = current.workingDirectory / presenting.presentationId;
    presenting.detection = std::move(current);
    updatePresentedDocument(presenting, poll);

    brv::Error folderError;
    bool folders = createDirectoryIfNeededAtFilePath(presenting.captureDirectory, &folderError) &&
                   createDirectoryIfNeededAtFilePath(presenting.workingDirectory, &folderError);
    std::optional<std::string> archive;
    std::optional<brv::Error> error = folderError;
    if (folders) {
        archive = saveCopyOfKeynoteDocument(presenting);
        error = archive ? std::nullopt : std::optional<brv::Error>(keynoteSaveFailureError());
        presenting.shownSlideImages.emplace();
    }
    std::string presentationId = presenting.presentationId;
    std::optional<std::string> documentFile = presenting.documentFile;
    enter(std::move(presenting));
    BRVLog("Notifying that Keynote STARTED presenting.");
    if (auto d = delegate()) d->startedPresenting(presentationId, documentFile, archive, error);
    auto& now = std::get<Presenting>(state_);
    if (now.slideNumber != 0) handleCurrentSlideChanged(now);
}

// Presenting -> collecting: the shown slides' images are exported and
// awaited; stoppedPresenting follows once they are in or have timed out.
void KeynoteCaptureService::endPresentation() {
    auto& presenting = std::get<Presenting>(state_);
    fs::path slideFolder = presenting.workingDirectory / "slide";
    tellProgram([find = presentedDocument(presenting), slideFolder] {
        if (auto document = find()) beginExportOfSlideImagesForDocument(document, slideFolder);
    });
    startVerificationOfSlideImages(presenting.shownSlideImages.value_or(std::set<std::string>()), slideFolder,
                                   presenting.captureDirectory, presenting.presentationId);
    enter(Collecting{std::move(presenting.detection), presenting.presentationId});
}

// Collecting -> watching, unless another show has begun since.
void KeynoteCaptureService::collectionFinished(const std::string& presentationId) {
    auto* collecting = std::get_if<Collecting>(&state_);
    if (collecting && collecting->presentationId == presentationId) enter(Watching{std::move(collecting->detection)});
}

// A poll that finds no documents keeps what the last one saw.
void KeynoteCaptureService::updatePresentedDocument(Presenting& presenting, const ProgramPoll& poll) {
    if (poll.documentAnswered) {
        if (poll.documentId) {
            presenting.documentId = *poll.documentId;
            presenting.documentFile = poll.documentFile;
            if (poll.slideNumber) presenting.slideNumber = *poll.slideNumber;
        }
        return;
    }
    presenting.documentFile.reset();
    presenting.slideNumber = 0;
}

// Finds the presented document when run; for the scripting pool.
std::function<std::shared_ptr<brv::scripting::Document>()> KeynoteCaptureService::presentedDocument(
    const Presenting& presenting) {
    const auto& program = presenting.detection.program;
    std::shared_ptr<Application> keynote = program ? program->scripting : nullptr;
    return [keynote, id = presenting.documentId]() -> std::shared_ptr<brv::scripting::Document> {
        if (!keynote || id.empty()) return nullptr;
        return keynote->documentWithId(id);
    };
}

void KeynoteCaptureService::handleCurrentSlideChanged(Presenting& presenting) {
    if (presenting.slideNumber < 1) {
        const WatchedProgram* program = presenting.detection.program ? &*presenting.detection.program : nullptr;
        BRVLog(
            "Warning: erroneous slide %lld reported from Keynote presentation %s with running state %d presenting "
            "state %d and Keynote pid %lld",
            static_cast<long long>(presenting.slideNumber), presenting.presentationId.c_str(), program ? 1 : 0, 1,
            static_cast<long long>(program ? program->application.processIdentifier : -1));
        return;
    }
    std::string name = imageFileNameForSlideNumber(presenting.slideNumber);
    if (presenting.shownSlideImages) presenting.shownSlideImages->insert(name);
    fs::path folder = presenting.captureDirectory;
    std::string presentationId = presenting.presentationId;
    int64_t slide = presenting.slideNumber;
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    brv::dispatch::asyncAfter(
        environment_.clock, brv::Clock::Seconds(pollingInterval_ / 2), environment_.mainQueue,
        [weak, folder, presentationId, slide, name] {
            auto self = weak.lock();
            if (!self) return;
            std::string imagePath = (folder / name).string();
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
        // The list and the state belong to the main queue.
        mainQueue.async([weak, weakMonitor, documentID] {
            auto owner = weak.lock();
            if (!owner) return;
            if (auto finished = weakMonitor.lock()) std::erase(owner->slideImageMonitors_, finished);
            owner->collectionFinished(documentID);
        });
        BRVLog("Notifying that Keynote STOPPED presenting.");
        if (auto d = self->delegate()) d->stoppedPresenting(documentID, error);
    });
}

std::optional<std::string> KeynoteCaptureService::saveCopyOfKeynoteDocument(const Presenting& presenting) {
    std::string name = presenting.presentationId + ".key";
    std::error_code ec;
    if (!fs::is_directory(presenting.captureDirectory, ec)) {
        BRVLog("Can't save archive copy of presentation, capture directory does not exist.");
        return std::nullopt;
    }
    fs::path copy = presenting.captureDirectory / name;
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        if (!out) {
            BRVLog("Can't save archive copy of presentation, Can not write file in capture directory (permissions?)");
            return std::nullopt;
        }
    }
    // The program may finish writing later anyway; the name stands at once.
    tellProgram([find = presentedDocument(presenting), copy] {
        if (auto document = find()) document->saveTo(copy.string());
    });
    return name;
}

void KeynoteCaptureService::extractTextFromKeynoteDocument(brv::scripting::ScriptingBridge& bridge,
                                                           const std::shared_ptr<brv::scripting::Document>& document,
                                                           const fs::path& toTargetDirectory,
                                                           const std::string& documentID) {
    if (!document) return;
    KeynoteTextExtractor extractor(bridge, document);
    writeFileAtomically(toTargetDirectory / (documentID + ".key.text.xml"), extractor.xmlData());
}

void KeynoteCaptureService::extractSlideFiles(const std::vector<std::string>& slideFileNames,
                                              const std::string& forPresentationAt) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    std::string names;
    for (const auto& name : slideFileNames) names += (names.empty() ? "" : ", ") + name;
    BRVLog("Extracting files (%s) from presentation %s", names.c_str(), forPresentationAt.c_str());
    fs::path presentationFolder = fs::path(forPresentationAt).parent_path();
    fs::path workingFolder = environment_.workingFolder / newUpperCaseUUID();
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
    fs::path slideFolder = workingFolder / "slide";
    // Opened, read and exported by calls in order, then closed by a call
    // after them: only those calls touch it.
    auto document = std::make_shared<std::shared_ptr<brv::scripting::Document>>();
    tellProgram([&bridge = environment_.bridge, &workspace = environment_.workspace, document, forPresentationAt,
                 presentationFolder, slideFolder] {
        // An object of its own: a watched copy's polling keeps its own object and time-out.
        std::shared_ptr<Application> keynote = KeynoteTextExtractor::keynoteApplication(bridge);
        keynote->setFailureHandler(&logScriptingFailure);
        workspace.openFile(forPresentationAt, "Keynote");
        *document = keynote->open(forPresentationAt);
        BRVLog("Starting export of text...");
        extractTextFromKeynoteDocument(bridge, *document, presentationFolder, presentationFolder.filename().string());
        beginExportOfSlideImagesForDocument(*document, slideFolder);
    });

    // The monitor waits for the images from now, as the export begins.
    auto monitor =
        KeynoteCaptureSlideImageFileMonitor::create(std::set<std::string>(slideFileNames.begin(), slideFileNames.end()),
                                                    slideFolder, presentationFolder, environment_.clock);
    slideImageMonitors_.push_back(monitor);
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    std::weak_ptr<KeynoteCaptureSlideImageFileMonitor> weakMonitor = monitor;
    brv::dispatch::WorkerPool* pool = environment_.scriptingPool;
    brv::dispatch::Queue& mainQueue = environment_.mainQueue;
    monitor->startWithCompletion([weak, weakMonitor, document, pool, workingFolder, forPresentationAt,
                                  &mainQueue](const std::optional<brv::Error>& error) {
        if (error)
            BRVLog("Could not find all expected slide images: %s", error->message().c_str());
        else
            BRVLog("Finished verification of captured slide images.");
        // Even when the client has gone meanwhile.
        tellProgramOn(pool, mainQueue, [document] {
            if (*document) (*document)->close(brv::scripting::SaveOption::Ask);
        });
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
    std::shared_ptr<brv::scripting::Application> keynote =
        environment_.bridge.applicationWithBundleIdentifier(keynoteBundleIdentifier);
    keynote->setFailureHandler(&logScriptingFailure);
    auto monitor = BRVFileSaveMonitor::create(
        keynote, temporaryDirectoryURL_,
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

// On the scripting pool.
std::optional<std::string> KeynoteCaptureService::descriptionOfScriptableWindows(Application* keynote) {
    std::string text;
    if (!keynote) return text;
    for (const auto& window : keynote->windows().value_or(std::vector<brv::scripting::ScriptableWindow>{})) {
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
    WatchedProgram* program = watchedProgram();
    if (!program) return text;
    for (const auto& window : environment_.windowServer.windowList()) {
        if (window.ownerProcessIdentifier != program->application.processIdentifier) continue;
        text += "{ number = " + std::to_string(window.windowNumber) +
                "; owner = " + std::to_string(window.ownerProcessIdentifier) + "; name = \"" + window.name +
                "\"; bounds = " + rectText(window.bounds) + " }\n";
    }
    return text;
}

}  // namespace keynote
