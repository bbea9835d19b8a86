#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/TestFiles.h"

#include <algorithm>
#include <cstdlib>

#include "Groundwork/BRVLog.h"

using namespace groundwork;

namespace brv::test {

namespace {
// The code under test logs for real; its log folder is fixed at the first log
// call, so this must be set before any test runs.
const bool kPrivateLogFolder = [] {
    // A death test's child runs the program again and ends without running
    // destructors: it writes into its parent's folder instead of leaving one
    // of its own behind.
    constexpr const char* kInherited = "BRV_TEST_LOG_FOLDER";
    if (const char* parents = std::getenv(kInherited); parents && *parents) {
        ::setenv("XDG_DATA_HOME", parents, 1);
        return true;
    }
    static const brv::test::TempDir folder("brv-test-logs");  // removed at exit
    if (folder.isValid()) {
        ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
        ::setenv(kInherited, folder.path().c_str(), 1);
    }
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

std::size_t LogCapture::count(const std::string& line) const {
    std::lock_guard g(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::string LogCapture::all() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
}

}  // namespace brv::test
