/*
 * Uploads recordings by handing them as JSON jobs to a daemon on this machine over HTTP, and
 * copies the daemon's progress back into them. A request first saves the recording's new state;
 * handleRecordingState() then derives the job state from it, and the job goes out by PUT once the
 * folder's permissions have been set. In the other direction, polls of the job list update the
 * followed recordings and hand over again those that should be uploading but have no job. Poll
 * numbers and a per-recording count of hand-overs underway keep a late poll reply from causing a
 * second hand-over. Replies arrive asynchronously, so callbacks test alive_ before they use the
 * client, and those that need a recording look it up again by its guid.
 */
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <unistd.h>

#include <filesystem>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Library/BRVJSONRequest.h"
#include "recorder/Library/BRVRemoteUploadJobAdditions.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "recorder/Library/RecordingManifest.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Library/UploadClientServices.h"
#include "recorder/Library/Utility.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace recorder {

using groundwork::BRVLog;
using groundwork::BRVLogError;
using liftwell::BRVRemoteUploadJob;
using liftwell::BRVUploadJobState;
namespace fs = std::filesystem;

namespace {

// The alert texts, looked up in the main bundle once and then kept for the life of the process.
// The %1$@ and %2$@ places are filled by fillLocalizedFormat() when an alert is shown, so a
// translation may put them in a different order.
struct ClientTexts {
    std::string uploadsRestoredAlertTitle;
    std::string uploadsBlockedAlertTitle;
    std::string uploadsBlockedAlertMessage;
    std::string brivaroApplicationMovedAlertTitle;
    std::string brivaroApplicationMovedAlertMessage;
    std::string uploadRequestFailedAlertTitleFormatString;
    std::string uploadRequestFailedAlertMessageFormatString;
    static const ClientTexts& shared() {
        const brv::Bundle& bundle = brv::Bundle::main();
        // A function-local static: the lookups run on the first call, and later calls return the
        // same object. The initializers must stay in the order of the fields, because they are
        // matched by position.
        static const ClientTexts texts{
            bundle.localizedString("Solved: Uploads have been restored"),
            bundle.localizedString("Problem: uploads are blocked"),
            bundle.localizedString("The upload process has not started. Your system is unable to upload content to the "
                                   "Brivaro server. Check your network connection."),
            bundle.localizedString("Brivaro has been moved, and uploads are blocked"),
            bundle.localizedString(
                "Brivaro has been moved from the /Applications folder to a different location. Please exit Brivaro, "
                "move the application back to /Applications, and then reboot your Mac. You can create an alias to "
                "Brivaro on your Desktop, but the Brivaro application must remain in the /Applications folder."),
            bundle.localizedString("Failed to post job to upload daemon for recording %1$@"),
            bundle.localizedString("Recording %1$@\n\nError %2$@"),
        };
        return texts;
    }
};

// A missing error is written as "(null)", so log lines can be built without testing for it first.
std::string describe(const std::optional<brv::Error>& error) {
    return error ? error->message() : std::string("(null)");
}

// The daemon listens on the loopback interface only, and the requests carry
// its access token in the clear: a host name that is not a loopback one can
// never be the daemon, so it is not used.
bool isLoopbackHost(const std::string& host) {
    // The name is compared exactly, so "Localhost" or "localhost." is not accepted.
    if (host == "localhost") return true;
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The recording's own folder is a subfolder of LocalFolder() named by the guid: "/rec" and "ab12"
// give "/rec/ab12". This is the folder whose permissions are set and which the job's files must
// belong to.
std::string recordingFolder(const Recording& recording) {
    return (fs::path(recording.LocalFolder().value_or("")) / recording.Guid().value_or("")).string();
}

}  // namespace

// A path given at build time through BRV_INSTALLED_BRIVARO takes precedence over the built-in one.
// Options can replace either at run time.
std::string BRVOldLiftwellClient::installedApplicationPath() {
#ifdef BRV_INSTALLED_BRIVARO
    return BRV_INSTALLED_BRIVARO;
#else
    return "/usr/local/bin/Brivaro";
#endif
}

BRVOldLiftwellClient::BRVOldLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock)
    : BRVOldLiftwellClient(context, loginController, permissionsHelper, clock, Options()) {}

// The link is given two callbacks, one that polls the daemon and one that reports its absence or
// return. Both capture this, so the link must not outlive the client; as a member it cannot.
BRVOldLiftwellClient::BRVOldLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock,
                                           Options options)
    : FinalizingLiftwellClient(context, loginController, permissionsHelper, clock, "BRVOldLiftwellClient"),
      options_(std::move(options)),
      link_(clock, kPollInterval, {[this] { checkStatusForRecordings(); }, [this] { alertForMissingDaemon(); }}) {
    // The default path is filled in before the link starts, because alertForMissingDaemon() tests
    // this path to choose its text.
    if (options_.installedApplicationPath.empty()) options_.installedApplicationPath = installedApplicationPath();
    // The result is dropped on purpose: the call loads the texts now, so that the first alert does
    // not have to.
    ClientTexts::shared();
    followUnfinishedRecordings();
    // Started last, when the options are complete and the unfinished recordings are already
    // followed, so the first poll can match its jobs to recordings.
    link_.start(options_.locatorDirectory, options_.fileEventsLatency);
}

// The list holds weak pointers, so requests that have already ended fail to lock and are skipped.
BRVOldLiftwellClient::~BRVOldLiftwellClient() {
    // A request holds itself until it ends; nobody is left for its answer.
    for (const auto& sent : requests_)
        if (auto request = sent.lock()) request->cancel();
}

// --- The daemon ---

void BRVOldLiftwellClient::invalidate() { link_.invalidate(); }

// Works as a two-state switch on missingDaemonMessageShown_. The first call without a daemon shows
// the problem and sets the flag, and further calls stay silent. The first call after the daemon is
// found again clears the flag and shows that uploads are restored. A daemon that was never
// reported missing causes no alert.
void BRVOldLiftwellClient::alertForMissingDaemon() {
    const ClientTexts& texts = ClientTexts::shared();
    if (!hasLocatedService() && !missingDaemonMessageShown_) {
        // An executable at the installed path means that the application is in its place and the
        // daemon just isn't reachable; otherwise the user is told that the application has been
        // moved.
        if (::access(options_.installedApplicationPath.c_str(), X_OK) == 0) {
            loginController_.showCriticalSheet(texts.uploadsBlockedAlertTitle, texts.uploadsBlockedAlertMessage,
                                               groundwork::BRVLocalizedOKButtonTitle);
        } else {
            // The overload with an error code does not throw. If the link cannot be read, the path
            // is empty and the alert is still shown.
            std::error_code ec;
            fs::path running = fs::read_symlink("/proc/self/exe", ec);
            BRVLog("Nagging for moved Brivaro.App, which is now in %s instead of %s", running.c_str(),
                   options_.installedApplicationPath.c_str());
            loginController_.showCriticalSheet(texts.brivaroApplicationMovedAlertTitle,
                                               texts.brivaroApplicationMovedAlertMessage,
                                               groundwork::BRVLocalizedOKButtonTitle);
        }
        // Set after either text, so both kinds of problem share one alert per outage.
        missingDaemonMessageShown_ = true;
    } else if (hasLocatedService() && missingDaemonMessageShown_) {
        missingDaemonMessageShown_ = false;
        loginController_.showSheet(texts.uploadsRestoredAlertTitle, "", groundwork::BRVLocalizedOKButtonTitle);
    }
}

const std::string& BRVOldLiftwellClient::daemonHostname() {
    if (!cachedDaemonHostname_) {
        std::string host = "127.0.0.1";
        std::optional<std::string> configured =
            context_.environment().settings().stringForKey(brivaro::settingkeys::kDaemonHostname);
        if (configured && !configured->empty()) {
            if (isLoopbackHost(*configured)) {
                host = *configured;
            } else {
                BRVLogError("Ignoring DaemonHostname %s: the upload daemon is only reached on this machine",
                            configured->c_str());
            }
        }
        BRVLog("Using %s as a domain name for the daemon", host.c_str());
        cachedDaemonHostname_ = host;
    }
    return *cachedDaemonHostname_;
}

// Builds the address anew for each request, since the port belongs to the daemon currently
// located. An empty id gives the address of the whole list, "/jobs". Other ids are percent-encoded
// so that they remain one path segment: "a/b" becomes "/jobs/a%2Fb".
std::string BRVOldLiftwellClient::jobURL(const std::string& jobId) {
    std::string url = "http://" + daemonHostname() + ":" + std::to_string(link_.port());
    if (jobId.empty()) return url + "/jobs";
    return url + "/jobs/" + QUrl::toPercentEncoding(QString::fromStdString(jobId)).toStdString();
}

// Creates a request without sending it. The caller sets what else it needs, such as a timeout, and
// then starts it with performRequestSuccess(). Without a published token the request carries no
// Authorization header.
std::shared_ptr<BRVJSONRequest> BRVOldLiftwellClient::makeRequest(const std::string& url, const std::string& method,
                                                                  std::optional<QJsonValue> body) {
    auto request = BRVJSONRequest::initWithURL(url, method, std::move(body), clock_);
    // Read for each request: a restarted daemon publishes a new token.
    if (std::optional<std::string> token = link_.accessToken()) {
        request->setValueForHTTPHeaderField("Bearer " + *token, "Authorization");
    }
    // Drops the entries of finished requests first; otherwise the list would grow by one with each
    // poll.
    std::erase_if(requests_, [](const std::weak_ptr<BRVJSONRequest>& sent) { return sent.expired(); });
    requests_.push_back(request);
    return request;
}

// --- Status ---

void BRVOldLiftwellClient::checkStatusForRecordings() {
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        return;
    }
    auto request = makeRequest(jobURL(""), "GET", std::nullopt);
    // A poll gets its own time limit, unlike the requests that hand over or delete a job.
    request->setTimeoutInterval(kPollTimeout);
    // The reply can come after the client is gone. The callbacks hold this weak pointer and return
    // before touching a member once it has expired.
    std::weak_ptr<bool> alive = alive_;
    // The number is copied into the callback, so the reply is judged by when its poll was sent,
    // not by when it arrived. If poll 4 is answered after poll 5 was sent, it still counts as poll
    // 4.
    const int64_t poll = ++pollsSent_;
    request->performRequestSuccess(
        [this, alive, poll](const QJsonValue& json, const brv::http::Response&) {
            if (alive.expired()) return;
            // Counts answered polls, while pollsSent_ counts sent ones; the two differ while a
            // poll is underway or after one has failed.
            ++countCheckStatus_;
            std::set<std::string> found;
            for (const QJsonValue& element : json.toArray()) {
                BRVRemoteUploadJob job = BRVRemoteUploadJob::jobFromDictionary(element.toObject(), false);
                std::string id = job.jobID().value_or("");
                // Ids of jobs without a followed recording are collected too, but nothing else is
                // done with them. An empty job list is meaningful: it makes each followed upload a
                // candidate for another hand-over.
                found.insert(id);
                if (Recording* recording = followedRecording(id)) updateRecordingFromJob(recording, job);
            }
            verifyRunningJobsExistForFoundJobIds(found, poll);
        },
        [alive](const std::optional<brv::Error>& error, const std::optional<brv::http::Response>&) {
            if (alive.expired()) return;
            // A failed poll changes no recording. In particular it does not reach the check for
            // missing jobs, so an unreachable daemon is not mistaken for one that has lost its
            // jobs.
            BRVLog("Failed to poll daemon for recording status %s", describe(error).c_str());
        });
}

// Carries one job of the daemon into its recording: first a detected restart, then the state, then
// the progress of the files.
void BRVOldLiftwellClient::updateRecordingFromJob(Recording* recording, const BRVRemoteUploadJob& job) {
    // A recording already marked as restarted is not reported again. Otherwise the restart is
    // announced and the job is sent back with the state the daemon reported, with no one waiting
    // for the result.
    if (job.restarting() && !recording->isRestarted()) {
        BRVLog("Detected a restart of recording %s", recording->SessionName().value_or("(null)").c_str());
        loginController_.postFileUploadRestarted(*recording);
        updateJobState(job.state(), recording, nullptr, nullptr);
    }
    switch (job.state()) {
    case liftwell::kJobStateErrored:
        recording->setState(BRVRecordingStateFailed);
        recording->setFaultType(BRVRecordingFaultTypeUpload);
        recording->setFaultString(job.error());
        context_.saveManagedObjects();
        break;
    case liftwell::kJobStateCompleted:
        recording->setState(BRVRecordingStateUploaded);
        recording->setFaultString(std::nullopt);
        // Saved before the job is deleted. In the reverse order, an exit between the two steps
        // could leave a recording stored as uploading with no job, and it would be handed over
        // again.
        context_.saveManagedObjects();
        deleteJobWithID(job.jobID().value_or(""));
        break;
    case liftwell::kJobStateRunning:
        recording->setState(BRVRecordingStateUploading);
        recording->setFaultString(std::nullopt);
        context_.saveManagedObjects();
        break;
    // Other states, such as paused, leave the recording's state and fault as they are; the file
    // progress below is still copied.
    default: break;
    }
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            for (const liftwell::BRVRemoteUploadFile& jobFile : job.fileList()) {
                // Files are paired by local path, compared as plain strings, so both sides must
                // spell the path the same way. A file that the job does not list keeps its earlier
                // values.
                if (file->localPath() != jobFile.localPath()) continue;
                file->setIsUploaded(jobFile.closed());
                file->setBytesUploaded(jobFile.bytesUploaded());
            }
        }
    }
    // Comes after the loops, because the total has to be computed from the new values of the
    // files.
    recording->updateUploadProgress();
}

// For callers without a poll number. One more than pollsSent_ is greater than any number noted at
// the end of a hand-over, so only a hand-over still underway holds a recording back.
void BRVOldLiftwellClient::verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds) {
    verifyRunningJobsExistForFoundJobIds(foundIds, pollsSent_ + 1);
}

// Finds recordings that are marked as uploading but have no job at the daemon, for example after
// it has lost its list, and hands them over again. Deleted recordings and those that
// mayHandOverAgain() holds back are left alone.
void BRVOldLiftwellClient::verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds, int64_t poll) {
    // Collected first and handled after the loop, because handling a recording goes through
    // follow() and should not happen while recordingMap_ is being walked.
    std::vector<Recording*> again;
    for (auto& [guid, followed] : recordingMap_) {
        if (!followed.recording->isDeleted() && !foundIds.count(guid) &&
            followed.recording->State() == BRVRecordingStateUploading && mayHandOverAgain(guid, poll)) {
            again.push_back(followed.recording);
        }
    }
    for (Recording* recording : again) handleRecordingState(recording, false, nullptr, nullptr);
}

// Removes a job that has served its purpose. No caller waits for the result: a missing daemon or a
// failed request is only logged. deleteRecording() is the variant that reports back.
void BRVOldLiftwellClient::deleteJobWithID(const std::string& jobId) {
    if (!hasLocatedService()) {
        BRVLog("Failed to delete job %s from daemon %s", jobId.c_str(), "(no upload daemon has been discovered yet)");
        return;
    }
    auto request = makeRequest(jobURL(jobId), "DELETE", std::nullopt);
    request->performRequestSuccess(
        [](const QJsonValue&, const brv::http::Response&) {},
        [jobId](const std::optional<brv::Error>& error, const std::optional<brv::http::Response>& response) {
            // The daemon answers a deletion with an empty body: that is success.
            if (response && response->status >= 200 && response->status < 300) return;
            BRVLog("Failed to delete job %s from daemon %s", jobId.c_str(), describe(error).c_str());
        });
}

// --- Following the recordings ---

void BRVOldLiftwellClient::loggedInChanged() {
    RecordingLibraryEnvironment& environment = context_.environment();
    if (!environment.isLoggedIn()) return;
    std::optional<std::string> server = environment.settings().stringForKey(brivaro::settingkeys::kServer);
    std::vector<Recording*> recordings;
    for (auto& [guid, followed] : recordingMap_) {
        if (!followed.recording->isDeleted()) recordings.push_back(followed.recording);
    }
    for (Recording* recording : recordings) {
        // An endpoint already set is kept, and a recording made for another server gets none. The
        // test of Server() itself is needed because two empty optionals compare equal: without it,
        // a recording without a server would match a missing setting.
        if (recording->uploadEndpoint().value_or("").empty() && recording->Server() && recording->Server() == server) {
            recording->setUploadEndpoint(environment.dataReceiverEndpoint());
        }
    }
    // A second pass, so that the endpoints are in place before handleRecordingState() tests them.
    for (Recording* recording : recordings) handleRecordingState(recording, false, nullptr, nullptr);
}

// --- Requests ---

void BRVOldLiftwellClient::uploadRecording(Recording* recording, Callback completion, Callback failure) {
    uploadRecording(recording, false, std::move(completion), std::move(failure));
}

// Differs from uploadRecording() in the job state alone: the daemon is sent "restart" instead of
// "running" if the recording is ready to upload.
void BRVOldLiftwellClient::reuploadRecording(Recording* recording, Callback completion, Callback failure) {
    uploadRecording(recording, true, std::move(completion), std::move(failure));
}

void BRVOldLiftwellClient::uploadRecording(Recording* recording, bool restarting, Callback completion,
                                           Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    std::error_code ec;
    std::optional<std::string> folder = recording->LocalFolder();
    // The error code overload makes an unreadable path count as missing instead of throwing. This
    // is tested before canUpload(), so a missing folder marks the recording as failed whatever its
    // state.
    if (!folder || !fs::is_directory(*folder, ec)) {
        BRVLog("%s - Folder %s for Recording %s is not available.", __PRETTY_FUNCTION__,
               folder.value_or("(null)").c_str(), recording->Guid().value_or("(null)").c_str());
        failRecording(recording, BRVRecordingFaultTypeUpload, groundwork::BRVLocalizedUploadFileMissingErrorMessage);
        return;
    }
    if (!recording->canUpload()) return;
    uploadRequested(recording->Guid().value_or(""));
    // Must come before handleRecordingState(), which takes no state argument but reads State() to
    // choose between a running and a paused job.
    recording->setState(BRVRecordingStateUploading);
    context_.saveManagedObjects();
    handleRecordingState(recording, restarting, std::move(completion), std::move(failure));
}

// The new state alone causes the pause: handleRecordingState() no longer finds the recording
// uploading, so it sends a paused job and starts no finalizing.
void BRVOldLiftwellClient::pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    recording->setState(BRVRecordingStatePaused);
    context_.saveManagedObjects();
    handleRecordingState(recording, false, std::move(completion), std::move(failure));
}

// Sends a running or restart job only if the recording is uploading, has an endpoint and is
// finalized; otherwise the job goes out as paused. An uploading recording that is not finalized is
// therefore registered as paused while its finalizing starts. One that is finalized but has no
// endpoint just stays paused; loggedInChanged() can supply the endpoint later.
void BRVOldLiftwellClient::handleRecordingState(Recording* recording, bool restarting, Callback completion,
                                                Callback failure) {
    if (recording->State() == BRVRecordingStateUploading && !recording->uploadEndpoint().value_or("").empty() &&
        recording->IsFinalized().value_or(false)) {
        updateJobState(restarting ? liftwell::kJobStateRestart : liftwell::kJobStateRunning, recording,
                       std::move(completion), std::move(failure));
        return;
    }
    updateJobState(liftwell::kJobStatePaused, recording, std::move(completion), std::move(failure));
    std::string guid = recording->Guid().value_or("");
    // A missing IsFinalized() counts as not finalized. The isFinalizing() test keeps a repeated
    // call, such as one after a login, from starting the same work twice.
    if (!recording->IsFinalized().value_or(false) && recording->State() == BRVRecordingStateUploading &&
        !isFinalizing(guid)) {
        startFinalize(recording, recording->SessionID().value_or("").empty());
    }
}

void BRVOldLiftwellClient::updateJobState(BRVUploadJobState state, Recording* recording, Callback completion,
                                          Callback failure) {
    // Done before the daemon is looked for, so the recording is followed even if this attempt
    // fails.
    follow(recording);
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    submitJobToDaemonForRecording(recording, state, std::move(completion), std::move(failure));
}

// Builds the job, checks its files, sets the folder's permissions and leaves the sending to
// putJob(). The job's content is fixed before the permission step, so later changes to the
// recording are not part of it.
void BRVOldLiftwellClient::submitJobToDaemonForRecording(Recording* recording, BRVUploadJobState state,
                                                         Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    // Validation is asked for when the daemon is to upload now. A paused job may describe a
    // recording that is not finished yet.
    bool validate = state == liftwell::kJobStateRunning || state == liftwell::kJobStateRestart;
    BRVRemoteUploadJob job = jobFromRecording(*recording, validate);
    job.setState(state);
    // The daemon reads what it is given with the user's rights: only the
    // recording folder's own files go to it.
    std::string folder = recordingFolder(*recording);
    // One foreign file refuses the whole job; nothing is sent in part. The check comes before the
    // permission step and the count below, so a refusal has no hand-over to end.
    for (const liftwell::BRVRemoteUploadFile& file : job.fileList()) {
        if (isOwnFileOfFolder(file.localPath(), folder)) continue;
        BRVLogError("Refusing to upload %s: it is not a file of the recording folder %s", file.localPath().c_str(),
                    folder.c_str());
        failRecording(recording, BRVRecordingFaultTypeUpload,
                      "The file " + file.localPath() + " is not inside the recording's folder and cannot be uploaded.");
        post(failure);
        return;
    }

    std::weak_ptr<bool> alive = alive_;
    std::string guid = *recording->Guid();
    QJsonObject dictionary = job.dictionaryRepresentation();
    // Raised before the asynchronous step, so polls answered in the meantime do not hand the
    // recording over again. handOverEnded() must balance it once on each path: below if the
    // recording is gone or the permissions failed, otherwise in putJob().
    ++handOversUnderway_[guid];
    permissionsHelper_.setFilePermissionsForFolder(
        folder, false, true, [this, alive, guid, dictionary, completion, failure](int32_t exitStatus) {
            if (alive.expired()) return;
            // Looked up again by guid, since the recording may no longer be followed when the
            // permission step ends.
            Recording* recording = followedRecording(guid);
            if (!recording || exitStatus != 0) handOverEnded(guid);
            if (!recording) return;
            if (exitStatus != 0) {
                recording->setState(BRVRecordingStateFailed);
                recording->setFaultString(
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage.str());
                context_.saveManagedObjects();
                // The recording is marked as failed each time, but the alert depends on
                // firstPermissionsFailure(), so repeated failures need not repeat it.
                if (!firstPermissionsFailure(guid)) return;
                loginController_.showCriticalSheet(
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle,
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage,
                    groundwork::BRVLocalizedOKButtonTitle);
                return;
            }
            putJob(guid, dictionary, completion, failure);
        });
}

// The last step of a hand-over, entered with the recording's count already raised. Each outcome
// here ends the hand-over before it calls back, so a callback that starts a new one finds the old
// one closed.
void BRVOldLiftwellClient::putJob(const std::string& guid, const QJsonObject& job, Callback completion,
                                  Callback failure) {
    // Tested again because the daemon may have gone while the permissions were being set.
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        handOverEnded(guid);
        if (failure) failure();
        return;
    }
    auto request = makeRequest(jobURL(guid), "PUT", QJsonValue(job));
    std::weak_ptr<bool> alive = alive_;
    request->performRequestSuccess(
        [this, alive, guid, completion, failure](const QJsonValue& json, const brv::http::Response&) {
            if (alive.expired()) return;
            handOverEnded(guid);
            // An answered request is not yet a success: the state in the reply decides. A job that
            // comes back as errored, for example, leads to failure().
            BRVUploadJobState state = BRVRemoteUploadJob::jobFromDictionary(json.toObject(), false).state();
            // The daemon answers with the state it was sent: a re-upload's
            // "restart" is a job handed over like "running".
            bool handedOver = state == liftwell::kJobStatePaused || state == liftwell::kJobStateRunning ||
                              state == liftwell::kJobStateRestart;
            if (handedOver && completion) completion();
            if (!handedOver && failure) failure();
        },
        [this, alive, guid, failure](const std::optional<brv::Error>& error,
                                     const std::optional<brv::http::Response>&) {
            if (alive.expired()) return;
            handOverEnded(guid);
            Recording* recording = followedRecording(guid);
            // If the recording is no longer followed, its name is empty in the log and the alert,
            // while the guid still identifies it in the log.
            std::string name = recording ? recording->SessionName().value_or("") : "";
            BRVLog("Failed to post job to upload daemon for recording %s (%s) because %s", name.c_str(), guid.c_str(),
                   describe(error).c_str());
            const ClientTexts& texts = ClientTexts::shared();
            loginController_.showCriticalSheet(
                groundwork::fillLocalizedFormat(texts.uploadRequestFailedAlertTitleFormatString, {name}),
                groundwork::fillLocalizedFormat(texts.uploadRequestFailedAlertMessageFormatString,
                                                {name, error ? error->localizedDescription() : std::string()}),
                groundwork::BRVLocalizedOKButtonTitle);
            if (failure) failure();
        });
}

// With two hand-overs of one recording underway, the first end lowers the count from 2 to 1 and
// the second removes the entry. Removing it at zero matters, because mayHandOverAgain() tests
// whether the entry exists, not its value.
void BRVOldLiftwellClient::handOverEnded(const std::string& guid) {
    auto underway = handOversUnderway_.find(guid);
    if (underway != handOversUnderway_.end() && --underway->second <= 0) handOversUnderway_.erase(underway);
    // Notes the latest poll sent so far. Replies up to this number may describe the job list as it
    // was before the hand-over.
    pollsSentAtHandOverEnd_[guid] = pollsSent_;
}

// If a hand-over ends when 7 polls have been sent, a reply to poll 7 that lacks the job proves
// nothing, as it may have been made before the job arrived; poll 8 counts, since 8 > 7. A
// recording with no noted hand-over may go at once.
bool BRVOldLiftwellClient::mayHandOverAgain(const std::string& guid, int64_t poll) const {
    if (handOversUnderway_.count(guid)) return false;
    auto ended = pollsSentAtHandOverEnd_.find(guid);
    return ended == pollsSentAtHandOverEnd_.end() || poll > ended->second;
}

// Removes the daemon's job and reports the result; the recording itself is not changed here. The
// callbacks use no member but still test alive_, so the caller hears nothing once the client is
// gone.
void BRVOldLiftwellClient::deleteRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string guid = recording->Guid().value_or("");
    auto request = makeRequest(jobURL(guid), "DELETE", std::nullopt);
    std::weak_ptr<bool> alive = alive_;
    request->performRequestSuccess(
        [alive, completion](const QJsonValue&, const brv::http::Response&) {
            if (!alive.expired() && completion) completion();
        },
        [alive, guid, completion, failure](const std::optional<brv::Error>& error,
                                           const std::optional<brv::http::Response>& response) {
            if (alive.expired()) return;
            // The daemon answers a deletion with an empty body: that is success.
            if (response && response->status >= 200 && response->status < 300) {
                if (completion) completion();
                return;
            }
            BRVLog("Failed to delete job %s from daemon %s", guid.c_str(), describe(error).c_str());
            if (failure) failure();
        });
}

// Asks for the state of a single job and changes nothing in the recording. Both callbacks are
// required, which is why they are called without a test, unlike the optional ones elsewhere.
void BRVOldLiftwellClient::getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(completion, "Completion callback must be provided.");
    BRV_ASSERT(failure, "Failure callback must be provided.");
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string guid = recording->Guid().value_or("");
    std::string name = recording->SessionName().value_or("");
    auto request = makeRequest(jobURL(guid), "GET", std::nullopt);
    // Uses the same time limit as a poll, since this too is a short query.
    request->setTimeoutInterval(kPollTimeout);
    std::weak_ptr<bool> alive = alive_;
    request->performRequestSuccess(
        [alive, completion](const QJsonValue& json, const brv::http::Response&) {
            if (alive.expired()) return;
            completion(BRVRemoteUploadJob::jobFromDictionary(json.toObject(), false).state());
        },
        [alive, guid, name, failure](const std::optional<brv::Error>& error,
                                     const std::optional<brv::http::Response>&) {
            if (alive.expired()) return;
            BRVLog("Failed to get job state for recording %s (%s) because %s", name.c_str(), guid.c_str(),
                   describe(error).c_str());
            failure();
        });
}

bool BRVOldLiftwellClient::manifestForNewUploadApi() const { return false; }

// The form without callbacks that the base class declares. It never asks for a restart, so a
// recording that is ready is sent as running.
void BRVOldLiftwellClient::handleRecordingState(Recording* recording) {
    handleRecordingState(recording, false, nullptr, nullptr);
}

}  // namespace recorder
