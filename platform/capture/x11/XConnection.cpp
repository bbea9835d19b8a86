#include "platform/capture/x11/XConnection.h"

#include <X11/Xlib.h>

#include <mutex>
#include <unordered_map>

namespace brv::capture::x11 {

namespace {

struct Registry {
    std::mutex mutex;
    // Our connections and their lost flags.
    std::unordered_map<Display*, std::shared_ptr<std::atomic<bool>>> connections;
    XErrorHandler previousError = nullptr;
    XIOErrorHandler previousIOError = nullptr;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

thread_local int tLastError = 0;

bool isOurs(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.connections.count(display) != 0;
}

int onError(Display* display, XErrorEvent* event) {
    if (isOurs(display)) {
        tLastError = event->error_code;
        return 0;
    }
    auto previous = registry().previousError;
    return previous ? previous(display, event) : 0;
}

int onIOError(Display* display) {
    if (isOurs(display)) return 0;
    auto previous = registry().previousIOError;
    return previous ? previous(display) : 0;
}

// Takes the place of Xlib's exit(): the connection is marked lost and Xlib's
// later calls on it return at once.
void onIOErrorExit(Display* display, void* /*data*/) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(display);
    if (it != r.connections.end()) it->second->store(true);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = registry();
        r.previousError = XSetErrorHandler(onError);
        r.previousIOError = XSetIOErrorHandler(onIOError);
    });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& displayName) {
    installHandlers();
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return nullptr;
    const char* resolved = DisplayString(display);
    return std::unique_ptr<XConnection>(new XConnection(display, resolved ? resolved : displayName));
}

XConnection::XConnection(Display* display, std::string name)
    : display_(display), name_(std::move(name)), lost_(std::make_shared<std::atomic<bool>>(false)) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.connections[display_] = lost_;
    }
    XSetIOErrorExitHandler(display_, onIOErrorExit, nullptr);
}

XConnection::~XConnection() {
    // Xlib cannot close a connection whose server went: XCloseDisplay waits
    // for the thread that saw the loss, for ever. Such a connection is left
    // behind (a small block and a dead socket), once per lost server.
    if (!lost()) XCloseDisplay(display_);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Another thread may have opened a connection at the same address by now.
    auto it = r.connections.find(display_);
    if (it != r.connections.end() && it->second == lost_) r.connections.erase(it);
}

int XConnection::takeError() {
    const int code = tLastError;
    tLastError = 0;
    return code;
}

}  // namespace brv::capture::x11
