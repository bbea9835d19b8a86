#pragma once

// Captures what the daemon's loggers send to the system log while it exists
// (it swaps the process-wide backend and restores the previous one).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/SystemLog.h"

namespace brivarod::test {

struct LogLine {
    brv::log::Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<LogLine> entries() const;
    std::vector<std::string> messages() const;
    // Lines containing `text`, in order.
    std::vector<std::string> containing(const std::string& text) const;
    std::size_t countContaining(const std::string& text) const { return containing(text).size(); }
    bool contains(const std::string& text) const { return countContaining(text) > 0; }
    // All lines, one per line (for failure messages).
    std::string all() const;
    void clear();

private:
    class Backend;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<brv::log::SystemLogBackend> previous_;
};

}  // namespace brivarod::test
