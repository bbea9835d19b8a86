/*
 * Builds the recorder's object graph, wires the pieces together with callbacks and starts the
 * application controller. The constructor runs the make functions in a fixed order, because later
 * ones use objects that earlier ones put into Parts, while callbacks capture the Parts object and
 * look up its members only when they run. launch() then wakes the controller, passes on a launch
 * link if there is one and finishes launching. The destructor first undoes the links that must not
 * outlast their targets and leaves the rest to the member order in Parts.
 */
#include "recorder/ShellAssembly.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersionInfo.h"
#include "base/Clock.h"
#include "consent/ConsentProbes.h"
#include "hotkeys/GlobalHotKeys.h"
#include "http/CookieJar.h"
#include "http/HttpClient.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/App/AppController.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/AppFolders.h"
#include "recorder/App/AppStore.h"
#include "recorder/App/CrashReporter.h"
#include "recorder/App/DeckhandStandIn.h"
#include "recorder/App/HotkeyController.h"
#include "recorder/App/PreferencesController.h"
#include "recorder/App/PrivacyConsentController.h"
#include "recorder/App/RecordingWindowStandIn.h"
#include "recorder/App/RecordingsController.h"
#include "recorder/App/RecoveryController.h"
#include "recorder/App/SessionChooserController.h"
#include "recorder/App/SessionStatusPoll.h"
#include "recorder/App/ShellSettingsKeys.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Models/BRVFoldersModel.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/ClientVersionManager.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/REST/BRVRESTAPIClient.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"
#include "recorder/Services/SystemUrlOpener.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/AppMenus.h"
#include "recorder/Windows/BRVFolderPickerButton.h"
#include "recorder/Windows/BRVFolderPickerSearchField.h"
#include "recorder/Windows/BRVFolderPickerWindow.h"
#include "recorder/Windows/Localized.h"
#include "recorder/Windows/MainWindow.h"
#include "recorder/Windows/PreferencesWindow.h"
#include "recorder/Windows/RecordingStandInWidget.h"
#include "recorder/Windows/RecordingsWidget.h"
#include "recorder/Windows/SessionChooserWidget.h"
#include "recorder/Windows/WebLoginWidget.h"
#include "scripting/ScriptingWire.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {}  // namespace

// Members are built from top to bottom and destroyed from bottom to top, so their order matters:
// caBundle reads settings, jar uses clock, and keychainHelper is given a pointer to keychain.
// Callbacks capture this, so a Parts object must stay at one address; ShellAssembly holds it by
// unique_ptr.
struct ShellAssembly::Parts {
    brv::Clock& clock = brv::Clock::system();
    brv::UserDefaults& settings = brv::UserDefaults::standard();
    std::optional<std::string> caBundle = settings.stringForKey(app::shellkeys::kCABundlePath);
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    brv::keychain::SecretServiceKeychain keychain;
    BRVKeychainHelper keychainHelper{"Brivaro", &keychain};
    app::RecordingWindowStandIn recordingWindow;
    app::DeckhandStandIn deckhand;
    RecordingsWidget* recordingsView = new RecordingsWidget;
    RecordingStandInWidget* recordingView = new RecordingStandInWidget;
    // Outlives the window, whose sign-in sheet may still hold its view.
    std::unique_ptr<WebLoginViewController> signInView;
    std::unique_ptr<MainWindow> window;
    // The server's newer recorder, offered through the controller's upgrade sheet.
    ClientVersionManager versionNotice{settings, clock, groundwork::BRVVersionInfo::appVersionString(),
                                       [this](const std::optional<std::string>& url) {
                                           // The notice is built before the controller exists, and
                                           // the destructor resets the controller while the notice
                                           // is still there, so the pointer is checked as well as
                                           // the address.
                                           if (controller && url)
                                               controller->presentUpgradeNotificationWithDownloadUrl(*url);
                                       }};
    std::shared_ptr<LoginController> login;
    app::AppFolders folders{settings, "Brivaro"};
    app::CrashReporter crashReporter{folders, settings};
    std::unique_ptr<app::AppEnvironment> environment;
    std::unique_ptr<app::HotkeyController> hotkeys;
    std::unique_ptr<app::PrivacyConsentController> consent;
    std::unique_ptr<app::AppController> controller;
    PreferencesWindow* preferencesWindow = nullptr;
    std::unique_ptr<app::PreferencesController> preferences;
    std::unique_ptr<app::AppStore> store;
    std::shared_ptr<CoursesController> courses;
    std::shared_ptr<BRVFoldersModel> foldersModel;
    std::shared_ptr<SessionChooserController> chooser;
    std::unique_ptr<app::RecordingsController> recordings;
    std::unique_ptr<app::SessionStatusPoll> statusPoll;
    std::unique_ptr<app::RecoveryController> recovery;
    int recoveryObserver = 0;

    void makeWindow();
    void makeSignIn();
    void makeEnvironment();
    void makeInput();
    void makeController();
    void makePreferences();
    void makeStore();
    void makeMenus();
    void makeSessionChooser();
    void makeRecordings();
    RecorderService::Options serviceOptions() const;
};

void ShellAssembly::Parts::makeWindow() {
    // These handlers must not run until the later steps are done: controller, signInView and login
    // are still null here, and the handlers use them unchecked.
    MainWindow::Handlers handlers;
    handlers.closeRequested = [this] { controller->terminate(); };
    handlers.quitApplication = [this] { controller->terminate(); };
    handlers.visibilityChanged = [this](bool visible) { controller->windowDidChangeOcclusionState(visible); };
    handlers.makeSignInView = [this](QWidget* parent) -> QWidget* { return new WebLoginWidget(*signInView, parent); };
    handlers.signInSheetClosed = [this] { login->cancelLogin(); };
    window = std::make_unique<MainWindow>(recordingsView, recordingView, std::move(handlers));
    // recordingWindow lives longer than the window, so the destructor clears this view again.
    recordingWindow.setView(recordingView);
}

void ShellAssembly::Parts::makeSignIn() {
    // Set before the login controller is created, so that the default is in place for HTTP use
    // from then on; without the setting, the client's own default stays.
    if (caBundle) brv::http::setDefaultCaBundlePath(caBundle);
    WebLoginViewController::registerDefaults(settings);
    // This local hides the Parts member of the same name, which is made later in
    // makeEnvironment().
    LoginController::Environment environment;
    environment.clock = &clock;
    environment.host = window.get();
    environment.settings = &settings;
    environment.keychain = &keychainHelper;
    environment.cookieJar = jar;
    environment.serviceOptions.caBundlePath = caBundle;
    environment.recorderVersion = groundwork::BRVVersionInfo::appVersionString();
    environment.buildVersion = groundwork::BRVVersionInfo::buildVersionString();
    environment.versionNotice = &versionNotice;
    login = LoginController::create(environment);

    WebLoginViewController::Environment view;
    view.settings = &settings;
    // Stored as a weak pointer, so the sign-in view does not keep the login controller alive;
    // Parts holds a strong reference.
    view.loginCoordinator = login;
    view.openUrl = SystemUrlOpener::open;
    view.supportHost = "support.brivaro.com";
    view.caBundlePath = caBundle;
    view.clock = &clock;
    signInView = std::make_unique<WebLoginViewController>(view);
}

void ShellAssembly::Parts::makeEnvironment() {
    app::AppEnvironment::Options options;
    options.loginController = login;
    options.settings = &settings;
    options.alerts = window.get();
    // The recordings controller is made several steps after the environment and reset before it at
    // teardown, so an upload request outside that span is dropped.
    options.prepareAndUpload = [this](recorder::Recording& recording) {
        if (recordings) recordings->prepareAndUploadRecording(recording);
    };
    options.fileUploadRestarted = [this](recorder::Recording& recording) {
        if (recordings) recordings->fileUploadDidRestart(recording);
    };
    environment = std::make_unique<app::AppEnvironment>(options, clock);
}

void ShellAssembly::Parts::makeInput() {
    hotkeys =
        std::make_unique<app::HotkeyController>(settings, recordingWindow, brv::hotkeys::makeX11GlobalHotKeys(""));
    // One stand-in answers for both presentation programs until each has a bus name of its own.
    const std::string programs =
        settings.stringForKey("PresentationProgramsBusName").value_or(brv::scripting::wire::defaultServiceName());
    // Both program identifiers get the same bus name: the one from the PresentationProgramsBusName
    // setting when it is present, otherwise the scripting default.
    app::PrivacyConsentController::Collaborators collaborators{
        clock,
        settings,
        *window,
        brv::consent::makeSystemConsentProbes({}),
        QDBusConnection::sessionBus(),
        {{app::PrivacyConsentController::kKeynoteBundleIdentifier, programs},
         {app::PrivacyConsentController::kPowerPointBundleIdentifier, programs}},
        app::PrivacyConsentController::systemPaneOpener()};
    consent = std::make_unique<app::PrivacyConsentController>(std::move(collaborators));
}

// Preferences writes the first-run recordings root, which the store's
// recordings read, so it wakes before the store opens.
void ShellAssembly::Parts::makePreferences() {
    preferencesWindow = new PreferencesWindow(window.get());
    app::PreferencesController::Options options;
    options.defaultRecordingDirectory = folders.defaultRecordingDirectory();
    options.permissionsHelper = &environment->filePermissionsHelper();
    preferences = std::make_unique<app::PreferencesController>(controller->context(), *preferencesWindow, options);
    preferences->awake();
}

void ShellAssembly::Parts::makeStore() {
    store = std::make_unique<app::AppStore>(folders, *environment, *window, clock, [this] { controller->terminate(); });
}

void ShellAssembly::Parts::makeController() {
    app::AppParts parts;
    parts.clock = &clock;
    parts.settings = &settings;
    parts.environment = environment.get();
    parts.loginController = login;
    parts.alerts = window.get();
    parts.mainWindow = window.get();
    parts.signInHost = window.get();
    parts.recordingWindow = &recordingWindow;
    parts.deckhand = &deckhand;
    parts.consent = consent.get();
    // The recordings and recovery controllers are built on this controller's context and so are
    // made after it. These callbacks look them up when called and must not run before
    // makeRecordings().
    parts.recordings.onDisplay = [this](bool displayed) { recordings->onDisplay(displayed); };
    parts.recordings.setUpdating = [this](bool updating) { recordings->setUpdating(updating); };
    parts.recordings.recoverIncompleteRecordings = [this] { recovery->recoverIncompleteRecordings(); };
    parts.recordings.updatePreviewChooserControl = [this] { recordings->updatePreviewChooserControl(); };
    // Inside this callback the parameter folders hides the member of that name.
    parts.recordings.setDefaultFolderController = [this](DefaultFolderController* folders) {
        recordings->setDefaultFolderController(folders);
    };
    parts.hotkeys = hotkeys.get();
    // Opened before the controller wakes, after Preferences (makeStore).
    parts.store = [this]() -> recorder::RecordingStore& { return store->store(); };
    parts.createCrashReport = [this] {
        // With no crash log, nothing is made and nothing is logged here; otherwise the outcome
        // arrives in the callback, which only logs it.
        if (auto log = crashReporter.getLastCrashLogPath())
            crashReporter.createCrashReport(*log, folders.managedObjectDataFile(), [](bool written) {
                BRVLog(written ? "The crash report is on the desktop" : "No crash report could be made");
            });
    };
    parts.openUrl = SystemUrlOpener::open;
    parts.quit = [this] {
        // The window's close request is wired to terminate(), so the window is told to allow
        // closing before the application quits; otherwise quitting could lead back into
        // terminate().
        window->allowClose();
        QCoreApplication::quit();
    };
    controller = std::make_unique<app::AppController>(std::move(parts));
}

RecorderService::Options ShellAssembly::Parts::serviceOptions() const {
    // Each call returns a separate copy of the login controller's options with this assembly's
    // clock put in, so the courses and the chooser start from the same settings.
    RecorderService::Options options = login->serviceOptions();
    options.clock = &clock;
    return options;
}

// The session chooser of Manage Recordings: its folder list, its folder
// picker under the folder button, and the courses poll it names sessions from.
void ShellAssembly::Parts::makeSessionChooser() {
    CoursesController::Environment coursesEnvironment;
    coursesEnvironment.clock = &clock;
    // The poller queue comes from the controller's context, so makeController() must have run.
    coursesEnvironment.pollerQueue = controller->context().pollerQueue;
    coursesEnvironment.settings = &settings;
    coursesEnvironment.serviceOptions = serviceOptions();
    courses = CoursesController::create(login, coursesEnvironment);
    foldersModel = BRVFoldersModel::create(login, [this](const std::string& server) {
        auto caller = BRVRESTAPIClient::asyncRESTAPICaller(server, jar, clock);
        // client() is copied into a local, so the bundle path reaches the caller only when
        // setClient() hands the changed copy back. A caller is made for the given server but uses
        // the same cookie jar as the login controller.
        BRVRESTClient client = caller->client();
        client.caBundlePath = caBundle;
        caller->setClient(client);
        return BRVRESTAPIClient::foldersAPIWithCaller(std::move(caller));
    });
    // The picker factory takes this button by reference and the widget's callbacks hold its
    // pointer, so it has to stay alive as long as either of them is used.
    auto* folderButton = new BRVFolderPickerButton;
    BRVFolderPickerController::Environment pickers;
    pickers.model = foldersModel;
    pickers.loginController = login;
    pickers.clock = &clock;
    pickers.openUrl = [this](const std::string& url) { return controller->openLink(url); };
    SessionChooserController::Environment environment;
    environment.clock = &clock;
    environment.coursesController = courses;
    environment.loginController = login;
    environment.settings = &settings;
    environment.serviceOptions = serviceOptions();
    environment.folderPickerFactory = folderPickerFactoryForButton(*folderButton, pickers);
    // The two calls belong together: after unregistering, the shortcuts stay off until the other
    // one runs.
    environment.unregisterHotKeys = [this] { hotkeys->unregisterHotkeys(); };
    environment.registerHotKeys = [this] { hotkeys->registerHotkeys(); };
    chooser = SessionChooserController::create(environment);
    auto* widget = new SessionChooserWidget(
        *chooser,
        {folderButton, [folderButton](const QString& name) { folderButton->showFolderWithName(name.toStdString()); },
         [folderButton] { folderButton->showOfflineRecording(); }},
        recordingsView->sessionChooserHost());
    // The host must already have a layout, because layout() returns null for a widget without one.
    recordingsView->sessionChooserHost()->layout()->addWidget(widget);
}

// Manage Recordings: the list's controller, its session-status poll and the
// recovery of recordings a crash left behind. Wakes once the store is open.
void ShellAssembly::Parts::makeRecordings() {
    app::AppContext& context = controller->context();
    statusPoll = std::make_unique<app::SessionStatusPoll>(context);
    recovery = std::make_unique<app::RecoveryController>(context);
    recordings = std::make_unique<app::RecordingsController>(context, *chooser, *recordingsView);
    recordings->setDeckhandController(&deckhand);
    // The status poll is not started here; the recordings controller switches it on and off
    // through this handler.
    recordings->setPollingHandler([this](bool run) { statusPoll->setRunning(run); });
    recordingsView->setController(recordings.get());
    recordingsView->createRecording = [this] { controller->newRecording(); };
    recordingsView->signIn = [this] { login->showLoginWindow(); };
    recordingsView->signOut = [this] { login->logOut(); };
    recordingsView->cancelSignIn = [this] { login->cancelLogin(); };
    recordingsView->openLink = [this](const std::string& url) {
        // The controller gets the first try. A link it does not take goes to the browser, where
        // SystemUrlOpener still refuses anything but http and https.
        if (!controller->openLink(url)) SystemUrlOpener::open(url);
    };
    recoveryObserver = login->addLoggedInObserver([this](bool loggedIn) {
        if (loggedIn && recovery) recovery->restartIncompleteRecordingOnLogin();
    });
    recordings->awake();
}

void ShellAssembly::Parts::makeMenus() {
    AppMenus::Actions actions;
    actions.preferences = [this] { preferences->showPreferences(); };
    actions.newRecording = [this] { controller->newRecording(); };
    actions.signIn = [this] { login->showLoginWindow(); };
    actions.signOut = [this] { login->logOut(); };
    actions.quit = [this] { controller->terminate(); };
    actions.help = [this] { controller->launchHelp(); };
    actions.about = [this] {
        // open() returns at once, so the box lives on the heap and deletes itself when closed; a
        // local one would be destroyed as soon as this callback returned.
        auto* box = new QMessageBox(
            QMessageBox::Information, localized("About Brivaro"),
            QString::fromStdString("Brivaro Recorder " + groundwork::BRVVersionInfo::appVersionString() + " (" +
                                   groundwork::BRVVersionInfo::buildVersionString() + ")"),
            QMessageBox::Ok, window.get());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    AppMenus::install(*window, std::move(actions));
}

ShellAssembly::ShellAssembly() : parts_(std::make_unique<Parts>()) {
    parts_->makeWindow();
    parts_->makeSignIn();
    parts_->makeEnvironment();
    parts_->makeInput();
    // The controller needs the window, login, environment, hotkeys and consent from the steps
    // above, and several steps below use its context.
    parts_->makeController();
    parts_->makePreferences();
    parts_->makeStore();
    parts_->makeSessionChooser();
    parts_->makeRecordings();
    parts_->makeMenus();
}

ShellAssembly::~ShellAssembly() {
    // The observer's callback uses Parts through a bare pointer, and login is shared, so another
    // holder could keep it alive longer than Parts.
    parts_->login->removeLoggedInObserver(parts_->recoveryObserver);
    // The view lets go of its controller before that controller is destroyed, and recordings goes
    // before the application controller, on whose context it was built.
    parts_->recordingsView->setController(nullptr);
    parts_->recordings.reset();
    parts_->controller.reset();
    // recordingWindow is declared before the window and so outlives it; clearing the view keeps it
    // from holding a pointer to a widget that has gone.
    parts_->recordingWindow.setView(nullptr);
}

void ShellAssembly::launch(const std::optional<std::string>& launchLink) {
    parts_->controller->awake();
    // The link goes to a controller that is already awake, and applicationDidFinishLaunching()
    // then runs with the link received.
    if (launchLink) parts_->controller->getUrl(*launchLink);
    parts_->controller->applicationDidFinishLaunching();
}

app::AppController& ShellAssembly::controller() { return *parts_->controller; }

}  // namespace brivaro
