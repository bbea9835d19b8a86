/*
 * Follows the shows of a presentation program for a client. While a detection runs, a
 * KeynoteProgramWatch delivers polls, and these become delegate calls when a show starts, a slide
 * changes or a show ends. state_ moves between Idle, Watching, Presenting and Collecting and
 * carries the Detection along by move. State changes belong on the main queue, scripting work goes
 * through calls_, and delayed callbacks hold the service weakly, so they fall silent once it is
 * gone. Slide extraction and the save probe run beside the states and report to the delegate on
 * their own.
 */
#include "deckhand/KeynoteCaptureService.h"

#include <cerrno>
#include <cstdio>

#include <QUuid>

#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "deckhand/BRVFileSaveMonitor.h"
#include "deckhand/DirectoryHandle.h"
#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"
#include "deckhand/KeynoteInstallHelper.h"
#include "deckhand/KeynoteSlideExtraction.h"

namespace keynote {

namespace {

using brv::scripting::Application;
using groundwork::BRVLog;
namespace fs = std::filesystem;

// The same text is used to disable and to enable termination, so that the two calls belong
// together.
constexpr const char* kTerminationReason = "Keynote Detection Started";

std::string newUpperCaseUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// showRunning is optional, and an unset value changes no state; a false one is needed to end a
// running show.
ProgramPoll noShow() {
    ProgramPoll poll;
    poll.showRunning = false;
    return poll;
}

}  // namespace

// Returns null when the temporary directory cannot be made, so a service that callers receive has
// a folder for its save probes.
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
      calls_(environment.scriptingPool, environment.mainQueue),
      delegate_(std::move(delegate)),
      temporaryDirectoryURL_(environment.workingFolder / "temp"),
      slideImageMonitors_(std::make_shared<KeynoteSlideImageMonitors>(environment.mainQueue)) {}

KeynoteCaptureService::~KeynoteCaptureService() {
    // A probe keeps itself alive and uses the clock and workspace of the environment; cancel()
    // waits until no tick is running.
    for (const auto& weak : saveMonitors_)
        if (auto monitor = weak.lock()) monitor->cancel();
    // An extraction cut short still closes its deck and removes its folder.
    slideImageMonitors_->cancelAll();
    // Lets go of the detection and its watch now, while the other members still exist. Callbacks
    // that hold the service weakly can no longer lock it at this point.
    state_.emplace<Idle>();
    if (terminationDisabled_ && environment_.termination)
        environment_.termination->enableAutomaticTermination(kTerminationReason);
}

std::shared_ptr<KeynoteCaptureServiceDelegate> KeynoteCaptureService::delegate() const {
    std::lock_guard lock(delegateMutex_);
    // Returns a shared copy, so the delegate outlives the call made on it even if setDelegate
    // replaces it meanwhile. The lock is not held during that call.
    return delegate_;
}

void KeynoteCaptureService::setDelegate(std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// A directory that already exists counts as success. On failure *error says why, and the cases
// differ: no path given, something else in the directory's place, or a system error with its errno
// as the code.
bool KeynoteCaptureService::createDirectoryIfNeededAtFilePath(const std::optional<fs::path>& path, brv::Error* error) {
    if (!path || path->empty()) {
        BRVLog("Can't create directory, specified path is nil.");
        brv::assignError(error, directoryCreationFailureError());
        return false;
    }
    // What the folder is counts, not what it is called: a link in its place
    // or on its way is no folder.
    int failure = DirectoryHandle::makeDirectory(*path);
    if (failure == EEXIST) {
        BRVLog("Can't create capture directory, file with same name already exists");
        brv::assignError(error, capturePathNotADirectoryError(path->string()));
        return false;
    }
    if (failure != 0) {
        BRVLog("Could not create capture directory. Error: %s", brv::systemText(failure).c_str());
        brv::assignError(error, brv::Error("NSCocoaErrorDomain", failure, brv::systemText(failure), std::nullopt,
                                           {{"NSFilePath", path->string()}}));
        return false;
    }
    return true;
}

std::string KeynoteCaptureService::imageFileNameForSlideNumber(int64_t slideNumber) {
    char name[48];
    // At least three digits, more when needed: 7 gives "slide.007.jpg" and 1234 gives
    // "slide.1234.jpg". The longest 64-bit number takes 20 characters, so 31 bytes with the
    // terminator are enough.
    std::snprintf(name, sizeof name, "%s.%03lld.jpg", "slide", static_cast<long long>(slideNumber));
    return name;
}

// ---------------------------------------------------------------------------
// State

namespace {

const char* stateName(const auto& state) {
    // Indexed by the variant's index, so the names have to stand in the order of the alternatives
    // in State.
    static constexpr const char* kNames[] = {"idle", "watching", "presenting", "collecting"};
    return kNames[state.index()];
}

}  // namespace

void KeynoteCaptureService::enter(State next) {
    // Logged before the assignment, while the old state can still be named. Replacing a state by
    // one of the same kind logs nothing.
    if (next.index() != state_.index()) BRVLog("Deckhand %s -> %s", stateName(state_), stateName(next));
    state_ = std::move(next);
}

// The pointer leads into state_, so it is good only until the next enter().
KeynoteCaptureService::Detection* KeynoteCaptureService::detection() {
    return std::visit(
        [](auto& state) -> Detection* {
            // Idle has no detection member, so the access must not even be compiled for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Idle>)
                return nullptr;
            else
                return &state.detection;
        },
        state_);
}

KeynoteProgramWatch* KeynoteCaptureService::watch() {
    Detection* current = detection();
    // Three conditions: a detection, a watch in it, and a program that the watch is following now.
    // Callers can use the result without asking again.
    return current && current->watch && current->watch->isWatching() ? current->watch.get() : nullptr;
}

bool KeynoteCaptureService::isKeynoteRunning() const {
    return std::visit(
        [](const auto& state) {
            // The same conditions as in watch(), written out because that method is not const.
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Idle>)
                return false;
            else
                return state.detection.watch && state.detection.watch->isWatching();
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
        // Done before the arguments are checked, so a refused request also keeps the process from
        // being ended until a stop. The flag keeps repeated starts from disabling it twice.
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
        // The working directory is tried only when the capture directory stands, so error
        // describes the first failure.
        if (!createDirectoryIfNeededAtFilePath(next.captureDirectory, &error) ||
            !createDirectoryIfNeededAtFilePath(next.workingDirectory, &error)) {
            // A detection that runs goes on, but for the recording asked for
            // now: its next presentation fails for want of these folders
            // rather than landing in the earlier recording's.
            if (Detection* current = self->detection()) {
                // Only the paths change; the watch and the state stay. A show already running
                // keeps its own folders, which were fixed when it began.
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
    // Captures nothing and takes the service as an argument, so the direct call and the queued one
    // share the same steps.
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
    // Does nothing outside a show. The state is left alone here too: it changes when a later poll
    // finds that the show is over.
    auto* presenting = std::get_if<Presenting>(&state_);
    if (!presenting) return;
    calls_.tell([find = presentedDocument(*presenting)] {
        if (auto document = find()) document->stop();
    });
}

void KeynoteCaptureService::setKeynotePollingInterval(double seconds) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (seconds < 0.25) BRVLog("polling of %f less than 0.25, not recommended", seconds);
    pollingInterval_ = seconds;
    // A running watch gets the new interval at once; without one, startWatching passes
    // pollingInterval_ to the next.
    if (Detection* current = detection(); current && current->watch) current->watch->setPollingInterval(seconds);
}

void KeynoteCaptureService::descriptionOfScriptableWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    KeynoteProgramWatch* program = watch();
    if (!program) {
        // Queued even though the answer is known, so the reply does not run inside this call.
        environment_.mainQueue.async([reply] { reply(std::nullopt); });
        return;
    }
    // The closure holds its own reference to the application, so it does not depend on the watch
    // still being there when it runs.
    calls_.call(
        [keynote = program->scripting()] { return KeynoteProgramCalls::describeScriptableWindows(keynote.get()); },
        [reply](std::optional<std::string> text) { reply(text); });
}

void KeynoteCaptureService::descriptionOfKeynoteWindowsWithReply(StringReply reply) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    if (!reply) return;
    std::optional<std::string> text;
    if (KeynoteProgramWatch* program = watch())
        text = KeynoteProgramCalls::describeProgramWindows(environment_.windowServer, program->processIdentifier());
    environment_.mainQueue.async([reply, text] { reply(text); });
}

// ---------------------------------------------------------------------------
// Watching

void KeynoteCaptureService::startWatching(Detection next) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    // Stopped completely first, so that two watches never feed the same state. The new detection
    // starts with its own folders.
    if (detection()) {
        BRVLog("Detection was already started! Stopping and restarting");
        stopWatching();
    }
    BRVLog("Started monitoring...");
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    auto notify = [weak](void (KeynoteCaptureServiceDelegate::*callback)()) {
        // The delegate is looked up when the event arrives, so one set after the start gets the
        // later events.
        return [weak, callback] {
            if (auto self = weak.lock())
                if (auto d = self->delegate()) (*d.*callback)();
        };
    };
    // Filled by position: the order has to match the members of Handlers, and two of the callbacks
    // have the same type, so the compiler would not notice a swap.
    KeynoteProgramWatch::Handlers handlers{notify(&KeynoteCaptureServiceDelegate::detectedKeynoteLaunched),
                                           [weak] {
                                               // Treated like a poll that found no show, so a
                                               // presentation in progress ends the usual way and
                                               // its images are still collected.
                                               if (auto self = weak.lock())
                                                   self->updateKeynotePresentingState(noShow());
                                           },
                                           notify(&KeynoteCaptureServiceDelegate::detectedKeynoteTerminated),
                                           [weak](const ProgramPoll& poll) {
                                               if (auto self = weak.lock()) self->updateKeynotePresentingState(poll);
                                           }};
    next.watch = std::make_shared<KeynoteProgramWatch>(
        KeynoteProgramWatch::Environment{environment_.workspace, environment_.bridge, environment_.windowServer,
                                         environment_.clock, environment_.mainQueue, calls_},
        pollingInterval_, std::move(handlers));
    // A second reference, since next is moved into the state on the line below.
    std::shared_ptr<KeynoteProgramWatch> watch = next.watch;
    // Entered before start(): a poll that arrived in Idle would be dropped by
    // updateKeynotePresentingState.
    enter(Watching{std::move(next)});
    watch->start();
}

void KeynoteCaptureService::stopWatching() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    BRVLog("Stopped monitoring...");
    // Comes before the watch is stopped, so the monitor of a show that ends through that stop is
    // not cleared with the older ones.
    slideImageMonitors_->clear();
    // Held here: a show that ends moves the detection to another state.
    if (Detection* current = detection()) std::shared_ptr<KeynoteProgramWatch>(current->watch)->stop();
    // Whatever state the stop led to, the detection ends here.
    enter(Idle{});
}

// ---------------------------------------------------------------------------
// Presenting

// What a poll found, or (with no program watched) that no show runs.
void KeynoteCaptureService::updateKeynotePresentingState(const ProgramPoll& poll) {
    // An unanswered question is not a "no": a poll without an answer must not end a show.
    if (!poll.showRunning) return;
    if (auto* presenting = std::get_if<Presenting>(&state_)) {
        if (!*poll.showRunning) return endPresentation();
        // Remembered before the update so that only a change is reported. If polls see slides 3,
        // 3, 4, the last one alone triggers the call below.
        int64_t shownSlide = presenting->slideNumber;
        updatePresentedDocument(*presenting, poll);
        if (presenting->slideNumber != shownSlide) handleCurrentSlideChanged(*presenting);
        return;
    }
    // Watching and Collecting have nothing to do until a show runs.
    if (!*poll.showRunning) return;
    // The detection is moved out of the state here; beginPresentation puts it into the new one
    // through enter().
    if (auto* watching = std::get_if<Watching>(&state_)) return beginPresentation(std::move(watching->detection), poll);
    if (auto* collecting = std::get_if<Collecting>(&state_))
        return beginPresentation(std::move(collecting->detection), poll);
}

// Watching or collecting -> presenting.
void KeynoteCaptureService::beginPresentation(Detection current, const ProgramPoll& poll) {
    Presenting presenting;
    presenting.presentationId = newUpperCaseUUID();
    // Each show gets its own folder, named after its id, below the recording's. A second show in
    // the same recording therefore cannot overwrite the first one's files.
    presenting.captureDirectory = current.captureDirectory / presenting.presentationId;
    presenting.workingDirectory = current.workingDirectory / presenting.presentationId;
    presenting.detection = std::move(current);
    // Needed before the deck is saved, because presentedDocument copies the document id from here.
    updatePresentedDocument(presenting, poll);

    brv::Error folderError;
    bool folders = createDirectoryIfNeededAtFilePath(presenting.captureDirectory, &folderError) &&
                   createDirectoryIfNeededAtFilePath(presenting.workingDirectory, &folderError);
    std::optional<std::string> archive;
    // Stands when a folder could not be made; otherwise the result of the save request replaces
    // it.
    std::optional<brv::Error> error = folderError;
    if (folders) {
        archive = saveCopyOfKeynoteDocument(presenting);
        error = archive ? std::nullopt : std::optional<brv::Error>(keynoteSaveFailureError());
        // Set only when the folders exist. While it is unset, shown slides are not recorded and no
        // images are awaited at the end.
        presenting.shownSlideImages.emplace();
    }
    // Copied because presenting is moved into the state before the delegate is told. By then the
    // service already counts as presenting.
    std::string presentationId = presenting.presentationId;
    std::optional<std::string> documentFile = presenting.documentFile;
    enter(std::move(presenting));
    BRVLog("Notifying that Keynote STARTED presenting.");
    if (auto d = delegate()) d->startedPresenting(presentationId, documentFile, archive, error);
    // Fetched anew, as the local presenting has been moved from.
    auto& now = std::get<Presenting>(state_);
    // Reports the first slide, which no later poll would show as a change. 0 means that no slide
    // number is known yet.
    if (now.slideNumber != 0) handleCurrentSlideChanged(now);
}

// Presenting -> collecting: the shown slides' images are exported and
// awaited; stoppedPresenting follows once they are in or have timed out.
void KeynoteCaptureService::endPresentation() {
    // A reference into state_: everything needed from it has to be taken before enter() replaces
    // the state.
    auto& presenting = std::get<Presenting>(state_);
    fs::path slideFolder = presenting.workingDirectory / "slide";
    calls_.tell([find = presentedDocument(presenting), slideFolder] {
        if (auto document = find()) KeynoteProgramCalls::beginExportOfSlideImages(document, slideFolder);
    });
    // Without recorded slides the set is empty. The monitor is started all the same, since its
    // completion is what sends stoppedPresenting.
    startVerificationOfSlideImages(presenting.shownSlideImages.value_or(std::set<std::string>()), slideFolder,
                                   presenting.captureDirectory, presenting.presentationId);
    enter(Collecting{std::move(presenting.detection), presenting.presentationId});
}

// Collecting -> watching, unless another show has begun since.
void KeynoteCaptureService::collectionFinished(const std::string& presentationId) {
    auto* collecting = std::get_if<Collecting>(&state_);
    // The id guards against a late completion. If show A ends, B begins and ends, and then A's
    // images finish, the state is collecting for B and must stay so.
    if (collecting && collecting->presentationId == presentationId) enter(Watching{std::move(collecting->detection)});
}

// A poll that finds no documents keeps what the last one saw.
void KeynoteCaptureService::updatePresentedDocument(Presenting& presenting, const ProgramPoll& poll) {
    if (poll.documentAnswered) {
        // An answer without a document changes nothing, so the last id, file and slide stay.
        if (poll.documentId) {
            presenting.documentId = *poll.documentId;
            presenting.documentFile = poll.documentFile;
            if (poll.slideNumber) presenting.slideNumber = *poll.slideNumber;
        }
        return;
    }
    // With no answer the slide falls back to 0 but documentId is kept, so the document can still
    // be found for stopping or exporting. A slide seen again later counts as a change and is
    // reported again.
    presenting.documentFile.reset();
    presenting.slideNumber = 0;
}

// Finds the presented document when run; for the scripting pool.
std::function<std::shared_ptr<brv::scripting::Document>()> KeynoteCaptureService::presentedDocument(
    const Presenting& presenting) {
    const auto& watch = presenting.detection.watch;
    std::shared_ptr<Application> keynote = watch ? watch->scripting() : nullptr;
    // Copies the application and the id, so the closure does not refer to presenting, which may be
    // gone when it runs. It gives null when there is no application or no id, and callers have to
    // test for that.
    return [keynote, id = presenting.documentId]() -> std::shared_ptr<brv::scripting::Document> {
        if (!keynote || id.empty()) return nullptr;
        return keynote->documentWithId(id);
    };
}

void KeynoteCaptureService::handleCurrentSlideChanged(Presenting& presenting) {
    // Slide numbers start at 1. The 0 that updatePresentedDocument sets for an unanswered poll
    // also ends here and is logged, not reported.
    if (presenting.slideNumber < 1) {
        const KeynoteProgramWatch* program = presenting.detection.watch.get();
        const bool running = program && program->isWatching();
        BRVLog(
            "Warning: erroneous slide %lld reported from Keynote presentation %s with running state %d presenting "
            "state %d and Keynote pid %lld",
            static_cast<long long>(presenting.slideNumber), presenting.presentationId.c_str(), running ? 1 : 0, 1,
            static_cast<long long>(running ? program->processIdentifier() : -1));
        return;
    }
    std::string name = imageFileNameForSlideNumber(presenting.slideNumber);
    // A set, so a slide shown several times is awaited once.
    if (presenting.shownSlideImages) presenting.shownSlideImages->insert(name);
    fs::path folder = presenting.captureDirectory;
    std::string presentationId = presenting.presentationId;
    int64_t slide = presenting.slideNumber;
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    // Reported half a polling interval after the change was seen: with an interval of 0.5 s, after
    // 0.25 s. The values are copied now, because the next poll may change presenting; the
    // timestamp is taken after the delay.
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

void KeynoteCaptureService::startVerificationOfSlideImages(const std::set<std::string>& names,
                                                           const fs::path& inDirectory,
                                                           const fs::path& toTargetDirectory,
                                                           const std::string& documentID) {
    // Looks for the named images in the export folder and is given the capture folder as their
    // target.
    auto monitor = KeynoteCaptureSlideImageFileMonitor::create(names, inDirectory, toTargetDirectory,
                                                               environment_.clock, environment_.mainQueue);
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    slideImageMonitors_->watch(
        monitor, [weak, documentID, &mainQueue = environment_.mainQueue](const std::optional<brv::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            // The state belongs to the main queue.
            mainQueue.async([weak, documentID] {
                if (auto owner = weak.lock()) owner->collectionFinished(documentID);
            });
            BRVLog("Notifying that Keynote STOPPED presenting.");
            if (auto d = self->delegate()) d->stoppedPresenting(documentID, error);
        });
}

// Returns the copy's file name without its folder, or nothing when the capture folder cannot be
// written. A returned name means that the save was requested, not that it is finished.
std::optional<std::string> KeynoteCaptureService::saveCopyOfKeynoteDocument(const Presenting& presenting) {
    std::string name = presenting.presentationId + ".key";
    std::error_code ec;
    if (!fs::is_directory(presenting.captureDirectory, ec)) {
        BRVLog("Can't save archive copy of presentation, capture directory does not exist.");
        return std::nullopt;
    }
    fs::path copy = presenting.captureDirectory / name;
    int failure = 0;
    DirectoryHandle folder =
        DirectoryHandle::open(presenting.captureDirectory, DirectoryHandle::Missing::Fail, &failure);
    // Shows that the folder can be written before the program is asked, and puts a file under the
    // name at once. If open() failed, failure already holds its errno.
    if (folder.isOpen()) failure = folder.createEmptyFile(name);
    if (failure != 0) {
        BRVLog("Can't save archive copy of presentation, Can not write file in capture directory (permissions?)");
        return std::nullopt;
    }
    // The program may finish writing later anyway; the name stands at once.
    calls_.tell([find = presentedDocument(presenting), copy] {
        if (auto document = find()) document->saveTo(copy.string());
    });
    return name;
}

void KeynoteCaptureService::extractSlideFiles(const std::vector<std::string>& slideFileNames,
                                              const std::string& forPresentationAt) {
    BRV_CHECK_OWNER(environment_.mainQueue);
    std::string names;
    // Joins the names for the log: two names give "slide.001.jpg, slide.002.jpg", and an empty
    // list gives an empty text.
    for (const auto& name : slideFileNames) names += (names.empty() ? "" : ", ") + name;
    BRVLog("Extracting files (%s) from presentation %s", names.c_str(), forPresentationAt.c_str());
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    brv::Error folderError;
    std::function<void()> finish;
    // begin() fills finish for the cleanup and folderError for a refusal; a null monitor means
    // that nothing was started.
    auto monitor = KeynoteSlideExtraction::begin({environment_.bridge, environment_.workspace, environment_.clock,
                                                  environment_.mainQueue, calls_, environment_.workingFolder},
                                                 slideFileNames, forPresentationAt, &finish, &folderError);
    if (!monitor) {
        // Reported on a later turn, so the delegate is not called from inside its own request. The
        // error is copied because the local one is gone by then.
        environment_.mainQueue.async([weak, forPresentationAt, folderError] {
            if (auto self = weak.lock())
                if (auto d = self->delegate()) d->extractedSlideFilesForPresentation(forPresentationAt, folderError);
        });
        return;
    }
    // finish is passed on twice: the completion calls it when the extraction ends by itself, and
    // watch() receives it separately for one that is cut short.
    slideImageMonitors_->watch(
        monitor,
        [weak, finish, forPresentationAt](const std::optional<brv::Error>& error) {
            // Even when the client has gone meanwhile.
            finish();
            auto self = weak.lock();
            if (!self) return;
            if (auto d = self->delegate()) d->extractedSlideFilesForPresentation(forPresentationAt, error);
        },
        finish);
}

// Starts a probe that is independent of the detection, so it works in Idle as well. Its result
// reaches the delegate as one of two calls, saved or failed.
void KeynoteCaptureService::waitForSavingToCompleteAsync() {
    BRV_CHECK_OWNER(environment_.mainQueue);
    std::shared_ptr<brv::scripting::Application> keynote =
        environment_.bridge.applicationWithBundleIdentifier(keynoteBundleIdentifier);
    keynote->setFailureHandler(&KeynoteProgramCalls::logScriptingFailure);
    auto monitor = BRVFileSaveMonitor::create(
        keynote, temporaryDirectoryURL_,
        BRVFileSaveMonitor::Environment{environment_.workspace, environment_.clock, environment_.mainQueue,
                                        environment_.emptyDocumentPath, environment_.saveProbeTimeout});
    // Finished probes have released themselves; their entries are dropped here so the list does
    // not grow with each request.
    std::erase_if(saveMonitors_, [](const auto& weak) { return weak.expired(); });
    // Held weakly: the probe owns itself while it runs, and the list serves the destructor, which
    // cancels those still under way.
    saveMonitors_.push_back(monitor);
    std::weak_ptr<KeynoteCaptureService> weak = weak_from_this();
    // The probe must not keep the service alive, so the callback holds it weakly and does nothing
    // once it is gone.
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

}  // namespace keynote
