/*
 * Removes a recording in one of two ways. Without server deletion, or when it is not uploading,
 * the local copy goes at once, after any server requests have been sent off. An uploading one runs
 * through a chain of daemon calls first: pause, ask for the job state, make the daemon forget the
 * job, then delete on the server and locally. The chain passes only the Guid from step to step,
 * and its callbacks hold a weak reference to alive_, so they do nothing once this object is gone.
 */
#include "recorder/App/RecordingDeletion.h"

#include "Groundwork/BRVLog.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AppContext.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"
#include "recorder/Services/BRVRecorderClient.h"

namespace brivaro::app {
namespace {

using groundwork::BRVLog;
using recorder::Recording;

}  // namespace

RecordingDeletion::RecordingDeletion(AppContext& context, brivaro::BRVRecorderClient& recorderClient,
                                     std::function<void(Recording&)> willDelete)
    : context_(context), recorderClient_(recorderClient), willDelete_(std::move(willDelete)) {}

RecordingDeletion::~RecordingDeletion() = default;

// Records already marked deleted are skipped, so a callback arriving after another deletion gets
// nullptr and stops.
Recording* RecordingDeletion::recordingWithGuid(const std::string& guid) const {
    for (Recording* recording : context_.store().recordings())
        if (!recording->isDeleted() && recording->Guid() == guid) return recording;
    return nullptr;
}

void RecordingDeletion::deleteRecording(Recording& recording, bool deleteOnServer) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // With deleteOnServer false this branch is skipped even for an uploading recording.
    // pausedThenAsk relies on that: its fallback call would otherwise start the pause again.
    if (deleteOnServer && recording.State() == recorder::BRVRecordingStateUploading) {
        pauseThenDelete(recording);
        return;
    }
    // The explicit this-> is needed because the parameter hides the method of the same name.
    if (deleteOnServer) this->deleteOnServer(recording);
    deleteLocally(recording);
}

void RecordingDeletion::daemonFailed() {
    context_.alerts.runAlert(alertForDaemonFailure(), [](std::size_t) {});
}

recorder::BRVLiftwellClient* RecordingDeletion::clientOrAlert() {
    recorder::BRVLiftwellClient* client = context_.liftwellClient();
    if (!client) daemonFailed();
    return client;
}

// The weak pointer has to be tested before daemonFailed runs, since the captured this may be
// dangling by then.
std::function<void()> RecordingDeletion::failureAlert() {
    return [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) daemonFailed();
    };
}

void RecordingDeletion::pauseThenDelete(Recording& recording) {
    recorder::BRVLiftwellClient* client = clientOrAlert();
    if (!client) return;
    // The Guid is copied because the reference may no longer be valid when the daemon answers.
    std::string guid = recording.Guid().value_or("");
    std::weak_ptr<bool> alive = alive_;
    client->pauseUploadForRecording(
        &recording,
        [this, alive, guid] {
            if (!alive.expired()) pausedThenAsk(guid);
        },
        failureAlert());
}

// A successful pause does not prove that the job is paused, as the upload may have ended in
// between, so the daemon is asked for the state before anything on the server is touched.
void RecordingDeletion::pausedThenAsk(const std::string& guid) {
    Recording* recording = recordingWithGuid(guid);
    if (!recording) return;
    recorder::BRVLiftwellClient* client = clientOrAlert();
    if (!client) return;
    std::weak_ptr<bool> alive = alive_;
    client->getStateForRecording(
        recording,
        [this, alive, guid](liftwell::BRVUploadJobState jobState) {
            if (alive.expired()) return;
            if (jobState == liftwell::kJobStatePaused) {
                forgetInDaemonThenDelete(guid);
                return;
            }
            // The daemon finished (or lost) it meanwhile: what is on the
            // server stays, only the local copy goes.
            if (Recording* recording = recordingWithGuid(guid)) deleteRecording(*recording, false);
        },
        failureAlert());
}

void RecordingDeletion::forgetInDaemonThenDelete(const std::string& guid) {
    Recording* recording = recordingWithGuid(guid);
    if (!recording) return;
    recorder::BRVLiftwellClient* client = clientOrAlert();
    if (!client) return;
    std::weak_ptr<bool> alive = alive_;
    // The daemon drops the job before the server streams go, so it holds no job for streams that
    // are being removed.
    client->deleteRecording(
        recording,
        [this, alive, guid] {
            if (alive.expired()) return;
            // Paused and forgotten by the daemon: what it sent goes from the
            // server, then the local copy.
            if (Recording* recording = recordingWithGuid(guid)) {
                deleteOnServer(*recording);
                deleteLocally(*recording);
            }
        },
        failureAlert());
}

// Runs as a chain: streams, then event targets, then the session, which can only be empty once its
// streams are gone. A failure is logged and ends the chain, without holding up the local deletion.
// The ids are collected first, so the callbacks never touch the record: streams A (camera) and B
// (PowerPoint) give streamIds A, B and presentationIds B.
void RecordingDeletion::deleteOnServer(const Recording& recording) {
    std::vector<std::string> streamIds;
    std::vector<std::string> presentationIds;
    for (recorder::Stream* stream : recording.Streams()) {
        streamIds.push_back(stream->Guid().value_or(""));
        if (stream->Type() == "PowerPoint") presentationIds.push_back(stream->Guid().value_or(""));
    }
    std::optional<std::string> sessionId = recording.SessionID();
    brivaro::BRVRecorderClient* client = &recorderClient_;
    std::weak_ptr<bool> alive = alive_;
    auto logFailure = [](const char* what) {
        // Only the pointer is captured, which holds because the callers pass string literals.
        return [what](const brv::Error& error) {
            BRVLog("%s - Failed to delete %s from server.  error=%s", "RecordingDeletion::deleteOnServer", what,
                   error.localizedDescription().c_str());
        };
    };
    client->deleteStreams(
        streamIds,
        [client, alive, presentationIds, sessionId, logFailure] {
            if (alive.expired()) return;
            client->deleteEventTargets(
                presentationIds,
                [client, alive, sessionId, logFailure] {
                    if (alive.expired() || !sessionId || sessionId->empty()) return;
                    client->deleteSessionIfEmpty(
                        *sessionId, [] {}, logFailure("session"));
                },
                logFailure("event targets"));
        },
        logFailure("streams"));
}

void RecordingDeletion::deleteLocally(Recording& recording) {
    // The owner lets go first, then the files go while the record still leads to them, and the
    // record goes last.
    if (willDelete_) willDelete_(recording);
    recording.deleteFiles();
    recorder::RecordingStore& store = context_.store();
    store.deleteObject(&recording);
    store.saveManagedObjects();
}

}  // namespace brivaro::app
