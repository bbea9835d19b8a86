/*
 * Implements three application interfaces with plain public members that a test sets before a call
 * and reads after it. Calls the Preferences tests look at change a flag, a counter or a list; the
 * rest do nothing or return an idle answer. The three types share no state, so each can be set up
 * or reset by itself.
 */
#pragma once

// What the Preferences controller's tests put around it: the recording
// window, the hot keys and the shell, each counting what it was asked.

#include <string>
#include <vector>

#include "recorder/App/HotkeyRegistration.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/App/ShellActions.h"

namespace brivaro::test {

class FakeRecordingWindow final : public app::RecordingWindow {
public:
    // Set by the test alone; startStopRecording() below is empty and does not change it.
    bool recording = false;
    int preferencesUpdated = 0;

    bool isRecording() const override { return recording; }
    void onPreferencesUpdated() override { ++preferencesUpdated; }

    // The remaining overrides have no effect. waitForOutstandingOperations() drops its callback
    // without running it, so code that waits for that callback would not continue here.
    void beforeDisplay() override {}
    void onDisplay(bool) override {}
    void handleWindowDidChangeOcclusionState(bool) override {}
    void setPreSelectedSessionGroup(const brivaro::SimpleSessionGroup&) override {}
    void setPreSelectedSession(const brivaro::SimpleSession&) override {}
    void setDefaultFolderController(brivaro::DefaultFolderController*) override {}
    void setDeckhandController(app::DeckhandExtraction*) override {}
    void waitForOutstandingOperations(std::function<void()>) override {}
    bool processHotkeys() const override { return false; }
    bool pauseButtonEnabled() const override { return false; }
    void startStopRecording() override {}
    void pauseRecording() override {}
    void stopRecordingWithError(const std::optional<brv::Error>&) override {}
    void startRecordingAfterCheckIfOkayToStartandShowAlerts() override {}
};

// The flag gives the state and the counters give the calls: registering twice leaves registered
// true but registrations at 2.
class CountingHotkeys final : public app::HotkeyRegistration {
public:
    // Can be set directly to arrange a starting state without adding to the counters.
    bool registered = false;
    int registrations = 0;
    int unregistrations = 0;

    void registerHotkeys() override {
        registered = true;
        ++registrations;
    }
    void unregisterHotkeys() override {
        registered = false;
        ++unregistrations;
    }
    bool isRegistered() const override { return registered; }
};

class RecordingShell final : public app::ShellActions {
public:
    // Paths in the order they were asked for, repeats included.
    std::vector<std::string> supportArticles;

    void openSupportArticle(const std::string& path) override { supportArticles.push_back(path); }
    void newRecording() override {}
    void manageRecordings() override {}
    void terminate() override {}
    app::MainView currentView() const override { return {}; }
    bool openLink(const std::string&) override { return false; }
    void openLocalFolder(const std::string&) override {}
};

}  // namespace brivaro::test
