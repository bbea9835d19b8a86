#pragma once

// The capture object of one connection: for one recording it watches which
// supported presentation program runs, polls it for its slide-show state,
// and turns what it sees into the delegate's callbacks (program launched or
// gone, presentation started with a fresh presentation folder and a saved
// copy of the deck, slide changed, presentation stopped once its slide
// images are collected). It also extracts a saved deck's slides on request
// and probes that the program has finished its saves.
//
// Owned by the main queue: every call and every notice runs there. The
// slide image monitors and the save probe work on queues of their own and
// outlive the detection; their results reach the delegate only while it is set.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AutomaticTermination.h"
#include "KeynoteCaptureSlideImageFileMonitor.h"
#include "ServiceDelegate.h"
#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "scripting/Scripting.h"

namespace keynote {

inline constexpr double KeynoteCaptureServiceImageCompressionFactor = 0.8;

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
    bool isKeynoteRunning() const { return currentKeynoteRunningApplication_.has_value(); }
    double pollingInterval() const { return pollingInterval_; }
    const std::filesystem::path& sandboxRootURL() const { return environment_.workingFolder; }
    size_t slideImageMonitorCount() const { return slideImageMonitors_.size(); }

    static std::string imageFileNameForSlideNumber(int64_t slideNumber);
    // True when the folder exists or was made; code 4 for none, code 1 for a
    // file in the way, else the file system's error.
    static bool createDirectoryIfNeededAtFilePath(const std::optional<std::filesystem::path>& path, brv::Error* error);

private:
    KeynoteCaptureService(const KeynoteCaptureEnvironment& environment,
                          std::shared_ptr<KeynoteCaptureServiceDelegate> delegate);

    void startMonitoring();
    void stopMonitoring();
    void handleWorkspaceNotice(const brv::scripting::WorkspaceNotice& notice);
    void scheduleTimer();
    void removeTimer();
    void performPeriodicTask();
    void handleRunningApplicationsChanged();
    void handleKeynotePIDChanged();
    void updateScriptingApplicationIfNeeded();
    void handleKeynoteStarted();
    void handleKeynoteStopped();
    void handlePresentingStateChanged();
    void handleCurrentSlideChanged();
    bool prepareCaptureDirectoryForNewPresentation(brv::Error* error);
    void startVerificationOfSlideImages(const std::set<std::string>& names, const std::filesystem::path& inDirectory,
                                        const std::filesystem::path& toTargetDirectory, const std::string& documentID);
    void updateKeynotePresentingWindows();
    void updateKeynotePresentingState();
    void updatePresentedDocumentState();
    std::string descriptionOfCurrentScriptableWindows();
    std::string descriptionOfCurrentKeynoteWindows();
    void beginExportOfSlideImagesForDocument(const std::shared_ptr<brv::scripting::Document>& document,
                                             const std::filesystem::path& workingDirectory);
    void extractTextFromKeynoteDocument(const std::shared_ptr<brv::scripting::Document>& document,
                                        const std::filesystem::path& toTargetDirectory, const std::string& documentID);
    std::optional<std::string> saveCopyOfKeynoteDocument(const std::shared_ptr<brv::scripting::Document>& document);
    std::shared_ptr<brv::scripting::Document> documentWithCurrentId();

    KeynoteCaptureEnvironment environment_;
    mutable std::mutex delegateMutex_;
    std::shared_ptr<KeynoteCaptureServiceDelegate> delegate_;

    bool monitoringActive_ = false;
    bool terminationDisabled_ = false;
    bool keynotePresenting_ = false;
    std::unique_ptr<brv::scripting::Subscription> observedWorkspace_;
    std::filesystem::path temporaryDirectoryURL_;
    double pollingInterval_ = 0.25;
    std::unique_ptr<brv::Timer> periodicTimer_;
    std::optional<std::filesystem::path> baseCaptureDirectoryURL_;
    std::optional<std::filesystem::path> baseWorkingDirectoryURL_;
    std::optional<brv::scripting::RunningApplication> currentKeynoteRunningApplication_;
    std::shared_ptr<brv::scripting::Application> keynoteApplication_;
    int64_t currentSlideNumber_ = 0;
    std::string currentDocumentID_;
    std::optional<std::string> currentDocumentFilePath_;
    std::vector<brv::scripting::WindowInfo> presentingWindowDescriptions_;
    std::string currentPresentationID_;
    std::optional<std::filesystem::path> currentPresentationCaptureDirectoryURL_;
    std::optional<std::filesystem::path> currentPresentationWorkingDirectoryURL_;
    std::optional<std::set<std::string>> capturedSlideImageFileNames_;
    std::vector<std::shared_ptr<KeynoteCaptureSlideImageFileMonitor>> slideImageMonitors_;
};

}  // namespace keynote
