#pragma once

// A sign-in coordinator against a whole devserver in the process (recorder
// SOAP service and REST folders API), with a private keyring, settings in a
// private file and every delay on one manual clock: what the folder list,
// default folder and folders model tests follow.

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
#include "recorder/Services/LoginController.h"
#include "recorder/Services/REST/BRVFoldersAPIClient.h"
#include "settings/UserDefaults.h"
#include "tests/recorder/Services/SignInTestSupport.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/TestFiles.h"

namespace signintest {

class SignedInSite {
public:
    SignedInSite();
    ~SignedInSite();

    // Empty when the keyring runs; else why the test cannot run here.
    std::string startKeyring() { return keyring_.start(); }
    // Starts devserver with the program's fixture (DEVSERVER_FIXTURE), some
    // members of "soap" replaced and, when given, its folders replaced (the
    // fixture's own members: "id", "name", "parentId", "ownerUserId",
    // "lastUsed", ...) and then anything `edit` changes. A restart keeps the
    // port, and with it the site.
    void startServer(const QJsonObject& soapMembers = {}, const QJsonArray& folders = {},
                     const std::function<void(QJsonObject& fixture)>& edit = {});
    void makeController();
    // The site's folders API as the application reaches it, over this
    // server's certificate and the sign-in's cookies.
    std::unique_ptr<brivaro::BRVFoldersAPIClient> foldersClient(const std::string& server);

    // Signs in with the password and waits until the outcome is applied.
    void signIn(const std::string& user = "ada");
    void signOut();

    // The queries of one route of the folders API or the SOAP methods called, in order.
    std::vector<std::string> queries(const std::string& route) const;
    std::vector<std::string> soapMethods() const;
    void addFault(const std::string& rule);

    brv::ManualClock clock;
    // The server's own time: a fault's hold waits on it when its sleeps wait.
    brv::ManualClock serverClock;
    brv::test::TempDir dir{"brv-folders"};
    brv::UserDefaults settings{(dir.path() / "Brivaro.ini").string()};
    std::shared_ptr<brv::http::CookieJar> jar = std::make_shared<brv::http::CookieJar>(clock);
    std::unique_ptr<devserver::DevServerHarness> server;
    std::shared_ptr<brivaro::LoginController> controller;

private:
    brv::test::PrivateKeyring keyring_;
    brv::keychain::SecretServiceKeychain keychain_;
    brivaro::BRVKeychainHelper helper_{"Brivaro", &keychain_};
    FakeHost host_;
    int port_ = 0;
    int fixtures_ = 0;
};

}  // namespace signintest
