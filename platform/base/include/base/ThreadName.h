#pragma once

#include <string_view>

namespace brv {

// Names the calling thread for top, perf and /proc/<pid>/task/*/comm, so
// that a profile or a benchmark can tell the daemon's threads apart. Linux
// keeps 15 bytes: a dotted queue label gives its last component, cut to fit.
void nameCurrentThread(std::string_view label);

}  // namespace brv
