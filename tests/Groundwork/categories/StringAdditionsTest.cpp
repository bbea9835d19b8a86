/*
 * Checks the text helpers for queries, numbers, white space, paths and UUIDs against fixed
 * expected results. The table-driven tests stream the input into the failure message, so a failing
 * row can be told from its neighbours. Bad input shows up in two ways: number reading returns an
 * empty optional, while asking for a home-relative path outside home ends the process. The path
 * tests pass the home directory in as an argument, so their results do not depend on the account
 * that runs them.
 */
#include "Groundwork/BRVStringAdditions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace groundwork;

namespace {

TEST(QueryParameters, KeepsOnlyNameValuePairsAndTheLastOfAName) {
    using Map = std::map<std::string, std::string>;
    // "b" has no "=" and "c=2=3" has two, so neither counts as a pair; the later a=4 replaces a=1.
    EXPECT_EQ(queryParameters("a=1&b&c=2=3&a=4"), (Map{{"a", "4"}}));
    EXPECT_EQ(queryParameters(""), Map{});
    // An empty name or an empty value still makes a pair, but the empty piece between the two "&"
    // does not. Values stay encoded: "%41+1" is not turned into "A 1".
    EXPECT_EQ(queryParameters("x=&=y&&z=%41+1"), (Map{{"x", ""}, {"", "y"}, {"z", "%41+1"}}));
}

TEST(UrlEncode, EscapesEverythingThatCouldChangeAQuery) {
    // A space becomes %20 and not "+", and a literal "+" becomes %2B, so the two cannot be
    // confused. Text outside ASCII is escaped byte by byte: C3 A9 gives %C3%A9.
    const std::pair<std::string, std::string> cases[] = {
        {"a&b=c+d e#f", "a%26b%3Dc%2Bd%20e%23f"},
        {"/?:@;$,", "%2F%3F%3A%40%3B%24%2C"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9%20%E2%82%AC"},
        {"Safe-._~09AZaz", "Safe-._~09AZaz"},
        {"100%", "100%25"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(urlEncode(text), encoded) << text;
}

TEST(NumberFromServerString, ReadsWholePosixDecimals) {
    struct Case {
        const char* text;
        std::optional<int64_t> integer;
        double value;
    };
    // The integer is judged by value, not by spelling: "2.50e+1" is 25 and converts, "1E-2" has a
    // fraction and does not. 9223372036854775808 is one above INT64_MAX, so it keeps its double
    // value but has no int64_t.
    const Case numbers[] = {
        {"42", 42, 42},
        {"-7", -7, -7},
        {"+5", 5, 5},
        {"007", 7, 7},
        {"-0", 0, 0},
        {"1.5", std::nullopt, 1.5},
        {".5", std::nullopt, 0.5},
        {"5.", 5, 5},
        {"1e3", 1000, 1000},
        {"1E-2", std::nullopt, 0.01},
        {"2.50e+1", 25, 25},
        {"120.00", 120, 120},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0},
    };
    for (const auto& c : numbers) {
        auto n = numberFromServerString(c.text);
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->int64Value(), c.integer) << c.text;
        EXPECT_DOUBLE_EQ(n->doubleValue(), c.value) << c.text;
    }
    // The whole text must be a number: surrounding spaces, grouping marks, hexadecimal and
    // non-ASCII digits (D9 A3 is an Arabic-Indic three) are refused. Both the mantissa and a
    // started exponent need at least one digit.
    for (const char* text : {"", " 5", "5 ", "1,000", "1.2.3", "abc", "5a", "e5", "1e", "1e+", "-", ".", "+-1", "0x10",
                             "1_000", "\xD9\xA3", "NaN", "inf"})
        EXPECT_FALSE(numberFromServerString(text)) << text;
    // 300 ones are about 1.1e299, which a double can hold, so the refusal comes from the number of
    // digits and not from the magnitude.
    EXPECT_FALSE(numberFromServerString(std::string(300, '1')));
}

TEST(NumberFromServerString, KeepsLargeIntegersExact) {
    EXPECT_EQ(numberFromServerString("18446744073709551615")->uint64Value(), UINT64_MAX);
    EXPECT_FALSE(numberFromServerString("18446744073709551616")->uint64Value());
    EXPECT_FALSE(numberFromServerString("-1")->uint64Value());
    // Negative zero equals zero and therefore converts, while -1 above has no unsigned value.
    EXPECT_EQ(numberFromServerString("-0.0")->uint64Value(), 0u);
    EXPECT_EQ(numberFromServerString("0.1")->uint64Value(), std::nullopt);
    // A value outside the range of double still parses: it becomes infinity, or zero when it is
    // too small.
    EXPECT_TRUE(std::isinf(numberFromServerString("1e400")->doubleValue()));
    EXPECT_EQ(numberFromServerString("1e-400")->doubleValue(), 0.0);
    // Equality compares the value and not the text, since both spellings mean 1.5.
    EXPECT_EQ(*numberFromServerString("1.50"), *numberFromServerString("15e-1"));
}

// Exponents far past any double: the reader must neither overflow while
// reading them nor let them blow up the integer conversions.
TEST(NumberFromServerString, HugeExponentsGiveInfinityOrZeroAndNoInteger) {
    const std::string manyDigits(200, '9');
    struct Case {
        std::string text;
        double value;
    };
    // The last exponent is 7 below INT64_MAX, so adding the nine digits of its mantissa to it
    // would overflow. The exponent -9223372036854775808 is INT64_MIN, whose magnitude has no
    // positive int64_t.
    const Case cases[] = {
        {"1e9223372036854775807", INFINITY}, {"-1e9223372036854775807", -INFINITY},
        {"1e" + manyDigits, INFINITY},       {"1e-9223372036854775808", 0.0},
        {"1e-" + manyDigits, 0.0},           {"123456789e9223372036854775800", INFINITY},
    };
    for (const auto& c : cases) {
        auto n = numberFromServerString(c.text);
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->doubleValue(), c.value) << c.text;
        // This also holds for the rows whose double is 0.0: the exact decimal is tiny but not
        // zero, so an integer conversion that went through doubleValue() would wrongly give 0.
        EXPECT_EQ(n->uint64Value(), std::nullopt) << c.text;
        EXPECT_EQ(n->int64Value(), std::nullopt) << c.text;
    }
}

TEST(IsEmpty, TrimsWhiteSpaceAndLineBreaksIncludingUnicodeOnes) {
    for (const char* text : {"", " ", " \n\t\r\v\f", "\xC2\xA0", "\xE3\x80\x80 \xE2\x80\xA8", "\xC2\x85"})
        EXPECT_TRUE(isEmpty(text)) << text;
    // The last two are broken UTF-8 whose lead bytes start a space: the
    // visible "A" after them must keep the text non-empty.
    for (const char* text : {"a", " a ", "\xE2\x80\x8B", ".", "\xC3\xA9",
                             "\xE2\x80"
                             "A",
                             " \xE2\x80\x0A"})
        EXPECT_FALSE(isEmpty(text)) << text;
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0 a b\xE3\x80\x80\n"), "a b");
    // The last byte, A0, also ends the no-break space C2 A0. Trimming single bytes instead of
    // whole characters would cut the letter in half.
    EXPECT_EQ(trimWhitespaceAndNewlines("x\xC3\xA0"), "x\xC3\xA0");  // U+00E0, not a space
}

TEST(TrimSlash, RemovesSlashesAtBothEndsOnly) {
    EXPECT_EQ(trimSlash("/a/b/"), "a/b");
    EXPECT_EQ(trimSlash("//a//b//"), "a//b");
    EXPECT_EQ(trimSlash("///"), "");
    EXPECT_EQ(trimSlash("a"), "a");
    EXPECT_EQ(trimSlash(""), "");
}

TEST(HomeDirectoryPaths, CompareWholeComponents) {
    // relative is null for paths outside home, where there is no relative path to expect.
    struct Case {
        const char* path;
        bool under;
        const char* relative;
    };
    const Case cases[] = {
        {"/home/alice", true, ""},
        {"/home/alice/", true, ""},
        {"/home/alice/Movies/x.mp4", true, "Movies/x.mp4"},
        {"/home//alice/./Movies/", true, "Movies"},
        {"/home/bob/../alice/a", true, "a"},
        {"~/a/./b", true, "a/b"},
        {"~", true, ""},
        {"/home/alice2", false, nullptr},  // a sibling that shares the text
        {"/home/alice2/x", false, nullptr},
        {"/home", false, nullptr},
        {"/home/alice/../bob", false, nullptr},
        {"/home/alice/../../etc", false, nullptr},
        {"home/alice/x", false, nullptr},
        {"", false, nullptr},
    };
    // Three spellings of one directory must give the same results, so home has to be normalised as
    // well as the path.
    for (const char* home : {"/home/alice", "/home/alice/", "/home/./alice"}) {
        for (const auto& c : cases) {
            EXPECT_EQ(isUnderHomeDirectory(c.path, home), c.under) << c.path << " in " << home;
            // The guard is needed because pathRelativeToHome ends the process for a path outside
            // home.
            if (c.relative) {
                EXPECT_EQ(pathRelativeToHome(c.path, home), c.relative) << c.path;
            }
        }
    }
    // The root already ends in a slash. A prefix test that appended another one would look for
    // "//" and match nothing.
    EXPECT_TRUE(isUnderHomeDirectory("/etc", "/"));
    EXPECT_EQ(pathRelativeToHome("/etc/x", "/"), "etc/x");
}

TEST(HomeDirectoryPaths, StandardisesLikeThePathRules) {
    // The doubled slash, the "." and the trailing slash disappear, and "c/.." cancels out, which
    // leaves /a/b/d.
    EXPECT_EQ(stringByStandardizingPath("/a//b/./c/../d/", "/h"), "/a/b/d");
    EXPECT_EQ(stringByStandardizingPath("/../x", "/h"), "/x");
    EXPECT_EQ(stringByStandardizingPath("~/x", "/h"), "/h/x");
    // Only a bare "~" stands for the given home; "~bob" stays as it is.
    EXPECT_EQ(stringByStandardizingPath("~bob/x", "/h"), "~bob/x");
    // A relative path loses its "." but keeps "..", whereas ".." at the root of an absolute path
    // is dropped.
    EXPECT_EQ(stringByStandardizingPath("a/./../b", "/h"), "a/../b");
}

TEST(HomeDirectoryPathsDeathTest, RelativePathOutsideHomeIsAProgrammingError) {
    // The statement runs in a child process, so the abort does not end the test program; the text
    // is matched against the child's standard error.
    EXPECT_DEATH(pathRelativeToHome("/home/alice2/x", "/home/alice"), "Path must be under the home directory");
}

TEST(StringWithUUID, GivesNewUpperCaseVersion4Texts) {
    std::string a = stringWithUUID();
    std::string b = stringWithUUID();
    // The fixed 4 is the UUID version, and the digit from 8, 9, A or B carries the variant bits.
    // The pattern has to match the whole text.
    EXPECT_THAT(a, testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_NE(a, b);
}

}  // namespace
