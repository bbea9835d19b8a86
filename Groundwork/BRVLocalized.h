#pragma once

#include <string>

namespace groundwork {

// Texts that several windows show (button titles, tool tips, menu items,
// messages), looked up once in the main bundle's string table and shared.
//
// Each BRVLocalized... global reads like a constant string. It is constant-
// initialized, so it can be used from any static initializer; its first read
// fills all texts from brv::Bundle::main() (a key the table lacks stands for
// itself). Programs load their string table and then call
// initializeLocalizationConstants() at the top of main(), so the language is
// settled before any window asks; a text read earlier would be the English key.
class BRVLocalizedText {
public:
    constexpr explicit BRVLocalizedText(int index) : index_(index) {}

    const std::string& str() const;
    const char* c_str() const { return str().c_str(); }
    operator const std::string&() const { return str(); }

    friend bool operator==(const BRVLocalizedText& text, const std::string& other) { return text.str() == other; }

private:
    int index_;
};

// Fills every text from the main bundle, once; later calls do nothing.
void initializeLocalizationConstants();

extern const BRVLocalizedText BRVLocalizedDoneButtonTitle;
extern const BRVLocalizedText BRVLocalizedUploadButtonTitle;
extern const BRVLocalizedText BRVLocalizedDeleteButtonTitle;
extern const BRVLocalizedText BRVLocalizedCancelButtonTitle;
extern const BRVLocalizedText BRVLocalizedOKButtonTitle;
extern const BRVLocalizedText BRVLocalizedDismissButtonTitle;
extern const BRVLocalizedText BRVLocalizedQuitButtonTitle;
extern const BRVLocalizedText BRVLocalizedTryAgainButtonTitle;
extern const BRVLocalizedText BRVLocalizedExitButtonTitle;
extern const BRVLocalizedText BRVLocalizedDownloadButtonTitle;
extern const BRVLocalizedText BRVLocalizedSkipButtonTitle;
extern const BRVLocalizedText BRVLocalizedFixButtonTitle;
extern const BRVLocalizedText BRVLocalizedIgnoreButtonTitle;
extern const BRVLocalizedText BRVLocalizedPauseButtonTitle;
extern const BRVLocalizedText BRVLocalizedResumeButtonTitle;
extern const BRVLocalizedText BRVLocalizedRecordButtonTitle;
extern const BRVLocalizedText BRVLocalizedStopButtonTitle;
extern const BRVLocalizedText BRVLocalizedStopRecordingButtonTitle;
extern const BRVLocalizedText BRVLocalizedContinueButtonTitle;
extern const BRVLocalizedText BRVLocalizedDoNotRecordButtonTitle;
extern const BRVLocalizedText BRVLocalizedSignInButtonTitle;
extern const BRVLocalizedText BRVLocalizedSignOutButtonTitle;
extern const BRVLocalizedText BRVLocalizedYesButtonTitle;
extern const BRVLocalizedText BRVLocalizedNoButtonTitle;
extern const BRVLocalizedText BRVLocalizedPauseButtonToolTip;
extern const BRVLocalizedText BRVLocalizedRecordButtonToolTip;
extern const BRVLocalizedText BRVLocalizedStopButtonToolTip;
extern const BRVLocalizedText BRVLocalizedCopyURLMenuItemTitle;
extern const BRVLocalizedText BRVLocalizedShowFilesMenuItemTitle;
extern const BRVLocalizedText BRVLocalizedRestartUploadMenuItemTitle;
extern const BRVLocalizedText BRVLocalizedLocalCopyMenuItemTitle;
extern const BRVLocalizedText BRVLocalizedRecordingFailedFaultMessage;
extern const BRVLocalizedText BRVLocalizedRecordingKeynoteSaveFailedFaultMessage;
extern const BRVLocalizedText BRVLocalizedRecordingExtractingKeynoteSlidesFaultMessage;
extern const BRVLocalizedText BRVLocalizedRecordingKeynoteSlidesMissingFaultMessage;
extern const BRVLocalizedText BRVLocalizedUnknownDisplayName;
extern const BRVLocalizedText BRVLocalizedOfflineMessage;
extern const BRVLocalizedText BRVLocalizedUploadFileMissingErrorMessage;
extern const BRVLocalizedText BRVLocalizedLiftwellClientErrorFormatString;
extern const BRVLocalizedText BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage;
extern const BRVLocalizedText BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle;
extern const BRVLocalizedText BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage;

}  // namespace groundwork
