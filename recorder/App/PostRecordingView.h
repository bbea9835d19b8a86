#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "recorder/App/AlertPresenter.h"

namespace brivaro::app {

// Everything the post-recording sheet shows when it opens, decided by its
// controller: the view lays it out and draws it, nothing more.
struct PostRecordingContent {
    std::string title;
    std::string nameCaption;
    std::string folderCaption;
    std::string descriptionCaption;
    std::string sessionName;
    std::string sessionDescription;
    // The folder row stays hidden; its field still carries the folder's name.
    std::string folderName;
    std::string mainButtonTitle;
    std::string leftButtonTitle;
    bool leftButtonHidden = false;
    std::string offlineHelp;
    bool offlineHelpShown = false;
    std::string warning;
    std::string keynoteProcessing;
    std::string keynoteProcessed;
};

// The slides' row: nothing, the animated indicator with its text, or the
// processed text alone.
enum class KeynoteInfo { Hidden, InProgress, Processed };

// What the sheet forwards to its controller.
class PostRecordingViewInput {
public:
    virtual ~PostRecordingViewInput() = default;
    virtual void mainButtonClicked() = 0;
    virtual void leftButtonClicked() = 0;
    // The fields' texts as the user changes them.
    virtual void sessionNameChanged(const std::string& text) = 0;
    virtual void sessionDescriptionChanged(const std::string& text) = 0;
    // Editing of either field began or ended.
    virtual void editingBeganOrEnded() = 0;
};

// The post-recording sheet as its controller drives it. Main queue only.
class PostRecordingView {
public:
    virtual ~PostRecordingView() = default;
    // Opens the sheet on the main window without waiting for it; its input
    // goes to `input` until dismiss().
    virtual void show(const PostRecordingContent& content, PostRecordingViewInput& input) = 0;
    virtual void showWarning(bool shown) = 0;
    virtual void showKeynoteInfo(KeynoteInfo info) = 0;
    // An alert as a sheet on the post-recording sheet itself; `answered` runs
    // posted with the index of the button pressed.
    virtual void runAlert(const AppAlert& alert, std::function<void(std::size_t button)> answered) = 0;
    // Ends the sheet; no input arrives after it.
    virtual void dismiss() = 0;
};

}  // namespace brivaro::app
