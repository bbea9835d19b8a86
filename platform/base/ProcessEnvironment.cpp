#include "base/ProcessEnvironment.h"

#include <unistd.h>

#include <map>
#include <mutex>

namespace brv {

namespace {

struct Copy {
    std::mutex mutex;  // value() may run on any thread while a test reads again
    bool read = false;
    std::map<std::string, std::string> variables;
};

Copy& copy() {
    static Copy instance;
    return instance;
}

// With the copy's mutex held.
void readInto(Copy& target) {
    target.variables.clear();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        // The first of two entries of one name is the one getenv() finds.
        target.variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    target.read = true;
}

}  // namespace

void ProcessEnvironment::read() {
    Copy& target = copy();
    std::lock_guard lock(target.mutex);
    readInto(target);
}

std::optional<std::string> ProcessEnvironment::value(const std::string& name) {
    Copy& source = copy();
    std::lock_guard lock(source.mutex);
    if (!source.read) readInto(source);
    auto found = source.variables.find(name);
    if (found == source.variables.end()) return std::nullopt;
    return found->second;
}

}  // namespace brv
