#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "dispatch/Dispatch.h"
#include "hotkeys/GlobalHotKeys.h"
#include "hotkeys/KeySymbols.h"
#include "log/SystemLog.h"

// Xlib's macros (Bool, Status, None) break Qt's headers: it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace brv::hotkeys {
namespace {

const brv::log::SystemLog& hotKeysLog() {
    static const brv::log::SystemLog log(BRV_VENDOR_PREFIX ".hotkeys", "x11");
    return log;
}

void logHotKeys(brv::log::Level level, const std::string& message) { hotKeysLog().log(level, message); }

brv::Error hotKeysError(long code, const std::string& text) {
    brv::Error error(kHotKeysErrorDomain, code);
    error.setLocalizedDescription(text);
    return error;
}

// Xlib has one error handler for the whole process, and a grab that another
// client holds answers with an error event rather than a result. So the
// handler is ours only from the grabs to the XSync that brings their errors
// back, and what it saw is kept here; the main thread alone sets it.
int gTrappedErrorCode = 0;

int trapError(Display* /*display*/, XErrorEvent* event) {
    if (gTrappedErrorCode == 0) gTrappedErrorCode = event->error_code;
    return 0;
}

class ErrorTrap {
public:
    ErrorTrap() : previous_(XSetErrorHandler(trapError)) { gTrappedErrorCode = 0; }
    ~ErrorTrap() { XSetErrorHandler(previous_); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The first error of the requests made since the trap was set, or 0.
    int sync(Display* display) {
        XSync(display, False);
        const int code = gTrappedErrorCode;
        gTrappedErrorCode = 0;
        return code;
    }

private:
    XErrorHandler previous_;
};

constexpr unsigned int kHotKeyModifiers = ControlMask | Mod1Mask;

class X11GlobalHotKeys final : public GlobalHotKeys {
public:
    explicit X11GlobalHotKeys(Display* display);
    ~X11GlobalHotKeys() override;
    X11GlobalHotKeys(const X11GlobalHotKeys&) = delete;
    X11GlobalHotKeys& operator=(const X11GlobalHotKeys&) = delete;

    bool available() const override { return true; }
    bool registerHotKey(const HotKey& key, brv::Error* error) override;
    void unregisterHotKey(uint32_t id) override;
    void setPressedHandler(PressedHandler handler) override;

private:
    // The lock states a press may come with: none, CapsLock, NumLock, both.
    std::array<unsigned int, 4> lockVariants() const { return {0U, LockMask, numLockMask_, numLockMask_ | LockMask}; }
    unsigned int lookUpNumLockMask() const;
    // 0 when the grab took; otherwise the X error.
    int grab(KeyCode keycode);
    void ungrab(KeyCode keycode);
    void readEvents();
    void drainLater();
    void pressed(const XKeyEvent& event);
    void keyboardMappingChanged(XMappingEvent& event);

    Display* display_;
    Window root_;
    unsigned int numLockMask_ = 0;
    // Registered ids and the key each one grabbed.
    std::map<uint32_t, std::pair<HotKey, KeyCode>> grabs_;
    PressedHandler handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // Presses already posted do not reach a handler that has gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

X11GlobalHotKeys::X11GlobalHotKeys(Display* display)
    : display_(display),
      root_(DefaultRootWindow(display)),
      notifier_(std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read)) {
    numLockMask_ = lookUpNumLockMask();
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

X11GlobalHotKeys::~X11GlobalHotKeys() {
    BRV_CHECK_OWNER(dispatch::mainQueue());
    notifier_.reset();
    for (const auto& [id, grabbed] : grabs_) ungrab(grabbed.second);
    XCloseDisplay(display_);
}

unsigned int X11GlobalHotKeys::lookUpNumLockMask() const {
    const KeyCode numLock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return 0;
    unsigned int mask = 0;
    for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1U << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

int X11GlobalHotKeys::grab(KeyCode keycode) {
    ErrorTrap trap;
    for (unsigned int lock : lockVariants()) {
        XGrabKey(display_, keycode, kHotKeyModifiers | lock, root_, True, GrabModeAsync, GrabModeAsync);
    }
    const int error = trap.sync(display_);
    // A combination another client holds leaves none of ours half grabbed.
    if (error != 0) ungrab(keycode);
    drainLater();
    return error;
}

void X11GlobalHotKeys::ungrab(KeyCode keycode) {
    ErrorTrap trap;
    for (unsigned int lock : lockVariants()) XUngrabKey(display_, keycode, kHotKeyModifiers | lock, root_);
    trap.sync(display_);
    drainLater();
}

bool X11GlobalHotKeys::registerHotKey(const HotKey& key, brv::Error* error) {
    BRV_CHECK_OWNER(dispatch::mainQueue());
    if (grabs_.count(key.id) != 0) {
        assignError(error, hotKeysError(HotKeysErrorDuplicate, "The hot key is registered already."));
        return false;
    }
    const std::optional<uint32_t> keysym = keysymForKeyCode(key.keyCode);
    const KeyCode keycode = keysym ? XKeysymToKeycode(display_, *keysym) : 0;
    if (keycode == 0) {
        logHotKeys(brv::log::Level::Error,
                   "Hot key code " + std::to_string(key.keyCode) + " names no key; not registered");
        assignError(error, hotKeysError(HotKeysErrorUnknownKey, "The key code names no key of this keyboard."));
        return false;
    }
    const int xError = grab(keycode);
    if (xError != 0) {
        logHotKeys(brv::log::Level::Error, "Hot key code " + std::to_string(key.keyCode) +
                                               " is held by another program (X error " + std::to_string(xError) + ")");
        assignError(error, hotKeysError(HotKeysErrorTaken, "Another program uses this key combination."));
        return false;
    }
    grabs_[key.id] = {key, keycode};
    return true;
}

void X11GlobalHotKeys::unregisterHotKey(uint32_t id) {
    BRV_CHECK_OWNER(dispatch::mainQueue());
    auto found = grabs_.find(id);
    if (found == grabs_.end()) return;
    ungrab(found->second.second);
    grabs_.erase(found);
}

void X11GlobalHotKeys::setPressedHandler(PressedHandler handler) {
    BRV_CHECK_OWNER(dispatch::mainQueue());
    handler_ = std::move(handler);
}

// Xlib reads ahead while it waits for a reply, so events can sit in its
// queue with nothing left on the socket to wake the notifier.
void X11GlobalHotKeys::drainLater() {
    if (XQLength(display_) == 0) return;
    dispatch::mainQueue().async([this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.lock()) readEvents();
    });
}

void X11GlobalHotKeys::readEvents() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) pressed(event.xkey);
        if (event.type == MappingNotify) keyboardMappingChanged(event.xmapping);
    }
}

void X11GlobalHotKeys::pressed(const XKeyEvent& event) {
    if ((event.state & kHotKeyModifiers) != kHotKeyModifiers || !handler_) return;
    for (const auto& [id, grabbed] : grabs_) {
        if (grabbed.second != event.keycode) continue;
        dispatch::mainQueue().async([handler = handler_, id = id, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) handler(id);
        });
    }
}

// Another keyboard layout moves letters to other key codes (and NumLock to
// another modifier): the grabs follow the keysyms.
void X11GlobalHotKeys::keyboardMappingChanged(XMappingEvent& event) {
    XRefreshKeyboardMapping(&event);
    if (event.request != MappingKeyboard && event.request != MappingModifier) return;
    for (const auto& [id, grabbed] : grabs_) ungrab(grabbed.second);
    numLockMask_ = lookUpNumLockMask();
    auto previous = std::move(grabs_);
    grabs_.clear();
    for (const auto& [id, grabbed] : previous) {
        brv::Error error;
        if (!registerHotKey(grabbed.first, &error)) {
            logHotKeys(brv::log::Level::Error, "Hot key " + std::to_string(id) +
                                                   " lost after a keyboard change: " + error.localizedDescription());
        }
    }
}

class NoGlobalHotKeys final : public GlobalHotKeys {
public:
    bool available() const override { return false; }
    bool registerHotKey(const HotKey& /*key*/, brv::Error* error) override {
        assignError(error, hotKeysError(HotKeysErrorNotAvailable, "Hot keys need an X display."));
        return false;
    }
    void unregisterHotKey(uint32_t /*id*/) override {}
    void setPressedHandler(PressedHandler /*handler*/) override {}
};

}  // namespace

std::unique_ptr<GlobalHotKeys> makeX11GlobalHotKeys(const std::string& displayName) {
    BRV_CHECK_OWNER(dispatch::mainQueue());
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (display) return std::make_unique<X11GlobalHotKeys>(display);
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        logHotKeys(brv::log::Level::Default, "No X display: global hot keys are not available");
    }
    return std::make_unique<NoGlobalHotKeys>();
}

}  // namespace brv::hotkeys
