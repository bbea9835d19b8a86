// The action button and the Actions menu of Manage Recordings over every row
// of the action table, the edges between rows included.

#include <gtest/gtest.h>

#include "recorder/App/RecordingActions.h"
#include "recorder/Library/RecordingState.h"

namespace brivaro::app {
namespace {

using A = RecordingActions;
using recorder::BRVRecordingFaultTypeRecording;
using recorder::BRVRecordingFaultTypeUpload;

// The action is written as a plain number, so the rows also pin the numeric values of the actions,
// 1 to 11, and not just which name is chosen.
struct Row {
    const char* name;
    A::Inputs inputs;
    int action;
    const char* label;
    bool enabled;
};

// Gives the inputs of a signed-in user with the given state, then lets the row change what
// differs. No state means no selection. The edit is a plain function pointer, so a row's lambda
// cannot capture anything.
A::Inputs with(std::optional<int32_t> state, void (*edit)(A::Inputs&) = nullptr) {
    A::Inputs in;
    in.state = state;
    in.loggedIn = true;
    if (edit) edit(in);
    return in;
}

// The rows show which input wins when several apply. An open chooser turns state 5 into action 2
// but leaves states 8 and 9 as they are. A session id makes state 9 a Retry even when signed out.
// A resume in flight counts only for a finalized upload: state 6 gives 7 when finalized and 10
// when not, while state 7 stays at 6. Preparing matters for state 5 but not for state 3.
TEST(RecordingActionsTest, EveryRowOfTheActionTableGivesItsLabelAndEnabledState) {
    const Row rows[] = {
        {"ready to upload, signed in", with(5), 1, "Choose Folder and Upload", true},
        {"stopped, signed in", with(3), 1, "Choose Folder and Upload", true},
        {"failed without a session", with(9), 1, "Choose Folder and Upload", true},
        {"failed without a session, chooser open", with(9, [](A::Inputs& i) { i.chooserVisible = true; }), 1,
         "Choose Folder and Upload", true},
        {"no selection, signed in", with(std::nullopt), 1, "Choose Folder and Upload", true},
        {"unknown state", with(42), 1, "Choose Folder and Upload", true},
        {"chooser open on a ready one", with(5, [](A::Inputs& i) { i.chooserVisible = true; }), 2, "", true},
        {"chooser open, no selection, signed out",
         with(std::nullopt, [](A::Inputs& i) { i.chooserVisible = true, i.loggedIn = false; }), 2, "", true},
        {"uploaded", with(8), 3, "Delete", true},
        {"uploaded, chooser open", with(8, [](A::Inputs& i) { i.chooserVisible = true; }), 3, "Delete", true},
        {"uploading, finalized", with(6, [](A::Inputs& i) { i.isFinalized = true; }), 4, "Pause Upload", true},
        {"uploading, finalized, pausing set is ignored",
         with(6, [](A::Inputs& i) { i.isFinalized = true, i.pausing = true; }), 4, "Pause Upload", true},
        {"paused, pause in flight", with(7, [](A::Inputs& i) { i.pausing = true; }), 5, "Pausing Upload\u2026", false},
        {"paused", with(7), 6, "Resume Upload", true},
        {"paused, resume in flight", with(7, [](A::Inputs& i) { i.resuming = true; }), 6, "Resume Upload", true},
        {"uploading, finalized, resume in flight",
         with(6, [](A::Inputs& i) { i.isFinalized = true, i.resuming = true; }), 7, "Resuming Upload\u2026", false},
        {"ready, signed out", with(5, [](A::Inputs& i) { i.loggedIn = false; }), 8, "Sign in to Upload", true},
        {"failed without a session, signed out", with(9, [](A::Inputs& i) { i.loggedIn = false; }), 8,
         "Sign in to Upload", true},
        {"no selection, signed out", with(std::nullopt, [](A::Inputs& i) { i.loggedIn = false; }), 8,
         "Sign in to Upload", true},
        {"failed with a session", with(9, [](A::Inputs& i) { i.hasSessionId = true; }), 9, "Retry", true},
        {"failed with a session, signed out", with(9, [](A::Inputs& i) { i.hasSessionId = true, i.loggedIn = false; }),
         9, "Retry", true},
        {"uploading, not finalized", with(6), 10, "Finalizing Recording\u2026", false},
        {"uploading, not finalized, resume in flight", with(6, [](A::Inputs& i) { i.resuming = true; }), 10,
         "Finalizing Recording\u2026", false},
        {"post-processing", with(4), 11, "Post-Processing\u2026", false},
        {"ready and preparing", with(5, [](A::Inputs& i) { i.preparing = true; }), 11, "Post-Processing\u2026", false},
        {"stopped and preparing is not listed", with(3, [](A::Inputs& i) { i.preparing = true; }), 1,
         "Choose Folder and Upload", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The result depends on the inputs alone, so the rows need no set-up and their order has
        // no effect.
        A::Current current = A::currentAction(row.inputs);
        EXPECT_EQ(current.value, row.action);
        // Action 2 has an empty label and is nevertheless enabled, so an empty label must not be
        // read as a disabled button.
        EXPECT_EQ(current.label, row.label);
        EXPECT_EQ(current.enabled, row.enabled);
    }
}

// Delete is left out of the menu only when the button itself deletes. Restart needs two things
// together, the Retry action and an upload fault: a Retry after a recording fault lacks the
// second, and an upload fault during Resume lacks the first.
TEST(RecordingActionsTest, TheActionsMenuHidesDeleteBesideTheDeleteButtonAndOffersRestartOnlyForFailedUploads) {
    struct MenuRow {
        const char* name;
        int action;
        // Empty when no fault type is known, which must not be treated as an upload fault.
        std::optional<int32_t> faultType;
        bool deleteShown;
        bool restartShown;
    };
    const MenuRow rows[] = {
        {"delete button", A::Delete, std::nullopt, false, false},
        {"retry of a failed upload", A::Retry, BRVRecordingFaultTypeUpload, true, true},
        {"retry of a failed recording", A::Retry, BRVRecordingFaultTypeRecording, true, false},
        {"retry without a fault type", A::Retry, std::nullopt, true, false},
        {"upload fault but another action", A::ResumeUpload, BRVRecordingFaultTypeUpload, true, false},
        {"choose folder", A::ChooseFolderAndUpload, std::nullopt, true, false},
    };
    for (const MenuRow& row : rows) {
        SCOPED_TRACE(row.name);
        A::MenuState state = A::menuState(row.action, row.faultType);
        EXPECT_EQ(state.deleteItem, row.deleteShown);
        EXPECT_EQ(state.restartUploadItem, row.restartShown);
        // These two items have no column in the table because they are shown for every row.
        EXPECT_TRUE(state.copyItem);
        EXPECT_TRUE(state.showFilesItem);
    }
}

}  // namespace
}  // namespace brivaro::app
