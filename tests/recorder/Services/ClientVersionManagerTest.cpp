// When the user is told about a newer recorder, and how often.
#include <gtest/gtest.h>

#include <QDateTime>

#include "base/Clock.h"
#include "recorder/Services/ClientVersionManager.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

using brivaro::ClientVersionManager;

namespace {

// Gives each test its own settings file, clock and list of notices. The directory is declared
// before the settings because their path comes from it, and members are destroyed in reverse, so
// the settings go first.
class ClientVersionManagerTest : public ::testing::Test {
protected:
    // Managers made here share the fixture's settings and clock, so a notice saved by one is seen
    // by the next. A notice without a URL is recorded as an empty string, which keeps the size of
    // shown_ equal to the number of notices.
    ClientVersionManager manager(const std::string& running) {
        return ClientVersionManager(settings_, clock_, running, [this](const std::optional<std::string>& url) {
            shown_.push_back(url.value_or(""));
        });
    }

    brv::test::TempDir dir_{"brv-version"};
    brv::UserDefaults settings_{(dir_.path() / "Brivaro.ini").string()};
    brv::ManualClock clock_;
    std::vector<std::string> shown_;
};

TEST_F(ClientVersionManagerTest, ANewerVersionIsOfferedByItsNumbersOrByADifferentText) {
    // Text order would put "5.10.0" before "5.9.1"; by numbers 10 beats 9, so it is offered. Texts
    // that differ only in case count as equal, and an empty offer gives no notice.
    const struct {
        const char* offered;
        const char* running;
        bool notice;
    } cases[] = {
        {"5.10.0", "5.9.1", true},  // parts compare as numbers
        {"5.9.1", "5.9.1", false},   {"5.9.0", "5.9.1", false},
        {"5.9.1.1", "5.9.1", true},  {"beta-2", "5.9.1", true},  // not dotted numbers: any other text
        {"BETA-2", "beta-2", false}, {"", "5.9.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " over " + c.running);
        // Without this, a version saved by an earlier case could hold back the notice expected
        // here.
        settings_.removeObjectForKey("LastUpgradeAdvertisementVersion");
        shown_.clear();
        auto versions = manager(c.running);
        versions.updateWithAvailableVersion(std::string(c.offered), std::string("https://site/download"));
        EXPECT_EQ(shown_.size(), c.notice ? 1u : 0u);
    }
}

// The interval is 604800 s, seven days, and must be exceeded: exactly that long stays silent, half
// a second more brings the notice back. It holds back only the version last shown, so 2.0.1 is
// announced one second after 2.0.0.
TEST_F(ClientVersionManagerTest, TheSameOfferComesBackOnlyAfterMoreThanTheInterval) {
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const struct {
        const char* name;
        double after;
        const char* offered;
        bool notice;
    } cases[] = {
        {"3 days", 3 * 86400.0, "2.0.0", false},         {"exactly 604800 s", 604800.0, "2.0.0", false},
        {"604800.5 s", 604800.5, "2.0.0", true},         {"8 days", 8 * 86400.0, "2.0.0", true},
        {"another version at once", 1.0, "2.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.removeObjectForKey("LastUpgradeAdvertisementVersion");
        settings_.removeObjectForKey("LastUpgradeAdvertisementTime");
        // Back to the start time, since the previous case left the clock moved forward.
        clock_.holdWallNow(start);
        auto versions = manager("1.0.0");
        versions.updateWithAvailableVersion(std::string("2.0.0"), std::string("https://site/download"));
        // The first offer must be shown, as it saves the version and time that the second offer is
        // measured against.
        ASSERT_EQ(shown_.size(), 1u);
        EXPECT_EQ(settings_.stringForKey("LastUpgradeAdvertisementVersion"), "2.0.0");
        // A duration in double does not convert implicitly to the clock's integer ticks; the cast
        // keeps the half second of 604800.5.
        clock_.holdWallNow(start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(c.after)));
        shown_.clear();
        versions.updateWithAvailableVersion(std::string(c.offered), std::string("https://site/download"));
        EXPECT_EQ(shown_.size(), c.notice ? 1u : 0u);
        shown_.clear();
    }
}

// Clearing empties what the manager reports as available, but the saved version and time stay in
// the settings, so the record of the last notice survives.
TEST_F(ClientVersionManagerTest, ClearingForgetsTheOfferButNotTheLastNotice) {
    auto versions = manager("1.0.0");
    versions.updateWithAvailableVersion(std::string("2.0.0"), std::string("https://site/download"));
    ASSERT_EQ(shown_, std::vector<std::string>{"https://site/download"});
    // Read before clearing, to compare with the value afterwards.
    const QVariant noticed = settings_.objectForKey("LastUpgradeAdvertisementTime");
    versions.clearSavedVersionInformation();
    EXPECT_EQ(versions.availableVersion(), std::nullopt);
    EXPECT_EQ(versions.downloadUrl(), std::nullopt);
    EXPECT_EQ(settings_.stringForKey("LastUpgradeAdvertisementVersion"), "2.0.0");
    EXPECT_EQ(settings_.objectForKey("LastUpgradeAdvertisementTime"), noticed);
    // The notice was written to the file at once.
    brv::UserDefaults reread(settings_.filePath());
    EXPECT_EQ(reread.stringForKey("LastUpgradeAdvertisementVersion"), "2.0.0");
}

}  // namespace
