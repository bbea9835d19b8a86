#pragma once

// The daemon's start-up and its life: command line, the wait for the
// network, one instance at a time, the job store and the upload job service,
// the local API, the locator files, the signals, and the exit status.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BRVLiftwellLocator.h"
#include "base/Clock.h"

namespace liftwell {

class BRVJobDatabase;
class BRVRemoteUploadJobService;
class BRVLiftwellConnectionEnvironment;
class BRVLiftwellHTTPServer;

class BRVLiftwell final : public BRVLiftwellLocatorDelegate {
public:
    BRVLiftwell(std::vector<std::string> arguments, brv::Clock& clock);
    ~BRVLiftwell() override;

    // The whole life of the process; its exit status.
    int start();

    static void showHelp(const std::string& processName);

    void locator(BRVLiftwellLocator* locator, std::int64_t foundLocalServiceWithPort) override;
    void locatorRemovedLocalService(BRVLiftwellLocator* locator) override;

private:
    bool waitForNetwork();
    bool configureSignalAndExceptionHandling();
    std::optional<std::string> URLForPersistentStore();
    bool takeInstanceLock(const std::string& storeFolder);
    bool configurePersistentStorage();
    bool checkForRunningDaemons();
    bool configureHTTPServer();
    void runMainLoopFor(double seconds);
    void stopLocator();
    int finish(int status);

    std::vector<std::string> arguments_;
    brv::Clock& clock_;
    std::unique_ptr<BRVLiftwellLocator> locator_;
    std::int64_t otherDaemonPort_ = BRVLiftwellLocator::kNoPort;
    int lockFd_ = -1;
    std::unique_ptr<BRVJobDatabase> database_;
    std::unique_ptr<BRVRemoteUploadJobService> jobService_;
    std::unique_ptr<BRVLiftwellConnectionEnvironment> environment_;
    std::unique_ptr<BRVLiftwellHTTPServer> server_;
};

}  // namespace liftwell
