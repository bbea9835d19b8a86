/*
 * Answers where the application is signed in, with which cookies and through which upload daemon,
 * from one of two sources: a sign-in coordinator when the options carry one, otherwise the fixed
 * connection given at construction. The getters ask that source again at each call, so they follow
 * a change of sign-in, while the client information is gathered once. Services, upload clients and
 * finalize runs are built from those answers. The coordinator's notices are passed on to observers
 * registered here, and alerts go to the presenter or, without one, to the log.
 */
#include "recorder/App/AppEnvironment.h"

#include "Groundwork/BRVLog.h"
#include "http/CookieJar.h"
#include "recorder/Library/FinalizeRecordingOperation.h"
#include "recorder/Library/Recording.h"
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/MachineInfo.h"
#include "recorder/Services/RecorderService.h"
#include "recorder/Services/SettingsKeys.h"

namespace brivaro::app {
namespace {

using groundwork::BRVLog;

recorder::BRVFilePermissionsHelper::Configuration permissionsFor(const std::string& scriptPath) {
    recorder::BRVFilePermissionsHelper::Configuration configuration;
    configuration.scriptPath =
        scriptPath.empty() ? recorder::BRVFilePermissionsHelper::defaultScriptPath() : scriptPath;
    return configuration;
}

}  // namespace

// The body reads options_ because the parameter has been moved from. ownSettings_ has to stay
// declared before settings_: members are initialised in declaration order, and the reference binds
// to what ownSettings_ points at when the caller passed no settings.
AppEnvironment::AppEnvironment(Options options, brv::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      ownSettings_(options_.settings ? nullptr : std::make_unique<brv::UserDefaults>(options_.settingsPath)),
      settings_(options_.settings ? *options_.settings : *ownSettings_),
      permissionsHelper_(permissionsFor(options_.permissionsScriptPath)) {
    // Signed in through the coordinator, "Server" is the coordinator's to write.
    if (!options_.loginController) settings_.setString(settingkeys::kServer, options_.connection.server);
    // An empty folder leaves the stored setting untouched instead of clearing it.
    if (!options_.recordingFolder.empty()) settings_.setString(settingkeys::kRecordingFolder, options_.recordingFolder);
    // Values that hold no text are kept as empty strings, so their keys are still present.
    for (const auto& [key, value] : brivaro::MachineInfo::current().clientInfo())
        clientInfo_.emplace_back(key, value.text() ? *value.text() : "");
    if (options_.loginController)
        coordinatorObserver_ = options_.loginController->addLoggedInObserver([this](bool) { loggedInChanged(); });
}

// The coordinator is shared and may live on after this object, while its observer captures this. A
// coordinatorObserver_ of 0 means nothing was registered, and then loginController may be null.
AppEnvironment::~AppEnvironment() {
    if (coordinatorObserver_) options_.loginController->removeLoggedInObserver(coordinatorObserver_);
}

std::unique_ptr<brivaro::RecorderService> AppEnvironment::service() const {
    if (const auto& login = options_.loginController) {
        brivaro::RecorderService::Options serviceOptions = login->serviceOptions();
        // The coordinator's options come back as a copy, so setting this environment's clock on
        // them changes no one else's.
        serviceOptions.clock = &clock_;
        return std::make_unique<brivaro::RecorderService>(login->server(), login->ignoreCertificateErrors(),
                                                          serviceOptions);
    }
    brivaro::RecorderService::Options serviceOptions;
    serviceOptions.cookieJar = options_.connection.cookieJar;
    serviceOptions.caBundlePath = options_.connection.caBundlePath;
    serviceOptions.clock = &clock_;
    return std::make_unique<brivaro::RecorderService>(options_.connection.server, false, serviceOptions);
}

// The new client needs both a sign-in and the new upload API. While the coordinator is signed out
// the old client is made, whatever the site asks for; on the fixed connection isLoggedIn() is
// always true, so newUploadApi alone decides. The choice holds for the returned client only: after
// a change of sign-in a caller has to ask for another one.
std::unique_ptr<recorder::BRVLiftwellClient> AppEnvironment::makeUploadClient(recorder::RecordingStore& store) {
    if (isLoggedIn() && shouldUseNewUploadApi()) {
        recorder::BRVNewLiftwellClient::Options clientOptions;
        clientOptions.daemonPath = options_.daemonPath;
        return std::make_unique<recorder::BRVNewLiftwellClient>(store, *this, permissionsHelper_, clock_,
                                                                clientOptions);
    }
    recorder::BRVOldLiftwellClient::Options clientOptions;
    clientOptions.locatorDirectory = options_.liftwellLocatorDirectory;
    // The recording's folder is watched for what the daemon writes; half a
    // second keeps the status close to the daemon's.
    clientOptions.fileEventsLatency = 0.5;
    return std::make_unique<recorder::BRVOldLiftwellClient>(store, *this, permissionsHelper_, clock_, clientOptions);
}

std::string AppEnvironment::server() const {
    return options_.loginController ? options_.loginController->server() : options_.connection.server;
}

bool AppEnvironment::shouldUseNewUploadApi() const {
    return options_.loginController ? options_.loginController->shouldUseNewUploadApi() : options_.newUploadApi;
}

std::shared_ptr<brv::http::CookieJar> AppEnvironment::cookieJar() const {
    return options_.loginController ? options_.loginController->serviceOptions().cookieJar
                                    : options_.connection.cookieJar;
}

// The first cookie of that name wins, in the order the jar lists them for the URL. A cookie with
// an empty value comes back as an empty string, which differs from no value for a missing cookie
// or a missing jar.
std::optional<std::string> AppEnvironment::cookieValue(const std::string& url, const std::string& name) const {
    const auto jar = cookieJar();
    if (!jar) return std::nullopt;
    for (const auto& cookie : jar->cookiesForUrl(url))
        if (cookie.name == name) return cookie.value;
    return std::nullopt;
}

std::shared_ptr<recorder::FinalizeRecordingOperationHandle> AppEnvironment::startFinalizeOperation(
    const recorder::FinalizeRecordingRequest& request, recorder::FinalizeRecordingOperationDelegate& delegate) {
    recorder::FinalizeRecordingOperation::Options operationOptions;
    // The string handed to the factory is ignored: each service comes from service(), and so from
    // the sign-in as it stands when the operation asks for one, not when it was queued.
    operationOptions.service = [this](const std::string&) { return service(); };
    return recorder::FinalizeRecordingOperation::startOnQueue(request, delegate, queue_, clock_, operationOptions);
}

// Nothing waits for the user's answer: the pressed button's index is dropped. In the log only the
// title and the text remain, without style or buttons.
void AppEnvironment::present(AppAlert alert) const {
    if (options_.alerts) {
        options_.alerts->runAlert(alert, [](std::size_t) {});
        return;
    }
    BRVLog("Alert: %s %s", alert.title.c_str(), alert.informativeText.c_str());
}

void AppEnvironment::showCriticalSheet(const std::string& title, const std::string& text, const std::string& button) {
    present({AppAlert::Style::Critical, AppAlert::Presentation::Sheet, title, text, {button}});
}

void AppEnvironment::showSheet(const std::string& title, const std::string& text, const std::string& button) {
    present({AppAlert::Style::Informational, AppAlert::Presentation::Sheet, title, text, {button}});
}

void AppEnvironment::showErrorAlert(const std::string& message, const std::string& informative) {
    present({AppAlert::Style::Warning, AppAlert::Presentation::Modal, message, informative, {}});
}

// With a handler set, the flag is not touched here; marking the recording is then up to the
// handler.
void AppEnvironment::postFileUploadRestarted(recorder::Recording& recording) {
    if (options_.fileUploadRestarted) {
        options_.fileUploadRestarted(recording);
        return;
    }
    recording.setIsRestarted(true);
}

bool AppEnvironment::isLoggedIn() const {
    return options_.loginController ? options_.loginController->loggedIn() : true;
}

std::optional<std::string> AppEnvironment::dataReceiverEndpoint() const {
    if (const auto& login = options_.loginController) {
        // Checked before loginInfo() is read, so a signed-out coordinator yields no endpoint even
        // if it still holds an earlier result.
        if (!login->loggedIn()) return std::nullopt;
        return login->loginInfo().DataReceiverEndpoint;
    }
    return options_.login.runtimeConfig.DataReceiverEndpoint;
}

// On the fixed connection the sign-in never changes, so the observer is dropped and every caller
// gets 1; removing 1 later finds nothing in the map and is harmless. With a coordinator the tokens
// count up from 1 and are not reused after a removal, so an old token cannot remove a newer
// observer.
int AppEnvironment::addLoggedInObserver(std::function<void()> observer) {
    if (!options_.loginController) return 1;
    loggedInObservers_.emplace(nextLoggedInObserver_, std::move(observer));
    return nextLoggedInObserver_++;
}

void AppEnvironment::removeLoggedInObserver(int token) { loggedInObservers_.erase(token); }

// Works on a copy because an observer may add or remove observers while it runs, which could
// invalidate the iteration or destroy the function being called. With tokens 1, 2 and 3, if 1
// removes 2 and adds 4, then 1 and 3 run in this round and 4 waits for the next notice.
void AppEnvironment::loggedInChanged() {
    // An upload client that an earlier observer replaced has gone by its turn.
    const auto observers = loggedInObservers_;
    for (const auto& [token, observer] : observers)
        if (loggedInObservers_.count(token)) observer();
}

void AppEnvironment::prepareAndUploadRecording(recorder::Recording& recording) {
    if (options_.prepareAndUpload) options_.prepareAndUpload(recording);
}

}  // namespace brivaro::app
