#pragma once

#include <string>
#include <vector>

#include "BRVLog.h"

// Collects the lines logged while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }

private:
    int token_;
    std::vector<std::string> lines_;
};

// Hex text of bytes, lower case, and back.
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);
