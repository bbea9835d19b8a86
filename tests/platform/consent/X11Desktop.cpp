/*
 * Keeps one X connection on which windows are made and their ids appended to the root window's
 * client list. The constructor opens the connection and the destructor closes it. A failed open
 * leaves null, so callers check isOpen() before the other methods, which use the connection
 * unchecked.
 */
#include "tests/platform/consent/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brv::test {

X11Desktop::X11Desktop(const std::string& displayName) { display_ = XOpenDisplay(displayName.c_str()); }

X11Desktop::~X11Desktop() {
    if (display_) XCloseDisplay(display_);
}

unsigned long X11Desktop::openWindow(const std::optional<std::string>& wmName,
                                     const std::optional<std::string>& netWmName, bool listed) {
    const Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 120, 0, 0, WhitePixel(display_, 0));
    if (wmName) XStoreName(display_, window, wmName->c_str());
    if (netWmName) {
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                        XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(netWmName->data()), static_cast<int>(netWmName->size()));
    }
    XMapWindow(display_, window);
    if (listed) {
        // Format 32 makes Xlib read an array of longs, which is how a Window is stored, whatever
        // the width of long.
        XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False),
                        XA_WINDOW, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&window), 1);
    }
    // Waits until the server has handled the requests, so other clients can see the window once
    // this returns.
    XSync(display_, False);
    return window;
}

void X11Desktop::publishEmptyClientList() {
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW,
                    32, PropModeReplace, nullptr, 0);
    XSync(display_, False);
}

}  // namespace brv::test
