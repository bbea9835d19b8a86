#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "recorder/App/PostRecordingView.h"

namespace recorder {
class Recording;
}

namespace brivaro::app {

struct AppContext;

// What the recording window does with a recording once its sheet has ended.
enum BRVPostRecordingViewResult : int { Done = 1, Upload = 2, Delete = 3, ResumeRecording = 4 };

// The sheet that follows a recording: says how it ended (webcast, online or
// offline), lets the user rename the session and describe it, and ends with a
// result the recording window acts on. With automatic upload on it warns
// after two minutes and presses its main button after five, unless the user
// touched it first. Main queue only; the recording and the view outlive it.
class BRVPostRecordingViewController final : public PostRecordingViewInput {
public:
    BRVPostRecordingViewController(AppContext& context, recorder::Recording& recording, PostRecordingView& view);
    ~BRVPostRecordingViewController() override;
    BRVPostRecordingViewController(const BRVPostRecordingViewController&) = delete;
    BRVPostRecordingViewController& operator=(const BRVPostRecordingViewController&) = delete;

    // Shows the sheet; the countdown runs on the context's clock while it
    // shows. `finished` is posted once, with the result that ended it.
    void present(std::function<void(BRVPostRecordingViewResult)> finished);

    // PostRecordingViewInput
    void mainButtonClicked() override;
    void leftButtonClicked() override;
    void sessionNameChanged(const std::string& text) override;
    void sessionDescriptionChanged(const std::string& text) override;
    void editingBeganOrEnded() override;

    // Not sent by any control of the sheet; the recording window accepts it.
    void resumeRecording();

private:
    PostRecordingContent loadView();
    void showAutomaticDismissalWarning();
    void cancelAutomaticDismissal();
    void done();
    void uploadRecording();
    void deleteRecording();
    void updateRecordingWithUserInput();
    void dismissWithResult(BRVPostRecordingViewResult result);

    AppContext& context_;
    recorder::Recording& recording_;
    PostRecordingView& view_;
    std::function<void(BRVPostRecordingViewResult)> finished_;
    bool ended_ = false;
    bool countdown_ = false;
    // The main button's action as the variant chose it; the time-out presses it.
    void (BRVPostRecordingViewController::*mainAction_)() = &BRVPostRecordingViewController::done;
    std::string inputSessionName_;
    std::string inputSessionDescription_;
    std::unique_ptr<brv::Timer> automaticDismissalMessageTimer_;
    std::unique_ptr<brv::Timer> automaticDismissalTimeoutTimer_;
    std::optional<int> keynoteObservation_;
    // Dropped with the controller, so a posted notice or answer that finds it
    // gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
