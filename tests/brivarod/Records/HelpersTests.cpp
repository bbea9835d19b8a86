// Small helpers: relative paths, GUIDs, URLs in logs and dates.

#include <gtest/gtest.h>

#include "brivarod/Extensions/DateAdditions.h"
#include "brivarod/Extensions/PathAdditions.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/Recording.h"

namespace brivarod {
namespace {

using namespace std::chrono;

TEST(RelativeTo, IsAPlainPrefixTest) {
    struct Case {
        const char* text;
        const char* folder;
        std::optional<std::string> result;
    } cases[] = {
        {"/a/b/c", "/a", "b/c"}, {"/a/b", "/a/", "b"},         {"/a", "/a", ""},
        {"/ab/c", "/a", "b/c"},  {"/b/c", "/a", std::nullopt}, {"/a//b", "/a", "/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(relativeTo(c.text, c.folder), c.result) << c.text << " vs " << c.folder;
}

TEST(ComponentsBelow, RequiresWholeComponents) {
    EXPECT_EQ(componentsBelow("/r/abc/x", "/r/abc"), "x");
    EXPECT_EQ(componentsBelow("/r/abc/x/y", "/r/abc/"), "x/y");
    EXPECT_EQ(componentsBelow("/r/abcd/x", "/r/abc"), std::nullopt);
    EXPECT_EQ(componentsBelow("/r/abc", "/r/abc"), std::nullopt);
    EXPECT_EQ(componentsBelow("/r/abc/", "/r/abc"), std::nullopt);
    EXPECT_EQ(componentsBelow("/x", "/"), "x");
    EXPECT_TRUE(hasParentComponent("/a/../b"));
    EXPECT_TRUE(hasParentComponent(".."));
    EXPECT_FALSE(hasParentComponent("/a/..b/c../d"));
}

TEST(IsGuid, AcceptsOnlyTheHyphenatedHexForm) {
    EXPECT_TRUE(isGuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_TRUE(isGuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const char* bad : {"", "0F8FAD5B-D9CB-469F-A165-70867728950", "0F8FAD5B-D9CB-469F-A165-70867728950E0",
                            "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "0F8FAD5BD9CB469FA16570867728950E",
                            "0F8FAD5G-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165_70867728950E",
                            "../../../../../../../../../../etc/pa"})
        EXPECT_FALSE(isGuid(bad)) << bad;
}

TEST(UrlWithoutQuery, DropsQueryAndFragment) {
    EXPECT_EQ(urlWithoutQuery("https://s.example:9000/b/k.mp4?X-Amz-Signature=abc&X-Amz-Credential=x"),
              "https://s.example:9000/b/k.mp4");
    EXPECT_EQ(urlWithoutQuery("https://h/p#frag"), "https://h/p");
    EXPECT_EQ(urlWithoutQuery("https://h/p"), "https://h/p");
}

TEST(Matches, AnswersTheFirstGroupOfTheFirstMatch) {
    EXPECT_EQ(matches("<R><UploadId>abc</UploadId><UploadId>def</UploadId></R>", "<UploadId>([^<]+)"), "abc");
    EXPECT_EQ(matches("<R/>", "<UploadId>([^<]+)"), std::nullopt);
    EXPECT_EQ(matches("abc", "b"), "b");
}

TEST(Iso8601, WritesUtcWholeSecondsAndReadsItBack) {
    const Date date = sys_days{2024y / May / 1} + 9h;
    EXPECT_EQ(iso8601String(date), "2024-05-01T09:00:00Z");
    EXPECT_EQ(iso8601String(Date{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601String(sys_days{1999y / December / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59Z");
    EXPECT_EQ(dateFromIso8601("2024-05-01T09:00:00Z"), date);
    EXPECT_EQ(dateFromIso8601("2024-05-01T09:00:00.750Z"), date);
    EXPECT_EQ(dateFromIso8601("2024-05-01T11:00:00+02:00"), date);
    EXPECT_EQ(dateFromIso8601("2024-05-01T08:30:00-00:30"), date);
    for (const char* bad :
         {"", "2024-05-01", "2024-05-01T09:00:00", "2024-13-01T09:00:00Z", "2024-02-30T09:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T09:00:00Zjunk", "2024-05-01 09:00:00Z", "2024-05-01T09:00:00."})
        EXPECT_EQ(dateFromIso8601(bad), std::nullopt) << bad;
}

TEST(Iso8601, MillisecondsFromTheBusAreCutToSeconds) {
    EXPECT_EQ(iso8601String(dateFromMilliseconds(1714554000999)), "2024-05-01T09:00:00Z");
    EXPECT_EQ(iso8601String(dateFromMilliseconds(-1)), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace brivarod
