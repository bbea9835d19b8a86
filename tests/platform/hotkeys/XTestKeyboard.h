#pragma once

// A keyboard of the test's own on an X display: another client that types
// through XTEST, as a person would, and holds key grabs of its own.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

namespace brv::test {

class XTestKeyboard {
public:
    // Empty reason() when the display opened and has XTEST.
    explicit XTestKeyboard(const std::string& displayName);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    const std::string& reason() const { return reason_; }

    // Presses the keys in order, then lets them go in reverse order.
    void chord(const std::vector<KeySym>& keys);
    // Ctrl+Alt+key.
    void hotKey(KeySym key) { chord({XK_Control_L, XK_Alt_L, key}); }
    // The same with key codes, for a keyboard whose mapping changed after
    // this client read it.
    void chordOfCodes(const std::vector<KeyCode>& codes);
    KeyCode keycodeOf(KeySym key) { return XKeysymToKeycode(display_, key); }
    // Moves `key` from its key code to a free one, as a change of keyboard
    // layout would; the free code, or 0 when there is none.
    KeyCode moveKeyToFreeCode(KeySym key);
    // Toggles NumLock or CapsLock and answers whether it is locked now.
    bool toggleLock(KeySym lockKey);
    // Grabs Ctrl+Alt+key (no lock variants) on the root window, as another
    // program's hot key would; false when the server refused.
    bool grabHotKey(KeySym key);
    void ungrabHotKey(KeySym key);

private:
    unsigned int lockedModifiers();

    Display* display_ = nullptr;
    std::string reason_;
};

}  // namespace brv::test
