#include "recorder/Services/LoginController.h"

#include <QDateTime>

#include <chrono>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "base/Url.h"
#include "dispatch/MainThread.h"
#include "recorder/Library/Utility.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/ClientVersionManager.h"
#include "recorder/Services/SignInCall.h"
#include "recorder/Services/SignInTexts.h"
#include "recorder/Services/UntrustedCertificateAlert.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

constexpr const char* kServerKey = "Server";
constexpr const char* kLoginKey = "Login";
constexpr const char* kSaveLoginKey = "SaveLogin";
constexpr const char* kLastLogInKey = "LastLogIn";
constexpr const char* kOAuthUrlKey = "OAuthURL";
constexpr const char* kLegacyMethodKey = "BRVUseLegacyLoginMethod";
constexpr const char* kSegmentSecondsKey = "HLSSegmentSeconds";

constexpr auto kPauseAfterReply = std::chrono::seconds(4);
// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr double kSeconds1601To1970 = 11644473600.0;

}  // namespace

struct LoginController::Observers {
    int nextToken = 1;
    std::map<int, LoggedInObserver> loggedIn;
    std::map<int, LoginFailedObserver> failed;
};

std::shared_ptr<LoginController> LoginController::create(Environment environment) {
    BRV_ASSERT(environment.clock && environment.host && environment.settings && environment.keychain,
               "LoginController needs a clock, a host, settings and a keychain");
    std::shared_ptr<LoginController> controller(new LoginController(std::move(environment)));
    controller->start();
    return controller;
}

LoginController::LoginController(Environment environment)
    : env_(std::move(environment)),
      observers_(std::make_unique<Observers>()),
      saved_(*env_.keychain, env_.cookieJar ? env_.cookieJar : sharedCookieJar()) {
    env_.serviceOptions.clock = env_.clock;
    env_.serviceOptions.cookieJar = env_.cookieJar ? env_.cookieJar : sharedCookieJar();
}

LoginController::~LoginController() {
    env_.settings->removeObserver(serverObserver_);
    env_.settings->removeObserver(loginObserver_);
}

void LoginController::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    env_.settings->registerDefaults({{kLegacyMethodKey, false}});
    knownServer_ = setting(kServerKey);
    knownLogin_ = setting(kLoginKey);
    // Observers run on the thread that wrote the setting; the rule that
    // follows a change belongs to the main queue.
    auto follow = [weak = weak_from_this()](const std::string&) {
        brv::dispatch::postToMainWeakly<LoginController>(weak, [](LoginController& self) { self.settingsChanged(); });
    };
    serverObserver_ = env_.settings->addObserver(kServerKey, follow);
    loginObserver_ = env_.settings->addObserver(kLoginKey, follow);
    env_.keychain->deleteLegacyPasswords();
}

std::optional<std::string> LoginController::setting(const char* key) const {
    auto value = env_.settings->stringForKey(key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Starting and queueing ------------------------------------------------------

void LoginController::logIn() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (loginId_ != 0 || lookingForSavedItem_) return;
    if (!setting(kServerKey)) return;
    if (oauthUrl_ || (setting(kLoginKey) && password_)) {
        queueSignIn();
        return;
    }
    // Only a saved item is left to sign in with, and the keychain answers in
    // a later turn; a launch link or password that arrives meanwhile counts too.
    lookingForSavedItem_ = true;
    hasSavedCredentials([weak = weak_from_this()](bool saved) {
        auto self = weak.lock();
        if (!self) return;
        self->lookingForSavedItem_ = false;
        if (self->loginId_ != 0 || !self->setting(kServerKey)) return;
        if (saved || self->oauthUrl_ || (self->setting(kLoginKey) && self->password_)) self->queueSignIn();
    });
}

void LoginController::queueSignIn() {
    loginId_ = nextId_++;
    loginStatus_ = kSigningIn;
    queueAttempt(AttemptKind::SignIn);
}

void LoginController::logInWithLaunchLink(const std::string& decodedLink, const std::string& site) {
    BRV_CHECK_ON_MAIN_QUEUE();
    oauthUrl_ = decodedLink;
    env_.settings->setString(kServerKey, site);
    settingsChanged();
    // A queued sign-in that has not begun reads the link when it begins.
    if (loginId_ != 0 && signInStarted_) loginId_ = 0;
    logIn();
}

void LoginController::logOut() {
    BRV_CHECK_ON_MAIN_QUEUE();
    loginStatus_ = kSigningOut;
    queueAttempt(AttemptKind::SignOut);
}

void LoginController::queueAttempt(AttemptKind kind) {
    if (kind == AttemptKind::SignIn) ++pendingSignIns_;
    attempts_.push_back(kind);
    // Never inside the caller's call: the attempt reads the settings when its turn comes.
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(),
                                                     [](LoginController& self) { self.runNextAttempt(); });
}

void LoginController::runNextAttempt() {
    if (attemptRunning_ || attempts_.empty()) return;
    const AttemptKind kind = attempts_.front();
    attempts_.pop_front();
    attemptRunning_ = true;
    if (kind == AttemptKind::SignIn) {
        beginSignIn();
    } else {
        beginSignOut();
    }
}

bool LoginController::signingIn() const { return pendingSignIns_ > 0 || lookingForSavedItem_; }

// Signing in -----------------------------------------------------------------

std::string LoginController::normalizedServer() {
    const std::string typed = setting(kServerKey).value_or("");
    const std::string server = normalizedSite(typed);
    if (server != typed) {
        env_.settings->setString(kServerKey, server);
        // The change rule runs before the password is read, so a password
        // typed for the old site is not sent to the new one.
        settingsChanged();
    }
    return server;
}

void LoginController::chooseSignInPath(SignInCall& call, bool cookiesRestored) {
    if (cookiesRestored) {
        call.path = SignInCall::Path::Cookie;
        return;
    }
    if (!call.user.empty() && password_) {
        if (auto prepared = encryptedPasswordForSignIn(*password_)) {
            call.path = SignInCall::Path::Password;
            call.credential = std::move(*prepared);
            return;
        }
        BRVLog("The password cipher is not configured; the password cannot be sent");
    }
    if (oauthUrl_) {
        call.path = SignInCall::Path::OAuth;
        call.credential = *oauthUrl_;
    }
}

std::shared_ptr<RecorderService> LoginController::serviceForAttempt(const std::string& server) {
    if (ignoreCertificateErrors_ && rejectedService_ && rejectedServer_ == server) return rejectedService_;
    return std::make_shared<RecorderService>(server, false, env_.serviceOptions);
}

void LoginController::beginSignIn() {
    BRVLog("LoginController::loginCore");
    signInStarted_ = true;
    const std::uint64_t id = loginId_;
    SignInCall call;
    call.server = normalizedServer();
    const auto user = setting(kLoginKey);
    call.user = user.value_or("");
    if (!user || call.server.empty()) {
        callServer(id, std::move(call), false);
        return;
    }
    // The saved cookies come first; the attempt goes on when the keychain has answered.
    saved_.restoreCookies(*user, call.server, [weak = weak_from_this(), id, call](bool restored) mutable {
        if (auto self = weak.lock()) self->callServer(id, std::move(call), restored);
    });
}

void LoginController::callServer(std::uint64_t id, SignInCall call, bool cookiesRestored) {
    chooseSignInPath(call, cookiesRestored);
    if (call.path == SignInCall::Path::None || call.server.empty()) {
        finishSignInCall(id, std::make_shared<SignInReply>());
        return;
    }
    auto service = serviceForAttempt(call.server);
    const bool trustRejected = service == rejectedService_ && ignoreCertificateErrors_;
    // The one retry the user allowed trusts the certificate this service
    // was shown, for its site only.
    auto work = [call, service, trustRejected, machine = env_.machineInfo, version = env_.recorderVersion] {
        return performSignInCall(call, service, trustRejected, machine, version);
    };
    brv::dispatch::postWithReply(pool_, std::move(work), brv::dispatch::mainQueue(),
                                 [weak = weak_from_this(), id, path = call.path](std::shared_ptr<SignInReply> reply) {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     if (path == SignInCall::Path::OAuth && reply->result && self->oauthUrl_)
                                         self->takeUserFromLaunchLink(*self->oauthUrl_);
                                     self->finishSignInCall(id, reply);
                                 });
}

void LoginController::takeUserFromLaunchLink(const std::string& link) {
    const auto user = userNameOfLaunchLink(link);
    if (!user) return;
    env_.settings->setString(kLoginKey, *user);
    settingsChanged();
}

void LoginController::finishSignInCall(std::uint64_t id, const std::shared_ptr<SignInReply>& reply) {
    if (reply->failure) {
        BRVLog("Exception: %s", reply->failure->localizedDescription().c_str());
        const brv::Error error = *reply->failure;
        endSignIn(id);
        // Kept for the one retry the user may allow: the service remembers the
        // certificate it was shown.
        if (recorder::isServerCertificateError(error)) {
            rejectedService_ = reply->service;
            rejectedServer_ = setting(kServerKey).value_or("");
        }
        applyConnectionFailure(error, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->logIn();
        });
        return;
    }
    const bool hadPath = reply->result.has_value();
    const LoginResult result = reply->result.value_or(LoginResult{});
    pause_ = brv::dispatch::scheduleOnce(*env_.clock, kPauseAfterReply, brv::dispatch::mainQueue(),
                                         [weak = weak_from_this(), id, result, hadPath] {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             self->applyLoginResult(result, hadPath);
                                             self->endSignIn(id);
                                         });
}

void LoginController::endSignIn(std::uint64_t id) {
    if (loginId_ == id) loginId_ = 0;
    // The launch link served its one attempt; the setting of an earlier
    // version that held one goes too.
    env_.settings->removeObjectForKey(kOAuthUrlKey);
    oauthUrl_.reset();
    // A permission to continue past an untrusted certificate serves one attempt.
    ignoreCertificateErrors_ = false;
    rejectedService_.reset();
    signInStarted_ = false;
    --pendingSignIns_;
    attemptRunning_ = false;
    runNextAttempt();
}

// Applying outcomes ----------------------------------------------------------

void LoginController::applyLoginResult(const LoginResult& result, bool hadPath) {
    loginInfo_ = result.runtimeConfig;
    shouldUseSSLForReceiver_ = result.ShouldUseSSLForReceiver;
    const double now1601 =
        std::chrono::duration<double>(env_.clock->wallNow().time_since_epoch()).count() + kSeconds1601To1970;
    timeOffset_ = loginInfo_.ServerTime - now1601;
    defaultFolderId_ = result.defaultFolderId;
    presetFolderId_ = result.presetFolderId;
    shouldUseNewUploadApi_ = result.shouldUseNewUploadApi(env_.buildVersion);
    isRecorderSupported_ = result.RecorderIsSupported;

    if (!hadPath) {
        // Nothing to sign in with by the time the attempt began.
        loginMessage_.reset();
        loginStatus_ = kNotSignedIn;
        setLoggedIn(false);
        if (!env_.host->loginWindowShowing()) env_.host->showLoginSheet();
        return;
    }
    if (!result.RecorderIsSupported) {
        loginMessage_ = kOutOfDateMessage;
        requiredVersion_ = result.RecorderDownloadUrl;
        BRVLog("Required version: %s", requiredVersion_.value_or("(none)").c_str());
        loginStatus_ = kNotSignedIn;
        return applyFailedOutcome(LoginFailedReason::RecorderUnsupported, false);
    }
    if (result.EulaAcceptanceRequired) {
        loginMessage_ = kAgreementMessage;
        loginStatus_ = kAgreementMessage;
        return applyFailedOutcome(LoginFailedReason::AgreementRequired, true);
    }
    if (!result.LoginSuccess) {
        loginMessage_ = kInvalidCredentialsMessage;
        loginStatus_ = kInvalidCredentialsMessage;
        return applyFailedOutcome(LoginFailedReason::CredentialsRefused, true);
    }
    loginMessage_.reset();
    loginStatus_ = kSignedIn;
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->wallNow().time_since_epoch()).count();
    env_.settings->setObject(kLastLogInKey, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC));
    const auto user = setting(kLoginKey);
    const auto server = setting(kServerKey);
    if (env_.settings->boolForKey(kSaveLoginKey) && user && server) saved_.saveCookies(*user, *server);
    if (env_.versionNotice) {
        if (result.AllowAdvertisementOfNewClientVersions || result.UserIsRecorderAdmin) {
            env_.versionNotice->updateWithAvailableVersion(result.CurrentRecorderVersion, result.RecorderDownloadUrl);
        } else {
            env_.versionNotice->clearSavedVersionInformation();
        }
    }
    setLoggedIn(true);
    // Without a positive duration the engine keeps its own default.
    if (result.HLSBroadcastSegmentDurationSeconds > 0) {
        env_.settings->setInteger(kSegmentSecondsKey, result.HLSBroadcastSegmentDurationSeconds);
    } else {
        env_.settings->removeObjectForKey(kSegmentSecondsKey);
    }
    if (env_.host->loginWindowShowing()) env_.host->endLoginSheet();
}

void LoginController::applyFailedOutcome(LoginFailedReason reason, bool deleteSavedItem) {
    setLoggedIn(false);
    const auto user = setting(kLoginKey);
    const auto server = setting(kServerKey);
    if (deleteSavedItem && user && server) saved_.remove(*user, *server);
    if (!env_.host->loginWindowShowing()) env_.host->showLoginSheet();
    postLoginFailed(reason);
}

void LoginController::updateStateForConnectionFailure(const brv::Error& error, std::function<void()> retry) {
    BRV_CHECK_ON_MAIN_QUEUE();
    applyConnectionFailure(error, std::move(retry));
}

void LoginController::applyConnectionFailure(const brv::Error& error, std::function<void()> retry) {
    loginStatus_ = kNotSignedIn;
    isRecorderSupported_.reset();
    loginMessage_ = kUnreachableMessage;
    setLoggedIn(false);
    auto report = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->postLoginFailed(LoginFailedReason::ConnectionFailed);
    };
    if (recorder::isServerCertificateError(error)) {
        auto connectAnyway = [weak = weak_from_this(), retry = std::move(retry)] {
            auto self = weak.lock();
            if (!self) return;
            self->ignoreCertificateErrors_ = true;
            if (retry) retry();
        };
        UntrustedCertificateAlert::run(*env_.host, setting(kServerKey).value_or(""), error, std::move(connectAnyway),
                                       std::move(report));
    } else {
        report();
    }
}

void LoginController::setLoggedIn(bool loggedIn) {
    loggedIn_ = loggedIn;
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(), [loggedIn](LoginController& self) {
        const auto observers = self.observers_->loggedIn;
        for (const auto& [token, observer] : observers) observer(loggedIn);
    });
}

void LoginController::postLoginFailed(LoginFailedReason reason) {
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(), [reason](LoginController& self) {
        const auto observers = self.observers_->failed;
        for (const auto& [token, observer] : observers) observer(reason);
    });
}

// Signing out ----------------------------------------------------------------

void LoginController::beginSignOut() {
    BRVLog("LoginController::logoutCore");
    const auto user = setting(kLoginKey);
    const auto server = setting(kServerKey);
    if (!user || !server) {
        finishSignOut("", false, brv::Error());
        return;
    }
    saved_.remove(*user, *server);
    password_.reset();
    auto service = std::make_shared<RecorderService>(*server, false, env_.serviceOptions);
    auto work = [service] {
        brv::Error error;
        const bool answered = service->logOut(&error);
        return std::make_pair(answered, error);
    };
    brv::dispatch::postWithReply(pool_, std::move(work), brv::dispatch::mainQueue(),
                                 [weak = weak_from_this(), server = *server](std::pair<bool, brv::Error> outcome) {
                                     if (auto self = weak.lock())
                                         self->finishSignOut(server, outcome.first, outcome.second);
                                 });
}

void LoginController::finishSignOut(const std::string& server, bool answered, const brv::Error& error) {
    if (answered) {
        saved_.deleteAllCookies();
    } else if (!server.empty()) {
        BRVLog("Failed to sign out.  Error = %s", error.localizedDescription().c_str());
    }
    applyLogout();
    attemptRunning_ = false;
    runNextAttempt();
}

void LoginController::applyLogout() {
    loginStatus_ = kNotSignedIn;
    isRecorderSupported_.reset();
    setLoggedIn(false);
}

// The sheet, cancelling, the update ------------------------------------------

void LoginController::showLoginWindow() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (env_.host->loginWindowShowing()) return;
    loginMessage_.reset();
    isRecorderSupported_.reset();
    if (loginId_ == 0 && !env_.settings->boolForKey(kSaveLoginKey)) {
        env_.settings->removeObjectForKey(kLoginKey);
        password_.reset();
        settingsChanged();
    }
    if (!hasLoggedIn()) loginMessage_ = kFirstTimeMessage;
    env_.host->showLoginSheet();
}

void LoginController::cancelLogin() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (loginId_ != 0) {
        loginId_ = 0;
        loginStatus_ = kNotSignedIn;
    }
    if (env_.host->loginWindowShowing()) env_.host->endLoginSheet();
    if (env_.settings->boolForKey(kLegacyMethodKey) && !hasLoggedIn()) env_.host->quitApplication();
}

void LoginController::downloadUpdate() {
    BRV_CHECK_ON_MAIN_QUEUE();
    BRVLog("Required version: %s", requiredVersion_.value_or("(none)").c_str());
    const auto url = requiredVersion_ ? brv::Url::parse(*requiredVersion_) : std::nullopt;
    if (url && url->scheme() == "https") env_.host->openUrl(*requiredVersion_);
}

void LoginController::viewWillAppear() { loginStatus_ = kNotSignedIn; }

// Saved credentials and the change rule ---------------------------------------

void LoginController::hasSavedCredentials(std::function<void(bool)> answer) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    const auto user = setting(kLoginKey);
    const auto server = setting(kServerKey);
    if (!user || !server) {
        brv::dispatch::mainQueue().async([answer = std::move(answer)] { answer(false); });
        return;
    }
    saved_.exists(*user, *server, std::move(answer));
}

bool LoginController::hasLoggedIn() const { return env_.settings->objectForKey(kLastLogInKey).isValid(); }

void LoginController::hasStoredPasswordForUser(const std::string& user, std::function<void(bool)> answer) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    const auto server = setting(kServerKey);
    if (!server) {
        brv::dispatch::mainQueue().async([answer = std::move(answer)] { answer(false); });
        return;
    }
    saved_.exists(user, *server, std::move(answer));
}

void LoginController::clearPassword() {
    const auto user = setting(kLoginKey);
    const auto server = setting(kServerKey);
    if (user && server) saved_.remove(*user, *server);
}

void LoginController::settingsChanged() {
    const auto server = setting(kServerKey);
    const auto user = setting(kLoginKey);
    if (server != knownServer_) purgePasswordForUser(user, knownServer_);
    if (user != knownLogin_) purgePasswordForUser(knownLogin_, server);
    knownServer_ = server;
    knownLogin_ = user;
}

void LoginController::setPassword(std::optional<std::string> password) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A change of Server or Login written in this same turn reaches
    // settingsChanged() only in a later one, where it would forget the
    // password given now for the new pair. Catch up first.
    settingsChanged();
    password_ = std::move(password);
}

void LoginController::purgePasswordForUser(const std::optional<std::string>& user,
                                           const std::optional<std::string>& server) {
    if (!user || !server) return;
    if (user == setting(kLoginKey) && server == setting(kServerKey)) return;
    saved_.remove(*user, *server);
    password_.reset();
}

// Observers and values ---------------------------------------------------------

int LoginController::addLoggedInObserver(LoggedInObserver observer) {
    const int token = observers_->nextToken++;
    observers_->loggedIn.emplace(token, std::move(observer));
    return token;
}

void LoginController::removeLoggedInObserver(int token) { observers_->loggedIn.erase(token); }

int LoginController::addLoginFailedObserver(LoginFailedObserver observer) {
    const int token = observers_->nextToken++;
    observers_->failed.emplace(token, std::move(observer));
    return token;
}

void LoginController::removeLoginFailedObserver(int token) { observers_->failed.erase(token); }

std::string LoginController::server() const { return setting(kServerKey).value_or(""); }

std::optional<std::string> LoginController::manageUrl() const {
    const auto server = setting(kServerKey);
    if (!loggedIn_ || !server) return std::nullopt;
    return "https://" + *server + "/Brivaro/Pages/Sessions/List.aspx";
}

}  // namespace brivaro
