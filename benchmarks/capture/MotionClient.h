// Moving pictures on an X display, so that a screen recording has real work
// to encode: coloured rectangles bouncing at different speeds and a few lines
// of changing text, redrawn at 30 frames per second.
#pragma once

#include <string>

namespace capture_bench {

// Draws on `displayName` until the process gets SIGTERM or SIGINT; the exit
// status (0 when it ran until told to stop).
int runMotionClient(const std::string& displayName);

}  // namespace capture_bench
