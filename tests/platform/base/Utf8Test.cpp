/*
 * Checks the decoder of single UTF-8 characters against a table of good and refused byte strings,
 * then checks whole-string validation, which one bad or unfinished character must fail.
 */
#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, DecodesOnlyWellFormedCharacters) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<uint32_t> codePoint;  // nothing: refused
        // Bytes the character takes up, not the size of the input: "\xC3\xA9Z" is three bytes long
        // but gives 2. Refused rows never get as far as comparing it.
        std::size_t length;
    };
    const Case cases[] = {
        {"ASCII", "A", 0x41, 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"only the first character is read", "\xC3\xA9Z", 0xE9, 2},
        {"overlong slash", "\xC0\xAF", std::nullopt, 0},
        {"overlong three-byte", "\xE0\x80\xAF", std::nullopt, 0},
        {"surrogate", "\xED\xA0\x80", std::nullopt, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 0},
        {"cut short", "\xE2\x82", std::nullopt, 0},
        {"ASCII where a continuation belongs", "\xE2\x28\xA1", std::nullopt, 0},
        {"lone continuation", "\x80", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto decoded = brv::decodeUtf8Character(c.bytes);
        // Fatal on purpose of safety for the lines below: a value decoded for a refused row would
        // otherwise go on to dereference an empty codePoint.
        ASSERT_EQ(decoded.has_value(), c.codePoint.has_value()) << c.name;
        if (!decoded) continue;
        EXPECT_EQ(decoded->codePoint, *c.codePoint) << c.name;
        EXPECT_EQ(decoded->length, c.length) << c.name;
    }
}

TEST(Utf8, ValidityCoversEveryByte) {
    EXPECT_TRUE(brv::isValidUtf8(""));
    // The literal is split after \x9F because a hex escape swallows every hex digit that follows,
    // and the "e" would count as one.
    EXPECT_TRUE(
        brv::isValidUtf8("Gr\xC3\xBC\xC3\x9F"
                         "e \xE6\x97\xA5"));
    EXPECT_FALSE(brv::isValidUtf8("ok\xFF"));
    // F0 calls for four bytes and the text ends after three.
    EXPECT_FALSE(brv::isValidUtf8("ends mid-character \xF0\x9F\x98"));
}
