/*
 * Maps the state of the selected recording, plus a few flags, to one action number, and derives
 * the button's label, its enabled state and the menu items from that number. The state table is
 * asked first; when it has no answer, the choice falls to whether the folder chooser is open and
 * whether the user is signed in. Nothing is stored between calls.
 */
#include "recorder/App/RecordingActions.h"

#include "Groundwork/BRVLocalized.h"
#include "base/Bundle.h"
#include "recorder/Library/RecordingState.h"

namespace brivaro::app {
namespace {

using namespace recorder;

// The states the action table names; any other state (and no selection)
// offers the upload of a recording that has none yet.
int listedAction(const RecordingActions::Inputs& in) {
    // The state is dereferenced unchecked, so the caller must have tested it. A result of 0 means
    // "no entry here"; it cannot clash with an action because those start at 1.
    switch (*in.state) {
    case BRVRecordingStateUploaded: return RecordingActions::Delete;
    case BRVRecordingStateUploading:
        if (!in.isFinalized) return RecordingActions::FinalizingRecording;
        return in.resuming ? RecordingActions::ResumingUpload : RecordingActions::PauseUpload;
    case BRVRecordingStatePaused: return in.pausing ? RecordingActions::PausingUpload : RecordingActions::ResumeUpload;
    case BRVRecordingStateFailed:
        if (in.hasSessionId) return RecordingActions::Retry;
        return in.loggedIn ? RecordingActions::ChooseFolderAndUpload : RecordingActions::SignInToUpload;
    case BRVRecordingStatePostProcessing: return RecordingActions::PostProcessing;
    case BRVRecordingStateReadyToUpload: return in.preparing ? RecordingActions::PostProcessing : 0;
    default: return 0;
    }
}

int actionFor(const RecordingActions::Inputs& in) {
    if (in.state) {
        // A table entry wins over an open chooser: an uploaded recording yields Delete even while
        // the chooser is visible.
        if (int action = listedAction(in)) return action;
    }
    if (in.chooserVisible) return RecordingActions::ChooserOpen;
    return in.loggedIn ? RecordingActions::ChooseFolderAndUpload : RecordingActions::SignInToUpload;
}

}  // namespace

RecordingActions::Current RecordingActions::currentAction(const Inputs& inputs) {
    Current current;
    current.value = actionFor(inputs);
    current.label = label(current.value);
    // These four name work already under way, so the button shows progress and takes no click.
    current.enabled = current.value != PausingUpload && current.value != ResumingUpload &&
                      current.value != FinalizingRecording && current.value != PostProcessing;
    return current;
}

std::string RecordingActions::label(int action) {
    const brv::Bundle& bundle = brv::Bundle::main();
    switch (action) {
    case ChooseFolderAndUpload: return bundle.localizedString("Choose Folder and Upload");
    case Delete: return groundwork::BRVLocalizedDeleteButtonTitle.str();
    case PauseUpload: return bundle.localizedString("Pause Upload");
    case PausingUpload: return bundle.localizedString("Pausing Upload\u2026");
    case ResumeUpload: return bundle.localizedString("Resume Upload");
    case ResumingUpload: return bundle.localizedString("Resuming Upload\u2026");
    case SignInToUpload: return bundle.localizedString("Sign in to Upload");
    case Retry: return bundle.localizedString("Retry");
    case FinalizingRecording: return bundle.localizedString("Finalizing Recording\u2026");
    case PostProcessing: return bundle.localizedString("Post-Processing\u2026");
    // ChooserOpen lands here too: it has no label, though currentAction leaves it enabled.
    default: return {};
    }
}

RecordingActions::MenuState RecordingActions::menuState(int action, std::optional<int32_t> faultType) {
    MenuState state;
    // Delete leaves the menu when the button itself already offers it.
    state.deleteItem = action != Delete;
    // An absent fault type compares unequal, so it hides the item.
    state.restartUploadItem = action == Retry && faultType == BRVRecordingFaultTypeUpload;
    return state;
}

}  // namespace brivaro::app
