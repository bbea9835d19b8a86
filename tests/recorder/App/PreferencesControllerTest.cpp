// The Preferences controller with a fake window, over settings, a home folder
// and a permissions script of the test's own, and the real file-permissions
// helper.
#include "recorder/App/PreferencesController.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/BRVLog.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/App/PreferencesTestSetup.h"
#include "tests/support/EventLoop.h"

namespace {

namespace fs = std::filesystem;
using brivaro::app::PreferencesActions;
using brivaro::app::PreferencesChoices;
using brivaro::app::PreferencesController;
using brivaro::app::PreferencesView;
using brivaro::test::storedBool;

// Settings keys for the two devices. The value stored under each is a preset's identifier string,
// such as BRVRVideoQualitySettings_StandardMotion, while the window and its actions deal in list
// indexes.
constexpr const char* kPrimaryKey = "VideoQuality_PrimaryDevice";
constexpr const char* kSecondaryKey = "VideoQuality_SecondaryDevice";

// Keeps what the controller shows; the test edits it as the user would.
class FakePreferencesView final : public PreferencesView {
public:
    // Not owned, and null until a controller passes itself to setActions. Tests call through it
    // where a user would press a button or pick a preset.
    PreferencesActions* actions = nullptr;
    PreferencesChoices shown;
    // Starts equal to shown, because showChoices assigns both; a test then changes edited alone.
    // The controller reads it back through editedChoices(). If an edit is gone from here after OK
    // or Cancel, the controller has shown the stored values again.
    PreferencesChoices edited;
    std::string folderText;
    // Both maps are keyed by device type: 1 is the primary device, 2 the secondary.
    std::map<int, std::vector<std::string>> qualityNames;
    std::map<int, std::optional<std::size_t>> qualitySelected;
    // Keeps each call in order rather than the last state, so a short switch to disabled still
    // shows after the controls are enabled again.
    std::vector<bool> enabledChanges;
    bool isOpen = false;
    int opened = 0;
    std::optional<std::string> panelStart;
    // Holds the controller's callback until the test answers the panel. Calling it with nullopt
    // stands for a cancelled panel, with a path for a chosen folder.
    std::function<void(std::optional<std::string>)> panelChosen;

    void setActions(PreferencesActions* a) override { actions = a; }
    void showChoices(const PreferencesChoices& choices) override { shown = edited = choices; }
    PreferencesChoices editedChoices() const override { return edited; }
    void setRecordingFolderText(const std::string& path) override { folderText = path; }
    std::string recordingFolderText() const override { return folderText; }
    void showVideoQualities(int deviceType, const std::vector<std::string>& names,
                            std::optional<std::size_t> selected) override {
        qualityNames[deviceType] = names;
        qualitySelected[deviceType] = selected;
    }
    void setControlsEnabled(bool enabled) override { enabledChanges.push_back(enabled); }
    void showWindow() override {
        isOpen = true;
        ++opened;
    }
    void closeWindow() override { isOpen = false; }
    // Returns without calling the callback, as a panel that is still open would, so the answer
    // comes in a separate step of the test.
    void chooseFolder(const std::string& startPath, std::function<void(std::optional<std::string>)> chosen) override {
        panelStart = startPath;
        panelChosen = std::move(chosen);
    }
};

class PreferencesControllerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // temporary folder.
    void SetUp() override { ASSERT_TRUE(world_.dir.isValid()); }

    // Builds the controller on first use, which leaves a test time to store settings before
    // awake() reads them. After controller_.reset() the next call builds a new one over the same
    // settings and view, much like a restart of the program.
    PreferencesController& controller() {
        if (!controller_) {
            PreferencesController::Options options;
            options.defaultRecordingDirectory = world_.defaultRoot.string();
            options.permissionsHelper = world_.permissionsHelper.get();
            controller_ = std::make_unique<PreferencesController>(*world_.context, view_, options);
        }
        return *controller_;
    }

    // Awake after a first run (the default root), and opened.
    void openPreferences() {
        // awake() has to come first: on empty settings it stores the default root and the other
        // first-run values that the tests later compare against.
        controller().awake();
        controller().showPreferences();
        // A failed ASSERT leaves just this helper, not the test that called it. That is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(view_.isOpen);
    }

    // Presses OK and follows the save to its end. By the time savePreferences() returns, the
    // window must be shut and the controls disabled; the outcome arrives through the event loop,
    // which runs until the controls are enabled again. Results may be checked only after this
    // returns.
    void confirmAndWaitForTheAnswer() {
        // The list grows over the whole test, so the check is relative: with one entry before OK
        // there must be two after it, the last one false.
        const std::size_t enabledBefore = view_.enabledChanges.size();
        view_.actions->savePreferences();
        EXPECT_FALSE(view_.isOpen);
        ASSERT_EQ(view_.enabledChanges.size(), enabledBefore + 1);
        EXPECT_FALSE(view_.enabledChanges.back()) << "the controls wait for the check";
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return controller().controlsEnabled(); }));
        // The controls can be enabled while editing-did-end observers are still posted. This extra
        // turn lets them run, so that a test can read its notified count straight away.
        brv::test::processEvents();
    }

    brivaro::test::PreferencesTestSetup world_;
    FakePreferencesView view_;
    // Declared last and so destroyed first, while the context, the permissions helper and the view
    // it was given still exist.
    std::unique_ptr<PreferencesController> controller_;
};

TEST_F(PreferencesControllerTest, FirstRunWritesItsValuesAndMakesTheDefaultRoot) {
    // Has to exist before awake(), since the quality summaries are logged during that call.
    brv::test::LogCapture log;
    controller().awake();

    brv::UserDefaults& settings = *world_.settings;
    EXPECT_EQ(settings.integerForKey("PreferenceVersion"), 1);
    EXPECT_EQ(settings.stringForKey("RecordingFolder"), world_.defaultRoot.string());
    EXPECT_EQ(storedBool(settings, "AutoUpload"), true);
    EXPECT_EQ(storedBool(settings, "HOTKEYS_ENABLED"), true);
    EXPECT_EQ(settings.stringForKey(kPrimaryKey), "BRVRVideoQualitySettings_StandardMotion");
    EXPECT_EQ(settings.stringForKey(kSecondaryKey), "BRVRVideoQualitySettings_StandardResolution");
    EXPECT_TRUE(fs::is_directory(world_.defaultRoot));

    // The expected log text is built from the same presets that awake() should have stored, so a
    // change to a preset's numbers does not break this test.
    const auto primary = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
        BRVRVideoQualitySettings::StandardMotion, BRVRVideoQualityDeviceTypePrimary);
    const auto secondary = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
        BRVRVideoQualitySettings::StandardResolution, BRVRVideoQualityDeviceTypeSecondary);
    EXPECT_GE(log.count("Primary Device Quality Setting: " + primary->settingsSummary()), 1U);
    EXPECT_GE(log.count("Secondary Device Quality Setting: " + secondary->settingsSummary()), 1U);

    EXPECT_EQ(view_.folderText, world_.defaultRoot.string());
    EXPECT_TRUE(view_.shown.autoUpload && view_.shown.hotkeysEnabled && view_.shown.latestMediaConfiguration);
    EXPECT_FALSE(view_.shown.screenCapturePreviewDisabled || view_.shown.legacyLogin);
    // Indexes into the preset list: StandardMotion is at 0 and StandardResolution at 1, matching
    // the identifiers stored above.
    EXPECT_EQ(view_.qualitySelected[1], 0u);
    EXPECT_EQ(view_.qualitySelected[2], 1u);
    EXPECT_EQ(view_.qualityNames[2].size(), 5u);
    // A single true means that awake() enabled the controls once and did not disable them on the
    // way, as a folder check after OK does.
    EXPECT_EQ(view_.enabledChanges, std::vector<bool>{true});
}

// A stored root marks a run that is not the first, so awake() does not fill in the values that are
// absent: the hot-key setting and the primary preset stay unset, and the false for AutoUpload
// survives.
TEST_F(PreferencesControllerTest, AStoredRootKeepsTheOtherSettingsAsTheyAre) {
    world_.settings->setString("RecordingFolder", (world_.home / "gone" / "Recordings").string());
    world_.settings->setInteger("PreferenceVersion", 1);
    world_.settings->setBool("AutoUpload", false);
    controller().awake();

    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), false);
    EXPECT_FALSE(world_.settings->objectForKey("HOTKEYS_ENABLED").isValid());
    EXPECT_FALSE(world_.settings->stringForKey(kPrimaryKey));
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), (world_.home / "gone" / "Recordings").string());
    // A missing root brings the default one, without its parents.
    EXPECT_TRUE(fs::is_directory(world_.defaultRoot));
    // The stored path is kept although its folder is missing, and neither that folder nor its
    // parent is created.
    EXPECT_FALSE(fs::exists(world_.home / "gone"));
}

// Both keys get the same old identifier and must end with the same new one. Identifiers outside
// the renaming, such as StandardMotion or unknown text, pass through unchanged. Each case has its
// own settings, so the version number written by one cannot stop the migration in the next.
TEST(PreferencesMigrationTest, Version0PresetsAreRenamedOnce) {
    struct Case {
        std::string stored;
        std::string migrated;
    };
    const std::vector<Case> cases = {
        {"BRVRVideoQualitySettings_BasicMotion", "BRVRVideoQualitySettings_StandardMotion"},
        {"BRVRVideoQualitySettings_BasicResolution", "BRVRVideoQualitySettings_StandardResolution"},
        {"BRVRVideoQualitySettings_HighMotion", "BRVRVideoQualitySettings_StandardMotion"},
        {"BRVRVideoQualitySettings_HighResolution", "BRVRVideoQualitySettings_StandardResolution"},
        {"BRVRVideoQualitySettings_UltraMotion", "BRVRVideoQualitySettings_HighMotion"},
        {"BRVRVideoQualitySettings_UltraResolution", "BRVRVideoQualitySettings_HighResolution"},
        {"BRVRVideoQualitySettings_StandardMotion", "BRVRVideoQualitySettings_StandardMotion"},
        {"something else", "something else"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        brivaro::test::PreferencesTestSetup world;
        // With a root stored, awake() does not treat this as a first run, which would write
        // presets of its own. No PreferenceVersion is stored, and that absence is what counts as
        // version 0 here.
        world.settings->setString("RecordingFolder", world.videos.string());
        world.settings->setString(kPrimaryKey, c.stored);
        world.settings->setString(kSecondaryKey, c.stored);
        PreferencesController::Options options;
        options.defaultRecordingDirectory = world.defaultRoot.string();
        options.permissionsHelper = world.permissionsHelper.get();
        // The second start uses the settings left by the first. The new names overlap the old
        // ones: UltraMotion becomes HighMotion, and a second renaming would turn that into
        // StandardMotion. The stored version 1 is what prevents it.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(testing::Message() << "start " << start);
            // View and controller last for one start; the settings in world are what carries over
            // to the next.
            FakePreferencesView view;
            PreferencesController controller(*world.context, view, options);
            controller.awake();
            EXPECT_EQ(world.settings->stringForKey(kPrimaryKey), c.migrated);
            EXPECT_EQ(world.settings->stringForKey(kSecondaryKey), c.migrated);
            EXPECT_EQ(world.settings->integerForKey("PreferenceVersion"), 1);
        }
    }
}

TEST_F(PreferencesControllerTest, RefusesRootsUnderDocumentsDesktopAndDownloadsHoweverWritten) {
    const fs::path home = world_.home;
    fs::create_directories(home / "Documents" / "x");
    fs::create_directories(home / "Dokumente");
    // Gives Documents/x a second path that does not mention Documents, so a comparison of the
    // written text alone would miss it.
    fs::create_directory_symlink(home / "Documents" / "x", home / "Videos" / "linked");
    // The desktop's own name for the documents folder.
    std::ofstream(world_.dir.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";

    struct Case {
        fs::path path;
        bool refused;
    };
    // The names are matched directly under the home folder and by their beginning: Documents2 is
    // refused, while MyDocuments, Videos/Documents and /srv/Documents are allowed. Paths are
    // resolved first, even through folders that do not exist: Videos/missing/../../Desktop climbs
    // from missing to Videos, then to home, and ends at Desktop. Likewise linked/new is refused
    // through its parent's link, although new was never made.
    const std::vector<Case> cases = {
        {home / "Documents", true},
        {home / "Documents" / "x", true},
        {home / "Documents2", true},
        {home / "Desktop" / "Talks", true},
        {home / "Downloads", true},
        {home / "Videos" / ".." / "Documents" / "x", true},
        {home / "Videos" / "missing" / ".." / ".." / "Desktop", true},
        {home / "Videos" / "linked", true},
        {home / "Videos" / "linked" / "new", true},
        {home / "Dokumente" / "Talks", true},
        {home / "Videos" / "Documents", false},
        {home / "Videos" / "Brivaro Recordings", false},
        {home / "MyDocuments", false},
        {"/srv/Documents", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PreferencesController::isDisallowedFolder(c.path.string()), c.refused) << c.path;
    }
}

TEST_F(PreferencesControllerTest, ARefusedRootIsReportedAndTheOpeningsEditsAreDropped) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    int notified = 0;
    controller().addEditingDidEndObserver([&] { ++notified; });
    // The folder is really there, so the refusal rests on where it lies and not on its absence.
    fs::create_directories(world_.home / "Documents" / "Talks");
    view_.folderText = (world_.home / "Documents" / "Talks").string();
    view_.edited.autoUpload = false;
    // Index 3 on the primary device, away from the 0 of the first run, so that going back to 0 can
    // be seen below.
    view_.actions->videoQualityChosen(1, 3);

    ASSERT_NO_FATAL_FAILURE(confirmAndWaitForTheAnswer());

    ASSERT_EQ(world_.alerts.shown.size(), 1u);
    EXPECT_EQ(world_.alerts.shown[0].style, brivaro::app::AppAlert::Style::Critical);
    EXPECT_EQ(world_.alerts.shown[0].title, "Unable to choose this folder");
    EXPECT_EQ(world_.alerts.shown[0].informativeText,
              "You may not specify a folder under Desktop, Documents, or Downloads");
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), world_.defaultRoot.string());
    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), true);
    // A refused folder takes the whole set of edits with it: settings, fields and preset selection
    // all show the values from before the opening, not just the folder.
    EXPECT_EQ(world_.settings->stringForKey(kPrimaryKey), "BRVRVideoQualitySettings_StandardMotion");
    EXPECT_EQ(view_.folderText, world_.defaultRoot.string());
    EXPECT_TRUE(view_.edited.autoUpload);
    EXPECT_EQ(controller().primaryVideoQualitySettingsController().selectionIndex(), 0u);
    EXPECT_EQ(view_.qualitySelected[1], 0u);
    EXPECT_EQ(notified, 1) << "OK is announced whatever the check says";
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 1);
    // The location is judged before the permissions script comes into play, so a refused root is
    // never handed to it.
    EXPECT_TRUE(world_.scriptRuns().empty());
}

TEST_F(PreferencesControllerTest, AnUnwritableRootIsReportedWithItsPath) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    // Mode bits do not hold back root, so for that user a place under /proc is tried. Other users
    // get a folder with mode 0500, which its owner can read and enter but not write to.
    fs::path unwritable = "/proc/1";
    if (::geteuid() != 0) {
        unwritable = world_.videos / "read-only";
        fs::create_directory(unwritable);
        ::chmod(unwritable.c_str(), 0500);
    }
    // Asks the system rather than relying on the setup above, as some environments grant write
    // access regardless; the test is then skipped instead of failing.
    if (::access(unwritable.c_str(), W_OK) == 0)
        GTEST_SKIP() << unwritable << " is writable for this user here, so no root can be refused as unwritable";
    view_.folderText = unwritable.string();
    view_.edited.hotkeysEnabled = false;

    ASSERT_NO_FATAL_FAILURE(confirmAndWaitForTheAnswer());

    ASSERT_EQ(world_.alerts.shown.size(), 1u);
    EXPECT_EQ(world_.alerts.shown[0].title, "Unable to choose this folder");
    EXPECT_EQ(world_.alerts.shown[0].informativeText, "You need permission to save in \"" + unwritable.string() +
                                                          "\". You can request access or choose a different folder.");
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), world_.defaultRoot.string());
    EXPECT_EQ(storedBool(*world_.settings, "HOTKEYS_ENABLED"), true);
    // An unwritable root is turned down before the script would run, just as a disallowed one is.
    EXPECT_TRUE(world_.scriptRuns().empty());
}

TEST_F(PreferencesControllerTest, AFailingPermissionsScriptIsReportedWithThePathAndTheEditsReverted) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    // Replaced after the opening and before OK, so the failure meets the newly chosen root.
    world_.writePermissionsScript(1);
    int notified = 0;
    controller().addEditingDidEndObserver([&] { ++notified; });
    const fs::path chosen = world_.videos / "Lectures";
    fs::create_directory(chosen);
    view_.folderText = chosen.string();
    view_.edited.legacyLogin = true;
    view_.actions->videoQualityChosen(2, 2);

    ASSERT_NO_FATAL_FAILURE(confirmAndWaitForTheAnswer());

    // One line with the chosen path: the script ran once, for that folder. The failure therefore
    // comes from the script itself and not from an earlier check.
    EXPECT_EQ(world_.scriptRuns(), chosen.string() + "\n");
    ASSERT_EQ(world_.alerts.shown.size(), 1u);
    EXPECT_EQ(world_.alerts.shown[0].title, "Unable to choose this folder");
    EXPECT_EQ(world_.alerts.shown[0].informativeText, "You need to be an administrator to choose \"" + chosen.string() +
                                                          "\", but you can choose a different folder instead.");
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), world_.defaultRoot.string());
    // The first run does not write this key, so a reverted edit leaves it absent rather than
    // stored as false.
    EXPECT_FALSE(world_.settings->objectForKey("BRVUseLegacyLoginMethod").isValid());
    EXPECT_EQ(world_.settings->stringForKey(kSecondaryKey), "BRVRVideoQualitySettings_StandardResolution");
    EXPECT_EQ(view_.folderText, world_.defaultRoot.string());
    EXPECT_FALSE(view_.edited.legacyLogin);
    // The choice of index 2 is undone, back to the first run's StandardResolution at index 1.
    EXPECT_EQ(view_.qualitySelected[2], 1u);
    EXPECT_EQ(notified, 1);
}

TEST_F(PreferencesControllerTest, ANewRootThatPassesIsPreparedAndTakenWithTheOtherEdits) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    const fs::path chosen = world_.videos / "Lectures";
    fs::create_directory(chosen);
    view_.folderText = chosen.string();
    view_.edited.autoUpload = false;
    view_.edited.screenCapturePreviewDisabled = true;
    view_.edited.latestMediaConfiguration = false;
    // Index 4 is the last of the five presets, stored below as UltraResolution.
    view_.actions->videoQualityChosen(1, 4);

    ASSERT_NO_FATAL_FAILURE(confirmAndWaitForTheAnswer());

    // The opening also created the default root, yet only the chosen folder is listed: making the
    // default root does not go through the script.
    EXPECT_EQ(world_.scriptRuns(), chosen.string() + "\n");
    EXPECT_TRUE(world_.alerts.shown.empty());
    EXPECT_EQ(world_.settings->stringForKey("RecordingFolder"), chosen.string());
    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), false);
    EXPECT_EQ(storedBool(*world_.settings, "ScreenCapturePreviewWorkaroundEnabled"), true);
    EXPECT_EQ(storedBool(*world_.settings, "UseLatestMediaConfiguration"), false);
    EXPECT_EQ(world_.settings->stringForKey(kPrimaryKey), "BRVRVideoQualitySettings_UltraResolution");
}

TEST_F(PreferencesControllerTest, AnUnchangedRootSavesTheEditsWithoutACheck) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    int notified = 0;
    controller().addEditingDidEndObserver([&] { ++notified; });
    view_.edited.autoUpload = false;

    // Called directly instead of through confirmAndWaitForTheAnswer(), because the checks that
    // follow need the moment before the event loop turns.
    view_.actions->savePreferences();
    EXPECT_EQ(notified, 0) << "the observers run posted";
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 0);
    // Waits for both conditions, since enabled controls alone do not prove that the posted
    // observer has run.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return controller().controlsEnabled() && notified == 1; }));

    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), false);
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 1);
    EXPECT_TRUE(world_.alerts.shown.empty());
    EXPECT_TRUE(world_.scriptRuns().empty());
}

// What counts at OK is whether the hot keys are registered compared with the box, not whether the
// box changed. Where the two agree, neither call is made: registered with the box left on gives 0
// and 0.
TEST_F(PreferencesControllerTest, TheHotKeysFollowTheConfirmedBox) {
    struct Case {
        bool registered;
        bool stored;
        bool edited;
        int registrations;
        int unregistrations;
    };
    const std::vector<Case> cases = {
        {true, true, false, 0, 1},
        {false, false, true, 1, 0},
        {true, true, true, 0, 0},
        {false, false, false, 0, 0},
        // Registered elsewhere while switched off: OK puts them in line with the box.
        {true, false, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "registered " << c.registered << ", box " << c.stored << " -> " << c.edited);
        // Clears the counters of the previous case. It clears the registered flag too, so the
        // case's own value has to be set after it.
        world_.hotkeys = {};
        world_.hotkeys.registered = c.registered;
        // In the first case no root is stored yet, so awake() writes the first-run value, true,
        // which is also what that case stores. Later cases find the root and keep the value put
        // here.
        world_.settings->setBool("HOTKEYS_ENABLED", c.stored);
        // Drops the old controller so that openPreferences() builds one that reads the settings
        // just stored.
        controller_.reset();
        ASSERT_NO_FATAL_FAILURE(openPreferences());
        view_.edited.hotkeysEnabled = c.edited;
        ASSERT_NO_FATAL_FAILURE(confirmAndWaitForTheAnswer());
        EXPECT_EQ(world_.hotkeys.registrations, c.registrations);
        EXPECT_EQ(world_.hotkeys.unregistrations, c.unregistrations);
        EXPECT_EQ(world_.settings->boolForKey("HOTKEYS_ENABLED"), c.edited);
    }
}

TEST_F(PreferencesControllerTest, CancelDropsTheEditsAndAnnouncesNothing) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    int notified = 0;
    controller().addEditingDidEndObserver([&] { ++notified; });
    // This folder is never created, and no alert is needed for that: Cancel discards the text
    // without using it.
    view_.folderText = (world_.videos / "Elsewhere").string();
    view_.edited.autoUpload = false;
    view_.actions->videoQualityChosen(1, 2);

    view_.actions->revertPreferences();
    // Observers run posted, so a count of zero means something only after the event loop has had
    // its turn.
    brv::test::processEvents();

    EXPECT_FALSE(view_.isOpen);
    EXPECT_TRUE(view_.edited.autoUpload);
    EXPECT_EQ(view_.folderText, world_.defaultRoot.string());
    EXPECT_EQ(view_.qualitySelected[1], 0u);
    EXPECT_EQ(storedBool(*world_.settings, "AutoUpload"), true);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(world_.recordingWindow.preferencesUpdated, 0);
}

TEST_F(PreferencesControllerTest, WhileRecordingTheWindowStaysShut) {
    brv::test::LogCapture log;
    controller().awake();
    // Set after awake(), so the refusal comes from the state at the moment the window is asked
    // for.
    world_.recordingWindow.recording = true;
    controller().showPreferences();

    EXPECT_EQ(view_.opened, 0);
    EXPECT_GE(log.count("There is a recording going on, therefore we can't change preferences"), 1U);
    ASSERT_EQ(world_.alerts.shown.size(), 1u);
    EXPECT_EQ(world_.alerts.shown[0].title, "Cannot Change Preferences");
    EXPECT_EQ(world_.alerts.shown[0].informativeText,
              "There is a recording in progress, therefore you cannot change preferences.");
    EXPECT_EQ(world_.alerts.shown[0].buttons, std::vector<std::string>{"OK"});

    world_.recordingWindow.recording = false;
    controller().showPreferences();
    // The counter shows that the window opened once in all, and the unchanged number of alerts
    // that the second request raised no new one.
    EXPECT_EQ(view_.opened, 1);
    EXPECT_EQ(world_.alerts.shown.size(), 1u);
}

TEST_F(PreferencesControllerTest, BrowseStartsAtTheFieldAndHelpOpensTheArticle) {
    ASSERT_NO_FATAL_FAILURE(openPreferences());
    view_.actions->changeRecordingFolder();
    EXPECT_EQ(view_.panelStart, world_.defaultRoot.string());
    // Answers the panel with no folder; the field must keep the path it had.
    view_.panelChosen(std::nullopt);
    EXPECT_EQ(view_.folderText, world_.defaultRoot.string()) << "a cancelled panel changes nothing";
    // A second panel brings a new callback, which is the one answered with a folder next.
    view_.actions->changeRecordingFolder();
    view_.panelChosen(world_.videos.string());
    EXPECT_EQ(view_.folderText, world_.videos.string());

    view_.actions->launchHelp();
    EXPECT_EQ(world_.shell.supportArticles, std::vector<std::string>{"/s/article/Mac-Recorder-Configuration"});
}

}  // namespace
