#pragma once

#include <functional>
#include <optional>

#include "base/Error.h"

namespace brivaro {
struct SimpleSession;
struct SimpleSessionGroup;
class DefaultFolderController;
}  // namespace brivaro

namespace brivaro::app {

class DeckhandExtraction;

// What the shell asks of the recording window's controller: the window shown
// beside Manage Recordings, the hot keys' targets, and whether quitting or
// changing preferences must wait. Main queue only.
class RecordingWindow {
public:
    virtual ~RecordingWindow() = default;

    virtual bool isRecording() const = 0;
    virtual void beforeDisplay() = 0;
    virtual void onDisplay(bool displayed) = 0;
    virtual void handleWindowDidChangeOcclusionState(bool visible) = 0;

    // A launch link or a recovery offer names what the next recording goes to.
    virtual void setPreSelectedSessionGroup(const brivaro::SimpleSessionGroup& folder) = 0;
    virtual void setPreSelectedSession(const brivaro::SimpleSession& session) = 0;
    virtual void setDefaultFolderController(brivaro::DefaultFolderController* controller) = 0;
    virtual void setDeckhandController(DeckhandExtraction* deckhand) = 0;

    // `done` runs posted on the main queue once no outstanding operation of the
    // recording is left, so quitting never cuts one short.
    virtual void waitForOutstandingOperations(std::function<void()> done) = 0;

    // Hot keys act only while the window lets them.
    virtual bool processHotkeys() const = 0;
    virtual bool pauseButtonEnabled() const = 0;
    virtual void startStopRecording() = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecordingWithError(const std::optional<brv::Error>& error) = 0;
    virtual void startRecordingAfterCheckIfOkayToStartandShowAlerts() = 0;

    // Preferences were edited (or the edit was cancelled).
    virtual void onPreferencesUpdated() = 0;
};

}  // namespace brivaro::app
