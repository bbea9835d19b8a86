#pragma once

// The one object that signs the application in to a site and out again, and
// holds the signed-in state the rest of the application follows.
//
// Everything here belongs to the main queue. Sign-ins and sign-outs are
// attempts that run one at a time in the order they were asked for; an
// attempt reads the settings, the keychain and the password on the main
// queue when its turn comes (the keychain answering in a later turn), makes its
// one blocking server call on a worker,
// and applies the outcome on the main queue: a sign-in's reply 4 s later on
// the injected clock, a connection failure at once.
//
// Credentials: a password lives in memory only, until the attempt has read it
// or the site or user changes; a launch link lives in memory for the one
// attempt it signs in; with Remember Me ("SaveLogin") the keychain item
// "Brivaro-<site>" of the user holds the site's cookies as JSON, never a
// password.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "dispatch/WorkerPool.h"
#include "recorder/Services/LoginResult.h"
#include "recorder/Services/MachineInfo.h"
#include "recorder/Services/RecorderService.h"
#include "recorder/Services/RuntimeConfig.h"
#include "recorder/Services/SignInCredentials.h"
#include "recorder/Services/SignInHost.h"

namespace brv {
class UserDefaults;
namespace http {
class CookieJar;
}
}  // namespace brv

namespace brivaro {

class BRVKeychainHelper;
class ClientVersionManager;
struct SignInCall;
struct SignInReply;

// Why a sign-in failed, as posted to the failure observers.
enum class LoginFailedReason : unsigned {
    CredentialsRefused = 0,
    AgreementRequired = 2,
    RecorderUnsupported = 3,
    ConnectionFailed = 4,
};

class LoginController : public std::enable_shared_from_this<LoginController> {
public:
    struct Environment {
        brv::Clock* clock = nullptr;                      // required: the 4 s pause and every server call's time-out
        SignInHost* host = nullptr;                       // required
        brv::UserDefaults* settings = nullptr;            // required: "Server", "Login", "SaveLogin", ...
        BRVKeychainHelper* keychain = nullptr;            // required; used on the main queue only
        std::shared_ptr<brv::http::CookieJar> cookieJar;  // required: the application's cookie storage
        // CA bundle and SOAP logging of the server calls; its clock and
        // cookie storage are the ones above.
        RecorderService::Options serviceOptions;
        std::string recorderVersion;               // the application's version text, sent with each sign-in
        std::string buildVersion;                  // compared with the server's lowest build for the new upload API
        std::function<MachineInfo()> machineInfo;  // nullptr: MachineInfo::current(), on the worker
        ClientVersionManager* versionNotice = nullptr;  // told about the server's newer recorder
    };

    // Registers the default of "BRVUseLegacyLoginMethod", starts following
    // "Server" and "Login" and deletes the earlier product's keychain items.
    static std::shared_ptr<LoginController> create(Environment environment);
    ~LoginController();
    LoginController(const LoginController&) = delete;
    LoginController& operator=(const LoginController&) = delete;

    // Queues a sign-in unless one is queued or running, there is no site, or
    // there is nothing to sign in with (a launch link, a user with a
    // password, or a saved item for the site and user). When only a saved
    // item could serve, the sign-in is queued once the keychain has answered. An attempt that finds
    // nothing to sign in with when it begins (the site's text changed and
    // took the password with it) ends "Not Signed In" with the sheet open and
    // posts no failure.
    void logIn();
    // Signs in with a decoded launch link of `site` (host and port as the link
    // names them): the link is kept in memory for that attempt and `site`
    // becomes "Server". A queued sign-in that has not begun takes this link; a
    // running one is left to end and another is queued.
    void logInWithLaunchLink(const std::string& decodedLink, const std::string& site);
    // Queues a sign-out: deletes the saved item and forgets the password,
    // calls Logout and clears the cookies when the server answered.
    void logOut();
    // Opens the sign-in sheet unless it shows.
    void showLoginWindow();
    // Ends the sheet and forgets a running sign-in, whose outcome is still
    // applied when it ends; quits when the legacy method is on and nobody
    // has signed in before.
    void cancelLogin();
    // Opens requiredVersion() when it is an https address.
    void downloadUpdate();
    void viewWillAppear();

    // Whether the keychain holds a saved item for the user and site (for
    // "user", the site of "Server"); answered on the main queue in a later
    // turn, after every keychain change this controller started before.
    void hasSavedCredentials(std::function<void(bool saved)> answer) const;
    bool hasLoggedIn() const;
    void hasStoredPasswordForUser(const std::string& user, std::function<void(bool saved)> answer) const;
    void clearPassword();
    // A failed call of a sign-in view, applied like a failed sign-in call;
    // `retry` runs when the user chooses to connect past an untrusted
    // certificate.
    void updateStateForConnectionFailure(const brv::Error& error, std::function<void()> retry);
    // True while a sign-in is queued or running, or logIn() waits for the
    // keychain to say whether there is a saved item.
    bool signingIn() const;

    // --- The signed-in state (the folders, upload and recording windows
    // follow it) ---------------------------------------------------------
    bool loggedIn() const { return loggedIn_; }
    // Every applied outcome, sign-out and connection failure sets loggedIn,
    // also when it stays the same, and each setting posts one notice to the
    // main queue that calls every observer with the value. Observers run on
    // the main queue, never inside the call that changed the state, and may
    // add or remove observers. Returns a token for removing the observer.
    using LoggedInObserver = std::function<void(bool loggedIn)>;
    int addLoggedInObserver(LoggedInObserver observer);
    void removeLoggedInObserver(int token);
    // A failed sign-in, posted the same way after its state is applied.
    using LoginFailedObserver = std::function<void(LoginFailedReason reason)>;
    int addLoginFailedObserver(LoginFailedObserver observer);
    void removeLoginFailedObserver(int token);

    // --- Values of the last applied sign-in ------------------------------
    const RuntimeConfig& loginInfo() const { return loginInfo_; }
    double timeOffset() const { return timeOffset_; }  // server clock minus ours, seconds
    bool shouldUseNewUploadApi() const { return shouldUseNewUploadApi_; }
    bool shouldUseSSLForReceiver() const { return shouldUseSSLForReceiver_; }
    const std::optional<std::string>& defaultFolderId() const { return defaultFolderId_; }
    const std::optional<std::string>& presetFolderId() const { return presetFolderId_; }
    const std::optional<bool>& isRecorderSupported() const { return isRecorderSupported_; }
    bool isRecorderUnsupported() const { return isRecorderSupported_ && !*isRecorderSupported_; }
    const std::string& loginStatus() const { return loginStatus_; }
    const std::optional<std::string>& loginMessage() const { return loginMessage_; }
    void setLoginMessage(std::optional<std::string> message) { loginMessage_ = std::move(message); }
    const std::optional<std::string>& requiredVersion() const { return requiredVersion_; }
    const std::optional<std::string>& password() const { return credentials_.password(); }
    void setPassword(std::optional<std::string> password);
    // What the server calls made for the signed-in application share: its
    // clock, its cookie jar (which this controller's sign-ins fill), trust
    // and logging.
    const RecorderService::Options& serviceOptions() const { return env_.serviceOptions; }
    bool ignoreCertificateErrors() const { return ignoreCertificateErrors_; }
    void setIgnoreCertificateErrors(bool ignore) { ignoreCertificateErrors_ = ignore; }
    std::string server() const;
    // The "Manage Online Recordings" address on the site while signed in.
    std::optional<std::string> manageUrl() const;

private:
    explicit LoginController(Environment environment);
    struct Observers;
    enum class AttemptKind { SignIn, SignOut };

    void start();
    void queueSignIn();
    void queueAttempt(AttemptKind kind);
    void runNextAttempt();
    void beginSignIn();
    void callServer(std::uint64_t id, SignInCall call, bool cookiesRestored);
    void finishSignInCall(std::uint64_t id, const std::shared_ptr<SignInReply>& reply);
    void endSignIn(std::uint64_t id);
    void beginSignOut();
    void finishSignOut(const std::string& server, bool answered, const brv::Error& error);

    std::shared_ptr<RecorderService> serviceForAttempt(const std::string& server);
    void applyLoginResult(const LoginResult& result, bool hadPath);
    void applyFailedOutcome(LoginFailedReason reason, bool deleteSavedItem);
    void applyConnectionFailure(const brv::Error& error, std::function<void()> retry);
    void applyLogout();
    void setLoggedIn(bool loggedIn);
    void postLoginFailed(LoginFailedReason reason);

    Environment env_;
    brv::dispatch::WorkerPool pool_{"LoginController", 1};
    std::unique_ptr<Observers> observers_;
    SignInCredentials credentials_;
    std::deque<AttemptKind> attempts_;
    bool attemptRunning_ = false;
    // logIn() waits for the keychain's word on a saved item.
    bool lookingForSavedItem_ = false;
    bool signInStarted_ = false;
    // The sign-in logIn() waits for (the Part's worker); 0 when none.
    std::uint64_t loginId_ = 0;
    std::uint64_t nextId_ = 1;
    int pendingSignIns_ = 0;
    std::unique_ptr<brv::Timer> pause_;
    // The service whose call met an untrusted certificate, kept for the one
    // retry the user may allow, with the site it called.
    std::shared_ptr<RecorderService> rejectedService_;
    std::string rejectedServer_;
    int serverObserver_ = 0;
    int loginObserver_ = 0;

    bool loggedIn_ = false;
    RuntimeConfig loginInfo_;
    double timeOffset_ = 0;
    bool shouldUseNewUploadApi_ = false;
    bool shouldUseSSLForReceiver_ = false;
    std::optional<std::string> defaultFolderId_;
    std::optional<std::string> presetFolderId_;
    std::optional<bool> isRecorderSupported_;
    std::string loginStatus_;
    std::optional<std::string> loginMessage_;
    std::optional<std::string> requiredVersion_;
    bool ignoreCertificateErrors_ = false;
};

}  // namespace brivaro
