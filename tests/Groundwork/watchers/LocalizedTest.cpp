/*
 * Checks the localized texts against a table of their English keys. The texts fill once per
 * process, so a case that needs its own string table runs in a child process: it sets the table on
 * the main bundle, triggers the fill by an explicit call or a first read, and then compares
 * everything. checkAllAndExit turns the result into an exit status, which EXPECT_EXIT checks in
 * the parent. The string table must be set before the first read, because later changes to it have
 * no effect.
 */
#include "Groundwork/BRVLocalized.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/Bundle.h"

using namespace groundwork;

namespace {

struct Entry {
    // A reference, so building the table does not read the text. A std::string here would fill the
    // texts during static initialization, before a case could set its string table.
    const BRVLocalizedText& text;
    // Used only to name the text in mismatch messages.
    const char* name;
    // Both the key looked up in the string table and the text expected when there is no
    // translation.
    const char* key;
};

// The 42 texts and their English keys, in their order of filling. The
// non-ASCII keys are spelled out in UTF-8 bytes: U+2019 in "Don't Record",
// U+2318 and U+2325 in the tool tips.
const Entry kTable[] = {
    {BRVLocalizedDoneButtonTitle, "DoneButtonTitle", "Done"},
    {BRVLocalizedUploadButtonTitle, "UploadButtonTitle", "Upload"},
    {BRVLocalizedDeleteButtonTitle, "DeleteButtonTitle", "Delete"},
    {BRVLocalizedCancelButtonTitle, "CancelButtonTitle", "Cancel"},
    {BRVLocalizedOKButtonTitle, "OKButtonTitle", "OK"},
    {BRVLocalizedDismissButtonTitle, "DismissButtonTitle", "Dismiss"},
    {BRVLocalizedQuitButtonTitle, "QuitButtonTitle", "Quit"},
    {BRVLocalizedTryAgainButtonTitle, "TryAgainButtonTitle", "Try Again"},
    {BRVLocalizedExitButtonTitle, "ExitButtonTitle", "Exit"},
    {BRVLocalizedDownloadButtonTitle, "DownloadButtonTitle", "Download"},
    {BRVLocalizedSkipButtonTitle, "SkipButtonTitle", "Skip"},
    {BRVLocalizedFixButtonTitle, "FixButtonTitle", "Fix"},
    {BRVLocalizedIgnoreButtonTitle, "IgnoreButtonTitle", "Ignore"},
    {BRVLocalizedPauseButtonTitle, "PauseButtonTitle", "Pause"},
    {BRVLocalizedResumeButtonTitle, "ResumeButtonTitle", "Resume"},
    {BRVLocalizedRecordButtonTitle, "RecordButtonTitle", "Record"},
    {BRVLocalizedStopButtonTitle, "StopButtonTitle", "Stop"},
    {BRVLocalizedStopRecordingButtonTitle, "StopRecordingButtonTitle", "Stop Recording"},
    {BRVLocalizedContinueButtonTitle, "ContinueButtonTitle", "Continue"},
    {BRVLocalizedDoNotRecordButtonTitle, "DoNotRecordButtonTitle", "Don\xE2\x80\x99t Record"},
    {BRVLocalizedSignInButtonTitle, "SignInButtonTitle", "Sign In"},
    {BRVLocalizedSignOutButtonTitle, "SignOutButtonTitle", "Sign Out"},
    {BRVLocalizedYesButtonTitle, "YesButtonTitle", "Yes"},
    {BRVLocalizedNoButtonTitle, "NoButtonTitle", "No"},
    {BRVLocalizedPauseButtonToolTip, "PauseButtonToolTip", "Pause (\xE2\x8C\x98\xE2\x8C\xA5P)"},
    {BRVLocalizedRecordButtonToolTip, "RecordButtonToolTip", "Record (\xE2\x8C\x98\xE2\x8C\xA5R)"},
    {BRVLocalizedStopButtonToolTip, "StopButtonToolTip", "Stop (\xE2\x8C\x98\xE2\x8C\xA5S)"},
    {BRVLocalizedCopyURLMenuItemTitle, "CopyURLMenuItemTitle", "Copy URL"},
    {BRVLocalizedShowFilesMenuItemTitle, "ShowFilesMenuItemTitle", "Show Files"},
    {BRVLocalizedRestartUploadMenuItemTitle, "RestartUploadMenuItemTitle", "Restart Upload"},
    {BRVLocalizedLocalCopyMenuItemTitle, "LocalCopyMenuItemTitle", "Copy (local)"},
    {BRVLocalizedRecordingFailedFaultMessage, "RecordingFailedFaultMessage", "Failed to record"},
    {BRVLocalizedRecordingKeynoteSaveFailedFaultMessage, "RecordingKeynoteSaveFailedFaultMessage",
     "Keynote failed to save"},
    {BRVLocalizedRecordingExtractingKeynoteSlidesFaultMessage, "RecordingExtractingKeynoteSlidesFaultMessage",
     "Extracting Keynote slides"},
    {BRVLocalizedRecordingKeynoteSlidesMissingFaultMessage, "RecordingKeynoteSlidesMissingFaultMessage",
     "Keynote slide files missing. Retrying upload will fix this."},
    {BRVLocalizedUnknownDisplayName, "UnknownDisplayName", "Unknown"},
    {BRVLocalizedOfflineMessage, "OfflineMessage", "You appear to be offline"},
    {BRVLocalizedUploadFileMissingErrorMessage, "UploadFileMissingErrorMessage", "Cannot find upload file"},
    {BRVLocalizedLiftwellClientErrorFormatString, "LiftwellClientErrorFormatString", "%1$@ for recording %2$@"},
    {BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage,
     "LiftwellClientDirectoryPermissionsUpdateFailedErrorMessage",
     "Unable to set directory permissions for the Upload Daemon"},
    {BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle,
     "LiftwellClientDirectoryPermissionsUpdateFailedAlertTitle", "Unable to prepare upload"},
    {BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage,
     "LiftwellClientDirectoryPermissionsUpdateFailedAlertMessage",
     "We were unable to prepare the filesystem for uploading your session. Please contact support for "
     "assistance."},
};
// Adding or dropping a row fails to compile until this number is changed too, so a row cannot get
// lost unnoticed.
static_assert(std::size(kTable) == 42);

// Compares every text with what the table says it should be, except where
// `overrides` names another expected value; prints each mismatch and exits
// with 0 only when all match. Runs inside a fresh process (see below).
[[noreturn]] void checkAllAndExit(const std::map<std::string, std::string>& overrides = {}) {
    // Counted rather than stopping at the first, so one run lists every wrong text.
    int mismatches = 0;
    for (const Entry& e : kTable) {
        // Overrides go by English key, not by the entry's name. With {"Cancel", "Abbrechen"} the
        // Cancel row expects "Abbrechen", while the Done row finds nothing and expects "Done".
        auto o = overrides.find(e.key);
        const std::string expected = o == overrides.end() ? e.key : o->second;
        if (e.text.str() != expected) {
            std::fprintf(stderr, "%s: '%s' != '%s'\n", e.name, e.text.c_str(), expected.c_str());
            ++mismatches;
        }
    }
    // Leaves the child process here; EXPECT_EXIT fails if its statement runs to the end without
    // exiting.
    std::exit(mismatches == 0 ? 0 : 1);
}

// The texts are filled once per process, so each case runs in a process of
// its own, started afresh ("threadsafe" death tests re-execute the binary).
class LocalizedTextsTest : public ::testing::Test {
protected:
    // Set before each test because googletest restores its flags after every test. The "fast"
    // style would only fork, and the child would inherit any texts already filled in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// With an empty table each lookup falls back to the key itself, so no overrides are passed.
TEST_F(LocalizedTextsTest, WithoutAStringTableEveryTextIsItsEnglishKey) {
    EXPECT_EXIT(
        {
            brv::Bundle::main().setStringTable({});
            initializeLocalizationConstants();
            checkAllAndExit();
        },
        ::testing::ExitedWithCode(0), "");
}

// Passing one override checks both sides: Cancel must be translated, and the other rows must still
// equal their keys.
TEST_F(LocalizedTextsTest, ATranslationOfCancelChangesOnlyTheCancelTitle) {
    EXPECT_EXIT(
        {
            brv::Bundle::main().setStringTable({{"Cancel", "Abbrechen"}});
            initializeLocalizationConstants();
            checkAllAndExit({{"Cancel", "Abbrechen"}});
        },
        ::testing::ExitedWithCode(0), "");
}

// Leaves out initializeLocalizationConstants(), so converting the OK text to a string has to
// trigger the fill. Exit code 2 tells a failure of that first read from a mismatch found later,
// which gives 1.
TEST_F(LocalizedTextsTest, TheFirstReadFillsTheTextsWithoutAnExplicitCall) {
    EXPECT_EXIT(
        {
            brv::Bundle::main().setStringTable({{"OK", "D'accord"}});
            const std::string& ok = BRVLocalizedOKButtonTitle;
            if (ok != "D'accord") std::exit(2);
            checkAllAndExit({{"OK", "D'accord"}});
        },
        ::testing::ExitedWithCode(0), "");
}

// The second table differs in two ways: it changes a text already translated and translates one
// that was not. "Yes" must stay "Ja" instead of becoming "Oui", and "No" must stay "No" instead of
// becoming "Non", so the one override is enough.
TEST_F(LocalizedTextsTest, InitializingAgainChangesNothing) {
    EXPECT_EXIT(
        {
            brv::Bundle::main().setStringTable({{"Yes", "Ja"}});
            initializeLocalizationConstants();
            brv::Bundle::main().setStringTable({{"Yes", "Oui"}, {"No", "Non"}});
            initializeLocalizationConstants();
            checkAllAndExit({{"Yes", "Ja"}});
        },
        ::testing::ExitedWithCode(0), "");
}

// Needs no child process, because the other cases set their string tables only inside theirs. It
// reads the texts in three ways: through c_str(), by conversion to std::string and by comparison
// with one.
TEST(LocalizedTexts, ReadLikeStrings) {
    // In this process the texts may already be filled by another case; the
    // bundle has no table here, so they are their keys.
    EXPECT_EQ(std::string("[") + BRVLocalizedStopButtonTitle.c_str() + "]", "[Stop]");
    // Copy-initialization compiles only while the conversion to std::string is implicit, which
    // code that passes these texts as strings relies on.
    const std::string copy = BRVLocalizedYesButtonTitle;
    EXPECT_EQ(copy, "Yes");
    EXPECT_TRUE(BRVLocalizedNoButtonTitle == std::string("No"));
}

}  // namespace
