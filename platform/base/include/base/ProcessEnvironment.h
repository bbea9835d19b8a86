#pragma once

// The environment the process started with, as a copy. getenv() races with a
// setenv() on any other thread (libraries call it too); a copy read at the
// top of main(), before any thread starts, does not, and every thread reads
// that copy.

#include <optional>
#include <string>

namespace brv {

class ProcessEnvironment {
public:
    // Reads the environment into the copy: at the top of main(), on the main
    // thread, before threads start, and in a test after it changed a
    // variable. A program that never calls it has the environment read at
    // the first value().
    static void read();
    // The variable's value in the copy, or none. Any thread.
    static std::optional<std::string> value(const std::string& name);
};

}  // namespace brv
