#pragma once

// Top-level windows a test makes on its X server, named or not, and the
// root window's _NET_CLIENT_LIST that lists them, kept as a window manager
// keeps it.

#include <optional>
#include <string>

// Xlib stays out of this header: its macros break Qt's headers.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name for a display

namespace brv::test {

class X11Desktop {
public:
    explicit X11Desktop(const std::string& displayName);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool isOpen() const { return display_ != nullptr; }
    // Maps a top-level window with the given WM_NAME and _NET_WM_NAME
    // (nothing: the property is not set); with `listed`, it joins the
    // client list.
    unsigned long openWindow(const std::optional<std::string>& wmName, const std::optional<std::string>& netWmName,
                             bool listed = true);
    // An empty client list, as a window manager with no window keeps.
    void publishEmptyClientList();

private:
    _XDisplay* display_ = nullptr;
};

}  // namespace brv::test
