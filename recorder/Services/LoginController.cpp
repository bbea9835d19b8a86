/*
 * Carries out sign-ins and sign-outs one at a time from a queue of attempts, with the controller's
 * state kept on the main queue and the server calls made on pool_. A sign-in restores saved
 * cookies, picks a path, calls the server, waits a moment, applies the result and then ends, which
 * starts the next attempt. Connection failures skip the wait and may offer one retry past an
 * untrusted certificate. Signed-in and failure notices are posted to later turns, so observers run
 * after the state they report has been set.
 */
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
#include "recorder/Services/SettingsKeys.h"
#include "recorder/Services/SignInCall.h"
#include "recorder/Services/SignInTexts.h"
#include "recorder/Services/UntrustedCertificateAlert.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

// Delays applying a reply, not a connection failure. The attempt still counts as running
// meanwhile: a reply at second 10 is applied at second 14, and a queued sign-out begins after
// that.
constexpr auto kPauseAfterReply = std::chrono::seconds(4);
// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr double kSeconds1601To1970 = 11644473600.0;

}  // namespace

// One counter numbers both maps, so a token belongs to one observer of either kind and is not
// reused after removal.
struct LoginController::Observers {
    int nextToken = 1;
    std::map<int, LoggedInObserver> loggedIn;
    std::map<int, LoginFailedObserver> failed;
};

std::shared_ptr<LoginController> LoginController::create(Environment environment) {
    BRV_ASSERT(
        environment.clock && environment.host && environment.settings && environment.keychain && environment.cookieJar,
        "LoginController needs a clock, a host, settings, a keychain and a cookie jar");
    std::shared_ptr<LoginController> controller(new LoginController(std::move(environment)));
    // Separate from the constructor because start needs weak_from_this(), which works once a
    // shared_ptr owns the object.
    controller->start();
    return controller;
}

LoginController::LoginController(Environment environment)
    : env_(std::move(environment)),
      observers_(std::make_unique<Observers>()),
      credentials_(*env_.settings, *env_.keychain, env_.cookieJar) {
    // Replaces whatever clock and jar the caller put into the options, so that the service calls
    // and credentials_ share the same cookies.
    env_.serviceOptions.clock = env_.clock;
    env_.serviceOptions.cookieJar = env_.cookieJar;
}

LoginController::~LoginController() {
    // The settings outlive this object, so their observers are taken out here; a change already
    // posted to the main queue finds the weak pointer expired and does nothing.
    env_.settings->removeObserver(serverObserver_);
    env_.settings->removeObserver(loginObserver_);
}

void LoginController::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    env_.settings->registerDefaults({{settingkeys::kUseLegacyLoginMethod, false}});
    // Observers run on the thread that wrote the setting; the rule that
    // follows a change belongs to the main queue.
    auto follow = [weak = weak_from_this()](const std::string&) {
        brv::dispatch::postToMainWeakly<LoginController>(
            weak, [](LoginController& self) { self.credentials_.settingsChanged(); });
    };
    serverObserver_ = env_.settings->addObserver(settingkeys::kServer, follow);
    loginObserver_ = env_.settings->addObserver(settingkeys::kLogin, follow);
    env_.keychain->deleteLegacyPasswords();
}

// Starting and queueing ------------------------------------------------------

void LoginController::logIn() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A second request while one is queued, running or waiting for the keychain is absorbed by the
    // first.
    if (loginId_ != 0 || lookingForSavedItem_) return;
    if (!credentials_.server()) return;
    if (credentials_.haveFreshCredentials()) {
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
        // Checked again because the server setting may have been cleared while the keychain was
        // being asked.
        if (self->loginId_ != 0 || !self->credentials_.server()) return;
        // With nothing saved and nothing fresh the request ends quietly: no attempt is queued and
        // no status or notice changes.
        if (saved || self->credentials_.haveFreshCredentials()) self->queueSignIn();
    });
}

void LoginController::queueSignIn() {
    // A nonzero loginId_ marks the sign-in that logIn, cancelLogin and showLoginWindow regard as
    // current, whether it is waiting or running.
    loginId_ = nextId_++;
    loginStatus_ = kSigningIn;
    queueAttempt(AttemptKind::SignIn);
}

void LoginController::logInWithLaunchLink(const std::string& decodedLink, const std::string& site) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Link and server are stored before logIn, which looks at both to decide whether there is
    // anything to sign in with.
    credentials_.setLaunchLink(decodedLink);
    credentials_.setServer(site);
    // A queued sign-in that has not begun reads the link when it begins.
    if (loginId_ != 0 && signInStarted_) loginId_ = 0;
    // If a sign-in was already running, its id is now 0 and this queues another behind it. If one
    // is still waiting, logIn returns and that attempt picks up the link.
    logIn();
}

void LoginController::logOut() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The status changes at once, but the sign-out itself waits behind attempts queued earlier.
    loginStatus_ = kSigningOut;
    queueAttempt(AttemptKind::SignOut);
}

void LoginController::queueAttempt(AttemptKind kind) {
    // Counted from queueing until endSignIn, so signingIn() covers the wait for a turn, the call
    // and the pause after the reply. Sign-outs are not counted.
    if (kind == AttemptKind::SignIn) ++pendingSignIns_;
    attempts_.push_back(kind);
    // Never inside the caller's call: the attempt reads the settings when its turn comes.
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(),
                                                     [](LoginController& self) { self.runNextAttempt(); });
}

void LoginController::runNextAttempt() {
    // Each queued attempt posts one call here. A call that finds another attempt running just
    // returns, because finishing that attempt calls this again.
    if (attemptRunning_ || attempts_.empty()) return;
    const AttemptKind kind = attempts_.front();
    attempts_.pop_front();
    // Set before the attempt begins, since a sign-out without a user or server finishes inside
    // beginSignOut. Set afterwards, the flag would stay true and block the queue.
    attemptRunning_ = true;
    if (kind == AttemptKind::SignIn) {
        beginSignIn();
    } else {
        beginSignOut();
    }
}

bool LoginController::signingIn() const { return pendingSignIns_ > 0 || lookingForSavedItem_; }

// Signing in -----------------------------------------------------------------

std::shared_ptr<RecorderService> LoginController::serviceForAttempt(const std::string& server) {
    // The rejected service is used again only with the user's permission and for the same server;
    // a changed server gets a new service without that permission.
    if (ignoreCertificateErrors_ && rejectedService_ && rejectedServer_ == server) return rejectedService_;
    return std::make_shared<RecorderService>(server, false, env_.serviceOptions);
}

void LoginController::beginSignIn() {
    BRVLog("LoginController::loginCore");
    signInStarted_ = true;
    // Copied now, since cancelling or a launch link can change loginId_ while the attempt waits
    // for its answers.
    const std::uint64_t id = loginId_;
    SignInCall call;
    call.server = credentials_.normalizedServer();
    const auto user = credentials_.user();
    call.user = user.value_or("");
    // Saved cookies are looked up by user and server, so without either the lookup is skipped and
    // choosePath decides as if none had been restored.
    if (!user || call.server.empty()) {
        callServer(id, std::move(call), false);
        return;
    }
    // The saved cookies come first; the attempt goes on when the keychain has answered.
    credentials_.restoreSaved(*user, call.server, [weak = weak_from_this(), id, call](bool restored) mutable {
        if (auto self = weak.lock()) self->callServer(id, std::move(call), restored);
    });
}

void LoginController::callServer(std::uint64_t id, SignInCall call, bool cookiesRestored) {
    // Fills in call.path, and therefore runs before the call is copied into the work for the pool.
    credentials_.choosePath(call, cookiesRestored);
    if (call.path == SignInCall::Path::None || call.server.empty()) {
        // An empty reply carries neither failure nor result. It takes the ordinary way through the
        // pause and reaches applyLoginResult with hadPath false.
        finishSignInCall(id, std::make_shared<SignInReply>());
        return;
    }
    auto service = serviceForAttempt(call.server);
    // Both conditions count: the permission alone is not enough when serviceForAttempt made a new
    // service because the server had changed.
    const bool trustRejected = service == rejectedService_ && ignoreCertificateErrors_;
    // The one retry the user allowed trusts the certificate this service
    // was shown, for its site only.
    auto work = [call, service, trustRejected, machine = env_.machineInfo, version = env_.recorderVersion] {
        // Works on copies and shared pointers only and touches no member, so the controller may be
        // destroyed while the call blocks a pool thread.
        return performSignInCall(call, service, trustRejected, machine, version);
    };
    brv::dispatch::postWithReply(pool_, std::move(work), brv::dispatch::mainQueue(),
                                 [weak = weak_from_this(), id, path = call.path](std::shared_ptr<SignInReply> reply) {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     if (path == SignInCall::Path::OAuth && reply->result)
                                         self->credentials_.takeUserFromLaunchLink();
                                     self->finishSignInCall(id, reply);
                                 });
}

void LoginController::finishSignInCall(std::uint64_t id, const std::shared_ptr<SignInReply>& reply) {
    if (reply->failure) {
        BRVLog("Exception: %s", reply->failure->localizedDescription().c_str());
        const brv::Error error = *reply->failure;
        // Ends the attempt first for two reasons: it clears rejectedService_, which is stored
        // again below for the retry, and it clears loginId_, without which the retry's logIn would
        // return at once.
        endSignIn(id);
        // Kept for the one retry the user may allow: the service remembers the
        // certificate it was shown.
        if (recorder::isServerCertificateError(error)) {
            rejectedService_ = reply->service;
            rejectedServer_ = credentials_.server().value_or("");
        }
        applyConnectionFailure(error, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->logIn();
        });
        return;
    }
    // Keeps "no way to sign in" apart from a refusal, since the default LoginResult below would
    // otherwise hide the difference.
    const bool hadPath = reply->result.has_value();
    const LoginResult result = reply->result.value_or(LoginResult{});
    pause_ = brv::dispatch::scheduleOnce(*env_.clock, kPauseAfterReply, brv::dispatch::mainQueue(),
                                         [weak = weak_from_this(), id, result, hadPath] {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             // Applied before endSignIn, so the next queued
                                             // attempt cannot start and change the state before
                                             // this outcome is in place.
                                             self->applyLoginResult(result, hadPath);
                                             self->endSignIn(id);
                                         });
}

void LoginController::endSignIn(std::uint64_t id) {
    // Leaves a newer sign-in alone: if attempt 1 was running when a launch link queued attempt 2,
    // loginId_ is 2 here and stays 2.
    if (loginId_ == id) loginId_ = 0;
    // The launch link served its one attempt.
    credentials_.launchLinkServed();
    // A permission to continue past an untrusted certificate serves one attempt.
    ignoreCertificateErrors_ = false;
    rejectedService_.reset();
    signInStarted_ = false;
    --pendingSignIns_;
    attemptRunning_ = false;
    // Comes last, because the next attempt must find the running flag down and this attempt's
    // permission and rejected service gone.
    runNextAttempt();
}

// Applying outcomes ----------------------------------------------------------

void LoginController::applyLoginResult(const LoginResult& result, bool hadPath) {
    // These values are replaced whatever the outcome; without a path they come from a default
    // LoginResult.
    loginInfo_ = result.runtimeConfig;
    shouldUseSSLForReceiver_ = result.ShouldUseSSLForReceiver;
    const double now1601 =
        std::chrono::duration<double>(env_.clock->wallNow().time_since_epoch()).count() + kSeconds1601To1970;
    // Server time minus local time, both in seconds since 1601, so a positive offset means the
    // server is ahead. With a local Unix time of 1700000000, now1601 is 13344473600, and a
    // ServerTime of 13344473605 gives 5.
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
        // Only the sheet appears; no failure notice is posted, since nothing was refused.
        if (!env_.host->loginWindowShowing()) env_.host->showLoginSheet();
        return;
    }
    // The order of the three checks decides which reason is reported: an unsupported recorder is
    // named first, even if the same reply also refuses the sign-in. The saved item is kept, as the
    // credentials were not the cause.
    if (!result.RecorderIsSupported) {
        loginMessage_ = kOutOfDateMessage;
        requiredVersion_ = result.RecorderDownloadUrl;
        BRVLog("Required version: %s", requiredVersion_.value_or("(none)").c_str());
        loginStatus_ = kNotSignedIn;
        return applyFailedOutcome(LoginFailedReason::RecorderUnsupported, false);
    }
    // Comes before the LoginSuccess check, so a reply that demands acceptance and reports no
    // success is shown as a pending agreement, not as wrong credentials.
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
    // From now on hasLoggedIn() is true, which ends the first-time message and keeps cancelLogin
    // from quitting the application.
    env_.settings->setObject(settingkeys::kLastLogIn, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC));
    if (env_.settings->boolForKey(settingkeys::kSaveLogin)) credentials_.save();
    if (env_.versionNotice) {
        if (result.AllowAdvertisementOfNewClientVersions || result.UserIsRecorderAdmin) {
            env_.versionNotice->updateWithAvailableVersion(result.CurrentRecorderVersion, result.RecorderDownloadUrl);
        } else {
            // An offer kept from an earlier sign-in must not outlive a reply that does not allow
            // advertising it.
            env_.versionNotice->clearSavedVersionInformation();
        }
    }
    // The observers run in a later turn, so they already find the segment setting written and the
    // sheet closed by the lines below.
    setLoggedIn(true);
    // Without a positive duration the engine keeps its own default.
    if (result.HLSBroadcastSegmentDurationSeconds > 0) {
        env_.settings->setInteger(settingkeys::kHLSSegmentSeconds, result.HLSBroadcastSegmentDurationSeconds);
    } else {
        // Removing the key also discards a duration left by an earlier sign-in: 6 followed by 0
        // leaves no value.
        env_.settings->removeObjectForKey(settingkeys::kHLSSegmentSeconds);
    }
    if (env_.host->loginWindowShowing()) env_.host->endLoginSheet();
}

void LoginController::applyFailedOutcome(LoginFailedReason reason, bool deleteSavedItem) {
    // Posted ahead of the failure notice, so the signed-out state is announced before its reason.
    setLoggedIn(false);
    if (deleteSavedItem) credentials_.removeSaved();
    // Goes to the host directly; showLoginWindow would clear the loginMessage_ just set for this
    // failure.
    if (!env_.host->loginWindowShowing()) env_.host->showLoginSheet();
    postLoginFailed(reason);
}

// Entry for failures met outside a sign-in attempt. The retry belongs to the caller and is used
// only for certificate errors; it may be empty.
void LoginController::updateStateForConnectionFailure(const brv::Error& error, std::function<void()> retry) {
    BRV_CHECK_ON_MAIN_QUEUE();
    applyConnectionFailure(error, std::move(retry));
}

void LoginController::applyConnectionFailure(const brv::Error& error, std::function<void()> retry) {
    loginStatus_ = kNotSignedIn;
    // Empty means unknown: without a reply nothing can be said about whether this recorder is
    // supported.
    isRecorderSupported_.reset();
    loginMessage_ = kUnreachableMessage;
    setLoggedIn(false);
    // Passed to the alert for a certificate error, so that the failure notice can wait for the
    // user's decision; for other errors it is called at once.
    auto report = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->postLoginFailed(LoginFailedReason::ConnectionFailed);
    };
    if (recorder::isServerCertificateError(error)) {
        auto connectAnyway = [weak = weak_from_this(), retry = std::move(retry)] {
            auto self = weak.lock();
            if (!self) return;
            // Set before the retry runs, because the attempt it starts reads this flag when
            // choosing its service.
            self->ignoreCertificateErrors_ = true;
            if (retry) retry();
        };
        UntrustedCertificateAlert::run(*env_.host, credentials_.server().value_or(""), error, std::move(connectAnyway),
                                       std::move(report));
    } else {
        report();
    }
}

void LoginController::setLoggedIn(bool loggedIn) {
    // The value changes at once and the notice follows in a later turn, even if the value is the
    // same as before. The notice carries its own copy, so true followed quickly by false is
    // delivered as both, while loggedIn_ may already be false at the first.
    loggedIn_ = loggedIn;
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(), [loggedIn](LoginController& self) {
        // Copied, since an observer may add or remove others; one removed
        // by an earlier observer of this notice is not called.
        const auto observers = self.observers_->loggedIn;
        for (const auto& [token, observer] : observers)
            if (self.observers_->loggedIn.count(token)) observer(loggedIn);
    });
}

void LoginController::postLoginFailed(LoginFailedReason reason) {
    brv::dispatch::postToMainWeakly<LoginController>(weak_from_this(), [reason](LoginController& self) {
        // Same rule as for the signed-in notice: iterate over a copy and skip observers removed
        // meanwhile.
        const auto observers = self.observers_->failed;
        for (const auto& [token, observer] : observers)
            if (self.observers_->failed.count(token)) observer(reason);
    });
}

// Signing out ----------------------------------------------------------------

void LoginController::beginSignOut() {
    BRVLog("LoginController::logoutCore");
    const auto user = credentials_.user();
    const auto server = credentials_.server();
    if (!user || !server) {
        // With no user or no server there is nothing to tell the server, but the local state is
        // still reset; the empty name keeps finishSignOut from logging a failure.
        finishSignOut("", false, brv::Error());
        return;
    }
    // Removed before the call and whatever its answer, so an unreachable server does not leave the
    // saved item or the password behind.
    credentials_.removeSaved();
    credentials_.forgetPassword();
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
        // Waits for the answer because the sign-out call uses the same jar; a failed call leaves
        // the cookies in place.
        credentials_.deleteAllCookies();
    } else if (!server.empty()) {
        BRVLog("Failed to sign out.  Error = %s", error.localizedDescription().c_str());
    }
    // The user counts as signed out here even when the server did not answer.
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
    // Returns before anything is reset, so a message on an open sheet stays.
    if (env_.host->loginWindowShowing()) return;
    loginMessage_.reset();
    isRecorderSupported_.reset();
    // Without the wish to save the login the user name is not offered again, but a sign-in that is
    // waiting or running still needs it.
    if (loginId_ == 0 && !env_.settings->boolForKey(settingkeys::kSaveLogin)) credentials_.forgetUser();
    if (!hasLoggedIn()) loginMessage_ = kFirstTimeMessage;
    env_.host->showLoginSheet();
}

void LoginController::cancelLogin() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (loginId_ != 0) {
        // Frees logIn to queue a new sign-in. The attempt itself is not withdrawn: it stays in the
        // queue or runs on, and signingIn() counts it until it ends.
        loginId_ = 0;
        loginStatus_ = kNotSignedIn;
    }
    if (env_.host->loginWindowShowing()) env_.host->endLoginSheet();
    // Applies only to the legacy method and only while no sign-in has ever been recorded.
    if (env_.settings->boolForKey(settingkeys::kUseLegacyLoginMethod) && !hasLoggedIn()) env_.host->quitApplication();
}

void LoginController::downloadUpdate() {
    BRV_CHECK_ON_MAIN_QUEUE();
    BRVLog("Required version: %s", requiredVersion_.value_or("(none)").c_str());
    const auto url = requiredVersion_ ? brv::Url::parse(*requiredVersion_) : std::nullopt;
    // requiredVersion_ holds the download address from the last unsupported reply. A missing or
    // unparsable address, or a scheme other than https, opens nothing.
    if (url && url->scheme() == "https") env_.host->openUrl(*requiredVersion_);
}

void LoginController::viewWillAppear() { loginStatus_ = kNotSignedIn; }

// Saved credentials and the password ------------------------------------------

void LoginController::hasSavedCredentials(std::function<void(bool)> answer) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    credentials_.hasSaved(std::move(answer));
}

// The stored date is never removed here, so this stays true after signing out.
bool LoginController::hasLoggedIn() const { return env_.settings->objectForKey(settingkeys::kLastLogIn).isValid(); }

void LoginController::hasStoredPasswordForUser(const std::string& user, std::function<void(bool)> answer) const {
    BRV_CHECK_ON_MAIN_QUEUE();
    credentials_.hasSavedFor(user, std::move(answer));
}

// Removes the saved item but does not call forgetPassword, as a sign-out does.
void LoginController::clearPassword() { credentials_.removeSaved(); }

void LoginController::setPassword(std::optional<std::string> password) {
    BRV_CHECK_ON_MAIN_QUEUE();
    credentials_.setPassword(std::move(password));
}

// Observers and values ---------------------------------------------------------

int LoginController::addLoggedInObserver(LoggedInObserver observer) {
    // Registering calls nothing, so an observer that needs the present state has to read it
    // itself.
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

// An unset server becomes an empty string here, whereas manageUrl returns no value.
std::string LoginController::server() const { return credentials_.server().value_or(""); }

std::optional<std::string> LoginController::manageUrl() const {
    const auto server = credentials_.server();
    if (!loggedIn_ || !server) return std::nullopt;
    return "https://" + *server + "/Brivaro/Pages/Sessions/List.aspx";
}

}  // namespace brivaro
