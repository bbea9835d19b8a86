#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace brv::test {

// Every line logged through BRVLog while it exists, from any thread. Linking
// it also sends the test program's own log file to a private folder instead
// of the user's home.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // How many times exactly this line was logged.
    std::size_t count(const std::string& line) const;
    // All lines, each followed by a line feed (for failure messages).
    std::string all() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int token_ = 0;
};

}  // namespace brv::test
