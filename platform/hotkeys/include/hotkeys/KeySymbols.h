#pragma once

#include <cstdint>
#include <optional>

namespace brv::hotkeys {

// The X keysym of a key code of the recorder's settings (the key positions
// of the keyboard the settings were first written on: 0 A, 1 S, 15 R, 35 P,
// 18 the digit 1, ...). Letters and digits only; nothing for any other code.
std::optional<uint32_t> keysymForKeyCode(uint32_t keyCode);

}  // namespace brv::hotkeys
