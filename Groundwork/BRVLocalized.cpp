/*
 * Keeps the shared texts in one table, driven by a macro list that is expanded three times: into
 * indices, into lookup keys and into the public constants. A constant holds nothing but its index.
 * Reading it goes through str(), which makes sure the table is filled and then returns a reference
 * into it. The fill runs once per process, so the main bundle's strings at that moment, whether at
 * an explicit initialization or at the first read, stay in use until exit.
 */
#include "Groundwork/BRVLocalized.h"

#include <array>
#include <mutex>

#include "base/Bundle.h"

namespace groundwork {

namespace {

// Every text with its English key, in the order they are filled.
#define BRV_LOCALIZED_TEXTS(X)                                                                          \
    X(BRVLocalizedDoneButtonTitle, "Done")                                                              \
    X(BRVLocalizedUploadButtonTitle, "Upload")                                                          \
    X(BRVLocalizedDeleteButtonTitle, "Delete")                                                          \
    X(BRVLocalizedCancelButtonTitle, "Cancel")                                                          \
    X(BRVLocalizedOKButtonTitle, "OK")                                                                  \
    X(BRVLocalizedDismissButtonTitle, "Dismiss")                                                        \
    X(BRVLocalizedQuitButtonTitle, "Quit")                                                              \
    X(BRVLocalizedTryAgainButtonTitle, "Try Again")                                                     \
    X(BRVLocalizedExitButtonTitle, "Exit")                                                              \
    X(BRVLocalizedDownloadButtonTitle, "Download")                                                      \
    X(BRVLocalizedSkipButtonTitle, "Skip")                                                              \
    X(BRVLocalizedFixButtonTitle, "Fix")                                                                \
    X(BRVLocalizedIgnoreButtonTitle, "Ignore")                                                          \
    X(BRVLocalizedPauseButtonTitle, "Pause")                                                            \
    X(BRVLocalizedResumeButtonTitle, "Resume")                                                          \
    X(BRVLocalizedRecordButtonTitle, "Record")                                                          \
    X(BRVLocalizedStopButtonTitle, "Stop")                                                              \
    X(BRVLocalizedStopRecordingButtonTitle, "Stop Recording")                                           \
    X(BRVLocalizedContinueButtonTitle, "Continue")                                                      \
    X(BRVLocalizedDoNotRecordButtonTitle, "Don’t Record")                                               \
    X(BRVLocalizedSignInButtonTitle, "Sign In")                                                         \
    X(BRVLocalizedSignOutButtonTitle, "Sign Out")                                                       \
    X(BRVLocalizedYesButtonTitle, "Yes")                                                                \
    X(BRVLocalizedNoButtonTitle, "No")                                                                  \
    X(BRVLocalizedPauseButtonToolTip, "Pause (⌘⌥P)")                                                    \
    X(BRVLocalizedRecordButtonToolTip, "Record (⌘⌥R)")                                                  \
    X(BRVLocalizedStopButtonToolTip, "Stop (⌘⌥S)")                                                      \
    X(BRVLocalizedCopyURLMenuItemTitle, "Copy URL")                                                     \
    X(BRVLocalizedShowFilesMenuItemTitle, "Show Files")                                                 \
    X(BRVLocalizedRestartUploadMenuItemTitle, "Restart Upload")                                         \
    X(BRVLocalizedLocalCopyMenuItemTitle, "Copy (local)")                                               \
    X(BRVLocalizedRecordingFailedFaultMessage, "Failed to record")                                      \
    X(BRVLocalizedRecordingKeynoteSaveFailedFaultMessage, "Keynote failed to save")                     \
    X(BRVLocalizedRecordingExtractingKeynoteSlidesFaultMessage, "Extracting Keynote slides")            \
    X(BRVLocalizedRecordingKeynoteSlidesMissingFaultMessage,                                            \
      "Keynote slide files missing. Retrying upload will fix this.")                                    \
    X(BRVLocalizedUnknownDisplayName, "Unknown")                                                        \
    X(BRVLocalizedOfflineMessage, "You appear to be offline")                                           \
    X(BRVLocalizedUploadFileMissingErrorMessage, "Cannot find upload file")                             \
    X(BRVLocalizedLiftwellClientErrorFormatString, "%1$@ for recording %2$@")                           \
    X(BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage,                           \
      "Unable to set directory permissions for the Upload Daemon")                                      \
    X(BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle, "Unable to prepare upload") \
    X(BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage,                           \
      "We were unable to prepare the filesystem for uploading your session. Please contact support for assistance.")

// Numbers the entries from 0 in list order: Done is 0, Upload is 1. kTextCount comes after the
// last entry and so equals the number of texts, which sizes both arrays without a count to
// maintain by hand.
enum TextIndex : int {
#define X(name, key) name##Index,
    BRV_LOCALIZED_TEXTS(X)
#undef X
        kTextCount
};

// Expanded from the same list as the enum, so kKeys[i] is the key of the text with index i, and
// reordering the list moves both together. Being constexpr, the keys are ready before any static
// initializer runs.
constexpr std::array<const char*, kTextCount> kKeys = {
#define X(name, key) key,
    BRV_LOCALIZED_TEXTS(X)
#undef X
};

// std::once_flag has a constexpr constructor, so it is usable even when a static initializer in
// another source file reads a text before this file's dynamic initialization.
std::once_flag filled;

// The array is created inside the function at the first call, which makes it independent of the
// order in which source files initialize their globals. Its strings start empty, so readers must
// go through the fill first.
std::array<std::string, kTextCount>& texts() {
    // Never destroyed, so that code running during exit can still read the texts.
    static auto* storage = new std::array<std::string, kTextCount>();
    return *storage;
}

}  // namespace

void initializeLocalizationConstants() {
    // Threads that arrive during the fill block until it is finished, so none sees a half-filled
    // table. If a lookup throws, the flag stays unset and the next call fills the table again from
    // index 0.
    std::call_once(filled, [] {
        const brv::Bundle& bundle = brv::Bundle::main();
        for (int i = 0; i < kTextCount; ++i) texts()[i] = bundle.localizedString(kKeys[i]);
    });
}

const std::string& BRVLocalizedText::str() const {
    // call_once also orders this read after the fill on every thread.
    initializeLocalizationConstants();
    // The index is not checked here: it must lie between 0 and kTextCount - 1, as the TextIndex
    // values do. No string is assigned again after the fill, so the returned reference, and the
    // pointer c_str() takes from it, stay valid for the rest of the process.
    return texts()[index_];
}

// constinit turns any need for run-time initialization into a compile error, which protects reads
// from other static initializers. The extern declarations in the header give these const objects
// external linkage; an entry added to the list without one would be visible in this file only. The
// first entry expands to BRVLocalizedDoneButtonTitle{BRVLocalizedDoneButtonTitleIndex}, and its
// key goes unused here.
#define X(name, key) constinit const BRVLocalizedText name{name##Index};
BRV_LOCALIZED_TEXTS(X)
#undef X

}  // namespace groundwork
