/*
 * Keeps the chosen folder, the chosen session and the session name as observable values, and
 * mirrors them into a view when one is attached. A change of folder drops the chosen session,
 * since a session belongs to its folder, and the name field is editable only while no session is
 * picked. A picked session that needs its deliveries read takes a detour: a worker asks the server
 * and sessionFetched finishes or undoes the pick on the main queue. The counter choices_ ties
 * these steps together, because a choice made in the meantime raises it and so makes the pending
 * answer stale. Folder lookups merge in the extra session, so menus, searches by id and the
 * availability flag agree on what a folder holds.
 */
#include "recorder/App/SessionChooserController.h"

#include <QDateTime>

#include <algorithm>
#include <exception>

#include "Groundwork/BRVLog.h"
#include "Groundwork/StringUtil.h"
#include "base/Clock.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/CoursesController.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro {

namespace {

// The locale's short time format with the seconds put in after the minutes
// where it has none: a name made twice in one minute still differs.
QString shortTimeWithSeconds(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (format.contains(QLatin1Char('s'))) return format;
    const qsizetype minutes = format.indexOf(QLatin1Char('m'));
    // With no minutes field there is no place to put the seconds, so the whole long format is
    // used.
    if (minutes < 0) return locale.timeFormat(QLocale::LongFormat);
    qsizetype end = minutes;
    while (end < format.size() && format[end] == QLatin1Char('m')) ++end;
    // The seconds take over the sign that stands before the minutes: "h:mm AP" has minutes at 2
    // and end at 4, which gives "h:mm:ss AP", and "HH.mm" becomes "HH.mm.ss". A letter, a space or
    // a quote there is no usable separator, so "HH 'h' mm" becomes "HH 'h' mm:ss". A format that
    // begins with the minutes has no sign before them and gets the colon too.
    QChar separator = minutes > 0 ? format[minutes - 1] : QLatin1Char(':');
    if (separator.isLetter() || separator.isSpace() || separator == QLatin1Char('\'')) separator = QLatin1Char(':');
    format.insert(end, QString(separator) + QStringLiteral("ss"));
    return format;
}

}  // namespace

// Observers are added in start and not in the constructor, because weak_from_this gives an empty
// pointer until a shared_ptr owns the object.
std::shared_ptr<SessionChooserController> SessionChooserController::create(Environment environment) {
    std::shared_ptr<SessionChooserController> chooser(new SessionChooserController(std::move(environment)));
    chooser->start();
    return chooser;
}

SessionChooserController::SessionChooserController(Environment environment) : env_(std::move(environment)) {
    // Overwrites whatever clock the caller put into the service options, so the session fetch and
    // the default name go by the same one.
    env_.serviceOptions.clock = env_.clock;
}

void SessionChooserController::start() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The observers hold weak pointers: a strong one would keep the chooser alive through its own
    // registration, and the destructor that removes it would never run.
    coursesObserver_ = env_.coursesController->addCoursesUpdatedObserver([weak = weak_from_this()](bool) {
        if (const auto self = weak.lock()) self->onCoursesUpdated();
    });
    // Only signing out matters here: it puts the choice back to offline, which also drops the
    // session.
    loggedInObserver_ = env_.loginController->addLoggedInObserver([weak = weak_from_this()](bool loggedIn) {
        if (const auto self = weak.lock(); self && !loggedIn) self->selectSessionGroupWithID(std::nullopt);
    });
}

SessionChooserController::~SessionChooserController() {
    env_.coursesController->removeCoursesUpdatedObserver(coursesObserver_);
    env_.loginController->removeLoggedInObserver(loggedInObserver_);
    // The picker was made with a reference to this object as its owner, so it is destroyed here at
    // once and not in a posted task as in dismissFolderPicker. The hot keys are taken back only if
    // a picker was open, as only then had they been let go.
    if (picker_) {
        picker_->dismissView();
        picker_.reset();
        if (env_.registerHotKeys) env_.registerHotKeys();
    }
}

void SessionChooserController::setView(SessionChooserView* view) {
    BRV_CHECK_ON_MAIN_QUEUE();
    view_ = view;
    if (!view_) return;
    showFolderOnButton();
    view_->showSessionName(sessionName());
    view_->setSessionNameEditable(sessionNameEditable_);
    view_->showExistingSessionsAvailable(existingSessionsAvailableForSessionGroup());
}

// ---------------------------------------------------------------------------
// Folder

void SessionChooserController::resetWithSessionGroupId(const std::optional<std::string>& sessionGroupId,
                                                       const std::optional<std::string>& sessionGroupName,
                                                       const std::optional<std::string>& sessionName) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Raised here as well as in clearSession, because choosing the same folder again returns early
    // and would leave a fetch from before the reset able to set its session.
    ++choices_;
    selectedSession_.set(std::nullopt);
    // Also when the folder stays chosen and nothing else frees the field.
    sessionNameEditable_ = true;
    if (view_) view_->setSessionNameEditable(true);
    // Set before the folder is selected: a folder that is found replaces it with its display name,
    // and going offline clears it.
    sessionGroupName_ = sessionGroupName;
    selectSessionGroupWithID(sessionGroupId);
    // The name comes last, because selecting a folder runs clearSession, which may put the
    // previous lastEditedSessionName_ back into the field.
    lastEditedSessionName_ = sessionName ? *sessionName : defaultSessionName();
    setSessionName(lastEditedSessionName_);
}

void SessionChooserController::selectSessionGroupWithID(const std::optional<std::string>& sessionGroupId) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const auto& chosen = selectedSessionGroup();
    // Choosing the folder that is already chosen keeps its session and the name as they are.
    if (sessionGroupId && chosen && chosen->publicID == sessionGroupId) return;
    if (sessionGroupId) {
        auto folder = folderFromControllerWithGuid(*sessionGroupId);
        if (!folder) return;
        sessionGroupName_ = folder->displayName();
        selectedSessionGroup_.set(std::move(folder));
    } else {
        selectedSessionGroup_.set(std::nullopt);
        sessionGroupName_.reset();
    }
    showFolderOnButton();
    updateExistingSessionsAvailable();
    // Runs after the folder has been replaced, and also makes the answer of a fetch for the old
    // folder's session stale.
    clearSession();
}

// Replaces the stored copy of the chosen folder by a newly read one. The chosen session and the
// name stay, unless the folder is gone; then the switch to offline clears the session and updates
// the availability itself, hence the early return.
void SessionChooserController::onCoursesUpdated() {
    const auto& chosen = selectedSessionGroup();
    if (chosen) {
        auto folder = folderFromControllerWithGuid(chosen->publicID.value_or(""));
        // A folder that left the list cannot take a session any more: the
        // recording would fail when it starts, so the choice goes offline now.
        if (!folder) return selectSessionGroupWithID(std::nullopt);
        // The same folder, with the sessions the server lists now.
        selectedSessionGroup_.set(std::move(folder));
    }
    updateExistingSessionsAvailable();
}

// Reads the stored copy of the folder, so it has to run after each replacement of
// selectedSessionGroup_. Offline counts as having no sessions.
void SessionChooserController::updateExistingSessionsAvailable() {
    const auto& chosen = selectedSessionGroup();
    const bool available = chosen && !chosen->sortedSessions().empty();
    existingSessionsAvailable_.set(available);
    if (view_) view_->showExistingSessionsAvailable(available);
}

void SessionChooserController::showFolderOnButton() {
    if (!view_) return;
    if (const auto& chosen = selectedSessionGroup()) {
        view_->showFolderWithName(chosen->displayName());
    } else {
        view_->showOfflineRecording();
    }
}

// ---------------------------------------------------------------------------
// Folder picker

void SessionChooserController::toggleFolderPicker() {
    if (picker_) {
        dismissFolderPicker();
    } else {
        presentFolderPicker();
    }
}

void SessionChooserController::presentFolderPicker() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // A second call while the picker is open must not let the hot keys go again: each release is
    // paired with one registration when the picker closes.
    if (picker_) return;
    if (env_.unregisterHotKeys) env_.unregisterHotKeys();
    picker_ = env_.folderPickerFactory(*this, offlineRecordingOptionEnabled_);
    picker_->presentView();
}

void SessionChooserController::dismissFolderPicker() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!picker_) return;
    // Empties picker_ before the view is dismissed, so a call back into this method from
    // dismissView finds nothing open and returns, and the hot keys are registered once.
    std::shared_ptr<FolderPicker> picker(std::move(picker_));
    picker->dismissView();
    // The picker may be calling from one of its own handlers: it goes in a
    // later turn, not under its own feet.
    brv::dispatch::mainQueue().async([picker] {});
    if (env_.registerHotKeys) env_.registerHotKeys();
}

void SessionChooserController::folderPickerDidSelectFolderWithID(const std::optional<std::string>& folderId) {
    // Closing first is fine even if folderId refers to something inside the picker, since the
    // picker is destroyed only in a later turn.
    dismissFolderPicker();
    selectSessionGroupWithID(folderId);
}

void SessionChooserController::folderPickerDidCancel() { dismissFolderPicker(); }

// ---------------------------------------------------------------------------
// Session

void SessionChooserController::showSessionsMenu() {
    BRV_CHECK_ON_MAIN_QUEUE();
    const auto& chosen = selectedSession();
    const auto& folder = selectedSessionGroup();
    // The folder is looked up again instead of using the stored copy, so an extra session set
    // after the folder was chosen shows up too. Offline, the menu is built without a folder.
    const auto items =
        SessionsMenu::items(chosen ? chosen->longName : std::nullopt,
                            folder ? folderFromControllerWithGuid(folder->publicID.value_or("")) : std::nullopt);
    if (view_) view_->showSessionsMenu(items);
}

void SessionChooserController::clearSession() {
    BRV_CHECK_ON_MAIN_QUEUE();
    ++choices_;
    // Must be tested before the session is cleared. With a session chosen, the field shows that
    // session's name and goes back to the last edited one; with none chosen, a name already in the
    // field stays, so changing folders does not wipe it.
    if (selectedSession() || sessionName().empty()) setSessionName(lastEditedSessionName_);
    selectedSession_.set(std::nullopt);
    sessionNameEditable_ = true;
    if (view_) {
        view_->setSessionNameEditable(true);
        view_->selectWholeSessionName();
    }
}

void SessionChooserController::selectSession(const std::optional<SimpleSession>& session) {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (!session) {
        // While a fetch is under way the field already shows the picked name but no session is
        // chosen yet, so clearSession alone would leave that name standing.
        setSessionName(lastEditedSessionName_);
        return clearSession();
    }
    ++choices_;
    if (view_) view_->endEditing();
    // Both names are saved, because the next lines overwrite both. With "Algebra" in the field and
    // "Lecture 1" picked, the field shows "Lecture 1" and lastEditedSessionName_ becomes
    // "Algebra"; a failed fetch puts the saved pair back. Until the answer comes, selectedSession_
    // keeps the earlier choice.
    NameBeforePick before{sessionName(), lastEditedSessionName_};
    lastEditedSessionName_ = sessionName();
    setSessionName(session->longName.value_or(""));
    sessionNameEditable_ = false;
    if (view_) view_->setSessionNameEditable(false);
    // A listed session may come without its deliveries; the recording
    // window needs them (the webcast's link), so the full record is read
    // before the session counts as chosen.
    if (session->isBroadcast.has_value() && session->deliveries.empty())
        return fetchDeliveries(*session, std::move(before));
    selectedSession_.set(session);
}

// Searches only the chosen folder, so the folder has to be selected first; offline, the call does
// nothing.
void SessionChooserController::selectSessionWithPublicID(const std::string& publicId) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const auto& chosen = selectedSessionGroup();
    if (!chosen) return;
    const auto folder = folderFromControllerWithGuid(chosen->publicID.value_or(""));
    if (!folder) return;
    const auto sessions = folder->sortedSessions();
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const SimpleSession& session) { return session.publicID == publicId; });
    if (found == sessions.end()) return;
    // Raised only once the session is found, so an unknown id does not overtake a fetch under way.
    ++choices_;
    if (view_) view_->endEditing();
    takeSession(*found);
}

void SessionChooserController::takeSession(const SimpleSession& session) {
    selectedSession_.set(session);
    // Has to read the field before the next line overwrites it; clearSession later brings this
    // name back.
    lastEditedSessionName_ = sessionName();
    setSessionName(session.longName.value_or(""));
    sessionNameEditable_ = false;
    if (view_) view_->setSessionNameEditable(false);
}

void SessionChooserController::fetchDeliveries(const SimpleSession& session, NameBeforePick before) {
    // Remembers which choice this fetch belongs to. If the pick made choices_ 5 and another pick
    // makes it 6, the answer carrying 5 no longer matches and is dropped, in whatever order the
    // answers arrive.
    const std::uint64_t fetch = choices_;
    // Read here on the main queue and passed by value, so the worker touches neither the settings
    // nor the chooser.
    const std::string server = env_.settings->stringForKey(settingkeys::kServer).value_or("");
    brv::dispatch::postWithReply(
        pool_,
        [server, options = env_.serviceOptions, publicId = session.publicID.value_or("")]() -> FetchAnswer {
            if (server.empty()) return {std::nullopt, "no server"};
            try {
                RecorderService service(server, false, options);
                auto sessions = service.getSessions({publicId});
                if (sessions.empty()) return {std::nullopt, "the server knows no such session"};
                return {std::move(sessions.front()), {}};
            } catch (const std::exception& e) {
                // Failures travel back as text in the answer, so sessionFetched can undo the pick
                // instead of leaving the field locked on a session that was never chosen.
                return {std::nullopt, e.what()};
            }
        },
        brv::dispatch::mainQueue(),
        [weak = weak_from_this(), fetch, session, before = std::move(before)](FetchAnswer answer) {
            if (const auto self = weak.lock()) self->sessionFetched(fetch, session, before, answer);
        });
}

void SessionChooserController::sessionFetched(std::uint64_t fetch, SimpleSession session, const NameBeforePick& before,
                                              const FetchAnswer& answer) {
    // Nothing is restored here: the later choice has already set the name and the editable state,
    // and the saved names would overwrite them.
    if (fetch != choices_) {
        groundwork::BRVLog("Session chooser: the answer for session %s came after a later choice and is dropped",
                           session.publicID.value_or("").c_str());
        return;
    }
    if (answer.session) {
        // Only the deliveries are taken from the server's record; the other fields stay as they
        // were listed.
        session.deliveries = answer.session->deliveries;
        selectedSession_.set(std::move(session));
        return;
    }
    groundwork::BRVLog("Session chooser: session %s was not taken: %s", session.publicID.value_or("").c_str(),
                       answer.failure.c_str());
    // Back to what the field showed before the pick: the earlier choice, or
    // the typed name, still editable.
    lastEditedSessionName_ = before.lastEditedSessionName;
    setSessionName(before.sessionName);
    // The fetch never touched selectedSession_, so it still holds the choice from before the pick:
    // the field is locked again if that was a session, and editable if there was none.
    sessionNameEditable_ = !selectedSession();
    if (view_) {
        view_->setSessionNameEditable(sessionNameEditable_);
        view_->showSessionUnavailable(session.longName.value_or(""));
    }
}

void SessionChooserController::controlTextDidChange(const std::string& text) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The cleaned text is stored and also shown, so the field never differs from the name that
    // will be used.
    setSessionName(groundwork::StringUtil::sanitizeSessionName(text));
}

// The one place that writes sessionName_, which keeps the value and the view in step.
void SessionChooserController::setSessionName(std::string name) {
    sessionName_.set(std::move(name));
    if (view_) view_->showSessionName(sessionName());
}

// Takes the injected clock's wall time in milliseconds and writes it in the user's zone. With a
// short format of "h:mm AP", five past nine and seven seconds ends the name with "9:05:07 AM".
std::string SessionChooserController::defaultSessionName() const {
    const auto since = env_.clock->wallNow().time_since_epoch();
    const auto at = QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(),
                                                   env_.timeZone);
    const QString name = env_.locale.toString(at.date(), QLocale::LongFormat) + QLatin1Char(' ') +
                         env_.locale.toString(at.time(), shortTimeWithSeconds(env_.locale));
    return name.toStdString();
}

// ---------------------------------------------------------------------------
// Folders model

std::vector<SimpleSessionGroup> SessionChooserController::foldersFromController() const {
    // Works on a list of its own, so the merged session is for the caller only and does not reach
    // the folders model.
    std::vector<SimpleSessionGroup> folders = env_.coursesController->content();
    if (!extraSession_) return folders;
    for (auto& folder : folders) {
        // Two missing ids would compare equal, so a folder without an id is ruled out first;
        // otherwise an extra session without a group could land in it.
        if (folder.publicID && folder.publicID == extraSession_->sessionGroupPublicID)
            folder.sessions = extraSessionAddedToSessions(std::move(folder.sessions));
    }
    return folders;
}

std::optional<SimpleSessionGroup> SessionChooserController::folderFromControllerWithGuid(
    const std::string& guid) const {
    // Gives nothing for an id the folders model does not hold, which callers take as the folder
    // being gone. The extra session alone does not bring a folder into being.
    auto folder = env_.coursesController->sessionGroupWithGUID(guid);
    if (folder && extraSession_ && folder->publicID == extraSession_->sessionGroupPublicID)
        folder->sessions = extraSessionAddedToSessions(std::move(folder->sessions));
    return folder;
}

std::vector<SimpleSession> SessionChooserController::extraSessionAddedToSessions(
    std::vector<SimpleSession> sessions) const {
    if (!extraSession_) return sessions;
    // Compared by id, so once the server lists the session its own record is used and the session
    // does not appear twice.
    const bool listed = std::any_of(sessions.begin(), sessions.end(), [&](const SimpleSession& session) {
        return session.publicID == extraSession_->publicID;
    });
    if (!listed) sessions.push_back(*extraSession_);
    return sessions;
}

// ---------------------------------------------------------------------------
// Observers

int SessionChooserController::addSelectedSessionObserver(
    ObservableValue<std::optional<SimpleSession>>::Observer observer) {
    return selectedSession_.addObserver(std::move(observer));
}

int SessionChooserController::addSelectedSessionGroupObserver(
    ObservableValue<std::optional<SimpleSessionGroup>>::Observer observer) {
    return selectedSessionGroup_.addObserver(std::move(observer));
}

int SessionChooserController::addSessionNameObserver(ObservableValue<std::string>::Observer observer) {
    return sessionName_.addObserver(std::move(observer));
}

int SessionChooserController::addExistingSessionsAvailableObserver(ObservableValue<bool>::Observer observer) {
    return existingSessionsAvailable_.addObserver(std::move(observer));
}

}  // namespace brivaro
