#pragma once

#include <string>

#include "recorder/App/RecordingWindow.h"

namespace brivaro::app {

class RecordingStandInView;

// The recording window until the real one is built: it never records, has no
// outstanding operation to wait for, and shows the folder a launch link or
// the recovery chose. Main queue only.
class RecordingWindowStandIn final : public RecordingWindow {
public:
    RecordingWindowStandIn() = default;
    // Not owned; cleared before it goes.
    void setView(RecordingStandInView* view);
    const std::string& folderName() const { return folderName_; }

    bool isRecording() const override { return false; }
    void beforeDisplay() override;
    void onDisplay(bool) override {}
    void handleWindowDidChangeOcclusionState(bool) override {}
    void setPreSelectedSessionGroup(const brivaro::SimpleSessionGroup& folder) override;
    void setPreSelectedSession(const brivaro::SimpleSession& session) override;
    void setDefaultFolderController(brivaro::DefaultFolderController*) override {}
    void setDeckhandController(DeckhandExtraction*) override {}
    void waitForOutstandingOperations(std::function<void()> done) override;
    bool processHotkeys() const override { return false; }
    bool pauseButtonEnabled() const override { return false; }
    void startStopRecording() override {}
    void pauseRecording() override {}
    void stopRecordingWithError(const std::optional<brv::Error>&) override {}
    void startRecordingAfterCheckIfOkayToStartandShowAlerts() override {}
    void onPreferencesUpdated() override {}

private:
    RecordingStandInView* view_ = nullptr;
    std::string folderName_;
};

}  // namespace brivaro::app
