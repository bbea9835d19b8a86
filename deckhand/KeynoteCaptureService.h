#pragma once

// The capture object of one connection: for one recording it watches which
// supported presentation program runs, polls it for its slide-show state,
// and turns what it sees into the delegate's callbacks (program launched or
// gone, presentation started with a fresh presentation folder and a saved
// copy of the deck, slide changed, presentation stopped once its slide
// images are collected). It also extracts a saved deck's slides on request
// and probes that the program has finished its saves.
//
// Owned by the main queue: every call and every notice runs there. Calls to
// the program do not: they run on the scripting pool and their answers come
// back to the main queue, so a program that has stopped answering holds up
// no client. The slide image monitors and the save probe work on queues of
// their own and outlive the detection, not the service; their results reach
// the delegate only while it is set.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "deckhand/AutomaticTermination.h"
#include "deckhand/KeynoteCaptureSlideImageFileMonitor.h"
#include "deckhand/KeynoteProgramCalls.h"
#include "deckhand/KeynoteProgramWatch.h"
#include "deckhand/KeynoteSlideImageMonitors.h"
#include "deckhand/ServiceDelegate.h"
#include "dispatch/Dispatch.h"
#include "dispatch/WorkerPool.h"
#include "scripting/Scripting.h"

namespace keynote {

class BRVFileSaveMonitor;

struct KeynoteCaptureEnvironment {
    brv::scripting::Workspace& workspace;
    brv::scripting::ScriptingBridge& bridge;
    brv::scripting::WindowServer& windowServer;
    brv::Clock& clock;
    brv::dispatch::Queue& mainQueue;
    // The folder the program writes into for the service.
    std::filesystem::path workingFolder;
    // The small document the save probe has the program save.
    std::filesystem::path emptyDocumentPath;
    brv::Clock::Seconds saveProbeTimeout{300};
    AutomaticTermination* termination = nullptr;
    // Where calls to the program run, so that a program that does not answer
    // holds up no client; none: on the main queue, each in a turn of its own
    // (tests that drive everything from the one clock).
    brv::dispatch::WorkerPool* scriptingPool = nullptr;
};

class KeynoteCaptureService final : public CaptureObject, public std::enable_shared_from_this<KeynoteCaptureService> {
public:
    // None when the working folder's "temp" folder cannot be made.
    static std::shared_ptr<KeynoteCaptureService> create(const KeynoteCaptureEnvironment& environment,
                                                         std::shared_ptr<KeynoteCaptureServiceDelegate> delegate);
    ~KeynoteCaptureService() override;

    // --- KeynoteCaptureServiceProtocol
    void startDetectionAndCaptureTo(const std::optional<std::string>& captureDirectory,
                                    const std::optional<std::string>& recordingId, ErrorReply withErrorReply) override;
    void stopDetectionAndCapture() override;
    void stopPresenting() override;
    void setKeynotePollingInterval(double seconds) override;
    void extractSlideFiles(const std::vector<std::string>& slideFileNames,
                           const std::string& forPresentationAt) override;
    void waitForSavingToCompleteAsync() override;
    void descriptionOfScriptableWindowsWithReply(StringReply reply) override;
    void descriptionOfKeynoteWindowsWithReply(StringReply reply) override;
    void setDelegate(std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) override;

    std::shared_ptr<KeynoteCaptureServiceDelegate> delegate() const;
    bool isKeynoteRunning() const;
    double pollingInterval() const { return pollingInterval_; }
    const std::filesystem::path& sandboxRootURL() const { return environment_.workingFolder; }
    size_t slideImageMonitorCount() const { return slideImageMonitors_->count(); }

    static std::string imageFileNameForSlideNumber(int64_t slideNumber);
    // True when the folder exists or was made; code 4 for none, code 1 for a
    // file in the way, else the file system's error.
    static bool createDirectoryIfNeededAtFilePath(const std::optional<std::filesystem::path>& path, brv::Error* error);

private:
    // --- State
    //
    // One detection at a time, in one of four states:
    //
    //   idle        --start-->                 watching
    //   watching    --the show begins-->       presenting   (fresh presentation folder, deck copy, startedPresenting)
    //   collecting  --the show begins-->       presenting   (the earlier images are still awaited, apart)
    //   presenting  --the show ends-->         collecting   (the shown slides are exported and awaited)
    //   collecting  --images in or timed out-> watching     (stoppedPresenting has gone out)
    //   any         --stop-->                  idle         (a running show ends first, as if it had ended)
    //
    // The watched program comes and goes within every state but idle; when it
    // quits during a show, the show ends. The transitions are made in enter()
    // only; what leads to them comes from the program watch's handlers and
    // the slide image monitors' completions.

    // What every state but idle watches with: the recording's folders and the program.
    struct Detection {
        std::filesystem::path captureDirectory;
        std::filesystem::path workingDirectory;
        // Shared only with the watch's own calls while they run.
        std::shared_ptr<KeynoteProgramWatch> watch;
    };
    struct Idle {};
    struct Watching {
        Detection detection;
    };
    struct Presenting {
        Detection detection;
        std::string presentationId;
        std::filesystem::path captureDirectory;
        std::filesystem::path workingDirectory;
        // The presented document as the last poll saw it.
        std::string documentId;
        std::optional<std::string> documentFile;
        int64_t slideNumber = 0;
        // The images of the slides shown so far; none when the presentation's
        // folders could not be made.
        std::optional<std::set<std::string>> shownSlideImages;
    };
    struct Collecting {
        Detection detection;
        std::string presentationId;
    };
    using State = std::variant<Idle, Watching, Presenting, Collecting>;

    KeynoteCaptureService(const KeynoteCaptureEnvironment& environment,
                          std::shared_ptr<KeynoteCaptureServiceDelegate> delegate);

    void enter(State next);
    Detection* detection();
    // The detection's watch while it watches a copy.
    KeynoteProgramWatch* watch();

    void startWatching(Detection detection);
    void stopWatching();
    void updateKeynotePresentingState(const ProgramPoll& poll);
    void beginPresentation(Detection detection, const ProgramPoll& poll);
    void endPresentation();
    void collectionFinished(const std::string& presentationId);
    void updatePresentedDocument(Presenting& presenting, const ProgramPoll& poll);
    void handleCurrentSlideChanged(Presenting& presenting);
    void startVerificationOfSlideImages(const std::set<std::string>& names, const std::filesystem::path& inDirectory,
                                        const std::filesystem::path& toTargetDirectory, const std::string& documentID);
    std::optional<std::string> saveCopyOfKeynoteDocument(const Presenting& presenting);
    static std::function<std::shared_ptr<brv::scripting::Document>()> presentedDocument(const Presenting& presenting);

    KeynoteCaptureEnvironment environment_;
    KeynoteProgramCalls calls_;
    mutable std::mutex delegateMutex_;
    std::shared_ptr<KeynoteCaptureServiceDelegate> delegate_;

    State state_;
    // From a start request until its stop, whether the start worked or not.
    bool terminationDisabled_ = false;
    std::filesystem::path temporaryDirectoryURL_;
    double pollingInterval_ = 0.25;
    std::shared_ptr<KeynoteSlideImageMonitors> slideImageMonitors_;
    // The save probes under way; cancelled when the service goes, as they
    // use its environment.
    std::vector<std::weak_ptr<BRVFileSaveMonitor>> saveMonitors_;
};

}  // namespace keynote
