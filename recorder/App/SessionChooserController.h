#pragma once

// Where a recording goes: a folder (a session group of the server) or none
// (offline), and in the folder an existing session picked from a menu or a
// new one under a typed name, by default the date and time the chooser was
// reset. Each window that asks this (the recording window, the recordings
// window before an upload) owns a chooser of its own; two choosers never
// share a choice.
//
// The folders and their sessions come from the folders model; the choice
// follows its "CoursesUpdated" notices and the signed-in state. The one
// server call, the full record of a listed session that came without its
// deliveries, runs on the chooser's worker pool and answers on the main
// queue; an answer that a later choice has overtaken is dropped.
//
// Main queue only.

#include <QLocale>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/WorkerPool.h"
#include "recorder/App/FolderPicker.h"
#include "recorder/App/ObservableValue.h"
#include "recorder/App/SessionChooserView.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/RecorderService.h"

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brivaro {

class CoursesController;
class LoginController;

class SessionChooserController final : public BRVFolderPickerOwner,
                                       public std::enable_shared_from_this<SessionChooserController> {
public:
    struct Environment {
        // Required: the default session name's wall time and the session
        // fetch's time-out.
        brv::Clock* clock = nullptr;
        std::shared_ptr<CoursesController> coursesController;  // required
        std::shared_ptr<LoginController> loginController;      // required
        brv::UserDefaults* settings = nullptr;                 // required: "Server" of the session fetch
        // CA bundle, cookie storage and SOAP logging of the session fetch;
        // the clock is the one above.
        RecorderService::Options serviceOptions;
        // Required: makes the folder picker for each opening.
        FolderPickerFactory folderPickerFactory;
        // The application's global hot keys, let go while the picker is open
        // so that its search field gets every key. Either may be empty.
        std::function<void()> unregisterHotKeys;
        std::function<void()> registerHotKeys;
        // The user's: the default session name is written in this locale's
        // long date and its short time with seconds, in this zone.
        QLocale locale;
        QTimeZone timeZone = QTimeZone::systemTimeZone();
    };

    // Follows the folders model and the signed-in state from now on.
    static std::shared_ptr<SessionChooserController> create(Environment environment);
    ~SessionChooserController() override;
    SessionChooserController(const SessionChooserController&) = delete;
    SessionChooserController& operator=(const SessionChooserController&) = delete;

    // The view shows the current state at once and every change after; it
    // is cleared (nullptr) before it goes.
    void setView(SessionChooserView* view);

    // Drops the chosen session, chooses the folder `sessionGroupId` (none:
    // offline) and names the new session `sessionName`, or by the date and
    // time now. `sessionGroupName` stands for the folder's name until the
    // folders model knows the folder.
    void resetWithSessionGroupId(const std::optional<std::string>& sessionGroupId,
                                 const std::optional<std::string>& sessionGroupName,
                                 const std::optional<std::string>& sessionName);
    // None: offline. A folder the folders model does not know changes nothing.
    void selectSessionGroupWithID(const std::optional<std::string>& sessionGroupId);
    // Takes the session of the chosen folder with that id and its name; an
    // id the folder does not hold changes nothing.
    void selectSessionWithPublicID(const std::string& publicId);

    // The folder button: opens the picker, or closes the open one.
    void toggleFolderPicker();
    void presentFolderPicker();
    void dismissFolderPicker();
    bool folderPickerOpen() const { return picker_ != nullptr; }

    // BRVFolderPickerOwner
    void folderPickerDidSelectFolderWithID(const std::optional<std::string>& folderId) override;
    void folderPickerDidCancel() override;
    const std::optional<SimpleSessionGroup>& selectedSessionGroup() const override {
        return selectedSessionGroup_.get();
    }

    // The pull-down beside the name field.
    void showSessionsMenu();
    // A menu item's session; none for "Edit (New Session)…".
    void selectSession(const std::optional<SimpleSession>& session);
    // Back to a new session under the last typed or given name.
    void clearSession();
    // The name field's text as typed.
    void controlTextDidChange(const std::string& text);

    // The folders model's folders, each with the extra session merged in
    // where it belongs; for display.
    std::vector<SimpleSessionGroup> foldersFromController() const;
    std::optional<SimpleSessionGroup> folderFromControllerWithGuid(const std::string& guid) const;
    // `sessions` with the extra session added, unless one of them has its id.
    std::vector<SimpleSession> extraSessionAddedToSessions(std::vector<SimpleSession> sessions) const;

    // What the windows read of the choice: no folder means offline; a
    // session means recording into it; otherwise a new session named
    // sessionName() in the folder.
    const std::optional<SimpleSession>& selectedSession() const { return selectedSession_.get(); }
    const std::string& sessionName() const { return sessionName_.get(); }
    const std::optional<std::string>& sessionGroupName() const { return sessionGroupName_; }
    const std::string& lastEditedSessionName() const { return lastEditedSessionName_; }
    bool existingSessionsAvailableForSessionGroup() const { return existingSessionsAvailable_.get(); }

    bool offlineRecordingOptionEnabled() const { return offlineRecordingOptionEnabled_; }
    void setOfflineRecordingOptionEnabled(bool enabled) { offlineRecordingOptionEnabled_ = enabled; }
    // A session known from outside the folder list (a launch link); none
    // normally.
    const std::optional<SimpleSession>& extraSession() const { return extraSession_; }
    void setExtraSession(std::optional<SimpleSession> session) { extraSession_ = std::move(session); }

    // Observers hear (old, new) in a later turn of the main queue; each
    // returns a token for its remove call.
    int addSelectedSessionObserver(ObservableValue<std::optional<SimpleSession>>::Observer observer);
    void removeSelectedSessionObserver(int token) { selectedSession_.removeObserver(token); }
    int addSelectedSessionGroupObserver(ObservableValue<std::optional<SimpleSessionGroup>>::Observer observer);
    void removeSelectedSessionGroupObserver(int token) { selectedSessionGroup_.removeObserver(token); }
    int addSessionNameObserver(ObservableValue<std::string>::Observer observer);
    void removeSessionNameObserver(int token) { sessionName_.removeObserver(token); }
    int addExistingSessionsAvailableObserver(ObservableValue<bool>::Observer observer);
    void removeExistingSessionsAvailableObserver(int token) { existingSessionsAvailable_.removeObserver(token); }

private:
    // What the name field showed before a pick from the menu, restored when
    // the picked session cannot be read.
    struct NameBeforePick {
        std::string sessionName;
        std::string lastEditedSessionName;
    };
    struct FetchAnswer {
        std::optional<SimpleSession> session;
        std::string failure;
    };

    explicit SessionChooserController(Environment environment);
    void start();
    void onCoursesUpdated();
    void updateExistingSessionsAvailable();
    void takeSession(const SimpleSession& session);
    void fetchDeliveries(const SimpleSession& session, NameBeforePick before);
    void sessionFetched(std::uint64_t fetch, SimpleSession session, const NameBeforePick& before,
                        const FetchAnswer& answer);
    std::string defaultSessionName() const;
    void setSessionName(std::string name);
    void showFolderOnButton();

    Environment env_;
    SessionChooserView* view_ = nullptr;
    int coursesObserver_ = 0;
    int loggedInObserver_ = 0;

    ObservableValue<std::optional<SimpleSession>> selectedSession_;
    ObservableValue<std::optional<SimpleSessionGroup>> selectedSessionGroup_;
    ObservableValue<std::string> sessionName_;
    ObservableValue<bool> existingSessionsAvailable_{false};
    std::optional<std::string> sessionGroupName_;
    std::string lastEditedSessionName_;
    bool sessionNameEditable_ = true;
    bool offlineRecordingOptionEnabled_ = false;
    std::optional<SimpleSession> extraSession_;
    std::unique_ptr<FolderPicker> picker_;
    // Counts the choices that overtake a session fetch under way.
    std::uint64_t choices_ = 0;
    // Last: going first, it lets a fetch under way end while what it uses is still there.
    brv::dispatch::WorkerPool pool_{"SessionChooser", 2};
};

}  // namespace brivaro
