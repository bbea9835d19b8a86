/*
 * Runs the sheet shown after a recording, from choosing its texts to posting one result.
 * loadView() picks the variant and stores the main button's action in mainAction_. present() shows
 * that content and, if countdown_ was set, arms two timers, the later of which runs the same
 * action as a click. Edits stay in the input strings and reach the recording only through done()
 * or uploadRecording(). Endings go through dismissWithResult(), where ended_ lets the first one
 * through and turns later ones away.
 */
#include "recorder/App/BRVPostRecordingViewController.h"

#include <utility>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/StringUtil.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/DeckhandExtraction.h"
#include "recorder/Library/Recording.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

namespace {

// Both delays count from present(), so an untouched warning stays up for 300 - 120 = 180 seconds
// before the time-out acts.
constexpr brv::Clock::Seconds kWarningDelay{120.0};
// Change this together with the text below: 300 / 60 = 5, and nothing computes one from the other.
constexpr brv::Clock::Seconds kTimeoutDelay{300.0};
// The warning names the minutes the whole countdown lasts.
constexpr const char* kTimeoutMinutes = "5";

// The sheet's own texts, looked up once.
struct PostRecordingTexts {
    // postRecordingTexts() fills these fields by position. A field added or moved here needs the
    // same change there, and since all are strings the compiler would accept a swapped pair.
    std::string webcastTitle;
    std::string recordingTitle;
    std::string offlineTitle;
    std::string nameCaption;
    std::string folderCaption;
    std::string descriptionCaption;
    std::string leftButton;
    std::string warningFormat;
    std::string deleteMessage;
    std::string deleteDetails;
    std::string offlineHelp;
    std::string keynoteProcessing;
    std::string keynoteProcessed;
};

const PostRecordingTexts& postRecordingTexts() {
    static const PostRecordingTexts texts = [] {
        auto text = [](const char* key) { return brv::Bundle::main().localizedString(key); };
        return PostRecordingTexts{
            text("Webcast Complete"),
            text("Recording Complete"),
            text("Offline Recording Complete"),
            text("Session name"),
            text("Located in folder"),
            text("Enter a description (optional)"),
            text("Delete and record again"),
            text("This session will automatically upload after %@ minutes of inactivity."),
            text("Delete recording?"),
            text("This recording has not yet been uploaded. Are you sure you want to delete it?"),
            text("Offline recordings are saved on your computer and can be uploaded later in Manage Recordings"),
            text("Please avoid using Keynote while we process your slides."),
            text("Keynote slides have been processed.")};
    }();
    return texts;
}

// Replaces the first "%@" only, so "after %@ minutes" with "5" becomes "after 5 minutes". A format
// without the placeholder comes back unchanged.
std::string withArgument(std::string format, const std::string& argument) {
    if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, argument);
    return format;
}

// An absent value and an empty one count the same.
bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

BRVPostRecordingViewController::BRVPostRecordingViewController(AppContext& context, recorder::Recording& recording,
                                                               PostRecordingView& view)
    : context_(context), recording_(recording), view_(view) {
    if (context_.deckhand) {
        std::weak_ptr<bool> alive = alive_;
        keynoteObservation_ = context_.deckhand->addExtractionFinishedObserver([this, alive] {
            // alive has to be tested first: ended_ is read through this, which may be gone when
            // the notice comes.
            if (alive.expired() || ended_) return;
            view_.showKeynoteInfo(KeynoteInfo::Processed);
        });
    }
}

BRVPostRecordingViewController::~BRVPostRecordingViewController() {
    if (keynoteObservation_ && context_.deckhand)
        context_.deckhand->removeExtractionFinishedObserver(*keynoteObservation_);
}

PostRecordingContent BRVPostRecordingViewController::loadView() {
    const PostRecordingTexts& text = postRecordingTexts();
    const bool loggedIn = context_.loginController && context_.loginController->loggedIn();
    const bool hasServer = hasText(recording_.Server());
    // A login alone isn't enough: logged in with the server set to "", hasText() is false and the
    // recording counts as offline.
    const bool offline = !loggedIn || !hasServer;
    // True only when the recording isn't offline, so the offline branch below can't hide a running
    // countdown.
    countdown_ = loggedIn && hasServer && context_.settings.boolForKey(brivaro::settingkeys::kAutoUpload);

    PostRecordingContent content;
    content.keynoteProcessed = text.keynoteProcessed;
    content.keynoteProcessing = text.keynoteProcessing;
    content.offlineHelp = text.offlineHelp;
    content.nameCaption = text.nameCaption;
    content.folderCaption = text.folderCaption;
    content.descriptionCaption = text.descriptionCaption;
    content.title = text.recordingTitle;
    content.mainButtonTitle = groundwork::BRVLocalizedDoneButtonTitle.str();
    mainAction_ = &BRVPostRecordingViewController::done;
    // The order of these tests matters. A webcast comes first and keeps its own title and the
    // done() action, even when nobody is logged in or automatic upload is on.
    if (recording_.isBroadcast()) {
        content.title = text.webcastTitle;
        content.leftButtonHidden = true;
    } else if (offline) {
        content.title = text.offlineTitle;
        content.offlineHelpShown = true;
    } else if (countdown_) {
        content.mainButtonTitle = groundwork::BRVLocalizedUploadButtonTitle.str();
        mainAction_ = &BRVPostRecordingViewController::uploadRecording;
    }
    content.leftButtonTitle = text.leftButton;

    // Starting from the recording's own values means that a field the user never touches is
    // written back with what it held.
    inputSessionName_ = recording_.SessionName().value_or("");
    inputSessionDescription_ = recording_.SessionDescription().value_or("");
    content.sessionName = inputSessionName_;
    content.sessionDescription = inputSessionDescription_;
    content.folderName = recording_.SessionGroupName().value_or("");
    // Filled in for every variant, but shown only when the warning timer fires.
    content.warning = withArgument(text.warningFormat, kTimeoutMinutes);
    return content;
}

void BRVPostRecordingViewController::present(std::function<void(BRVPostRecordingViewResult)> finished) {
    BRV_CHECK_ON_MAIN_QUEUE();
    finished_ = std::move(finished);
    // loadView() has finished before show() is entered, so mainAction_ and countdown_ are settled
    // before the view can report a click.
    view_.show(loadView(), *this);
    if (recording_.hasAKeynoteStream()) view_.showKeynoteInfo(KeynoteInfo::InProgress);
    if (!countdown_) return;
    // Armed only now that the sheet shows: the user gets the whole five minutes.
    std::weak_ptr<bool> alive = alive_;
    automaticDismissalMessageTimer_ =
        brv::dispatch::scheduleOnce(context_.clock, kWarningDelay, brv::dispatch::mainQueue(), [this, alive] {
            if (!alive.expired()) showAutomaticDismissalWarning();
        });
    automaticDismissalTimeoutTimer_ =
        brv::dispatch::scheduleOnce(context_.clock, kTimeoutDelay, brv::dispatch::mainQueue(), [this, alive] {
            // Takes the same path as a click, so text typed so far is saved too. With automatic
            // upload on and no webcast, the sheet ends here with Upload.
            if (!alive.expired()) (this->*mainAction_)();
        });
}

void BRVPostRecordingViewController::showAutomaticDismissalWarning() {
    if (ended_) return;
    view_.showKeynoteInfo(KeynoteInfo::Hidden);
    view_.showWarning(true);
}

// Stops the countdown for good, as nothing arms the timers again. A timer that has fired still
// counts as set, so a touch at 200 seconds takes the warning down and stops the time-out. Without
// a countdown the early return leaves the Keynote note as it is.
void BRVPostRecordingViewController::cancelAutomaticDismissal() {
    if (!automaticDismissalMessageTimer_ && !automaticDismissalTimeoutTimer_) return;
    view_.showWarning(false);
    view_.showKeynoteInfo(KeynoteInfo::Hidden);
    automaticDismissalMessageTimer_.reset();
    automaticDismissalTimeoutTimer_.reset();
}

void BRVPostRecordingViewController::mainButtonClicked() { (this->*mainAction_)(); }

void BRVPostRecordingViewController::leftButtonClicked() { deleteRecording(); }

// Typing doesn't stop the countdown here; editingBeganOrEnded() does that.
void BRVPostRecordingViewController::sessionNameChanged(const std::string& text) {
    inputSessionName_ = groundwork::StringUtil::sanitizeSessionName(text);
}

void BRVPostRecordingViewController::sessionDescriptionChanged(const std::string& text) {
    inputSessionDescription_ = text;
}

void BRVPostRecordingViewController::editingBeganOrEnded() { cancelAutomaticDismissal(); }

void BRVPostRecordingViewController::done() {
    if (ended_) return;
    cancelAutomaticDismissal();
    // Must come before the dismissal, so that whoever receives the result finds the new name and
    // description in the recording.
    updateRecordingWithUserInput();
    dismissWithResult(Done);
}

void BRVPostRecordingViewController::uploadRecording() {
    if (ended_) return;
    cancelAutomaticDismissal();
    updateRecordingWithUserInput();
    dismissWithResult(Upload);
}

// Unlike done(), leaves the recording as it was: text typed into the sheet is dropped.
void BRVPostRecordingViewController::resumeRecording() {
    cancelAutomaticDismissal();
    dismissWithResult(ResumeRecording);
}

void BRVPostRecordingViewController::deleteRecording() {
    if (ended_) return;
    // Stopped before the question is asked, so the time-out can't end the sheet while the alert is
    // open. It stays stopped if the user then cancels.
    cancelAutomaticDismissal();
    const PostRecordingTexts& text = postRecordingTexts();
    AppAlert alert;
    alert.style = AppAlert::Style::Critical;
    alert.title = text.deleteMessage;
    alert.informativeText = text.deleteDetails;
    // The answer is an index into this list, 0 for Cancel and 1 for Delete. Reordering the buttons
    // means changing kDeleteButton as well.
    alert.buttons = {groundwork::BRVLocalizedCancelButtonTitle.str(), groundwork::BRVLocalizedDeleteButtonTitle.str()};
    std::weak_ptr<bool> alive = alive_;
    view_.runAlert(alert, [this, alive](std::size_t button) {
        constexpr std::size_t kDeleteButton = 1;
        if (!alive.expired() && button == kDeleteButton) dismissWithResult(Delete);
    });
}

// An empty field leaves the recording's value alone: if the name "Demo" is cleared to "", the
// session is still called "Demo".
void BRVPostRecordingViewController::updateRecordingWithUserInput() {
    // Sanitised here as well: a name that never went through the field's
    // change notice (pasted, or set before the sheet showed) must not reach
    // the server with control characters either.
    if (!inputSessionName_.empty())
        recording_.setSessionName(groundwork::StringUtil::sanitizeSessionName(inputSessionName_));
    if (!inputSessionDescription_.empty()) recording_.setSessionDescription(inputSessionDescription_);
}

void BRVPostRecordingViewController::dismissWithResult(BRVPostRecordingViewResult result) {
    if (ended_) return;
    // Set before the view is told to go, so that input it reports while closing can't end the
    // sheet a second time.
    ended_ = true;
    view_.dismiss();
    // Posted rather than called, so finished runs after this method has returned. The task owns
    // the callback and doesn't hold this, which lets the controller be destroyed before it runs.
    if (finished_) brv::dispatch::mainQueue().async([finished = std::move(finished_), result] { finished(result); });
}

}  // namespace brivaro::app
