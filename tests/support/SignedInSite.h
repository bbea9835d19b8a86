#pragma once

// A site signed in with a folder list: a sign-in coordinator against a whole
// devserver in the process (recorder SOAP service and REST folders API), with
// a private keyring, settings in a private file and every delay on one manual
// clock. What the tests of the folder list, the default folder, the folders
// model, the session chooser and the folder picker stand on.

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "devserver/core/DevServerHarness.h"
#include "http/CookieJar.h"
#include "keychain/SecretServiceKeychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/REST/BRVFoldersAPIClient.h"
#include "recorder/Services/RecorderService.h"
#include "settings/UserDefaults.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/TestFiles.h"

namespace brv::dispatch {
class Queue;
}

namespace brv::test {

class SignedInSite {
public:
    // `fixture`: the devserver manifest the site starts from.
    explicit SignedInSite(std::string fixture);
    ~SignedInSite();

    // The keyring, the server (as startServer) and the coordinator, signed
    // out. Skips the test when no keyring can run here: the caller returns
    // when IsSkipped() or a fatal failure follows.
    void start(const QJsonObject& soapMembers = {}, const QJsonArray& folders = {},
               const std::function<void(QJsonObject& fixture)>& edit = {});

    // (Re)starts devserver with the site's fixture, some members of "soap"
    // replaced and, when given, its folders replaced (the fixture's own
    // members: "id", "name", "parentId", "ownerUserId", "lastUsed", ...) and
    // then anything `edit` changes. A restart keeps the port, and with it the
    // site.
    void startServer(const QJsonObject& soapMembers = {}, const QJsonArray& folders = {},
                     const std::function<void(QJsonObject& fixture)>& edit = {});
    // The site's folders API as the application reaches it, over this
    // server's certificate and the sign-in's cookies.
    std::unique_ptr<brivaro::BRVFoldersAPIClient> foldersClient(const std::string& server);
    // The recorder service's calls as the application makes them: this
    // server's certificate, the sign-in's cookies, the manual clock.
    brivaro::RecorderService::Options serviceOptions();
    // A folder list poller's environment on `pollerQueue` over this site,
    // with the retry pauses' jitter fixed at its middle.
    brivaro::CoursesController::Environment coursesEnvironment(std::shared_ptr<brv::dispatch::Queue> pollerQueue);

    // Signs in with the password and waits until the outcome is applied.
    void signIn(const std::string& user = "ada");
    void signOut();

    // The queries of one route of the folders API or the SOAP methods called, in order.
    std::vector<std::string> queries(const std::string& route) const;
    std::vector<std::string> soapMethods() const;
    void addFault(const std::string& rule);
    // The windows as the coordinator sees them.
    signintest::FakeHost& host() { return host_; }

    brv::ManualClock clock;
    // The server's own time: a fault's hold waits on it when its sleeps wait.
    brv::ManualClock serverClock;
    TempDir dir{"brv-folders"};
    brv::UserDefaults settings{(dir.path() / "Brivaro.ini").string()};
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    std::unique_ptr<devserver::DevServerHarness> server;
    std::shared_ptr<brivaro::LoginController> controller;

private:
    void makeController();

    std::string fixture_;
    PrivateKeyring keyring_;
    brv::keychain::SecretServiceKeychain keychain_;
    brivaro::BRVKeychainHelper helper_{"Brivaro", &keychain_};
    signintest::FakeHost host_;
    int port_ = 0;
    int fixtures_ = 0;
};

}  // namespace brv::test
