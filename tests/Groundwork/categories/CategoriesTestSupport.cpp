#include "CategoriesTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// The log file goes to the application-support folder; keep it out of the
// real home directory.
class PrivateDataHome : public testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/brv-categories-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) {
            dir_ = made;
            ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

[[maybe_unused]] testing::Environment* const privateDataHome =
    testing::AddGlobalTestEnvironment(new PrivateDataHome);

}  // namespace

LogCapture::LogCapture() {
    token_ = BRVAddLogObserver([this](BRVLogLevel, const std::string& line) { lines_.push_back(line); });
}

LogCapture::~LogCapture() {
    BRVRemoveLogObserver(token_);
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}
