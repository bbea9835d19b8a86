#pragma once

// Decides, after each successful sign-in that allows it, whether to tell the
// user that the server offers a newer recorder, and keeps the same offer from
// coming back more often than "MinimumIntervalSecUpgradeAdvertisement"
// (7 days by default). Main queue only.

#include <functional>
#include <optional>
#include <string>

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brivaro {

class ClientVersionManager {
public:
    // Shows the application's upgrade notice for the download address.
    using ShowNotice = std::function<void(const std::optional<std::string>& downloadUrl)>;

    // Registers the default interval. `appVersion` is the running version text.
    ClientVersionManager(brv::UserDefaults& settings, brv::Clock& clock, std::string appVersion, ShowNotice show);

    // Keeps both, then shows the notice when a newer version is offered and
    // this offer is due.
    void updateWithAvailableVersion(std::optional<std::string> version, std::optional<std::string> downloadUrl);
    // Forgets both; the record of the last notice stays.
    void clearSavedVersionInformation();

    // The offered version is newer (dotted numbers compared part by part), or,
    // when either text is not dotted numbers, differs ignoring case.
    bool upgradeAvailable() const;
    // Another version than the last offered, or the same one after more than
    // the interval (whole seconds) since it was offered.
    bool shouldNotifyOfUpgrade() const;
    // Shows the notice and records this version and now, written at once.
    void showUpgradeNotification();

    const std::optional<std::string>& availableVersion() const { return availableVersion_; }
    const std::optional<std::string>& downloadUrl() const { return downloadUrl_; }

private:
    brv::UserDefaults& settings_;
    brv::Clock& clock_;
    std::string appVersion_;
    ShowNotice show_;
    std::optional<std::string> availableVersion_;
    std::optional<std::string> downloadUrl_;
};

}  // namespace brivaro
