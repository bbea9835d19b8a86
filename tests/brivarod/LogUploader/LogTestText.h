#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace brivarod::test {

// The recording whose logs the tests collect and upload.
inline constexpr const char* kGuid = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace brivarod::test
