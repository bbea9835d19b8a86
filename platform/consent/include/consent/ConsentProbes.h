#pragma once

// Whether this user may capture the microphone, the cameras and the screen,
// as far as the system lets us see it. Every probe blocks on the system (a
// socket to the sound server or the X server, device nodes): call them on a
// queue of their own, never on the main queue.

#include <memory>
#include <optional>
#include <string>

namespace brv::consent {

enum class Access { Granted, Denied };

// The top-level windows the window manager lists, and how many of them
// carry a name.
struct WindowCount {
    unsigned long named = 0;
    unsigned long total = 0;
};

// The sound server at `server` ("" = the user's own) refusing us is the one
// refusal; a server that cannot be reached refuses nothing.
Access probeMicrophoneAccess(const std::string& server);
// Denied when a video device node under `deviceFolder` refuses to open for
// us (EACCES, EPERM); granted when every one opens or there is none.
Access probeCameraAccess(const std::string& deviceFolder);
// Denied when the X display `displayName` ("" = $DISPLAY) cannot be opened.
Access probeScreenAccess(const std::string& displayName);
// The windows of the display's _NET_CLIENT_LIST, named by _NET_WM_NAME or
// WM_NAME; none without a window manager that keeps the list. Nothing when
// the display cannot be opened.
std::optional<WindowCount> countNamedTopLevelWindows(const std::string& displayName);

// The probes as one object, so that a controller can be given others.
class ConsentProbes {
public:
    virtual ~ConsentProbes() = default;
    virtual Access microphoneAccess() = 0;
    virtual Access cameraAccess() = 0;
    virtual Access screenAccess() = 0;
    virtual std::optional<WindowCount> onScreenWindows() = 0;
};

struct ProbedSystem {
    std::string pulseServer;            // "" = the user's own
    std::string deviceFolder = "/dev";  // where the video nodes are
    std::string displayName;            // "" = $DISPLAY
};

// The probes above, on `system`.
std::unique_ptr<ConsentProbes> makeSystemConsentProbes(ProbedSystem system);

}  // namespace brv::consent
