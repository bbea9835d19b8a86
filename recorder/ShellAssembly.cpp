#include "recorder/ShellAssembly.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersionInfo.h"
#include "base/Clock.h"
#include "http/CookieJar.h"
#include "http/HttpClient.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/App/AppController.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/DeckhandStandIn.h"
#include "recorder/App/RecordingWindowStandIn.h"
#include "recorder/App/ShellSettingsKeys.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/ClientVersionManager.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SystemUrlOpener.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/AppMenus.h"
#include "recorder/Windows/Localized.h"
#include "recorder/Windows/MainWindow.h"
#include "recorder/Windows/RecordingStandInWidget.h"
#include "recorder/Windows/WebLoginWidget.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

// The Manage Recordings view until its own is wired in.
QWidget* makeManageRecordingsView() {
    auto* view = new QLabel(localized("Manage Recordings"));
    view->setObjectName("ManageRecordingsView");
    view->setAlignment(Qt::AlignCenter);
    view->setMinimumSize(640, 400);
    return view;
}

}  // namespace

struct ShellAssembly::Parts {
    brv::Clock& clock = brv::Clock::system();
    brv::UserDefaults& settings = brv::UserDefaults::standard();
    std::optional<std::string> caBundle = settings.stringForKey(app::shellkeys::kCABundlePath);
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    brv::keychain::SecretServiceKeychain keychain;
    BRVKeychainHelper keychainHelper{"Brivaro", &keychain};
    app::RecordingWindowStandIn recordingWindow;
    app::DeckhandStandIn deckhand;
    RecordingStandInWidget* recordingView = new RecordingStandInWidget;
    // Outlives the window, whose sign-in sheet may still hold its view.
    std::unique_ptr<WebLoginViewController> signInView;
    std::unique_ptr<MainWindow> window;
    // The server's newer recorder, offered through the controller's upgrade sheet.
    ClientVersionManager versionNotice{settings, clock, groundwork::BRVVersionInfo::appVersionString(),
                                       [this](const std::optional<std::string>& url) {
                                           if (controller && url)
                                               controller->presentUpgradeNotificationWithDownloadUrl(*url);
                                       }};
    std::shared_ptr<LoginController> login;
    std::unique_ptr<app::AppEnvironment> environment;
    std::unique_ptr<recorder::RecordingStore> store;
    std::unique_ptr<app::AppController> controller;

    void makeWindow();
    void makeSignIn();
    void makeStore();
    void makeController();
};

void ShellAssembly::Parts::makeWindow() {
    MainWindow::Handlers handlers;
    handlers.closeRequested = [this] { controller->terminate(); };
    handlers.quitApplication = [this] { controller->terminate(); };
    handlers.visibilityChanged = [this](bool visible) { controller->windowDidChangeOcclusionState(visible); };
    handlers.makeSignInView = [this](QWidget* parent) -> QWidget* { return new WebLoginWidget(*signInView, parent); };
    handlers.signInSheetClosed = [this] { login->cancelLogin(); };
    window = std::make_unique<MainWindow>(makeManageRecordingsView(), recordingView, std::move(handlers));
    recordingWindow.setView(recordingView);
}

void ShellAssembly::Parts::makeSignIn() {
    if (caBundle) brv::http::setDefaultCaBundlePath(caBundle);
    WebLoginViewController::registerDefaults(settings);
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
    view.loginCoordinator = login;
    view.openUrl = SystemUrlOpener::open;
    view.supportHost = "support.brivaro.com";
    view.caBundlePath = caBundle;
    view.clock = &clock;
    signInView = std::make_unique<WebLoginViewController>(view);
}

void ShellAssembly::Parts::makeStore() {
    app::AppEnvironment::Options options;
    options.loginController = login;
    options.settings = &settings;
    options.alerts = window.get();
    environment = std::make_unique<app::AppEnvironment>(options, clock);
    brv::Error error;
    if (auto path = recorder::RecordingStore::defaultStorePath())
        store = recorder::RecordingStore::open(*path, *environment, &error);
    if (!store) {
        // The file stays as it is for support to look at; this run keeps its recordings in memory.
        BRVLog("Could not open the recordings store: %s", error.message().c_str());
        store = recorder::RecordingStore::open(":memory:", *environment, &error);
    }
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
    parts.store = [this]() -> recorder::RecordingStore& { return *store; };
    parts.openUrl = SystemUrlOpener::open;
    parts.quit = [this] {
        window->allowClose();
        QCoreApplication::quit();
    };
    controller = std::make_unique<app::AppController>(std::move(parts));

    AppMenus::Actions actions;
    actions.newRecording = [this] { controller->newRecording(); };
    actions.signIn = [this] { login->showLoginWindow(); };
    actions.signOut = [this] { login->logOut(); };
    actions.quit = [this] { controller->terminate(); };
    actions.help = [this] { controller->launchHelp(); };
    actions.about = [this] {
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
    parts_->makeStore();
    parts_->makeController();
}

ShellAssembly::~ShellAssembly() {
    parts_->controller.reset();
    parts_->recordingWindow.setView(nullptr);
}

void ShellAssembly::launch(const std::optional<std::string>& launchLink) {
    parts_->controller->awake();
    if (launchLink) parts_->controller->getUrl(*launchLink);
    parts_->controller->applicationDidFinishLaunching();
}

app::AppController& ShellAssembly::controller() { return *parts_->controller; }

}  // namespace brivaro
