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

#include "FinalizingLiftwellClient.h"
#include "base/Clock.h"

class QDBusServiceWatcher;

namespace brivarod {
class LiftwellXPCProtocolProxy;
}

namespace recorder {

class BRVFilePermissionsHelper;
class RecordingStore;
class UploadClientServices;

// The upload client of brivarod: it follows every recording that is not
// uploaded, hands recordings to the daemon on the session bus, polls the
// daemon's status every second and carries its progress into the recordings.
// A connection that goes away (the daemon ended, or its bus name changed
// owner) is made again 5 seconds later until the client is invalidated.
//
// Before the first upload request of a connection the client checks that the
// bus name's owner is a process of this user running the installed brivarod;
// otherwise it drops the connection.
//
// Main thread only.
class BRVNewLiftwellClient final : public FinalizingLiftwellClient {
public:
    struct Options {
        brv::Clock* clock = nullptr;  // the system clock when null
        QDBusConnection bus = QDBusConnection::sessionBus();
        std::string serviceName;  // the daemon's bus name when empty
        std::string daemonPath;   // the installed brivarod when empty
    };

    // Starts following the store's recordings and looking for the daemon. The
    // store, the services and the helper must outlive the client.
    BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper, Options options);
    BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper);
    ~BRVNewLiftwellClient() override;
    BRVNewLiftwellClient(const BRVNewLiftwellClient&) = delete;
    BRVNewLiftwellClient& operator=(const BRVNewLiftwellClient&) = delete;

    static std::string installedDaemonPath();

    // The contract.
    void uploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void reuploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) override;
    void getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) override;
    void invalidate() override;

    // The internal steps, open to tests.
    void findService();
    bool hasLocatedService() const { return proxy_ != nullptr; }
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

    void loggedInChanged();
    void connectionLost(const char* how);
    bool daemonIsTrusted();

    BRVFilePermissionsHelper& permissionsHelper_;
    brv::Clock& clock_;
    QDBusConnection bus_;
    std::string serviceName_;
    std::string daemonPath_;

    std::unique_ptr<brv::Timer> pollTimer_;
    std::unique_ptr<brv::Timer> reconnectTimer_;
    std::unique_ptr<brivarod::LiftwellXPCProtocolProxy> proxy_;
    // Replies of an earlier connection are dropped.
    uint64_t connectionNumber_ = 0;
    bool peerChecked_ = false;
    bool shouldReconnectToDaemon_ = true;
    int64_t countCheckStatus_ = 0;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    int loggedInObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace recorder
