#pragma once

// System-wide keyboard shortcuts: Ctrl+Alt with one key, pressed while any
// program has the focus. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Error.h"

namespace brv::hotkeys {

// Errors of the hot keys.
inline constexpr const char* kHotKeysErrorDomain = "brv.hotkeys";
enum HotKeysErrorCode : long {
    // No X display could be opened: nothing can be grabbed.
    HotKeysErrorNotAvailable = 1,
    // The key code names no key this keyboard can type.
    HotKeysErrorUnknownKey = 2,
    // Another program holds the combination already.
    HotKeysErrorTaken = 3,
    // The id is registered already.
    HotKeysErrorDuplicate = 4,
};

struct HotKey {
    // In the recorder's key code space (15 R, 1 S, 35 P, ...: see KeySymbols.h).
    uint32_t keyCode = 0;
    // What the pressed handler is given.
    uint32_t id = 0;
};

class GlobalHotKeys {
public:
    using PressedHandler = std::function<void(uint32_t id)>;

    virtual ~GlobalHotKeys() = default;
    // False without an X display.
    virtual bool available() const = 0;
    // Grabs Ctrl+Alt+key whatever the NumLock and CapsLock states; false,
    // with the reason, when the key has no keysym, another client holds the
    // combination, or nothing is available.
    virtual bool registerHotKey(const HotKey& key, brv::Error* error) = 0;
    // Lets the key go; an id not registered is ignored.
    virtual void unregisterHotKey(uint32_t id) = 0;
    // Each press of a registered key reaches `handler` as a task of its own
    // on the main queue.
    virtual void setPressedHandler(PressedHandler handler) = 0;
};

// Hot keys on the X display `displayName` ("" = $DISPLAY), over a connection
// of their own. Call on the main thread, which runs the Qt event loop that
// reads the connection.
std::unique_ptr<GlobalHotKeys> makeX11GlobalHotKeys(const std::string& displayName);

}  // namespace brv::hotkeys
