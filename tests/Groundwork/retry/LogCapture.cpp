#include "LogCapture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "BRVLog.h"

namespace {
// The code under test logs for real; keep its log file out of the user's home.
const bool kPrivateLogFolder = [] {
    char tmpl[] = "/tmp/brv-retry-tests-XXXXXX";
    if (mkdtemp(tmpl)) setenv("XDG_DATA_HOME", tmpl, 1);
    return true;
}();
}  // namespace

LogCapture::LogCapture() {
    token_ = BRVAddLogObserver([this](BRVLogLevel, const std::string& line) {
        std::lock_guard g(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() { BRVRemoveLogObserver(token_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard g(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string& line) const {
    std::lock_guard g(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}
