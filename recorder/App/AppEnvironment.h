#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "recorder/App/AlertPresenter.h"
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
class LoginController;
class RecorderService;
}  // namespace brivaro

namespace recorder {
class BRVLiftwellClient;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

// The application around the recording library and the upload clients once
// signed in: its settings file, the sign-in result, the cookie jar every
// server call shares, the finalize runs on the upload operation queue, and
// the upload client of the daemon the site asks for. The road runs it on a
// fixed signed-in connection with alerts in the log; the shell hands it the
// sign-in coordinator and the windows' alerts instead. Main thread, like the
// library it serves.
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

        // The shell: set, the coordinator answers whether and where the
        // application is signed in, the new upload API, the endpoint and the
        // cookies, and its notices are the library's; empty, the road's fixed
        // signed-in connection above.
        std::shared_ptr<brivaro::LoginController> loginController;
        // The shell's standard settings; empty: a file of our own at settingsPath.
        brv::UserDefaults* settings = nullptr;
        // Sheets and error alerts; empty: logged.
        AlertPresenter* alerts = nullptr;
        // The recordings window's hand-over of a recording and its "upload
        // restarted" notice; empty: nothing, and the recording's own flag.
        std::function<void(recorder::Recording&)> prepareAndUpload;
        std::function<void(recorder::Recording&)> fileUploadRestarted;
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
    std::string server() const override;
    bool shouldUseNewUploadApi() const override;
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
    bool isLoggedIn() const override;
    std::optional<std::string> dataReceiverEndpoint() const override;
    int addLoggedInObserver(std::function<void()> observer) override;
    void removeLoggedInObserver(int token) override;
    void prepareAndUploadRecording(recorder::Recording& recording) override;
    groundwork::BRVOrderedDictionary clientInfo() const override { return clientInfo_; }

    recorder::BRVFilePermissionsHelper& filePermissionsHelper() { return permissionsHelper_; }
    recorder::UploadOperationQueue& uploadOperationQueue() { return queue_; }

private:
    std::shared_ptr<brv::http::CookieJar> cookieJar() const;
    void present(AppAlert alert) const;
    void loggedInChanged();

    Options options_;
    brv::Clock& clock_;
    std::unique_ptr<brv::UserDefaults> ownSettings_;
    brv::UserDefaults& settings_;
    groundwork::BRVOrderedDictionary clientInfo_;
    // The library's observers of the sign-in, told in turn at each of the
    // coordinator's notices; one removed by an earlier one is not told.
    std::map<int, std::function<void()>> loggedInObservers_;
    int nextLoggedInObserver_ = 1;
    int coordinatorObserver_ = 0;
    recorder::BRVFilePermissionsHelper permissionsHelper_;
    // Last member: its destruction waits for running finalize runs, which use the members above.
    recorder::UploadOperationQueue queue_;
};

}  // namespace brivaro::app
