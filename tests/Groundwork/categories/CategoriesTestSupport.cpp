/*
 * Turns pairs of hex digits into bytes, dropping an odd last digit.
 */
#include "tests/Groundwork/categories/CategoriesTestSupport.h"

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}
