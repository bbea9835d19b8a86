/*
 * Exercises small free helpers on literal inputs: mapping, XML building and XPath lookup, the -p
 * argument, null and blank checks, session names, numeric comparison and UTC time texts. Most
 * tests are single calls that share nothing. Two groups depend on the process: one reads its real
 * command line, and the time tests change the TZ variable, which their fixture saves before and
 * restores after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonValue>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "Groundwork/BRVDateAdditions.h"
#include "Groundwork/BRVDictionaryAdditions.h"
#include "Groundwork/BRVGuidAdditions.h"
#include "Groundwork/BRVNullAdditions.h"
#include "Groundwork/BRVProcessInfoAdditions.h"
#include "Groundwork/BRVXMLElementAdditions.h"
#include "Groundwork/Enumerable.h"
#include "Groundwork/StringUtil.h"
#include "xml/XMLDocument.h"

using namespace groundwork;

namespace {

TEST(Enumerable, MapsInOrder) {
    std::vector<int> numbers{3, 1, 2};
    // The element type of the result follows from what the transform returns, here text from int.
    auto texts = arrayByMappingWithTransform(numbers, [](int n) { return std::to_string(n * 10); });
    EXPECT_EQ(texts, (std::vector<std::string>{"30", "10", "20"}));
    EXPECT_TRUE(arrayByMappingWithTransform(std::vector<int>{}, [](int n) { return n; }).empty());
}

TEST(XmlNodeWithElementName, WritesOneChildPerEntryInOrder) {
    // The entries are not in alphabetical order, so a container that sorted them would fail the
    // comparison.
    auto element = xmlNodeWithElementName({{"os", "Linux"}, {"app", "Brivaro & <co>"}, {"empty", ""}}, "client");
    ASSERT_TRUE(element);
    EXPECT_EQ(element->xmlString(), "<client><os>Linux</os><app>Brivaro &amp; &lt;co&gt;</app><empty/></client>");
    EXPECT_TRUE(element->attributes().empty());
    // A blank inside a name, a bell character in a value and a name that begins with a digit are
    // not allowed in XML 1.0, and each gives no element at all.
    EXPECT_FALSE(xmlNodeWithElementName({{"a b", "1"}}, "client"));
    EXPECT_FALSE(xmlNodeWithElementName({{"a", "bell\x07"}}, "client"));
    EXPECT_FALSE(xmlNodeWithElementName({}, "1client"));
}

TEST(ResolvedPath, IsTheArgumentAfterTheFirstDashP) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(resolvedPath(Args{"prog", "-p", "."}), ".");
    // The value is handed over as written, with no tidying of "..", and the second -p is ignored.
    EXPECT_EQ(resolvedPath(Args{"prog", "-x", "-p", "/a/../b", "-p", "/c"}), "/a/../b");
    // The argument after -p is not inspected, so even another -p counts as the value.
    EXPECT_EQ(resolvedPath(Args{"prog", "-p", "-p"}), "-p");
    EXPECT_EQ(resolvedPath(Args{"prog"}), std::nullopt);
    EXPECT_EQ(resolvedPath(Args{"prog", "-p"}), std::nullopt);
    EXPECT_EQ(resolvedPath(Args{"prog", "-P", "x"}), std::nullopt);
}

TEST(ResolvedPath, ReadsThisProcessesCommandLineByDefault) {
    auto arguments = processArguments();
    ASSERT_FALSE(arguments.empty());
    // Only part of argument zero is compared, since it may carry a directory. Renaming the test
    // program means changing this text.
    EXPECT_THAT(arguments[0], testing::HasSubstr("groundwork_categories_tests"));
    EXPECT_EQ(resolvedPath(), std::nullopt);  // ctest passes no "-p"
}

TEST(UUIDStringLower, GivesTheLowerCaseText) {
    QUuid uuid(QStringLiteral("{67C8770B-44F1-410A-AB9A-F9B5446F13EE}"));
    // The braces go as well as the upper case.
    EXPECT_EQ(UUIDStringLower(uuid), "67c8770b-44f1-410a-ab9a-f9b5446f13ee");
}

TEST(GrabTextFromXPath, NeedsExactlyOneMatch) {
    auto doc = brv::xml::XMLDocument::parse(
        "<r xmlns=\"urn:brivaro:auth\"><Session kind=\"web\"><Id>42</Id></Session>"
        "<Item>a</Item><Item>b</Item></r>");
    ASSERT_TRUE(doc);
    const auto root = doc->rootElement();
    const std::string ns = "urn:brivaro:auth";
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Id", ns), "42");
    // The path starts at the root element, and the text of Session is that of its descendants,
    // here the 42 inside Id.
    EXPECT_EQ(grabTextFromXPATH(root, "ns:Session", ns), "42");
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Session/@kind", ns), "web");
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Item", ns), std::nullopt);     // two
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Missing", ns), std::nullopt);  // none
    // In XPath 1.0 a name without a prefix means no namespace, even though the document declares a
    // default one.
    EXPECT_EQ(grabTextFromXPATH(root, "//Id", ns), std::nullopt);          // not in the namespace
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Id[", ns), std::nullopt);      // error
    // The prefix ns stands for whatever namespace is passed in, so another one finds nothing.
    EXPECT_EQ(grabTextFromXPATH(root, "//ns:Id", "urn:other"), std::nullopt);
}

TEST(NullAdditions, NullIsAbsenceOrJsonNull) {
    EXPECT_TRUE(isNull(std::optional<int>{}));
    // A zero that is present is a value; only absence counts.
    EXPECT_FALSE(isNull(std::optional<int>{0}));
    EXPECT_TRUE(isNull(static_cast<const int*>(nullptr)));
    EXPECT_TRUE(isNull(QJsonValue(QJsonValue::Null)));
    EXPECT_TRUE(isNull(QJsonValue(QJsonValue::Undefined)));
    EXPECT_TRUE(isNull(std::optional<QJsonValue>{}));
    // The optional is filled here, but with a JSON null, so both layers are looked at.
    EXPECT_TRUE(isNull(std::optional<QJsonValue>{QJsonValue()}));
    EXPECT_FALSE(isNull(QJsonValue(0)));
    EXPECT_FALSE(isNull(QJsonValue(false)));
    // Even a null QString makes a JSON value of type string, which is not JSON null.
    EXPECT_FALSE(isNull(QJsonValue(QString())));
}

TEST(NullAdditions, EmptyMeansBlankText) {
    EXPECT_TRUE(isNullOrEmpty(" \n\t \r\n"));
    EXPECT_TRUE(isNullOrEmpty(std::string()));
    EXPECT_TRUE(isNullOrEmpty(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(isNullOrEmpty(std::optional<std::string>{}));
    EXPECT_TRUE(isNullOrEmpty(QJsonValue(QStringLiteral(" \n"))));
    EXPECT_TRUE(isNullOrEmpty(QJsonValue()));
    EXPECT_FALSE(isNullOrEmpty(" x "));
    // Numbers and arrays are not text, so neither 0 nor an empty array counts as empty.
    EXPECT_FALSE(isNullOrEmpty(QJsonValue(0)));
    EXPECT_FALSE(isNullOrEmpty(QJsonValue(QJsonValue::Array)));

    EXPECT_EQ(sanitizeNull(QJsonValue()), std::nullopt);
    EXPECT_EQ(sanitizeNull(QJsonValue(false)), QJsonValue(false));
    EXPECT_EQ(sanitizeNullOrEmpty(std::optional<std::string>(" ")), std::nullopt);
    // Blanks matter only for the decision; text that is kept is not trimmed.
    EXPECT_EQ(sanitizeNullOrEmpty(std::optional<std::string>(" x")), " x");
    EXPECT_EQ(sanitizeNullOrEmpty(QJsonValue(QStringLiteral("\t"))), std::nullopt);
    EXPECT_EQ(sanitizeNullOrEmpty(QJsonValue(7)), QJsonValue(7));
}

TEST(SanitizeSessionName, ReplacesControlCharactersByBlanks) {
    // The literal is split after \x1b because a hex escape takes in the hex digits that follow,
    // and D is one.
    EXPECT_EQ(StringUtil::sanitizeSessionName("A\aB\bC\x1b"
                                              "D\fE\nF\rG\tH\vI"),
              "A B C D E F G H I");
    // Not each control character is replaced: 01 and 7F stay.
    EXPECT_EQ(StringUtil::sanitizeSessionName("keep\x01this\x7f"), "keep\x01this\x7f");
    // C3 needs a continuation byte and "(" is none, so C3 alone becomes U+FFFD and the bracket is
    // kept.
    EXPECT_EQ(StringUtil::sanitizeSessionName("bad \xC3( utf8"), "bad \xEF\xBF\xBD( utf8");
    EXPECT_EQ(StringUtil::sanitizeSessionName(""), "");
}

TEST(SanitizeSessionName, CutsTo255CodePoints) {
    auto repeat = [](const std::string& unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    EXPECT_EQ(StringUtil::sanitizeSessionName(repeat("x", 300)), repeat("x", 255));
    EXPECT_EQ(StringUtil::sanitizeSessionName(repeat("x", 255)), repeat("x", 255));
    EXPECT_EQ(StringUtil::sanitizeSessionName(repeat("x", 256)), repeat("x", 255));
    // Two-byte characters: 255 characters are 510 bytes.
    EXPECT_EQ(StringUtil::sanitizeSessionName(repeat("\xC3\xA9", 300)), repeat("\xC3\xA9", 255));
    // A four-byte character at the cut stays whole.
    std::string name = repeat("a", 254) + "\xF0\x9F\x98\x80" + "bcd";
    // 254 letters and one four-byte character are 255 code points in 258 bytes. Counted in UTF-16
    // units they would be 256, and the cut would split the last character.
    EXPECT_EQ(StringUtil::sanitizeSessionName(name), repeat("a", 254) + "\xF0\x9F\x98\x80");
    // Replacement happens before counting: a line break still counts as one.
    EXPECT_EQ(StringUtil::sanitizeSessionName(repeat("\n", 300)), repeat(" ", 255));
}

TEST(CompareNumerically, DigitRunsCompareAsNumbersAndTheRestByteByByte) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // A run of digits is compared by its value, so 10 beats 7 in the second row although '1' sorts
    // before '7'. A text that is the beginning of the other comes first.
    const Case cases[] = {
        {"9.9", "10.0", -1},
        {"1.0.0.10", "1.0.0.7", 1},
        {"7", "007", 0},  // leading zeros do not count
        {"2.1", "2.1", 0},
        {"", "", 0},
        {"", "1", -1},
        {"1.2", "1.2.0", -1},
        {"1a", "1b", -1},
        {"a10", "a9", 1},
        {"99999999999999999999999", "100000000000000000000000", -1},  // beyond 64 bits
        {"1.2 beta", "1.2.3", -1},                                    // ' ' sorts before '.'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringUtil::compareNumerically(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, and the result has to be exactly -1, 0 or 1.
        EXPECT_EQ(StringUtil::compareNumerically(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// Puts the TZ variable back after each test, so that a changed zone does not leak into later ones.
class DescriptionInUTCMilliseconds : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string, because the pointer from getenv may not outlast a later setenv. An
        // unset variable is kept apart from an empty one, so that it can be unset again.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Milliseconds since the start of 1970 in UTC, negative for earlier times.
    static std::chrono::system_clock::time_point at(int64_t milliseconds) {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
    }
    std::optional<std::string> savedTz_;
};

TEST_F(DescriptionInUTCMilliseconds, FormatsUtcWhateverTheMachinesZone) {
    // The zones lie on both sides of UTC, one of them with a half-hour offset. In Kiritimati, 14
    // hours ahead, the first time already falls on 5 March, so local time slipping in would change
    // the date.
    for (const char* zone : {"UTC", "America/Los_Angeles", "Pacific/Kiritimati", "Asia/Kolkata"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(descriptionInUTCMilliseconds(at(1614899167089)), "2021-03-04T23:06:07.089Z") << zone;
        EXPECT_EQ(descriptionInUTCMilliseconds(at(951782400000)), "2000-02-29T00:00:00.000Z") << zone;
    }
}

TEST_F(DescriptionInUTCMilliseconds, CutsBelowTheMillisecondAndHandlesTimesBefore1970) {
    using namespace std::chrono;
    // 999 microseconds more must not round 089 up to 090.
    EXPECT_EQ(descriptionInUTCMilliseconds(at(1614899167089) + microseconds(999)), "2021-03-04T23:06:07.089Z");
    // One millisecond before 1970 belongs to the second before, so the split has to round down:
    // 23:59:59 and 999, not a negative fraction.
    EXPECT_EQ(descriptionInUTCMilliseconds(at(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(descriptionInUTCMilliseconds(at(0)), "1970-01-01T00:00:00.000Z");
}

}  // namespace
