#pragma once

// One connection to an X display, used by one thread at a time. Xlib's
// default error handlers end the process; for connections made here a failed
// request is recorded instead, and a lost server marks the connection lost, so
// that the stream or the provider that owns it can end with an error.

#include <atomic>
#include <memory>
#include <string>

// Xlib's own declaration, so that this header does not bring Xlib's macros.
typedef struct _XDisplay Display;  // NOLINT(bugprone-reserved-identifier)

namespace brv::capture::x11 {

class XConnection {
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<XConnection> open(const std::string& displayName);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return display_; }
    // The name Xlib resolved (what $DISPLAY said when the name was empty).
    const std::string& name() const { return name_; }
    // The server went away or the socket broke; every later request fails.
    bool lost() const { return lost_->load(); }

    // The error code of the last failed request made on this thread since the
    // previous call, 0 when none failed.
    static int takeError();

private:
    XConnection(Display* display, std::string name);
    Display* display_;
    std::string name_;
    std::shared_ptr<std::atomic<bool>> lost_;
};

}  // namespace brv::capture::x11
