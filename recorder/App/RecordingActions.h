#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brivaro::app {

// What the Manage Recordings window can do next with the selected recording:
// one action button whose label, enabled state and click follow from the
// recording's state, and an Actions menu whose items follow from that action.
// Pure: the controller gathers the inputs on the main queue.
class RecordingActions {
public:
    enum Action : int {
        ChooseFolderAndUpload = 1,
        ChooserOpen = 2,
        Delete = 3,
        PauseUpload = 4,
        PausingUpload = 5,
        ResumeUpload = 6,
        ResumingUpload = 7,
        SignInToUpload = 8,
        Retry = 9,
        FinalizingRecording = 10,
        PostProcessing = 11,
    };

    struct Inputs {
        // None when no recording is selected.
        std::optional<int32_t> state;
        bool isFinalized = false;
        bool preparing = false;
        bool hasSessionId = false;
        // The selected recording's pause or resume request is in flight.
        bool pausing = false;
        bool resuming = false;
        bool chooserVisible = false;
        bool loggedIn = false;
    };

    struct Current {
        int value = ChooseFolderAndUpload;
        std::string label;
        bool enabled = true;
        bool operator==(const Current&) const = default;
    };

    // Each item is shown exactly when it is enabled.
    struct MenuState {
        bool deleteItem = true;
        bool showFilesItem = true;
        bool restartUploadItem = false;
        bool copyItem = true;
        bool operator==(const MenuState&) const = default;
    };

    static Current currentAction(const Inputs& inputs);
    static std::string label(int action);
    // Restart Upload only for a failed upload of a recording with a session:
    // other failures would send a recording the server cannot take.
    static MenuState menuState(int action, std::optional<int32_t> faultType);
};

}  // namespace brivaro::app
