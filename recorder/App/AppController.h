#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/ShellActions.h"
#include "recorder/Services/BRVLaunchLinkHandler.h"

namespace brv {
class Timer;
}

namespace brivaro {
class BRVAuthClient;
class SignInHost;
}  // namespace brivaro

namespace brivaro::app {

class AppTermination;
class UploadClientChoice;

// What the program hands the application controller: the libraries' objects
// and the windows, made before it. The Manage Recordings controller and the
// crash report come as hooks, so they can be whatever is built for them.
struct AppParts {
    brv::Clock* clock = nullptr;
    brv::UserDefaults* settings = nullptr;
    AppEnvironment* environment = nullptr;  // made with the coordinator and the alerts below
    std::shared_ptr<brivaro::LoginController> loginController;
    AlertPresenter* alerts = nullptr;
    MainWindowView* mainWindow = nullptr;
    brivaro::SignInHost* signInHost = nullptr;
    RecordingWindow* recordingWindow = nullptr;
    DeckhandExtraction* deckhand = nullptr;
    MediaConsent* consent = nullptr;        // none: every device counts as allowed
    HotkeyRegistration* hotkeys = nullptr;  // none: no hot keys
    std::function<recorder::RecordingStore&()> store;

    // The Manage Recordings view's controller, as far as the shell drives it.
    struct Recordings {
        std::function<void(bool displayed)> onDisplay;
        std::function<void(bool updating)> setUpdating;
        std::function<void()> recoverIncompleteRecordings;
        std::function<void()> updatePreviewChooserControl;
        std::function<void(brivaro::DefaultFolderController*)> setDefaultFolderController;
    } recordings;
    // Makes the report of the last crash, if one is new.
    std::function<void()> createCrashReport;

    // Asks the user's browser to open an http(s) address (SystemUrlOpener::open).
    std::function<bool(const std::string& url)> openUrl;
    // Shows a folder in the file manager.
    std::function<void(const std::string& path)> openLocalFolder;
    // Ends the event loop.
    std::function<void()> quit;
};

// The application's delegate: start-up, the main window's two views, launch
// links, links of the windows' texts, the upload client at each sign-in
// change, and quitting in order. One per program. Main queue only.
class AppController final : public ShellActions, public brivaro::BRVLaunchLinkHandlerDelegate {
public:
    explicit AppController(AppParts parts);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The one controller; none before it is made or after it has gone.
    static AppController* instance();

    // Connects the parts: hot keys, the home folder check a second later, the
    // upload client following the sign-in, the default folder, launch links.
    void awake();
    // A launch link's text from the command line or the bus.
    void getUrl(const std::string& text);
    // Shows the window and signs in, unless a link came first.
    void applicationDidFinishLaunching();
    // Another start asked for the application: its window comes to the front.
    void activate();
    // The main window's visibility changed.
    void windowDidChangeOcclusionState(bool visible);
    // "Help" of the menu.
    void launchHelp();
    // The client version notice: a newer recorder can be downloaded here.
    void presentUpgradeNotificationWithDownloadUrl(const std::string& url);
    // "1:02:05" for 3725 seconds.
    static std::string durationFromTimeInterval(double seconds);

    AppContext& context() { return context_; }
    recorder::BRVLiftwellClient* liftwellClient() const;
    bool launchLinkHandled() const { return launchLinkHandled_; }

    // ShellActions
    void newRecording() override;
    void manageRecordings() override;
    void terminate() override;
    MainView currentView() const override;
    bool openLink(const std::string& url) override;
    void openLocalFolder(const std::string& path) override;
    void openSupportArticle(const std::string& path) override;

    // BRVLaunchLinkHandlerDelegate
    void launchLinkHandler(brivaro::BRVLaunchLinkHandler& handler,
                           const brivaro::SimpleSessionGroup& didLaunchWithFolder) override;
    void launchLinkHandler(brivaro::BRVLaunchLinkHandler& handler,
                           const brivaro::SimpleSession& didLaunchWithSession) override;
    void launchLinkHandlerDidLaunch(brivaro::BRVLaunchLinkHandler& handler) override;

private:
    void checkHomeOwnership();
    void signInAtLaunch();
    void openCreateRecordingView();
    void setView(MainView view);
    void animationDidStop();
    void openSigned(const std::string& url);
    void terminateNow();

    AppParts parts_;
    std::shared_ptr<brv::dispatch::SerialQueue> zipQueue_;
    std::shared_ptr<brv::dispatch::SerialQueue> pollerQueue_;
    brv::dispatch::Group zipGroup_;
    AppContext context_;
    bool launchLinkHandled_ = false;
    std::unique_ptr<brv::Timer> homeCheck_;
    std::unique_ptr<UploadClientChoice> clientChoice_;
    std::unique_ptr<brivaro::DefaultFolderController> defaultFolderController_;
    std::unique_ptr<brivaro::BRVLaunchLinkHandler> launchLinkHandler_;
    std::unique_ptr<brivaro::BRVAuthClient> authClient_;
    std::unique_ptr<AppTermination> termination_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
