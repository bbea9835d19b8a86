#pragma once

#include <QDBusConnection>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QVariantMap>

#include "base/Clock.h"
#include "recorder/Liftwell/Client/BRVBrivarodLink.h"
#include "recorder/Liftwell/Client/FinalizingLiftwellClient.h"

namespace recorder {

class BRVFilePermissionsHelper;
class RecordingStore;
class UploadClientServices;

// The upload client of brivarod: it follows every recording that is not
// uploaded, hands recordings to the daemon on the session bus, polls the
// daemon's status every second and carries its progress into the recordings.
// A connection that goes away (the daemon ended, or its bus name changed
// owner) is made again 5 seconds later until the client is invalidated (see
// BRVBrivarodLink).
//
// Before the first upload request of a connection the client checks that the
// bus name's owner is a process of this user running the installed brivarod;
// otherwise it drops the connection.
//
// Main thread only.
class BRVNewLiftwellClient final : public FinalizingLiftwellClient {
public:
    struct Options {
        QDBusConnection bus = QDBusConnection::sessionBus();
        std::string serviceName;  // the daemon's bus name when empty
        std::string daemonPath;   // the installed brivarod when empty
    };

    using LinkKind = BRVBrivarodLink::Kind;

    // Starts following the store's recordings and looking for the daemon. The
    // store, the services, the helper and the clock must outlive the client.
    BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock, Options options);
    BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock);
    ~BRVNewLiftwellClient() override;
    BRVNewLiftwellClient(const BRVNewLiftwellClient&) = delete;
    BRVNewLiftwellClient& operator=(const BRVNewLiftwellClient&) = delete;

    static std::string installedDaemonPath();

    // The contract.
    void uploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void reuploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) override;
    void getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) override;
    void deleteRecording(Recording* recording, Callback completion, Callback failure) override;
    void invalidate() override;

    // The internal steps, open to tests.
    bool hasLocatedService() const { return link_.proxy() != nullptr; }
    LinkKind linkState() const { return link_.state(); }
    void checkStatusForRecordings();
    void updateRecordingsWithStatus(const QVariantMap& status);
    void updateRecording(Recording* recording, const QVariantMap& recordingStatus);
    void verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds);
    void handleRecordingState(Recording* recording, Callback completion, Callback failure);
    void startJobForRecording(Recording* recording, Callback completion, Callback failure);
    void pauseJobForRecording(Recording* recording, Callback completion, Callback failure);
    void deleteJobWithID(const std::string& guid);

    int64_t countCheckStatus() const { return countCheckStatus_; }

private:
    bool manifestForNewUploadApi() const override;
    void handleRecordingState(Recording* recording) override;

    void loggedInChanged() override;
    // The recording's files for the daemon: false, with the recording
    // failed, when one is not a file of the recording's folder.
    bool gatherFiles(Recording* recording, std::vector<std::string>* streamFilePaths,
                     std::vector<std::string>* eventStreamFilePaths);
    void permissionsFailed(const std::string& guid);
    void handOver(const std::string& guid, const std::string& token, const std::vector<std::string>& streamFilePaths,
                  const std::vector<std::string>& eventStreamFilePaths, const Callback& completion,
                  const Callback& failure);

    int64_t countCheckStatus_ = 0;
    BRVBrivarodLink link_;
};

}  // namespace recorder
