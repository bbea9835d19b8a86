/*
 * Ends recordings still marked as recording when a recovery pass starts, then, on a later request,
 * offers to record again into the session of the newest one. Both requests become jobs in one
 * deque that run one after another on the main queue, so an offer sees the result of a finished
 * pass. A pass walks Guids: each recording's manifest is written on a serial queue, then the main
 * queue marks it stopped or failed and moves on. The pass leaves the newest recording's Guid in
 * the shared Core, where the offer picks it up, asks the service for the session and shows the
 * question.
 */
#include "recorder/App/RecoveryController.h"

#include <QDateTime>
#include <QLocale>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "base/Error.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/ListedRecordings.h"
#include "recorder/App/RecordingWindow.h"
#include "recorder/App/ShellActions.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Services/LoginController.h"
#include "recorder/Services/RecorderService.h"

namespace brivaro::app {

namespace {

using groundwork::BRVLog;
using recorder::Recording;

// The two texts of the question. In resumeDetails the first placeholder takes the session's long
// name and the second the start time, so a translation may swap their order.
struct RecoveryTexts {
    std::string resumeMessage;
    std::string resumeDetails;
};

// Looked up in the bundle on the first call and kept from then on, so a later call returns the
// same strings.
const RecoveryTexts& recoveryTexts() {
    static const RecoveryTexts shared = [] {
        const brv::Bundle& bundle = brv::Bundle::main();
        return RecoveryTexts{
            bundle.localizedString(
                "The last recording was abnormally terminated. Would you like to resume recording to this session?"),
            bundle.localizedString("Session: %1$@\nStart Time: %2$@")};
    }();
    return shared;
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for the
// negative values a plain char can hold.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// For the log: UTC with milliseconds, so a time of 0 ms gives 1970-01-01T00:00:00.000Z.
std::string isoTime(const std::optional<recorder::Entity::Date>& date) {
    if (!date) return "none";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// One line for the log. A missing State prints as 0, so the log can't tell it from a stored 0.
std::string describe(const Recording& recording) {
    return "Guid: " + recording.Guid().value_or("none") + ", State: " + std::to_string(recording.State().value_or(0)) +
           ", SessionID: " + recording.SessionID().value_or("none") +
           ", SessionName: " + recording.SessionName().value_or("none") +
           ", Server: " + recording.Server().value_or("none") + ", StartTime: " + isoTime(recording.StartTime()) +
           ", Streams: " + std::to_string(recording.Streams().size());
}

std::string describe(const SimpleSession& session) {
    return "publicID: " + session.publicID.value_or("none") + ", longName: " + session.longName.value_or("none") +
           ", sessionGroupPublicID: " + session.sessionGroupPublicID.value_or("none");
}

// The start time as a time of day with seconds, without the date or the zone.
std::string timeOfDay(const std::optional<recorder::Entity::Date>& date, const RecoveryController::Options& options) {
    if (!date) return "";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    // Qt's long format can carry the zone as the letter t, which a bare QTime can't fill. With
    // "h:mm:ss AP t", removing it leaves "h:mm:ss AP " and trimming drops the trailing blank, so
    // 14:05:09 reads 2:05:09 PM.
    QString format = options.locale.timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms, options.timeZone).time();
    return options.locale.toString(time, format.trimmed()).toStdString();
}

// Each stream's audio level file stays on disk but is no upload of the
// recording any more; a stream has at most one.
void removeLevelFileEntries(recorder::RecordingStore& store, const Recording& recording) {
    for (recorder::Stream* stream : recording.Streams()) {
        for (recorder::FileUpload* file : stream->Files()) {
            const std::string extension = std::filesystem::path(file->localPath().value_or("")).extension().string();
            if (lowercase(extension) == ".dat") {
                // The loop over this stream's files ends right after the delete, so it doesn't go
                // on through a collection that has just lost an entry.
                store.deleteObject(file);
                break;
            }
        }
    }
    store.saveManagedObjects();
}

// Replaces the file whole; the reason when it cannot.
std::optional<std::string> writeWhole(const std::string& path, const std::optional<std::string>& data) {
    if (!data) return "the manifest could not be built";
    // QSaveFile writes to a temporary file and puts it in place on commit. If opening, writing or
    // a short write fails, commit isn't reached and a manifest already at the path stays as it
    // was.
    QSaveFile file(QString::fromStdString(path));
    if (file.open(QIODevice::WriteOnly) &&
        file.write(data->data(), static_cast<qint64>(data->size())) == static_cast<qint64>(data->size()) &&
        file.commit()) {
        return std::nullopt;
    }
    return file.errorString().toStdString();
}

}  // namespace

// Kept by a shared_ptr so that work coming back from the serial queue, the service or the alert
// can hold a weak reference and drop out once the controller is gone.
struct RecoveryController::Core : std::enable_shared_from_this<Core> {
    // A request's work on the main queue; it calls done() once, when a later
    // request may begin.
    using Job = std::function<void()>;

    Core(AppContext& c, Options o)
        : context(c),
          options(std::move(o)),
          queue(std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".recovery")) {}

    void request(Job job);
    void startNext();
    void done();

    void recoverNext(std::vector<std::string> guids, std::size_t index);
    void manifestWritten(std::vector<std::string> guids, std::size_t index, std::optional<std::string> failure);
    void endRecording(Recording& recording, const std::optional<std::string>& failure);
    void remember(const Recording& recording);

    void offer();
    void askToResume(const std::optional<SimpleSession>& session, const brv::Error& error,
                     std::optional<recorder::Entity::Date> startTime);

    Recording* recordingWithGuid(const std::string& guid) const;
    template <class Work>
    void postToMain(Work work) {
        // The work is wrapped in a std::function, so whatever it captures must be copyable. It
        // relies on weak_from_this, which is empty until a shared_ptr owns Core, so the
        // constructor can't post.
        brv::dispatch::postToMainWeakly<Core>(weak_from_this(), std::function<void(Core&)>(std::move(work)));
    }

    AppContext& context;
    const Options options;
    // Ended by the controller's destructor: it finishes what it was given,
    // which reaches the main queue through weak references only.
    std::unique_ptr<brv::dispatch::SerialQueue> queue;
    // Owned by the main queue.
    std::deque<Job> jobs;
    // True from the first request until startNext finds the deque empty, which covers the turns
    // between two jobs as well.
    bool busy = false;
    // The Guid of the newest recording the last pass ended.
    std::optional<std::string> remembered;
    // Read only while remembered is set, so it needn't be cleared together with it.
    std::optional<recorder::Entity::Date> rememberedStart;
};

// The job is started in a later turn, so it never runs inside the caller. While busy, appending is
// enough: the running job's done() leads to startNext, which takes the next one.
void RecoveryController::Core::request(Job job) {
    BRV_CHECK_ON_MAIN_QUEUE();
    jobs.push_back(std::move(job));
    if (!busy) {
        busy = true;
        postToMain([](Core& core) { core.startNext(); });
    }
}

void RecoveryController::Core::startNext() {
    if (jobs.empty()) {
        busy = false;
        return;
    }
    // The job is moved out and popped before it runs, so it may add further requests to the deque
    // while its own captures stay alive in the local.
    Job job = std::move(jobs.front());
    jobs.pop_front();
    job();
}

void RecoveryController::Core::done() {
    postToMain([](Core& core) { core.startNext(); });
}

// Null when the recording has left the store. Steps on different turns pass Guids and look the
// record up again here, because a Recording pointer may not outlast a turn.
Recording* RecoveryController::Core::recordingWithGuid(const std::string& guid) const {
    for (Recording* recording : context.store().recordings()) {
        if (recording->Guid() == guid) return recording;
    }
    return nullptr;
}

void RecoveryController::Core::remember(const Recording& recording) {
    // An empty optional sorts before any date, so a recording without a start time never replaces
    // a remembered one. Starts of 10:00, none and 10:05 leave 10:05 remembered; on a tie the
    // earlier visited one stays.
    if (remembered && recording.StartTime() <= rememberedStart) return;
    remembered = recording.Guid();
    rememberedStart = recording.StartTime();
}

void RecoveryController::Core::recoverNext(std::vector<std::string> guids, std::size_t index) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Also ends a pass that found nothing, since an empty list has size 0.
    if (index == guids.size()) return done();
    Recording* recording = recordingWithGuid(guids[index]);
    if (!recording || recording->State() != recorder::BRVRecordingStateRecording) {
        // The recording was deleted or changed state since the pass listed it. Going on through a
        // posted turn, not a direct call, keeps the stack flat however many are skipped.
        return postToMain([guids = std::move(guids), index](Core& core) { core.recoverNext(guids, index + 1); });
    }
    BRVLog("Recoverying incomplete recording:\n%s", describe(*recording).c_str());
    // Done before the outcome is known, so a recording whose manifest then fails can still be the
    // one offered.
    remember(*recording);
    if (recording->Streams().empty()) {
        // Without streams no manifest is written, and with no failure to report the recording ends
        // as stopped.
        return manifestWritten(std::move(guids), index, std::nullopt);
    }
    recorder::RecordingStore& store = context.store();
    // Must come before the manifest is built, so that it is built from the files that remain.
    removeLevelFileEntries(store, *recording);
    std::string path = recorder::manifestPathForRecording(*recording);
    std::optional<std::string> data = recorder::serializedManifest(
        recording->getXMLElementAndValidate(false, context.loginController->shouldUseNewUploadApi()));
    // The manifest text is finished on the main queue, and only strings and the index cross to the
    // serial queue; no record is touched there.
    queue->async([owner = weak_from_this(), guids = std::move(guids), index, path = std::move(path),
                  data = std::move(data)]() mutable {
        std::optional<std::string> failure = writeWhole(path, data);
        if (failure) failure = "Failed to write the recording manifest " + path + ": " + *failure;
        brv::dispatch::postToMainWeakly<Core>(
            owner, [guids = std::move(guids), index, failure = std::move(failure)](Core& core) mutable {
                core.manifestWritten(std::move(guids), index, std::move(failure));
            });
    });
}

// The recording may have been deleted during the write. Then nothing is ended, but the pass still
// goes on to the next Guid, otherwise done() would never be called and later requests would wait
// forever.
void RecoveryController::Core::manifestWritten(std::vector<std::string> guids, std::size_t index,
                                               std::optional<std::string> failure) {
    if (Recording* recording = recordingWithGuid(guids[index])) endRecording(*recording, failure);
    postToMain([guids = std::move(guids), index](Core& core) { core.recoverNext(guids, index + 1); });
}

void RecoveryController::Core::endRecording(Recording& recording, const std::optional<std::string>& failure) {
    if (failure) {
        // Failed, it waits for the user's Retry rather than being handed on
        // for upload without a manifest.
        groundwork::BRVLogError("%s", failure->c_str());
        recording.setState(recorder::BRVRecordingStateFailed);
        recording.setFaultType(recorder::BRVRecordingFaultTypeRecording);
        recording.setFaultString(*failure);
        context.store().saveManagedObjects();
        return;
    }
    // The stopped state is set and saved before the readiness check, so the check meets a
    // recording that has already ended.
    recording.setState(recorder::BRVRecordingStateStopped);
    context.store().saveManagedObjects();
    recording.checkIfReadyToUpload();
}

// Each path calls done() exactly once. Returning on a different server leaves remembered set, so a
// later request tries again; the other paths clear it, so a recording is offered at most once per
// pass.
void RecoveryController::Core::offer() {
    BRV_CHECK_ON_MAIN_QUEUE();
    Recording* recording = remembered ? recordingWithGuid(*remembered) : nullptr;
    if (!recording) {
        remembered.reset();
        return done();
    }
    // Kept for a later sign-in to its own site.
    if (lowercase(recording->Server().value_or("")) != lowercase(context.loginController->server())) return done();
    const std::string sessionId = recording->SessionID().value_or("");
    const auto startTime = recording->StartTime();
    remembered.reset();
    // The job ends here, before the service is asked, so neither a slow answer nor an open
    // question holds up later requests. What is needed afterwards was copied out above, as the
    // record may be gone by then.
    done();
    // An offline recording is never offered.
    if (sessionId.empty()) return;
    std::shared_ptr<RecorderService> service = context.environment.service();
    // The call runs on the same serial queue as the manifest writes, so a write queued after it
    // waits for the answer. The captured shared_ptr keeps the service alive until then.
    queue->async([owner = weak_from_this(), service, sessionId, startTime] {
        brv::Error error;
        std::optional<SimpleSession> session = service->getWriteableSession(sessionId, &error);
        brv::dispatch::postToMainWeakly<Core>(owner, [session = std::move(session), error, startTime](Core& core) {
            core.askToResume(session, error, startTime);
        });
    });
}

// Without a writeable session the reason is logged and the user isn't asked anything.
void RecoveryController::Core::askToResume(const std::optional<SimpleSession>& session, const brv::Error& error,
                                           std::optional<recorder::Entity::Date> startTime) {
    if (!session) {
        BRVLog("Failed calling GetWriteableSession API: %s", error.message().c_str());
        return;
    }
    BRVLog("Asking if restarting incomplete recording:\n %s", describe(*session).c_str());
    AppAlert alert;
    alert.style = AppAlert::Style::Informational;
    alert.presentation = AppAlert::Presentation::Modal;
    alert.title = recoveryTexts().resumeMessage;
    alert.informativeText = groundwork::fillLocalizedFormat(
        recoveryTexts().resumeDetails, {session->longName.value_or(""), timeOfDay(startTime, options)});
    alert.buttons = {groundwork::BRVLocalizedYesButtonTitle.str(), groundwork::BRVLocalizedNoButtonTitle.str()};
    // Button 0 is Yes, the first in the list above. The answer may come after the controller has
    // gone, hence the lock. The session is preselected before the new recording is requested.
    context.alerts.runAlert(alert, [owner = weak_from_this(), session = *session](std::size_t button) {
        const auto core = owner.lock();
        if (!core || button != 0) return;
        core->context.recordingWindow->setPreSelectedSession(session);
        core->context.shell->newRecording();
    });
}

RecoveryController::RecoveryController(AppContext& context) : RecoveryController(context, Options()) {}

RecoveryController::RecoveryController(AppContext& context, Options options)
    : core_(std::make_shared<Core>(context, std::move(options))) {}

RecoveryController::~RecoveryController() {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Ended while Core still exists. Results it posts can't run before this destructor leaves the
    // main queue, and by then their weak references have normally expired.
    core_->queue.reset();
}

void RecoveryController::recoverIncompleteRecordings() {
    // The job lives in Core's own deque, so a plain reference is enough; a shared_ptr would make
    // Core own itself until the job ran.
    core_->request([&core = *core_] {
        // A new pass drops an offer that is still waiting from an earlier one.
        core.remembered.reset();
        core.rememberedStart.reset();
        std::vector<std::string> guids;
        for (Recording* recording : listedRecordings(core.context.store())) {
            // A recording without a Guid is left out, since the later steps find it again by that
            // value.
            if (recording->State() == recorder::BRVRecordingStateRecording && recording->Guid()) {
                guids.push_back(*recording->Guid());
            }
        }
        core.recoverNext(std::move(guids), 0);
    });
}

// Called during a pass, this waits behind it in the deque, so the offer concerns the newest
// recording of the whole pass.
void RecoveryController::restartIncompleteRecordingOnLogin() {
    core_->request([&core = *core_] { core.offer(); });
}

}  // namespace brivaro::app
