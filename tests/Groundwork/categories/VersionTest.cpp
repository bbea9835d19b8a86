/*
 * Checks reading, comparing and printing of versions made of four unsigned 64-bit parts. Text
 * becomes an optional version, with absent parts filled with zero, and comparison then works on
 * the numbers and never on the text. Text that cannot be read gives an empty optional, and
 * comparing with that, or with a null pointer, ends the process.
 */
#include "Groundwork/BRVVersion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace groundwork;

namespace {

struct VersionCase {
    std::optional<std::string> text;
    std::optional<std::string> expected;  // stringValue, or nothing
};

TEST(BRVVersionParse, ReadsUpToFourWholeNumbers) {
    // Leading zeros do not matter: "01.002" is 1.2.0.0. 18446744073709551615 is the largest value
    // a part can hold, and one more is refused rather than wrapped to 0. Empty parts, signs and
    // spaces make the whole text unreadable.
    const VersionCase cases[] = {
        {"10.14", "10.14.0.0"},
        {"6.5", "6.5.0.0"},
        {"7", "7.0.0.0"},
        {"1.2.3.4", "1.2.3.4"},
        {"01.002", "1.2.0.0"},
        {"18446744073709551615.0", "18446744073709551615.0.0.0"},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.x", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"5a", std::nullopt},
        {"1.5a", std::nullopt},
        {"1..2", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {" 1.2", std::nullopt},
        {"1,2", std::nullopt},
        {"-1.0", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e9223372036854775807", std::nullopt},
        {"1.1e18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        auto version = BRVVersion::versionWithString(c.text);
        // Names the input in failures; value_or covers the row that has no text at all.
        SCOPED_TRACE(c.text.value_or("<none>"));
        ASSERT_EQ(version.has_value(), c.expected.has_value());
        if (version) {
            EXPECT_EQ(version->stringValue(), *c.expected);
        }
    }
}

TEST(BRVVersionCompare, ComparesPartByPart) {
    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    // The first differing part decides, as a number: 10.14 is above 10.9 because 14 > 9, although
    // "1" sorts before "9" as text.
    const Case cases[] = {
        {"10.14", "10.9", 1},   {"10.9", "10.14", -1},     {"1.2", "1.2.0.0", 0}, {"6.5", "6.5.1", -1},
        {"7", "6.99.99.99", 1}, {"1.2.3.5", "1.2.3.4", 1}, {"2.0.0.0", "10", -1}, {"0", "0.0.0.0", 0},
    };
    for (const auto& c : cases) {
        auto left = BRVVersion::versionWithString(c.left);
        auto right = BRVVersion::versionWithString(c.right);
        ASSERT_TRUE(left && right) << c.left << " " << c.right;
        EXPECT_EQ(left->compareTo(right), c.expected) << c.left << " vs " << c.right;
        EXPECT_EQ(left->isEqual(&*right), c.expected == 0) << c.left << " vs " << c.right;
    }
    BRVVersion v = BRVVersion::versionWithMajor(1, 2, 0, 0);
    // isEqual answers false for null, where compareTo would end the process.
    EXPECT_FALSE(v.isEqual(nullptr));
    EXPECT_TRUE(v.isAtleastVersion("1.2"));
    EXPECT_TRUE(v.isAtleastVersion("1.1.99"));
    EXPECT_FALSE(v.isAtleastVersion("1.2.0.1"));
}

TEST(BRVVersionCompare, PartsAreUnsigned64Bit) {
    auto big = BRVVersion::versionWithString("1.18446744073709551615");
    auto small = BRVVersion::versionWithString("1.4294967296");
    ASSERT_TRUE(big && small);
    EXPECT_EQ(big->compareTo(small), 1);
    EXPECT_EQ(small->compareTo(BRVVersion(1, 0, 0, 0)), 1);
}

TEST(BRVVersionDescription, NamesClassAddressAndParts) {
    BRVVersion v(1, 2, 0, 7);
    EXPECT_EQ(v.major(), 1u);
    EXPECT_EQ(v.build(), 7u);
    EXPECT_THAT(v.description(), testing::MatchesRegex("<BRVVersion: 0x[0-9a-f]+ 1\\.2\\.0\\.7>"));
}

TEST(BRVVersionDeathTest, ComparingWithNothingIsAProgrammingError) {
    BRVVersion v(1, 0, 0, 0);
    // The cast selects the pointer overload; the next line passes an empty optional instead.
    EXPECT_DEATH(v.compareTo(static_cast<const BRVVersion*>(nullptr)), "Cannot compare to a nil object");
    EXPECT_DEATH(v.compareTo(BRVVersion::versionWithString("x")), "Cannot compare to a nil object");
    // Five parts cannot be read, so this call fails like a comparison with nothing.
    EXPECT_DEATH(v.isAtleastVersion("1.2.3.4.5"), "Cannot compare to a nil object");
}

}  // namespace
