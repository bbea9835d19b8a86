#pragma once

#include <cstdio>

// The one line every program prints for --version, and what a program whose
// work is not built yet prints before it exits.
inline int printProgramVersion(const char* name, const char* version, const char* build) {
    std::printf("%s %s (%s)\n", name, version, build);
    return 0;
}
