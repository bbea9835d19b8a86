#pragma once

#include <string>
#include <vector>

#include "recorder/App/SessionsMenu.h"

namespace brivaro {

// What a session chooser shows: its folder button, the session name field
// and the pull-down of existing sessions beside it. The view draws and
// forwards input to the chooser; it decides nothing. Every call comes on the
// main queue.
class SessionChooserView {
public:
    virtual ~SessionChooserView() = default;

    // The folder button's one title: a folder's name, or the offline choice.
    virtual void showFolderWithName(const std::string& name) = 0;
    virtual void showOfflineRecording() = 0;

    virtual void showSessionName(const std::string& name) = 0;
    // Read-only while an existing session is chosen.
    virtual void setSessionNameEditable(bool editable) = 0;
    // Puts the focus into the name field with its whole text selected.
    virtual void selectWholeSessionName() = 0;
    // Ends any editing of the name field, so that a typed text is not taken
    // after a session replaced it.
    virtual void endEditing() = 0;

    // Whether the pull-down has anything to offer.
    virtual void showExistingSessionsAvailable(bool available) = 0;
    // Pops the pull-down up over the name field; a chosen item goes back
    // through SessionChooserController::selectSession().
    virtual void showSessionsMenu(const std::vector<SessionsMenu::Item>& items) = 0;
    // The session picked from the menu could not be read from the server, so
    // it was not taken; the field shows the name it had before.
    virtual void showSessionUnavailable(const std::string& sessionName) = 0;
};

}  // namespace brivaro
