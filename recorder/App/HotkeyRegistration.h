#pragma once

namespace brivaro::app {

// The recording hot keys, as Preferences and the session chooser switch them.
class HotkeyRegistration {
public:
    virtual ~HotkeyRegistration() = default;
    virtual void registerHotkeys() = 0;
    virtual void unregisterHotkeys() = 0;
    virtual bool isRegistered() const = 0;
};

}  // namespace brivaro::app
