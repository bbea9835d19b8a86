/*
 * Checks small value types and text helpers against exact strings: the HTTP error, the GUID, the
 * placeholder filler and the version strings. Most cases are plain calls on literals. The system
 * version test writes its input files into a temporary directory, and the bundle test sets the
 * main bundle's info without putting it back.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

#include "Groundwork/BRVVersionInfo.h"
#include "Groundwork/Guid.h"
#include "Groundwork/HTTPError.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"

using namespace groundwork;

namespace {

TEST(HTTPErrorTest, CarriesStatusBodyAndOptionalServerCode) {
    // Code and status text make up the description, while the body becomes the failure reason.
    const HTTPError plain(404, HTTPError::reasonPhrase(404), std::string("missing"));
    EXPECT_EQ(plain.domain(), "Brivaro");
    EXPECT_EQ(plain.code(), 404);
    EXPECT_EQ(plain.localizedDescription(), "HTTP Error 404 Not Found");
    EXPECT_EQ(plain.localizedFailureReason(), "missing");
    EXPECT_TRUE(plain.details().empty());

    // The server code goes into the details under a header-like key. A missing body leaves the
    // failure reason unset, not empty.
    const HTTPError coded = HTTPError::errorWithCode(500, "Internal Server Error", std::nullopt, std::string("E12"));
    EXPECT_EQ(coded.details(), (brv::Error::Details{{"X-BRVErrorCode", "E12"}}));
    EXPECT_FALSE(coded.localizedFailureReason().has_value());
    EXPECT_EQ(coded.status(), "Internal Server Error");

    // Nothing is lost when it travels as a plain error value.
    const brv::Error sliced = coded;
    // The copy keeps only the base part, so the finished description and the details have to be
    // stored there and not worked out by HTTPError.
    EXPECT_EQ(sliced.localizedDescription(), "HTTP Error 500 Internal Server Error");
    EXPECT_EQ(sliced.details(), coded.details());
}

TEST(GuidTest, WritesItselfWithItsTypeAndCase) {
    EXPECT_EQ(Guid().string(), "00000000-0000-0000-0000-000000000000");
    // The text is neither checked nor normalised: "ab-cd" is passed on although it is no full
    // GUID.
    EXPECT_EQ(Guid::guidWithString("ab-cd").soapParameterValue(), "<guid xsi:type=\"s1:guid\">ab-cd</guid>");
    EXPECT_EQ(Guid("A1b2").string(), "A1b2");
}

TEST(LocalizedFormatTest, FillsPositionalAndSequentialPlaceholders) {
    // Numbered placeholders count from 1, and a bare %@ takes the next argument in turn. A number
    // beyond the arguments writes nothing, %% gives one percent sign, and a lone % at the end
    // stays.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {"HTTP Error %1$@ %2$@", {"404", "Not Found"}, "HTTP Error 404 Not Found"},
        {"%2$@ then %1$@", {"a", "b"}, "b then a"},
        {"%@ and %@", {"x", "y"}, "x and y"},
        {"100%% %1$@", {"z"}, "100% z"},
        {"missing %3$@!", {"a"}, "missing !"},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& [format, arguments, expected] : cases)
        EXPECT_EQ(fillLocalizedFormat(format, arguments), expected) << format;
}

TEST(BRVVersionInfoTest, OsVersionFromOsRelease) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/os-release";
    // PRETTY_NAME wins over VERSION_ID, which serves when the former is absent. Either kind of
    // quote is stripped, \" is unescaped, and a carriage return is dropped so that the result
    // stays on one line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"VERSION_ID='23.10'\n", "23.10"},
        {"# comment\nPRETTY_NAME=\"Evil\rX-Injected: 1\"\n", "EvilX-Injected: 1"},
        {"PRETTY_NAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
    };
    for (const auto& [content, expected] : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the next line reads it. Opening it also empties the file of the previous row.
        std::ofstream(path) << content;
        EXPECT_EQ(BRVVersionInfo::osVersionStringFromFile(path), expected);
    }
    std::ofstream(path) << "PRETTY_NAME=\"tab\there\"\n\x01";
    EXPECT_EQ(BRVVersionInfo::osVersionStringFromFile(path).find('\t'), std::string::npos);
    // No file: the kernel's name and release.
    EXPECT_EQ(BRVVersionInfo::osVersionStringFromFile(path + ".missing").rfind("Linux ", 0), 0u);
}

TEST(BRVVersionInfoTest, AppAndBuildVersionsComeFromTheMainBundle) {
    brv::Bundle::main().setInfo({"tool", "com.brivaro.tool", "2.5.1", "901"});
    EXPECT_EQ(BRVVersionInfo::appVersionString(), "2.5.1");
    EXPECT_EQ(BRVVersionInfo::buildVersionString(), "901");
}

}  // namespace
