#pragma once

// What the sign-in tests share: a fake of the windows, a fixture with some
// sign-in switches changed, the machine identity sent, a launch link from
// devserver's site pages, and searches for a secret where it must not be.

#include <QJsonObject>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "recorder/Services/MachineInfo.h"
#include "recorder/Services/SignInHost.h"
#include "tests/support/TestFiles.h"

namespace brv::keychain {
class Keychain;
}
namespace devserver {
class DevServerHarness;
}

namespace signintest {

// Records what the sign-in asks of the windows; alerts wait for answer().
struct FakeHost : brivaro::SignInHost {
    bool showing = false;
    int sheetsShown = 0;
    int sheetsEnded = 0;
    int quits = 0;
    std::vector<brivaro::SignInAlert> alerts;
    std::vector<std::function<void(std::size_t)>> open;
    std::vector<std::string> opened;

    bool loginWindowShowing() const override { return showing; }
    void showLoginSheet() override;
    void endLoginSheet() override;
    void runAlert(const brivaro::SignInAlert& alert, std::function<void(std::size_t)> answered) override;
    void openUrl(const std::string& url) override { opened.push_back(url); }
    void quitApplication() override { ++quits; }
    // Presses `button` of the oldest open alert; the answer arrives in a task of its own.
    void answer(std::size_t button);
};

// The default fixture with some members of "soap" replaced, written into `dir`.
std::string fixtureWith(const brv::test::TempDir& dir, const QJsonObject& soapMembers);
brivaro::MachineInfo machine();
// Signs in as "ada" through the site's form and returns the decoded launch
// link the launch page answers for `query` ("" when something failed).
std::string launchLinkFromSite(devserver::DevServerHarness& server, const std::string& query);
// How many Secret Service items have this service.
std::size_t itemsOfService(const std::string& service);
// Whether any Secret Service item's secret holds `text`.
bool anyItemContains(brv::keychain::Keychain& keychain, const std::string& text);
bool fileContains(const std::string& path, const std::string& text);

}  // namespace signintest
