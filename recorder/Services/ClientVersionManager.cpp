/*
 * Decides whether an offered version is newer than the running one and whether the user should
 * hear of it now. updateWithAvailableVersion stores the offer, then shows the notice if both
 * checks agree. The last advertised version and its time are kept in the settings, so the waiting
 * interval also holds across restarts.
 */
#include "recorder/Services/ClientVersionManager.h"

#include <QDateTime>

#include <chrono>
#include <cmath>

#include "Groundwork/BRVVersion.h"
#include "base/Clock.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

namespace {

constexpr double kDefaultIntervalSeconds = 604800;  // 7 days

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

ClientVersionManager::ClientVersionManager(brv::UserDefaults& settings, brv::Clock& clock, std::string appVersion,
                                           ShowNotice show)
    : settings_(settings), clock_(clock), appVersion_(std::move(appVersion)), show_(std::move(show)) {
    settings_.registerDefaults({{settingkeys::kMinimumIntervalSecUpgradeAdvertisement, kDefaultIntervalSeconds}});
}

void ClientVersionManager::updateWithAvailableVersion(std::optional<std::string> version,
                                                      std::optional<std::string> downloadUrl) {
    // Stored first, because both checks and the notice read these members.
    availableVersion_ = std::move(version);
    downloadUrl_ = std::move(downloadUrl);
    if (upgradeAvailable() && shouldNotifyOfUpgrade()) showUpgradeNotification();
}

void ClientVersionManager::clearSavedVersionInformation() {
    availableVersion_.reset();
    downloadUrl_.reset();
}

bool ClientVersionManager::upgradeAvailable() const {
    if (!availableVersion_ || availableVersion_->empty()) return false;
    const auto offered = groundwork::BRVVersion::versionWithString(availableVersion_);
    const auto running = groundwork::BRVVersion::versionWithString(appVersion_);
    // Only a newer version counts; an equal or older one does not. If either text cannot be
    // parsed, any difference other than case counts as an upgrade.
    if (offered && running) return offered->compareTo(*running) == 1;
    return !equalIgnoringCase(*availableVersion_, appVersion_);
}

bool ClientVersionManager::shouldNotifyOfUpgrade() const {
    const auto lastVersion = settings_.stringForKey(settingkeys::kLastUpgradeAdvertisementVersion);
    if (!lastVersion) return true;
    // A version other than the last one advertised is announced at once; the interval only holds
    // back repeats of the same version.
    if (!availableVersion_ || !equalIgnoringCase(*availableVersion_, *lastVersion)) return true;
    const QDateTime last = settings_.objectForKey(settingkeys::kLastUpgradeAdvertisementTime).toDateTime();
    const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
    // Seconds since the last notice. Without a valid stored time the whole time since 1970 counts
    // as elapsed, which makes the notice due under the default interval.
    const double elapsed = last.isValid() ? now - static_cast<double>(last.toMSecsSinceEpoch()) / 1000.0 : now;
    // The interval loses its fraction and must be exceeded: with 604800, a repeat at exactly seven
    // days still waits. A clock set back gives a negative value and also waits.
    return elapsed > std::trunc(settings_.doubleForKey(settingkeys::kMinimumIntervalSecUpgradeAdvertisement));
}

void ClientVersionManager::showUpgradeNotification() {
    if (show_) show_(downloadUrl_);
    // Recorded even when there is no show_ callback, so the interval starts either way.
    settings_.setString(settingkeys::kLastUpgradeAdvertisementVersion, availableVersion_.value_or(""));
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch()).count();
    settings_.setObject(settingkeys::kLastUpgradeAdvertisementTime, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC));
    settings_.synchronize();
}

}  // namespace brivaro
