/*
 * Helpers for tests that sign in against a local server. The fake host stores each alert with its
 * callback until a test answers it, and the answer then travels through the main queue. Other
 * helpers prepare input, such as a changed fixture file or a launch link fetched through the
 * site's pages, or search the keyring and files afterwards. The ones that return a text report
 * failure as an empty one, so callers have to check for it.
 */
#include "tests/recorder/Services/SignInTestSupport.h"

#include <QFile>
#include <QJsonDocument>

#include "Groundwork/BRVStringAdditions.h"
#include "devserver/core/DevServerHarness.h"
#include "dispatch/Dispatch.h"
#include "keychain/Keychain.h"
#include "recorder/Services/BRVKeychainHelper.h"
#include "tests/devserver/core/CurlCall.h"
#include "tests/support/KeychainCalls.h"

namespace signintest {

void FakeHost::showLoginSheet() {
    showing = true;
    ++sheetsShown;
}

void FakeHost::endLoginSheet() {
    showing = false;
    ++sheetsEnded;
}

// alerts keeps the full history while open holds only unanswered callbacks. After the first
// answer, an index into one no longer fits the other.
void FakeHost::runAlert(const brivaro::SignInAlert& alert, std::function<void(std::size_t)> answered) {
    alerts.push_back(alert);
    open.push_back(std::move(answered));
}

// Does nothing when no alert is open. The callback leaves the list before it is queued, so an
// alert raised by the answer is simply appended. It has not run when this returns: the main queue
// has to be processed first.
void FakeHost::answer(std::size_t button) {
    if (open.empty()) return;
    auto answered = std::move(open.front());
    open.erase(open.begin());
    brv::dispatch::mainQueue().async([answered = std::move(answered), button] { answered(button); });
}

std::string fixtureWith(const brv::test::TempDir& dir, const QJsonObject& soapMembers) {
    QFile file(QString(DEVSERVER_FIXTURE));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QJsonObject fixture = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject soap = fixture["soap"].toObject();
    // Replaces whole members by key and keeps the rest; a nested object is not merged.
    for (auto it = soapMembers.begin(); it != soapMembers.end(); ++it) soap[it.key()] = it.value();
    // toObject gave a copy, so the changed object has to be put back.
    fixture["soap"] = soap;
    // The name is fixed, so a second call with the same directory overwrites the first fixture.
    const auto path = dir.path() / "fixture.json";
    QFile out(QString::fromStdString(path.string()));
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(QJsonDocument(fixture).toJson());
    return path.string();
}

// Fixed values keep requests predictable. The Id has the form of a real one: 28 characters of
// Base64.
brivaro::MachineInfo machine() {
    brivaro::MachineInfo info;
    info.Id = "23F/vf7jXxjclgYqnQg0Swp5RyM=";
    info.Name = "lab-7";
    info.IP = "10.1.2.3";
    info.User = "ada";
    return info;
}

std::string launchLinkFromSite(devserver::DevServerHarness& server, const std::string& query) {
    using devserver::test::curlCall;
    const auto form =
        curlCall("POST", server.baseUrl() + "/Brivaro/Pages/Auth/Login.aspx", server.caPath(),
                 "username=ada&password=correct+horse+battery", {"Content-Type: application/x-www-form-urlencoded"});
    const auto setCookie = form.headers.find("set-cookie");
    if (setCookie == form.headers.end()) return {};
    // Keeps only name=value; attributes after the first semicolon do not belong in a Cookie
    // header.
    const std::string cookie = setCookie->second.substr(0, setCookie->second.find(';'));
    const auto launch = curlCall("GET", server.baseUrl() + "/Brivaro/Pages/Recorder/LaunchRecorder.aspx?" + query,
                                 server.caPath(), "", {"Cookie: " + cookie});
    const auto location = launch.headers.find("location");
    if (location == launch.headers.end()) return {};
    const std::size_t mark = location->second.find('?');
    // The part after "?" is Base64. Only that part is replaced by its decoded text, so the scheme
    // and host in front stay as sent.
    const auto decoded = groundwork::base64DecodedData(location->second.substr(mark + 1));
    return decoded ? location->second.substr(0, mark + 1) + *decoded : std::string();
}

std::size_t itemsOfService(const std::string& service) {
    std::vector<brivaro::BRVKeychainHelper::ItemAttributes> items;
    brivaro::BRVKeychainHelper::listSecretServiceItems(&items, nullptr);
    std::size_t count = 0;
    for (const auto& item : items)
        if (brivaro::BRVKeychainHelper::serviceNameForItem(item) == service) ++count;
    return count;
}

bool anyItemContains(brv::keychain::Keychain& keychain, const std::string& text) {
    std::vector<brivaro::BRVKeychainHelper::ItemAttributes> items;
    brivaro::BRVKeychainHelper::listSecretServiceItems(&items, nullptr);
    for (const auto& item : items) {
        const auto service = item.find("server");
        const auto account = item.find("user");
        // Server and user are the key for reading the secret, so an item without either is passed
        // over.
        if (service == item.end() || account == item.end()) continue;
        const auto secret = brv::test::readNow(keychain, service->second, account->second).secret;
        if (secret && secret->find(text) != std::string::npos) return true;
    }
    return false;
}

// A file that cannot be opened gives false, just like one without the text, so false alone does
// not show that the file exists.
bool fileContains(const std::string& path, const std::string& text) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readAll().toStdString().find(text) != std::string::npos;
}

}  // namespace signintest
