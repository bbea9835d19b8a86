/*
 * Finds out about camera access by trying to open the device nodes, and puts this probe and the
 * free microphone, screen and window probes behind one interface. The object keeps only the
 * settings it was made with, so each call asks the system afresh.
 */
#include "consent/ConsentProbes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace brv::consent {

Access probeCameraAccess(const std::string& deviceFolder) {
    std::error_code error;
    // With the error code passed, a folder that cannot be opened gives an empty range instead of
    // throwing, and the answer is Granted.
    for (const auto& entry : std::filesystem::directory_iterator(deviceFolder, error)) {
        // Matches at position 0 only: "video0" passes, "myvideo0" does not.
        if (entry.path().filename().string().rfind("video", 0) != 0) continue;
        // O_NONBLOCK: a device busy with another program must not hold us up.
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // Other failures, such as EBUSY, are no refusal, and the search goes on.
        if (errno == EACCES || errno == EPERM) return Access::Denied;
    }
    return Access::Granted;
}

namespace {

class SystemConsentProbes final : public ConsentProbes {
public:
    explicit SystemConsentProbes(ProbedSystem system) : system_(std::move(system)) {}
    Access microphoneAccess() override { return probeMicrophoneAccess(system_.pulseServer); }
    Access cameraAccess() override { return probeCameraAccess(system_.deviceFolder); }
    Access screenAccess() override { return probeScreenAccess(system_.displayName); }
    std::optional<WindowCount> onScreenWindows() override { return countNamedTopLevelWindows(system_.displayName); }

private:
    const ProbedSystem system_;
};

}  // namespace

std::unique_ptr<ConsentProbes> makeSystemConsentProbes(ProbedSystem system) {
    return std::make_unique<SystemConsentProbes>(std::move(system));
}

}  // namespace brv::consent
