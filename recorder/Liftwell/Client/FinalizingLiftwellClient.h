#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "recorder/Library/FinalizeRecordingOperationDelegate.h"
#include "recorder/Liftwell/Client/BRVLiftwellClient.h"

namespace recorder {

class BRVFilePermissionsHelper;
class Recording;
class RecordingStore;
class UploadClientServices;
struct StoreChanges;

// What both upload clients share: they are made on the main thread with the
// store, the sign-in services, the permissions helper and the clock; they
// follow the user's sign-in and every recording of the store that is not
// uploaded yet (new ones as they are saved, deleted ones no
// longer), hand a recording to their own upload path whenever its upload
// endpoint changes, and finalize a recording that is not finalized yet: one
// finalize run per recording, whose session and delivery go into the
// recording, whose failure fails it, and whose end hands the recording back
// to the client's own upload path.
//
// Main thread only, like the clients.
class FinalizingLiftwellClient : public BRVLiftwellClient, public FinalizeRecordingOperationDelegate {
public:
    ~FinalizingLiftwellClient() override;
    FinalizingLiftwellClient(const FinalizingLiftwellClient&) = delete;
    FinalizingLiftwellClient& operator=(const FinalizingLiftwellClient&) = delete;

    // The finalize operation's reports.
    void operationAddedSession(FinalizeRecordingOperationHandle& operation, const std::optional<std::string>& sessionId,
                               const std::optional<std::string>& deliveryId, const std::string& recordingId) override;
    void operationFailedToAddSession(FinalizeRecordingOperationHandle& operation, const std::string& recordingId,
                                     const brv::Error& error) override;
    void operationFinalizedRecording(FinalizeRecordingOperationHandle& operation,
                                     const std::string& recordingId) override;
    void operationFailedToFinalizeRecording(FinalizeRecordingOperationHandle& operation, const std::string& recordingId,
                                            const brv::Error& error) override;
    void finalizeRecordingOerationCompleted(FinalizeRecordingOperationHandle& operation,
                                            const std::string& recordingId) override;

    bool isFollowing(const std::string& guid) const { return recordingMap_.count(guid) != 0; }

protected:
    struct Followed {
        Recording* recording;
        int endpointObserver;
    };

    // `clientName` names the client in the check that it is made on the main
    // thread. The store, the services, the helper and the clock must outlive
    // the client.
    FinalizingLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                             BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock, const char* clientName);

    // Whether the manifest takes the form of the new upload API.
    virtual bool manifestForNewUploadApi() const = 0;
    // Goes on with the recording as its state now stands: a finalize run
    // ended, its upload endpoint changed, or it was found.
    virtual void handleRecordingState(Recording* recording) = 0;
    // The recording was deleted: the daemon stops uploading it.
    virtual void deleteJobWithID(const std::string& guid) = 0;
    // The user signed in or out.
    virtual void loggedInChanged() = 0;

    // Made once the client can handle recordings (not from the base's
    // constructor): follows the user's sign-in, the recordings of the store
    // that are not uploaded, and those saved later.
    void followUnfinishedRecordings();
    // Runs a request's callback on the main queue later, never inside the call.
    static void post(const Callback& callback);
    // Runs `task` on the main queue later, unless the client has gone by then.
    void postToClient(std::function<void()> task);
    // The followed recording with this guid, none when it is not followed or
    // was deleted.
    Recording* followedRecording(const std::string& guid) const;
    void follow(Recording* recording);

    // `addSession`: the run first adds a session for the recording.
    void startFinalize(Recording* recording, bool addSession);
    bool isFinalizing(const std::string& guid) const { return finalizeOperations_.count(guid) != 0; }
    void failRecording(Recording* recording, int32_t faultType, const std::string& faultString);

    // "Unable to prepare upload" is told once per recording: the automatic
    // hand-overs after each sign-in and status poll would repeat it. A new
    // upload request of the user's lets it be told again.
    bool firstPermissionsFailure(const std::string& guid) { return permissionsAlerted_.insert(guid).second; }
    void uploadRequested(const std::string& guid) { permissionsAlerted_.erase(guid); }

    RecordingStore& context_;
    UploadClientServices& loginController_;
    BRVFilePermissionsHelper& permissionsHelper_;
    brv::Clock& clock_;
    std::map<std::string, Followed> recordingMap_;
    // Replies and timers that may come after the client went test it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

private:
    std::string manifestOf(Recording* recording) const;
    void saveAndObserveRecording(Recording* recording);
    void savedObject(const StoreChanges& changes);

    int storeObserver_ = 0;
    int loggedInObserver_ = 0;

    std::map<std::string, std::shared_ptr<FinalizeRecordingOperationHandle>> finalizeOperations_;
    std::set<std::string> permissionsAlerted_;
};

}  // namespace recorder
