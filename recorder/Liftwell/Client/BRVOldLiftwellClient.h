#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QJsonValue>

#include "base/Clock.h"
#include "recorder/Liftwell/BRVRemoteUploadJob.h"
#include "recorder/Liftwell/Client/BRVLiftwellLink.h"
#include "recorder/Liftwell/Client/FinalizingLiftwellClient.h"

namespace recorder {

class BRVFilePermissionsHelper;
class BRVJSONRequest;
class RecordingStore;
class UploadClientServices;

// The upload client of the legacy daemon Liftwell: it finds the daemon
// through the locator files in the per-user locator directory, hands each
// recording over as an upload job on the daemon's loopback HTTP API, polls the
// job list every second and carries the jobs' states and progress into the
// recordings. Recordings without a finalized server record are finalized
// first. Every request carries the daemon's access token, read from the
// locator directory, which the locator only reads when it is the user's own
// and private to them. The link to the daemon is a BRVLiftwellLink.
//
// Main thread only.
class BRVOldLiftwellClient final : public FinalizingLiftwellClient {
public:
    struct Options {
        // The locator directory; by default the argument after "-p" of this
        // process, else the locator's default directory.
        std::optional<std::string> locatorDirectory;
        // How long the directory watch gathers changes before it reports.
        double fileEventsLatency = 5.0;
        // The installed application: when it is missing, the missing-daemon
        // alert says that the application was moved.
        std::string installedApplicationPath;
    };

    static constexpr double kPollInterval = 1.0;
    static constexpr double kPollTimeout = 0.8;

    using LinkKind = BRVLiftwellLink::Kind;

    // Starts following the store's recordings and looking for the daemon. The
    // store, the services, the helper and the clock must outlive the client.
    BRVOldLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock, Options options);
    BRVOldLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                         BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock);
    ~BRVOldLiftwellClient() override;
    BRVOldLiftwellClient(const BRVOldLiftwellClient&) = delete;
    BRVOldLiftwellClient& operator=(const BRVOldLiftwellClient&) = delete;

    static std::string installedApplicationPath();

    // The contract.
    void uploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void reuploadRecording(Recording* recording, Callback completion, Callback failure) override;
    void pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) override;
    void getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) override;
    void deleteRecording(Recording* recording, Callback completion, Callback failure) override;
    void invalidate() override;

    // The internal steps, open to tests.
    void uploadRecording(Recording* recording, bool restarting, Callback completion, Callback failure);
    void handleRecordingState(Recording* recording, bool restarting, Callback completion, Callback failure);
    void updateJobState(liftwell::BRVUploadJobState state, Recording* recording, Callback completion, Callback failure);
    void submitJobToDaemonForRecording(Recording* recording, liftwell::BRVUploadJobState state, Callback completion,
                                       Callback failure);
    void checkStatusForRecordings();
    void updateRecordingFromJob(Recording* recording, const liftwell::BRVRemoteUploadJob& job);
    // `poll` is the number of the poll whose answer `foundIds` is (1 for the
    // first poll sent); without one the ids count as polled just now.
    void verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds);
    void verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds, int64_t poll);
    void deleteJobWithID(const std::string& jobId);
    void alertForMissingDaemon();
    const std::string& daemonHostname();

    bool hasLocatedService() const { return link_.hasLocatedService(); }
    bool isPolling() const { return link_.isPolling(); }
    LinkKind linkState() const { return link_.state(); }
    // Status polls answered so far.
    int64_t countCheckStatus() const { return countCheckStatus_; }

private:
    bool manifestForNewUploadApi() const override;
    void handleRecordingState(Recording* recording) override;

    void loggedInChanged() override;
    std::string jobURL(const std::string& jobId);
    // A request to the daemon, carrying its access token, cancelled if it is
    // still running when the client goes.
    std::shared_ptr<BRVJSONRequest> makeRequest(const std::string& url, const std::string& method,
                                                std::optional<QJsonValue> body);
    void putJob(const std::string& guid, const QJsonObject& job, Callback completion, Callback failure);
    void handOverEnded(const std::string& guid);
    bool mayHandOverAgain(const std::string& guid, int64_t poll) const;

    Options options_;

    bool missingDaemonMessageShown_ = false;
    std::optional<std::string> cachedDaemonHostname_;
    int64_t countCheckStatus_ = 0;
    // A job list proves that the daemon lacks a job only when it was asked for
    // after the daemon had answered the job's hand-over: an older list, or one
    // asked for while the hand-over is still underway, may predate the job.
    // Handing a job over on such a list would send it again, and a repeated
    // "running" that arrives after the job failed starts it afresh.
    int64_t pollsSent_ = 0;
    std::map<std::string, int> handOversUnderway_;
    std::map<std::string, int64_t> pollsSentAtHandOverEnd_;
    BRVLiftwellLink link_;
    std::vector<std::weak_ptr<BRVJSONRequest>> requests_;
};

}  // namespace recorder
