/*
 * Checks how Keynote versions are sorted into legacy, new and unsupported, and how that sorting is
 * applied to running copies and to installed bundles. The rules and the choice of the higher
 * version are tested on bare strings. Questions about running copies are answered inside the call,
 * while the installed status comes later through a handler on the main queue, so those tests must
 * run the event loop. A version that cannot be parsed counts as unsupported throughout and is not
 * an error. Tests share no state, as each builds the fake programs it needs.
 */
#include "deckhand/KeynoteInstallHelper.h"

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakePresentationPrograms.h"

namespace keynote {
namespace {

using brv::scripting::ApplicationBundle;
using brv::scripting::FakePresentationPrograms;
using Opt = std::optional<std::string>;

TEST(KeynoteInstallHelperTest, VersionRules) {
    struct Case {
        Opt version;
        bool legacy;
        bool newPath;
    };
    // The values sit at the edges of the rules: 5.9.9 is still legacy, 6.0 to 6.4.9 fit neither
    // plug-in, and 6.5 starts the new one. 13.1 would sort before 6.5 as text, so versions have to
    // be compared as numbers. A single bad part, as in "6.x", rules out the whole version.
    const Case cases[] = {
        {"5.3", true, false},    {"5.9.9", true, false}, {"6.0", false, false},  {"6.2", false, false},
        {"6.4.9", false, false}, {"6.5", false, true},   {"6.5.0", false, true}, {"13.1", false, true},
        {"abc", false, false},   {"6.x", false, false},  {"", false, false},     {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(none)"));
        EXPECT_EQ(KeynoteInstallHelper::isSupportedKeynoteVersionForLegacyPlugin(c.version), c.legacy);
        EXPECT_EQ(KeynoteInstallHelper::isSupportedKeynoteVersionForNewPlugin(c.version), c.newPath);
        EXPECT_EQ(KeynoteInstallHelper::isSupportedKeynoteVersion(c.version), c.legacy || c.newPath);
    }
}

TEST(KeynoteInstallHelperTest, UnparsableVersionIsLoggedNotAsserted) {
    brv::test::LogCapture log;
    // The 13 alone would qualify, but the part after the dot is no number.
    EXPECT_FALSE(KeynoteInstallHelper::isSupportedKeynoteVersion(Opt("13.beta")));
    EXPECT_EQ(log.count("Keynote version '13.beta' is not a version; counted as unsupported"), 1U) << log.all();
}

TEST(KeynoteInstallHelperTest, MaxOfVersionKeepsTheFirstOfEqualOnes) {
    // Both stand for the same version, and the result is the text of the first argument. Callers
    // that compare the result as text therefore depend on the order.
    EXPECT_EQ(KeynoteInstallHelper::maxOfVersion(Opt("13.1"), Opt("13.1.0")), "13.1");
    EXPECT_EQ(KeynoteInstallHelper::maxOfVersion(Opt("12.2"), Opt("13.0")), "13.0");
    // A missing version loses on either side, and one that cannot be parsed loses to a proper one.
    EXPECT_EQ(KeynoteInstallHelper::maxOfVersion(std::nullopt, Opt("6.5")), "6.5");
    EXPECT_EQ(KeynoteInstallHelper::maxOfVersion(Opt("6.5"), std::nullopt), "6.5");
    EXPECT_EQ(KeynoteInstallHelper::maxOfVersion(Opt("junk"), Opt("6.5")), "6.5");
}

// Running copies of several versions, one of them not a version at all.
TEST(KeynoteInstallHelperTest, RunningCopyChecks) {
    brv::test::LogCapture log;
    FakePresentationPrograms programs;
    // The conflict check gives an optional list: no value without a conflict, otherwise the
    // versions concerned.
    EXPECT_FALSE(KeynoteInstallHelper::isUnsupportedKeynoteRunning(programs));
    EXPECT_FALSE(KeynoteInstallHelper::conflictingKeynoteVersionsRunning(programs));

    programs.launch(keynoteBundleIdentifier, "12.2");
    programs.launch("com.example.other", "1.0", "Other");
    EXPECT_FALSE(KeynoteInstallHelper::conflictingKeynoteVersionsRunning(programs)) << "one new copy is no conflict";
    // A legacy copy beside a new one is no conflict; it takes two new ones.
    std::string legacy = programs.launch(keynoteBundleIdentifier, "5.3");
    EXPECT_FALSE(KeynoteInstallHelper::conflictingKeynoteVersionsRunning(programs));
    EXPECT_TRUE(KeynoteInstallHelper::isDisabledKeynoteRunning(programs, Opt("2.1"))) << "no extension installed";
    // The 12.2 copy still has no extension, yet the answer turns to false: only the legacy copy
    // needs one.
    programs.setPlugin(legacy, keynotePluginName, "2.1");
    EXPECT_FALSE(KeynoteInstallHelper::isDisabledKeynoteRunning(programs, Opt("2.1")));
    EXPECT_TRUE(KeynoteInstallHelper::isDisabledKeynoteRunning(programs, Opt("2.1.0"))) << "compared as texts";
    EXPECT_TRUE(KeynoteInstallHelper::isDisabledKeynoteRunning(programs, std::nullopt));
    EXPECT_FALSE(KeynoteInstallHelper::isUnsupportedKeynoteRunning(programs));

    programs.launch(keynoteBundleIdentifier, "13.0");
    // The 5.3 copy is running too but is left out of the list.
    EXPECT_EQ(KeynoteInstallHelper::conflictingKeynoteVersionsRunning(programs),
              (std::vector<std::string>{"12.2", "13.0"}));

    programs.launch(keynoteBundleIdentifier, "thirteen");
    EXPECT_TRUE(KeynoteInstallHelper::isUnsupportedKeynoteRunning(programs));
    // The unparsable copy makes the unsupported check true and leaves the conflict list as it was.
    EXPECT_EQ(KeynoteInstallHelper::conflictingKeynoteVersionsRunning(programs),
              (std::vector<std::string>{"12.2", "13.0"}));
    EXPECT_GE(log.count("Keynote version 'thirteen' is not a version; counted as unsupported"), 1U);
}

TEST(KeynoteInstallHelperTest, InstalledStatus) {
    const std::string id = keynoteBundleIdentifier;
    auto bundle = [&](Opt version, bool extension) {
        // The path is made from the version, so bundles in one case get different paths.
        ApplicationBundle b{"/Applications/Keynote " + version.value_or("x") + ".app", id, version, {}};
        if (extension) b.plugins.emplace_back(keynotePluginName, "2.1");
        return b;
    };
    struct Case {
        const char* name;
        std::vector<ApplicationBundle> installed;
        KeynoteInstallHelper::Status expected;
    };
    // Read the flags in order as: a usable copy, an unsupported one, a legacy one without its
    // extension. In the second case 5.3 and 13.1 set the first flag and 6.1 the second, and the
    // version is the highest usable one. A legacy copy without its extension gives no version.
    const Case cases[] = {
        {"nothing installed", {}, {false, false, false, std::nullopt}},
        {"legacy with extension, unsupported, new",
         {bundle("5.3", true), bundle("6.1", false), bundle("13.1", false)},
         {true, true, false, "13.1"}},
        {"legacy without extension", {bundle("5.3", false)}, {false, false, true, std::nullopt}},
        {"no version is skipped, a bad one is unsupported",
         {bundle(std::nullopt, false), bundle("x.y", false), bundle("13.1", false), bundle("12.0", false)},
         {true, true, false, "13.1"}},
        {"of equal versions the first found stays",
         {bundle("13.1", false), bundle("13.1.0", false)},
         {true, false, false, "13.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePresentationPrograms programs;
        programs.setInstalledBundles(c.installed);
        std::optional<KeynoteInstallHelper::Status> status;
        // The 2.1 passed here equals the version bundle() gives the extension, so a legacy copy
        // that has it counts as usable.
        KeynoteInstallHelper::checkForKeynoteStatus(
            programs, brv::dispatch::mainQueue(), Opt("2.1"), [&](const auto& s) { status = s; },
            [](const brv::Error& e) { ADD_FAILURE() << e.message(); });
        EXPECT_FALSE(status) << "answers later, never inside the call";
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return status.has_value(); }));
        EXPECT_EQ(*status, c.expected);
    }
}

TEST(KeynoteInstallHelperTest, QueryThatCannotStartGivesError99) {
    FakePresentationPrograms programs;
    // The search's own error does not reach the caller, who gets a general one with code 99
    // instead.
    programs.setInstalledQueryFailure(brv::Error("search", 1));
    std::optional<brv::Error> error;
    KeynoteInstallHelper::checkForKeynoteStatus(
        programs, brv::dispatch::mainQueue(), std::nullopt, [](const auto&) { ADD_FAILURE() << "no success"; },
        [&](const brv::Error& e) { error = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->domain(), "Brivaro");
    EXPECT_EQ(error->code(), 99);
    EXPECT_EQ(error->localizedDescription(), "Cannot detect Keynote installation");
}

}  // namespace
}  // namespace keynote
