/*
 * Owns one upload client at a time and swaps it on each notice from the login controller. start()
 * makes the first client before it registers for notices, and the destructor unregisters before it
 * invalidates the last client, so no notice can make another one during teardown.
 */
#include "recorder/App/UploadClientChoice.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/LoginController.h"

namespace brivaro::app {

using groundwork::BRVLog;

UploadClientChoice::UploadClientChoice(brivaro::LoginController& loginController, AppEnvironment& environment,
                                       MakeClient makeClient)
    : loginController_(loginController), environment_(environment), makeClient_(std::move(makeClient)) {}

UploadClientChoice::~UploadClientChoice() {
    if (observer_) loginController_.removeLoggedInObserver(observer_);
    if (client_) client_->invalidate();
}

void UploadClientChoice::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (observer_) return;
    choose();
    observer_ = loginController_.addLoggedInObserver([this](bool) { choose(); });
}

void UploadClientChoice::choose() {
    // The old client lets go of the recordings before the new one takes them up.
    if (client_) client_->invalidate();
    // From here until makeClient_ returns, client() gives null.
    client_.reset();
    // This test picks only the log line; which client is made is up to makeClient_.
    if (environment_.isLoggedIn() && environment_.shouldUseNewUploadApi())
        BRVLog("Using daemon for new upload API");
    else
        BRVLog("Using daemon for old upload API");
    client_ = makeClient_();
}

}  // namespace brivaro::app
