#pragma once

// The daemon's start-up and its life: command line, the wait for the
// network, one instance at a time, the job store and the upload job service,
// the local API, the locator files, the signals, and the exit status.
//
// Start-up is a chain of steps on the main queue inside the one event loop;
// its waits (for the network, for another instance's answer) are delayed
// tasks on the clock it is given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "recorder/Liftwell/BRVLiftwellLocator.h"

namespace liftwell {

class BRVJobDatabase;
class BRVRemoteUploadJobService;
class BRVLiftwellConnectionEnvironment;
class BRVLiftwellHTTPServer;

class BRVLiftwell final : public BRVLiftwellLocatorDelegate {
public:
    // What the program takes from its environment, read once by main()
    // before any thread starts.
    struct Environment {
        std::optional<std::string> caBundlePath;  // LIFTWELL_CA_BUNDLE
        bool allowLoopbackHttp = false;           // LIFTWELL_ALLOW_LOOPBACK_HTTP=1
        BRVLiftwellLocator::Environment locator;
        std::string locale;  // LANGUAGE, else LANG

        // From a process's environment block ("NAME=value" entries).
        static Environment fromBlock(const char* const* block);
    };

    BRVLiftwell(std::vector<std::string> arguments, brv::Clock& clock, Environment environment);
    ~BRVLiftwell() override;

    // The whole life of the process; its exit status. What runs on when it
    // returns (a call that does not end) is stopped but not waited for: the
    // caller ends the process without destroying this object.
    int start();

    static void showHelp(const std::string& processName);

    void locator(BRVLiftwellLocator* locator, std::int64_t foundLocalServiceWithPort) override;
    void locatorRemovedLocalService(BRVLiftwellLocator* locator) override;

private:
    void checkNetwork(bool waited);
    void startUp();
    bool configureSignalAndExceptionHandling();
    std::optional<std::string> URLForPersistentStore();
    bool takeInstanceLock(const std::string& storeFolder);
    bool configurePersistentStorage();
    void checkForRunningDaemons();
    void finishDaemonCheck();
    bool configureHTTPServer();
    void stopLocator();
    int finish(int status);

    std::vector<std::string> arguments_;
    brv::Clock& clock_;
    Environment environment_;
    std::unique_ptr<brv::Timer> wait_;
    std::unique_ptr<BRVLiftwellLocator> locator_;
    std::int64_t otherDaemonPort_ = BRVLiftwellLocator::kNoPort;
    int lockFd_ = -1;
    std::unique_ptr<BRVJobDatabase> database_;
    std::unique_ptr<BRVRemoteUploadJobService> jobService_;
    std::unique_ptr<BRVLiftwellConnectionEnvironment> connectionEnvironment_;
    std::unique_ptr<BRVLiftwellHTTPServer> server_;
};

}  // namespace liftwell
