/*
 * Runs one table of byte strings through both forms of hexLower, the string one and the
 * pointer-and-length one, and expects the same digits from each.
 */
#include "base/Hex.h"

#include <gtest/gtest.h>

#include <string>

TEST(Hex, WritesEachByteAsTwoLowerCaseDigits) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string hex;
    };
    // Inputs containing a NUL are given an explicit length, because a string built from the bare
    // literal would stop there.
    const Case cases[] = {
        {"empty", "", ""},
        {"zero byte keeps its leading digit", std::string(1, '\0'), "00"},
        {"single digit values", "\x01\x0a\x0f", "010a0f"},
        {"letters are lower case", "\xab\xcd\xef", "abcdef"},
        {"high bit set", "\x80\xff\x7f", "80ff7f"},
        {"text", "Hi!", "486921"},
        {"NUL inside", std::string("a\0b", 3), "610062"},
        {"MD5 of the empty string", std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16),
         "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brv::hexLower(c.bytes), c.hex) << c.name;
        EXPECT_EQ(brv::hexLower(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.hex)
            << c.name;
    }
}
