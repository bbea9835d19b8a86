/*
 * Acts as a separate X client that fakes key presses through XTEST, rewrites the key mapping, and
 * takes and releases Ctrl+Alt grabs on the root window. What types, remaps or grabs ends with
 * XSync, so the server has handled it on return, though other clients may still have events to
 * read. The constructor leaves a reason when the display or XTEST is missing; the typing and
 * grabbing methods use display_ unchecked, so reason() has to be read first.
 */
#include "tests/platform/hotkeys/XTestKeyboard.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace brv::test {

namespace {

// The last error code seen by noteRefusal, 0 for none. It is global because Xlib passes an error
// handler no pointer of the caller's.
int gRefused = 0;

// Stands in for Xlib's default handler, which would end the process on a refused grab. Xlib
// ignores the return value.
int noteRefusal(Display* /*display*/, XErrorEvent* event) {
    gRefused = event->error_code;
    return 0;
}

}  // namespace

XTestKeyboard::XTestKeyboard(const std::string& displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) {
        reason_ = "cannot open display " + displayName;
        return;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) reason_ = "the server lacks XTEST";
}

XTestKeyboard::~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::chord(const std::vector<KeySym>& keys) {
    // Modifiers come first in the list, so they are down when the key is pressed, and the reverse
    // release keeps them down until it is up.
    for (KeySym key : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, CurrentTime);
    }
    XSync(display_, False);
}

void XTestKeyboard::chordOfCodes(const std::vector<KeyCode>& codes) {
    for (KeyCode code : codes) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display_, *code, False, CurrentTime);
    XSync(display_, False);
}

KeyCode XTestKeyboard::moveKeyToFreeCode(KeySym key) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    const KeyCode from = XKeysymToKeycode(display_, key);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    KeyCode free = 0;
    for (int code = maxCode; code >= minCode && free == 0; --code) {
        bool empty = true;
        // The map holds perCode keysyms for each code, starting at minCode: with minCode 8 and
        // perCode 7, code 10 begins at index 14. A code is free only if all its entries are
        // NoSymbol.
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) free = static_cast<KeyCode>(code);
    }
    XFree(map);
    // Checked before anything is changed, so a result of 0 leaves the mapping as it was.
    if (free == 0 || from == 0) return 0;
    KeySym moved[2] = {key, NoSymbol};
    XChangeKeyboardMapping(display_, free, 2, moved, 1);
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, from, 2, none, 1);
    XSync(display_, False);
    return free;
}

unsigned int XTestKeyboard::lockedModifiers() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_mods;
}

bool XTestKeyboard::toggleLock(KeySym lockKey) {
    const unsigned int before = lockedModifiers();
    chord({lockKey});
    const unsigned int after = lockedModifiers();
    // The lock is on when the toggle added a modifier.
    return (after & ~before) != 0;
}

bool XTestKeyboard::grabHotKey(KeySym key) {
    XErrorHandler previous = XSetErrorHandler(noteRefusal);
    gRefused = 0;
    XGrabKey(display_, XKeysymToKeycode(display_, key), ControlMask | Mod1Mask, DefaultRootWindow(display_), True,
             GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply: a refusal arrives later as an error. The XSync brings it in while
    // noteRefusal is still installed; without it gRefused could still be 0 below.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return gRefused == 0;
}

void XTestKeyboard::ungrabHotKey(KeySym key) {
    XUngrabKey(display_, XKeysymToKeycode(display_, key), ControlMask | Mod1Mask, DefaultRootWindow(display_));
    XSync(display_, False);
}

}  // namespace brv::test
