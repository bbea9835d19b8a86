#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

// Bytes from a text of hex pairs ("52 56 52 42 ..."); white space is ignored
// and "#" starts a comment that runs to the end of the line, so a golden file
// layout can be written one field per line with the field's name beside it.
inline std::string hexBytes(const std::string& text) {
    std::string out;
    int high = -1;
    bool comment = false;
    for (char c : text) {
        if (c == '\n') comment = false;
        if (comment || c == '#') {
            comment = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

// Readable difference for failure messages: the first differing offset.
inline std::string firstDifference(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return "first difference at offset " + std::to_string(i);
    }
    if (a.size() != b.size()) return "sizes differ: " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    return "equal";
}
