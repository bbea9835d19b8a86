/*
 * Reads Deckhand's settings back through a defaults store kept in a temporary ini file. Each test
 * registers the defaults first, checks them, then stores other values and expects unusable ones to
 * give the default. The folder test also changes XDG_CACHE_HOME for the whole process and has to
 * put it back before it ends.
 */
#include "deckhand/DeckhandSettings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/ProcessEnvironment.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

TEST(DeckhandSettingsTest, WorkingFolderDefaultsUnderTheCacheAndTakesOnlyAbsoluteFolders) {
    brv::test::TempDir dir;
    // Kept as an optional because a variable that was unset must be unset again at the end, not
    // set to an empty text.
    const std::optional<std::string> saved = brv::ProcessEnvironment::value("XDG_CACHE_HOME");
    setenv("XDG_CACHE_HOME", "/var/cache-of-test", 1);
    brv::ProcessEnvironment::read();

    brv::UserDefaults defaults((dir.path() / "Deckhand.ini").string());
    registerDeckhandDefaults(defaults);
    EXPECT_EQ(keynoteWorkingFolder(defaults), "/var/cache-of-test/brivaro/Deckhand");
    defaults.setString(keynoteWorkingFolderKey, "/srv/keynote");
    EXPECT_EQ(keynoteWorkingFolder(defaults), "/srv/keynote");
    // A relative folder gives the default, not the absolute folder stored just before it.
    defaults.setString(keynoteWorkingFolderKey, "relative/keynote");
    EXPECT_EQ(keynoteWorkingFolder(defaults), "/var/cache-of-test/brivaro/Deckhand");

    if (saved)
        setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    brv::ProcessEnvironment::read();
}

TEST(DeckhandSettingsTest, IdleExitTakesWholeSecondsFromOneAndTheProgramsNameFallsBackWhenEmpty) {
    brv::test::TempDir dir;
    brv::UserDefaults defaults((dir.path() / "Deckhand.ini").string());
    registerDeckhandDefaults(defaults);
    EXPECT_EQ(idleExitSeconds(defaults), 30);
    EXPECT_EQ(presentationProgramsBusName(defaults), "com.brivaro.PresentationPrograms");

    // Pairs of stored and expected seconds. One is the smallest value taken; 0 and -5 give the
    // default 30, and as 45 was stored before them, the last good value is evidently not kept.
    const std::pair<long long, long long> cases[] = {{1, 1}, {45, 45}, {0, 30}, {-5, 30}};
    for (const auto& [stored, expected] : cases) {
        defaults.setInteger(idleExitSecondsKey, stored);
        EXPECT_EQ(idleExitSeconds(defaults), expected) << stored;
    }
    defaults.setString(presentationProgramsBusNameKey, "com.example.Standin");
    EXPECT_EQ(presentationProgramsBusName(defaults), "com.example.Standin");
    defaults.setString(presentationProgramsBusNameKey, "");
    EXPECT_EQ(presentationProgramsBusName(defaults), "com.brivaro.PresentationPrograms");
}

}  // namespace
}  // namespace keynote
