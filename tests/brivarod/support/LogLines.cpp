/*
 * Collects log lines in a backend that the constructor installs and the destructor replaces with
 * the earlier one. Instances must therefore end in reverse order of creation. The read methods
 * work on the copy that entries() makes under the lock.
 */
#include "tests/brivarod/support/LogLines.h"

namespace brivarod::test {

class LogLines::Backend final : public brv::log::SystemLogBackend {
public:
    void write(brv::log::Level level, const std::string&, const std::string& subsystem, const std::string& category,
               const std::string& message) override {
        // Loggers may write on one thread while the test reads on another.
        std::lock_guard guard(lock);
        lines.push_back({level, subsystem, category, message});
    }
    mutable std::mutex lock;
    std::vector<LogLine> lines;
};

// The current backend is read in the initializer list, before the body replaces it; otherwise the
// destructor would restore this object's own backend.
LogLines::LogLines() : backend_(std::make_shared<Backend>()), previous_(brv::log::systemLogBackend()) {
    brv::log::setSystemLogBackend(backend_);
}

LogLines::~LogLines() { brv::log::setSystemLogBackend(previous_); }

std::vector<LogLine> LogLines::entries() const {
    std::lock_guard guard(backend_->lock);
    return backend_->lines;
}

std::vector<std::string> LogLines::messages() const {
    std::vector<std::string> messages;
    for (const auto& line : entries()) messages.push_back(line.message);
    return messages;
}

std::vector<std::string> LogLines::containing(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& line : entries())
        if (line.message.find(text) != std::string::npos) found.push_back(line.message);
    return found;
}

std::string LogLines::all() const {
    std::string text;
    for (const auto& line : entries()) text += line.message + "\n";
    return text;
}

void LogLines::clear() {
    std::lock_guard guard(backend_->lock);
    backend_->lines.clear();
}

}  // namespace brivarod::test
