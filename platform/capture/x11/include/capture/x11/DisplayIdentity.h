#pragma once

// How an X screen output is named and whether it is the computer's own
// panel: pure functions of what XRandR reports, apart so that they can be
// checked without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brv::capture::x11 {

// The monitor name from the display-name descriptor (tag 0xFC) of an EDID
// base block, without its line-feed terminator and padding. Nothing when the
// block is short, has no EDID header, or carries no such descriptor or only an
// empty one.
std::optional<std::string> monitorNameFromEdid(const std::vector<uint8_t>& edid);

// Laptop and tablet panels are wired to connectors of their own kind: embedded
// DisplayPort, LVDS and MIPI DSI ("eDP-1", "LVDS1", "DSI-1", any case).
bool isBuiltInOutputName(const std::string& outputName);

}  // namespace brv::capture::x11
