#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recorder/App/AppConnection.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "recorder/Library/UploadClientServices.h"
#include "recorder/Library/UploadOperationQueue.h"
#include "recorder/Services/LoginResult.h"
#include "settings/UserDefaults.h"

namespace brv {
class Clock;
}

namespace brivaro {
class RecorderService;
}

namespace recorder {
class BRVLiftwellClient;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

// The application around the recording library and the upload clients once
// signed in: its settings file, the sign-in result, the cookie jar every
// server call shares, the finalize runs on the upload operation queue, and
// the upload client of the daemon the site asks for. Alerts go to the log
// until a window shows them. Main thread, like the library it serves.
class AppEnvironment final : public recorder::UploadClientServices, public recorder::RecordingLibraryEnvironment {
public:
    struct Options {
        std::string settingsPath;
        AppConnection connection;
        brivaro::LoginResult login;
        // Which daemon uploads: brivarod (the upload API) or Liftwell.
        bool newUploadApi = true;
        // Where recordings are made ("RecordingFolder"); the settings' own when empty.
        std::string recordingFolder;
        // brivarod's program (the installed one when empty) and Liftwell's locator folder.
        std::string daemonPath;
        std::optional<std::string> liftwellLocatorDirectory;
        // The file-permissions script; the shipped one beside the program when empty.
        std::string permissionsScriptPath;
    };

    AppEnvironment(Options options, brv::Clock& clock);
    ~AppEnvironment() override;
    AppEnvironment(const AppEnvironment&) = delete;
    AppEnvironment& operator=(const AppEnvironment&) = delete;

    // A blocking recorder service of the signed-in site, for one use.
    std::unique_ptr<brivaro::RecorderService> service() const;
    // The client of the daemon the site asks for, following `store`, which
    // must outlive it like this environment.
    std::unique_ptr<recorder::BRVLiftwellClient> makeUploadClient(recorder::RecordingStore& store);

    // UploadClientServices
    std::string server() const override { return options_.connection.server; }
    bool shouldUseNewUploadApi() const override { return options_.newUploadApi; }
    std::optional<std::string> cookieValue(const std::string& url, const std::string& name) const override;
    std::shared_ptr<recorder::FinalizeRecordingOperationHandle> startFinalizeOperation(
        const recorder::FinalizeRecordingRequest& request,
        recorder::FinalizeRecordingOperationDelegate& delegate) override;
    void showCriticalSheet(const std::string& title, const std::string& text, const std::string& button) override;
    void showSheet(const std::string& title, const std::string& text, const std::string& button) override;
    void showErrorAlert(const std::string& message, const std::string& informative) override;
    void postFileUploadRestarted(recorder::Recording& recording) override;

    // RecordingLibraryEnvironment
    brv::UserDefaults& settings() override { return settings_; }
    bool isLoggedIn() const override { return true; }
    std::optional<std::string> dataReceiverEndpoint() const override;
    int addLoggedInObserver(std::function<void()>) override { return 1; }
    void removeLoggedInObserver(int) override {}
    void prepareAndUploadRecording(recorder::Recording&) override {}
    groundwork::BRVOrderedDictionary clientInfo() const override { return clientInfo_; }

private:
    Options options_;
    brv::Clock& clock_;
    brv::UserDefaults settings_;
    groundwork::BRVOrderedDictionary clientInfo_;
    recorder::BRVFilePermissionsHelper permissionsHelper_;
    // Last member: its destruction waits for running finalize runs, which use the members above.
    recorder::UploadOperationQueue queue_;
};

}  // namespace brivaro::app
