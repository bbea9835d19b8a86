#pragma once

#include <mutex>
#include <string>
#include <vector>

// Collects the lines logged while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    size_t count(const std::string& line) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int token_;
};
