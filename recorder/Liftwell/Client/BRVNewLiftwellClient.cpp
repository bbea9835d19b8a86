/*
 * Hands finalized recordings to the brivarod daemon and copies the daemon's progress back into the
 * recordings. A request saves the wanted state and goes to handleRecordingState(), which pauses
 * the job or starts it through startJobForRecording(), gatherFiles(), an asynchronous permissions
 * change and handOver(). The other way, the link's poll calls checkStatusForRecordings(), whose
 * answer updates the followed recordings and starts again those the daemon no longer lists. Steps
 * that finish later carry a guid instead of a Recording pointer and look the recording up again.
 */
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "dispatch/Dispatch.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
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
namespace fs = std::filesystem;

namespace {

struct ClientTexts {
    std::string missingToken;
    std::string missingDeliveryId;
    // Looked up on the first call and then kept, so the bundle is asked once per text.
    static const ClientTexts& shared() {
        static const ClientTexts texts{
            brv::Bundle::main().localizedString("Cannot find authorization token. User may not be logged in."),
            brv::Bundle::main().localizedString("Cannot find delivery ID for recording."),
        };
        return texts;
    }
};

std::string describe(const QVariantMap& map) {
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace

// The build can set the path through BRV_INSTALLED_BRIVAROD. The link compares it with the program
// that owns the bus name, so a path that does not lead to the running daemon makes the peer check
// before an upload fail.
std::string BRVNewLiftwellClient::installedDaemonPath() {
#ifdef BRV_INSTALLED_BRIVAROD
    return BRV_INSTALLED_BRIVAROD;
#else
    return "/usr/local/bin/brivarod";
#endif
}

BRVNewLiftwellClient::BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock)
    : BRVNewLiftwellClient(context, loginController, permissionsHelper, clock, Options()) {}

// An empty service name or daemon path in the options selects the default. The poll callback can
// capture this directly, because the link tests its own alive_ before it calls it.
BRVNewLiftwellClient::BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock,
                                           Options options)
    : FinalizingLiftwellClient(context, loginController, permissionsHelper, clock, "BRVNewLiftwellClient"),
      link_(options.bus, options.serviceName.empty() ? brivarod::liftwellServiceName() : options.serviceName,
            options.daemonPath.empty() ? installedDaemonPath() : options.daemonPath, clock,
            [this] { checkStatusForRecordings(); }) {
    // Comes before the link starts, because a status answer updates only recordings that are
    // already followed.
    followUnfinishedRecordings();
    link_.start();
}

BRVNewLiftwellClient::~BRVNewLiftwellClient() = default;

void BRVNewLiftwellClient::invalidate() { link_.invalidate(); }

// --- Status ---

void BRVNewLiftwellClient::checkStatusForRecordings() {
    if (!link_.proxy()) {
        BRVLog("No upload daemon has been discovered yet");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // Remembered with the request, so an answer that arrives after a reconnect is dropped and not
    // taken for the new connection's list.
    uint64_t number = link_.connection();
    link_.proxy()->checkStatusAsync([this, alive, number](brivarod::XPCResult<QVariantMap> result) {
        if (alive.expired() || number != link_.connection()) return;
        if (!result.ok()) {
            // No answer is no news: the daemon's going away reaches the
            // client through the bus, not through a missing status.
            BRVLog("Status request to brivarod failed: %s", result.error().description().c_str());
            // Going on with an empty status would make every uploading recording look as if its
            // job were missing, and start them all again.
            return;
        }
        ++countCheckStatus_;
        const QVariantMap& status = result.value();
        // With a poll each second this logs about every ten seconds, at counts such as 10, 20 and
        // 30, and only when the daemon lists something.
        if (countCheckStatus_ % 10 == 0 && !status.value("recordings").toList().isEmpty()) {
            BRVLog("Status:\n%s", describe(status).c_str());
        }
        updateRecordingsWithStatus(status);
    });
}

// Collects every listed guid, followed or not, and looks for missing jobs only after the loop.
// Checked inside the loop, a recording further down the list would seem to have no job.
void BRVNewLiftwellClient::updateRecordingsWithStatus(const QVariantMap& status) {
    std::set<std::string> found;
    for (const QVariant& item : status.value("recordings").toList()) {
        QVariantMap entry = item.toMap();
        std::string guid = entry.value("guid").toString().toStdString();
        found.insert(guid);
        if (Recording* recording = followedRecording(guid)) updateRecording(recording, entry);
    }
    verifyRunningJobsExistForFoundJobIds(found);
}

// Other state texts, such as "paused", leave the recording's state as it is, but the file progress
// below is applied for them too.
void BRVNewLiftwellClient::updateRecording(Recording* recording, const QVariantMap& recordingStatus) {
    QString state = recordingStatus.value("state").toString();
    if (state == "uploading") {
        recording->setState(BRVRecordingStateUploading);
        recording->setFaultString(std::nullopt);
        context_.saveManagedObjects();
    } else if (state == "uploaded") {
        recording->setState(BRVRecordingStateUploaded);
        recording->setFaultString(std::nullopt);
        context_.saveManagedObjects();
        // The uploaded state is saved before the daemon is told to drop the job. Once it is
        // dropped, the missing entry does not restart the upload, because that check looks only at
        // recordings still in the uploading state.
        deleteJobWithID(recordingStatus.value("guid").toString().toStdString());
    } else if (state == "failed") {
        recording->setState(BRVRecordingStateFailed);
        recording->setFaultType(BRVRecordingFaultTypeUpload);
        // A failure that comes without an error entry clears the older text, so a message from an
        // earlier failure does not stay.
        recording->setFaultString(recordingStatus.contains("error")
                                      ? std::optional(recordingStatus.value("error").toString().toStdString())
                                      : std::nullopt);
        context_.saveManagedObjects();
    }
    QVariantList files = recordingStatus.value("files").toList();
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            for (const QVariant& item : files) {
                QVariantMap fileStatus = item.toMap();
                // The daemon's path must equal the local path character for character. A file
                // without a local path matches nothing and keeps its progress.
                if (file->localPath() != fileStatus.value("path").toString().toStdString()) continue;
                file->setIsUploaded(fileStatus.value("state").toString() == "uploaded");
                // A missing or non-numeric count becomes 0.
                file->setBytesUploaded(fileStatus.value("bytesWritten").toString().toULongLong());
            }
        }
    }
    recording->updateUploadProgress();
}

void BRVNewLiftwellClient::verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds) {
    // Collected first, because handleRecordingState() calls follow(), which should not run while
    // recordingMap_ is being iterated.
    std::vector<Recording*> again;
    for (auto& [guid, followed] : recordingMap_) {
        // With A and B uploading, C paused and only A listed by the daemon, just B is started
        // again.
        if (!foundIds.count(guid) && followed.recording->State() == BRVRecordingStateUploading) {
            again.push_back(followed.recording);
        }
    }
    for (Recording* recording : again) handleRecordingState(recording, nullptr, nullptr);
}

// --- Following the recordings ---

void BRVNewLiftwellClient::loggedInChanged() {
    RecordingLibraryEnvironment& environment = context_.environment();
    // Only a login has work to do here; after a logout the jobs stay as they are.
    if (!environment.isLoggedIn()) return;
    auto server = environment.settings().stringForKey(brivaro::settingkeys::kServer);
    std::vector<Recording*> recordings;
    for (auto& [guid, followed] : recordingMap_) {
        if (!followed.recording->isDeleted()) recordings.push_back(followed.recording);
    }
    for (Recording* recording : recordings) {
        // Only a recording made for the server in the settings gets the endpoint. One for another
        // server keeps none, and handleRecordingState() then pauses it even if its state is
        // uploading.
        if (!recording->uploadEndpoint() && recording->Server() && recording->Server() == server) {
            recording->setUploadEndpoint(loginController_.server());
        }
    }
    for (Recording* recording : recordings) handleRecordingState(recording, nullptr, nullptr);
}

// --- Requests ---

void BRVNewLiftwellClient::handleRecordingState(Recording* recording, Callback completion, Callback failure) {
    std::string guid = recording->Guid().value_or("");
    if (recording->IsFinalized().value_or(false)) {
        follow(recording);
        if (recording->State() == BRVRecordingStateUploading && recording->uploadEndpoint()) {
            startJobForRecording(recording, std::move(completion), std::move(failure));
        } else {
            pauseJobForRecording(recording, std::move(completion), std::move(failure));
        }
        return;
    }
    // The isFinalizing() test keeps a repeated request from starting a second finalize. The last
    // argument is true when the recording has no session ID yet.
    if (recording->State() == BRVRecordingStateUploading && !isFinalizing(guid))
        startFinalize(recording, !recording->SessionID());
}

void BRVNewLiftwellClient::uploadRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRVLog("Upload recording using new daemon: %s", recording->Guid().value_or("(null)").c_str());
    std::error_code ec;
    auto folder = recording->LocalFolder();
    if (!folder || !fs::is_directory(*folder, ec)) {
        BRVLog("%s - Folder %s for Recording %s is not available.", __PRETTY_FUNCTION__,
               folder.value_or("(null)").c_str(), recording->Guid().value_or("(null)").c_str());
        failRecording(recording, BRVRecordingFaultTypeUpload, groundwork::BRVLocalizedUploadFileMissingErrorMessage);
        // This exit and the canUpload() one below call neither callback; here the outcome shows in
        // the recording itself.
        return;
    }
    if (!recording->canUpload()) return;
    uploadRequested(recording->Guid().value_or(""));
    recording->setState(BRVRecordingStateUploading);
    // Saved before the daemon is asked. If no daemon is there, the recording stays in the
    // uploading state, and a later status that does not list it starts the job through
    // verifyRunningJobsExistForFoundJobIds().
    context_.saveManagedObjects();
    handleRecordingState(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::reuploadRecording(Recording* recording, Callback completion, Callback failure) {
    uploadRecording(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    // Saved first here as well: even if the pause request cannot be sent, the missing-job check no
    // longer picks this recording up.
    recording->setState(BRVRecordingStatePaused);
    context_.saveManagedObjects();
    handleRecordingState(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::pauseJobForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!link_.proxy()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    link_.proxy()->pauseUploadOfRecordingWithGuidAsync(
        *recording->Guid(), [](brivarod::XPCResult<brivarod::XPCNothing> r) {
            if (!r.ok()) BRVLog("Pause request to brivarod failed: %s", r.error().description().c_str());
        });
    // Queued without waiting for the reply, so an error from the daemon reaches only the log.
    post(completion);
}

void BRVNewLiftwellClient::getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    BRV_ASSERT(completion, "Completion callback must be provided.");
    BRV_ASSERT(failure, "Failure callback must be provided.");
    if (!link_.proxy()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string guid = *recording->Guid();
    // The reply captures copies of the guid and the callbacks and no this, so it needs no alive_
    // check.
    link_.proxy()->statusOfRecordingWithGuidAsync(
        guid, [guid, completion, failure](brivarod::XPCResult<std::optional<QVariantMap>> result) {
            // An answer without an entry for this guid counts as a failure, not as the unknown
            // state.
            if (!result.ok() || !result.value()) {
                failure();
                return;
            }
            const QVariantMap& entry = *result.value();
            BRVLog("Status for recording with guid:%s\n%s", guid.c_str(), describe(entry).c_str());
            QString state = entry.value("state").toString();
            // Unknown covers a missing state as well as any text outside these four.
            int32_t jobState = state == "paused"      ? liftwell::kJobStatePaused
                               : state == "uploading" ? liftwell::kJobStateRunning
                               : state == "uploaded"  ? liftwell::kJobStateCompleted
                               : state == "failed"    ? liftwell::kJobStateErrored
                                                      : liftwell::kJobStateUnknown;
            completion(jobState);
        });
}

void BRVNewLiftwellClient::deleteRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!link_.proxy()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string guid = *recording->Guid();
    std::weak_ptr<bool> alive = alive_;
    link_.proxy()->deleteRecordingWithGuidAsync(
        guid, [alive, guid, completion, failure](brivarod::XPCResult<brivarod::XPCNothing> r) {
            // Once the client is gone neither callback runs.
            if (alive.expired()) return;
            if (!r.ok())
                BRVLog("Delete request for %s to brivarod failed: %s", guid.c_str(), r.error().description().c_str());
            // Unlike a pause, the callback is chosen by the daemon's reply, so completion here
            // means that the delete succeeded.
            post(r.ok() ? completion : failure);
        });
}

void BRVNewLiftwellClient::deleteJobWithID(const std::string& guid) {
    // Giving up quietly is enough: if a later status still lists the job as uploaded,
    // updateRecording() asks for the deletion again.
    if (!link_.proxy()) return;
    link_.proxy()->deleteRecordingWithGuidAsync(guid, [](brivarod::XPCResult<brivarod::XPCNothing> r) {
        if (!r.ok()) BRVLog("Delete request to brivarod failed: %s", r.error().description().c_str());
    });
}

// A missing daemon leaves the recording's state alone so that a later status can retry it, while a
// missing token, delivery ID or a refused file marks the recording as failed. The token is looked
// up before the files are gathered and is kept for the hand-over.
void BRVNewLiftwellClient::startJobForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string server = loginController_.server();
    if (server.empty()) BRVLogError("Could not create url for locating authorization token");
    // Stays empty when there is no server name, so that case ends in the same not-logged-in branch
    // as a missing cookie.
    std::optional<std::string> token;
    if (!server.empty()) {
        std::string url = "https://" + server;
        BRVLog("Searching for authorization token for url: %s", url.c_str());
        token = loginController_.cookieValue(url, ".ASPXAUTH");
    }
    if (!token || token->empty()) {
        BRVLogError("Can't upload recording because you're not logged in");
        failRecording(recording, BRVRecordingFaultTypeUpload, ClientTexts::shared().missingToken);
        post(failure);
        return;
    }
    auto deliveryId = recording->DeliveryID();
    if (!deliveryId || deliveryId->empty()) {
        BRVLogError("Can't upload recording with no delivery id");
        failRecording(recording, BRVRecordingFaultTypeUpload, ClientTexts::shared().missingDeliveryId);
        post(failure);
        return;
    }
    std::vector<std::string> streamFilePaths;
    std::vector<std::string> eventStreamFilePaths;
    if (!gatherFiles(recording, &streamFilePaths, &eventStreamFilePaths)) {
        post(failure);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    std::string guid = *recording->Guid();
    // The recording's files lie in a subfolder named after its guid: local folder /data/rec and
    // guid 42 give /data/rec/42. gatherFiles() builds the same path for its check, so the two must
    // change together.
    std::string folder = (fs::path(recording->LocalFolder().value_or("")) / guid).string();
    permissionsHelper_.setFilePermissionsForFolder(folder, false, true,
                                                   [this, alive, guid, token = *token, streamFilePaths,
                                                    eventStreamFilePaths, completion, failure](int32_t exitStatus) {
                                                       if (alive.expired()) return;
                                                       // Zero is the only status that lets the upload go
                                                       // on.
                                                       if (exitStatus != 0) {
                                                           permissionsFailed(guid);
                                                           return;
                                                       }
                                                       handOver(guid, token, streamFilePaths, eventStreamFilePaths,
                                                                completion, failure);
                                                   });
}

// Puts the primary stream's files first, then the secondary ones, and PowerPoint files in the
// second list. On false the recording has already been marked as failed and the lists may be
// partly or fully filled, so the caller must not use them.
bool BRVNewLiftwellClient::gatherFiles(Recording* recording, std::vector<std::string>* streamFilePaths,
                                       std::vector<std::string>* eventStreamFilePaths) {
    auto addFiles = [](Stream* stream, std::vector<std::string>& paths) {
        for (FileUpload* file : stream->Files()) paths.push_back(file->localPath().value_or(""));
    };
    if (Stream* primary = recording->PrimaryStream()) addFiles(primary, *streamFilePaths);
    for (Stream* secondary : recording->SecondaryStreams()) addFiles(secondary, *streamFilePaths);
    for (Stream* stream : recording->Streams()) {
        if (stream->Type() == "PowerPoint" && !stream->Files().empty()) addFiles(stream, *eventStreamFilePaths);
    }
    // The daemon reads what it is given with the user's rights: only the
    // recording folder's own files go to it.
    std::string folder = (fs::path(recording->LocalFolder().value_or("")) / *recording->Guid()).string();
    for (const auto* list : {streamFilePaths, eventStreamFilePaths}) {
        for (const std::string& path : *list) {
            // One refused path ends the whole upload instead of being left out, so the daemon is
            // not given an incomplete set of files.
            if (isOwnFileOfFolder(path, folder)) continue;
            BRVLogError("Refusing to upload %s: it is not a file of the recording folder %s", path.c_str(),
                        folder.c_str());
            failRecording(recording, BRVRecordingFaultTypeUpload,
                          "The file " + path + " is not inside the recording's folder and cannot be uploaded.");
            return false;
        }
    }
    return true;
}

void BRVNewLiftwellClient::permissionsFailed(const std::string& guid) {
    Recording* recording = followedRecording(guid);
    // The recording may have stopped being followed while the permissions were being changed.
    if (!recording) return;
    recording->setState(BRVRecordingStateFailed);
    recording->setFaultString(groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage.str());
    context_.saveManagedObjects();
    // The failed state is saved each time, but the sheet is shown only for the first failure of a
    // guid, so retries do not bring up the same dialog again.
    if (!firstPermissionsFailure(guid)) return;
    loginController_.showCriticalSheet(
        groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle,
        groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage,
        groundwork::BRVLocalizedOKButtonTitle);
}

// Runs after the permissions change. The token and file lists are those gathered before it, while
// the session, delivery ID, times and server are read now. If the recording is no longer followed,
// nothing is sent.
void BRVNewLiftwellClient::handOver(const std::string& guid, const std::string& token,
                                    const std::vector<std::string>& streamFilePaths,
                                    const std::vector<std::string>& eventStreamFilePaths, const Callback& completion,
                                    const Callback& failure) {
    Recording* recording = followedRecording(guid);
    if (!recording) return;
    // Comes before the request because the authorization token travels in it. On false the link
    // has already posted the loss of the connection, so only the callback is left to do.
    if (!link_.checkPeer()) {
        post(failure);
        return;
    }
    // checkPeer() also answers true when there is no connection, so the proxy needs its own test.
    if (auto* proxy = link_.proxy()) {
        proxy->uploadRecordingWithGuidAsync(
            guid, recording->SessionID().value_or(""), recording->DeliveryID().value_or(""), recording->StartTime(),
            recording->EndTime(), recording->RecordingPath(), loginController_.server(), token, streamFilePaths,
            eventStreamFilePaths, [guid](brivarod::XPCResult<brivarod::XPCNothing> r) {
                // A refusal is only logged. The recording stays in the uploading state, so the
                // next status that does not list it leads to a new hand-over.
                if (!r.ok()) {
                    BRVLog("Upload request for %s to brivarod failed: %s", guid.c_str(),
                           r.error().description().c_str());
                }
            });
    }
    post(completion);
}

bool BRVNewLiftwellClient::manifestForNewUploadApi() const { return loginController_.shouldUseNewUploadApi(); }

// For callers that wait for no result; what happened shows only in the recording's state and the
// log.
void BRVNewLiftwellClient::handleRecordingState(Recording* recording) {
    handleRecordingState(recording, nullptr, nullptr);
}

}  // namespace recorder
