/*
 * Runs the application from start-up to quitting by passing events on to the parts it was given.
 * awake() builds the objects that follow the sign-in, so it has to run before a launch link can be
 * handled or a signed address fetched. applicationDidFinishLaunching() then shows the window and
 * signs in, unless a launch link was taken first. Changes of view go through setView(), and
 * animationDidStop() settles the title and contents once the window reports the end. Alert,
 * sign-in, consent and animation callbacks test a weak pointer to alive_ before they touch the
 * controller.
 */
#include "recorder/App/AppController.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersionInfo.h"
#include "base/Bundle.h"
#include "base/Url.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/AppTermination.h"
#include "recorder/App/HotkeyRegistration.h"
#include "recorder/App/MainWindowView.h"
#include "recorder/App/MediaConsent.h"
#include "recorder/App/PreferencesKeys.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/App/ShellSettingsKeys.h"
#include "recorder/App/UploadClientChoice.h"
#include "recorder/Services/BRVAuthClient.h"
#include "recorder/Services/BRVRecorderClient.h"
#include "recorder/Services/DefaultFolderController.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SignInHost.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

using groundwork::BRVLog;

namespace {

AppController* gInstance = nullptr;

std::string text(const char* english) { return brv::Bundle::main().localizedString(english); }

std::string versionBanner(const char* what) {
    return std::string("********************** Brivaro Recorder ") + what + " version " +
           groundwork::BRVVersionInfo::buildVersionString() + " (" + groundwork::BRVVersionInfo::appVersionString() +
           "): **********************";
}

std::string lowered(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // plain char can hold for bytes outside ASCII.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The site part of an address as the coordinator keeps its server: the host,
// and the port when the address names one.
std::string authorityOf(const brv::Url& url) {
    // Host Demo with port 8443 gives "demo:8443"; without a port in the address the result is just
    // "demo", as no default port is filled in.
    std::string authority = url.host();
    if (url.port()) authority += ":" + std::to_string(*url.port());
    return lowered(authority);
}

// An address fit for the log: no query, which may sign or carry a credential.
std::string withoutQuery(const brv::Url& url) { return url.scheme() + "://" + authorityOf(url) + url.path(); }

bool isWebAddress(const brv::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace

// Members are initialised in the order the class declares them, so parts_, both queues and
// zipGroup_ exist when context_ takes its references and copies. The clock, settings, environment
// and alerts pointers are dereferenced here and must not be null. The last entry calls
// liftwellClient() at each use, because clientChoice_ is made only in awake().
AppController::AppController(AppParts parts)
    : parts_(std::move(parts)),
      zipQueue_(std::make_shared<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".zipqueue")),
      pollerQueue_(std::make_shared<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".pollerQueue")),
      context_{*parts_.clock,       *parts_.settings,
               *parts_.environment, parts_.loginController,
               *parts_.alerts,      zipQueue_,
               pollerQueue_,        zipGroup_,
               parts_.store,        [this] { return liftwellClient(); }} {
    context_.shell = this;
    context_.recordingWindow = parts_.recordingWindow;
    context_.deckhand = parts_.deckhand;
    context_.hotkeys = parts_.hotkeys;
    context_.consent = parts_.consent;
    gInstance = this;
}

AppController::~AppController() {
    // Detached first, so the handler cannot call back into a controller whose members are being
    // destroyed. alive_ is declared last and therefore goes first, which makes the weak pointers
    // expire before the other members are torn down.
    if (launchLinkHandler_) launchLinkHandler_->setDelegate(nullptr);
    // Cleared only when it still points here, so a controller made later keeps its place.
    if (gInstance == this) gInstance = nullptr;
}

AppController* AppController::instance() { return gInstance; }

recorder::BRVLiftwellClient* AppController::liftwellClient() const {
    // Null until awake() has made the choice, so callers must test the result.
    return clientChoice_ ? clientChoice_->client() : nullptr;
}

void AppController::awake() {
    BRV_CHECK_ON_MAIN_QUEUE();
    auto& settings = *parts_.settings;
    // A setting that was never stored counts as on; only a stored false keeps the hot keys from
    // being registered.
    if (parts_.hotkeys && (!settings.objectForKey(preferencekeys::kHotkeysEnabled).isValid() ||
                           settings.boolForKey(preferencekeys::kHotkeysEnabled)))
        parts_.hotkeys->registerHotkeys();
    homeCheck_ = brv::dispatch::scheduleOnce(*parts_.clock, brv::Clock::Seconds(1.0), brv::dispatch::mainQueue(),
                                             [this] { checkHomeOwnership(); });

    // The store is asked for each time a client is made, not once here, so a new client works on
    // the store that is current then.
    clientChoice_ = std::make_unique<UploadClientChoice>(*parts_.loginController, *parts_.environment, [this] {
        return parts_.environment->makeUploadClient(parts_.store());
    });
    clientChoice_->start();

    // Made before the context, the recording window and the recordings hook receive it below: they
    // get a plain pointer, and the controller keeps ownership.
    defaultFolderController_ = std::make_unique<brivaro::DefaultFolderController>(parts_.loginController, settings);
    context_.defaultFolderController = defaultFolderController_.get();

    brivaro::BRVAsyncSoapOptions soap;
    // Taking the coordinator's own cookie jar lets the launch link client and authClient_ send the
    // cookies that the sign-in received.
    soap.cookieJar = parts_.loginController->serviceOptions().cookieJar;
    soap.caBundlePath = parts_.loginController->serviceOptions().caBundlePath;
    soap.logSoap = parts_.loginController->serviceOptions().logSoap;
    soap.clock = parts_.clock;
    // Held weakly, so the server function below does not keep the coordinator alive. Each call of
    // that function reads the coordinator's current server, and gives an empty text once the
    // coordinator has gone.
    std::weak_ptr<brivaro::LoginController> login = parts_.loginController;
    auto server = [login] {
        auto coordinator = login.lock();
        return coordinator ? coordinator->server() : std::string();
    };
    launchLinkHandler_ =
        std::make_unique<brivaro::BRVLaunchLinkHandler>(std::make_unique<brivaro::BRVRecorderClient>(soap, server),
                                                        parts_.loginController, *parts_.signInHost, settings);
    launchLinkHandler_->setDelegate(this);

    if (parts_.recordingWindow) {
        parts_.recordingWindow->setDefaultFolderController(defaultFolderController_.get());
        parts_.recordingWindow->setDeckhandController(parts_.deckhand);
    }
    if (parts_.recordings.setDefaultFolderController)
        parts_.recordings.setDefaultFolderController(defaultFolderController_.get());
    // openSigned() uses this without a test, so links to the signed-in site may only be opened
    // after this point.
    authClient_ = std::make_unique<brivaro::BRVAuthClient>(server, soap);
}

void AppController::checkHomeOwnership() {
    auto& helper = parts_.environment->filePermissionsHelper();
    if (helper.checkHomeOwnership()) return;
    AppAlert alert;
    alert.presentation = AppAlert::Presentation::Modal;
    alert.title = text("You are not the owner of your home folder");
    alert.informativeText = text(
        "Brivaro upload requires that your home folder’s user id be the same as your user id. Would you like to "
        "fix this? You will be prompted to enter your password.");
    alert.buttons = {groundwork::BRVLocalizedFixButtonTitle.str(), groundwork::BRVLocalizedIgnoreButtonTitle.str()};
    // Button 0 is Fix, the first in the list above; Ignore, button 1, changes nothing. The helper
    // is fetched again when the answer comes, so no reference to it is held while the alert is
    // open.
    parts_.alerts->runAlert(alert, [this, alive = std::weak_ptr<bool>(alive_)](std::size_t button) {
        if (alive.expired() || button != 0) return;
        parts_.environment->filePermissionsHelper().restoreOwnershipOfHomePath();
    });
}

void AppController::getUrl(const std::string& text) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The link signs in: its text never reaches the log.
    const auto url = brv::Url::parse(text);
    if (!url || url->scheme() != "brivaro") {
        BRVLog("Ignoring a launch link that is not a brivaro link");
        return;
    }
    // Before awake() there is no handler: the link is dropped and the flag below stays false, so
    // the normal sign-in still takes place.
    if (!launchLinkHandler_) return;
    launchLinkHandler_->handleLaunchLink(brivaro::BRVLaunchLink(*url));
    // Set whatever becomes of the link. From here on signInAtLaunch() is skipped, or its pending
    // answer about saved credentials is ignored, so two sign-ins do not compete.
    launchLinkHandled_ = true;
}

void AppController::applicationDidFinishLaunching() {
    BRV_CHECK_ON_MAIN_QUEUE();
    BRVLog("%s", versionBanner("launched").c_str());
    if (parts_.createCrashReport) parts_.createCrashReport();
    // Recovery runs before the recordings controller is told, further down, that it is on display.
    if (parts_.recordings.recoverIncompleteRecordings) parts_.recordings.recoverIncompleteRecordings();
    parts_.mainWindow->bringToFront();
    if (!launchLinkHandled_) signInAtLaunch();
    if (parts_.recordings.onDisplay) parts_.recordings.onDisplay(true);
    parts_.mainWindow->setManageLayout(true);
    if (parts_.consent) parts_.consent->pretestScreenAccess();
    setView(MainView::ManageRecordings);
}

void AppController::signInAtLaunch() {
    auto& login = *parts_.loginController;
    // Someone who has never signed in gets the login window at once. Otherwise the question about
    // saved credentials is answered through the callback, and without any saved nothing more
    // happens here.
    if (!login.hasLoggedIn()) return login.showLoginWindow();
    login.hasSavedCredentials([this, alive = std::weak_ptr<bool>(alive_)](bool saved) {
        // A link that came while the keychain answered signs in instead.
        if (alive.expired() || !saved || launchLinkHandled_) return;
        parts_.loginController->logIn();
    });
}

void AppController::setView(MainView view) {
    // Holding Shift stretches the change of view from a tenth of a second to a full second.
    const double seconds = parts_.mainWindow->shiftHeld() ? 1.0 : 0.1;
    parts_.mainWindow->showView(view, seconds, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) animationDidStop();
    });
}

void AppController::animationDidStop() {
    // Asks the window for its view instead of remembering the one requested, so if another change
    // began meanwhile, title and contents follow what the window reports now.
    const bool recording = parts_.mainWindow->currentView() == MainView::Recording;
    parts_.mainWindow->setTitle(text(recording ? "Record A Session" : "Manage Recordings"));
    if (recording) {
        if (parts_.recordingWindow) parts_.recordingWindow->onDisplay(true);
        return;
    }
    parts_.mainWindow->setManageLayout(true);
    if (parts_.recordings.updatePreviewChooserControl) parts_.recordings.updatePreviewChooserControl();
}

MainView AppController::currentView() const { return parts_.mainWindow->currentView(); }

void AppController::newRecording() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Shared by both branches below: a refused consent leaves the view as it is.
    auto open = [this, alive = std::weak_ptr<bool>(alive_)](bool fullConsent) {
        if (!alive.expired() && fullConsent) openCreateRecordingView();
    };
    if (parts_.consent)
        parts_.consent->requestMediaConsentNagIfDenied(true, open);
    else
        brv::dispatch::mainQueue().async([open] { open(true); });
}

void AppController::openCreateRecordingView() {
    // Consent may be answered more than once, for instance after two quick requests; a later
    // answer finds the view already open and does nothing.
    if (currentView() == MainView::Recording) return;
    // Updates of the recordings stop before their view goes off display; manageRecordings()
    // reverses this and resumes them last.
    if (parts_.recordings.setUpdating) parts_.recordings.setUpdating(false);
    if (parts_.recordings.onDisplay) parts_.recordings.onDisplay(false);
    setView(MainView::Recording);
    // Prepares the recording window right after the change is requested; its onDisplay(true) comes
    // from animationDidStop().
    if (parts_.recordingWindow) parts_.recordingWindow->beforeDisplay();
    parts_.mainWindow->setManageLayout(false);
}

void AppController::manageRecordings() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (currentView() == MainView::ManageRecordings) return;
    if (parts_.recordingWindow) parts_.recordingWindow->onDisplay(false);
    if (parts_.recordings.onDisplay) parts_.recordings.onDisplay(true);
    parts_.mainWindow->setManageLayout(true);
    setView(MainView::ManageRecordings);
    if (parts_.recordings.setUpdating) parts_.recordings.setUpdating(true);
}

void AppController::activate() { parts_.mainWindow->bringToFront(); }

void AppController::windowDidChangeOcclusionState(bool visible) {
    // Passed on only while the recording view is current; the other view has no use for it here.
    if (currentView() == MainView::Recording && parts_.recordingWindow)
        parts_.recordingWindow->handleWindowDidChangeOcclusionState(visible);
}

void AppController::terminate() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A running recording blocks quitting altogether: the alert is shown, and the user has to stop
    // and ask again.
    if (parts_.recordingWindow && parts_.recordingWindow->isRecording()) {
        AppAlert alert;
        alert.title = text("Unable to quit while recording.");
        alert.informativeText = text("You must stop recording before quitting the application.");
        alert.buttons = {groundwork::BRVLocalizedOKButtonTitle.str()};
        parts_.alerts->runAlert(alert, [](std::size_t) {});
        return;
    }
    // Made at the first request and kept, so repeated requests reach the same object, along with
    // the store and upload queue it was given then.
    if (!termination_) {
        AppTermination::Parts parts;
        if (parts_.store) parts.store = &parts_.store();
        parts.uploads = &parts_.environment->uploadOperationQueue();
        parts.recordingWindow = parts_.recordingWindow;
        parts.alerts = parts_.alerts;
        parts.terminate = [this] { terminateNow(); };
        termination_ = std::make_unique<AppTermination>(std::move(parts));
    }
    termination_->requestTermination();
}

void AppController::terminateNow() {
    BRVLog("%s", versionBanner("terminating").c_str());
    if (parts_.quit) parts_.quit();
}

// --- Launch links ---

void AppController::launchLinkHandler(brivaro::BRVLaunchLinkHandler&, const brivaro::SimpleSessionGroup& folder) {
    // The choice is set before newRecording(), since the view may open only later, after consent
    // is given.
    if (parts_.recordingWindow) parts_.recordingWindow->setPreSelectedSessionGroup(folder);
    newRecording();
}

void AppController::launchLinkHandler(brivaro::BRVLaunchLinkHandler&, const brivaro::SimpleSession& session) {
    if (parts_.recordingWindow) parts_.recordingWindow->setPreSelectedSession(session);
    newRecording();
}

void AppController::launchLinkHandlerDidLaunch(brivaro::BRVLaunchLinkHandler&) {
    // While the login window is showing, no recording view is opened.
    if (!parts_.signInHost->loginWindowShowing()) newRecording();
}

// --- Links ---

bool AppController::openLink(const std::string& text) {
    const auto url = brv::Url::parse(text);
    // A refused link also returns true, so the caller never learns from the result that nothing
    // was opened.
    if (!url || !isWebAddress(*url)) {
        BRVLog("Not opening a link that is not a web address");
        return true;
    }
    const auto& login = *parts_.loginController;
    // Only links to the signed-in site are sent for signing. Server "Demo:8443" matches a link
    // with host demo and port 8443, but not one to demo without a port.
    if (login.loggedIn() && authorityOf(*url) == lowered(login.server())) {
        openSigned(text);
        return true;
    }
    parts_.openUrl(text);
    return true;
}

void AppController::openSigned(const std::string& text) {
    const auto alive = std::weak_ptr<bool>(alive_);
    authClient_->fetchSignedUrlForUrl(
        text,
        [this, alive, text](const std::optional<std::string>& signedUrl) {
            // When the reply carries no signed address, the original link is opened instead, just
            // as after an error.
            if (!alive.expired()) parts_.openUrl(signedUrl.value_or(text));
        },
        [this, alive, text](const brv::Error& error) {
            if (alive.expired()) return;
            // Parsing again cannot come back empty, because openLink(), the one caller, has
            // already parsed this same text.
            BRVLog("Failed to get a signed URL for %s due to error %s", withoutQuery(*brv::Url::parse(text)).c_str(),
                   error.message().c_str());
            parts_.openUrl(text);
        });
}

void AppController::openLocalFolder(const std::string& path) {
    if (parts_.openLocalFolder) parts_.openLocalFolder(path);
}

void AppController::openSupportArticle(const std::string& path) {
    const std::string site =
        parts_.settings->stringForKey(shellkeys::kSupportSiteUrl).value_or(shellkeys::kDefaultSupportSiteUrl);
    // The two texts are joined as they are, so `path` must start with a slash; otherwise it would
    // run into the host name of a site address that ends there.
    const auto url = brv::Url::parse(site + path);
    if (!url || url->scheme() != "https") {
        BRVLog("The support site is not an https address; Help opens nothing");
        return;
    }
    parts_.openUrl(url->absoluteString());
}

void AppController::launchHelp() { openSupportArticle("/s/article/Brivaro-for-Mac-Status-Screen"); }

void AppController::presentUpgradeNotificationWithDownloadUrl(const std::string& address) {
    AppAlert alert;
    alert.style = AppAlert::Style::Informational;
    alert.title = text("A new version of Brivaro is available");
    alert.informativeText = text("Click Download to get the latest version.");
    alert.buttons = {groundwork::BRVLocalizedDownloadButtonTitle.str(), groundwork::BRVLocalizedSkipButtonTitle.str()};
    parts_.alerts->runAlert(alert, [this, alive = std::weak_ptr<bool>(alive_), address](std::size_t button) {
        // Button 0 is Download. The address is checked only after it is pressed, so an unsuitable
        // one still shows the alert but opens nothing.
        if (alive.expired() || button != 0) return;
        const auto url = brv::Url::parse(address);
        if (!url || url->scheme() != "https") {
            BRVLog("Not opening a download address that is not https");
            return;
        }
        parts_.openUrl(address);
    });
}

std::string AppController::durationFromTimeInterval(double seconds) {
    // Fractions are cut off, and zero, negative, infinite or NaN input counts as 0, giving
    // "0:00:00". The finite test must come before the cast, as converting NaN or infinity to an
    // integer is undefined.
    const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    char buffer[32];
    // For 3725.9 seconds, whole is 3725: 3725 / 3600 is 1, 62 % 60 is 2 and 3725 % 60 is 5, so the
    // text is "1:02:05". Hours are neither padded nor wrapped into days: 90000 gives "25:00:00".
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return buffer;
}

}  // namespace brivaro::app
