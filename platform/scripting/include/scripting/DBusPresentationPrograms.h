#pragma once

// The presentation programs as a process on the session bus answers for
// them (see ScriptingWire.h): the workspace, the scripting objects, the
// window server and the installed copies. Calls block the calling thread
// until the answer comes or the scripting object's time-out passes; a
// process that is not on the bus answers every call as a program that does
// not run. Workspace notices arrive through the thread that called
// observe(), which must run a Qt event loop, and are posted to the queue
// given.

#include <QDBusConnection>

#include "scripting/Scripting.h"

namespace brv::scripting {

class DBusPresentationPrograms final : public Workspace,
                                       public ScriptingBridge,
                                       public WindowServer,
                                       public InstalledApplications {
public:
    DBusPresentationPrograms(QDBusConnection connection, std::string serviceName);
    ~DBusPresentationPrograms() override;
    DBusPresentationPrograms(const DBusPresentationPrograms&) = delete;
    DBusPresentationPrograms& operator=(const DBusPresentationPrograms&) = delete;

    // The time-out of the calls that are not made through a scripting object.
    void setTimeout(std::chrono::duration<double> timeout);

    // --- Workspace
    std::vector<RunningApplication> runningApplications() override;
    std::unique_ptr<Subscription> observe(dispatch::Queue& queue, NoticeHandler handler) override;
    bool openFile(const std::string& path, const std::string& applicationName) override;

    // --- ScriptingBridge
    std::shared_ptr<Application> applicationWithProcessIdentifier(int64_t pid) override;
    std::shared_ptr<Application> applicationWithBundleIdentifier(const std::string& bundleIdentifier) override;

    // --- WindowServer
    std::vector<WindowInfo> windowList() override;
    std::vector<Size> screenSizes() override;

    // --- InstalledApplications
    void findBundles(const std::string& bundleIdentifier, dispatch::Queue& queue, Success success,
                     Failure failure) override;

    struct Link;

private:
    std::shared_ptr<Link> link_;
};

}  // namespace brv::scripting
