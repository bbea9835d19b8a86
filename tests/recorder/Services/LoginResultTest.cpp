/*
 * Checks how a sign-in reply, given as a dictionary of texts and nested records, becomes a
 * LoginResult. The parsing tests build the dictionary in memory, pass it to
 * loginResultFromDictionary and compare fields, so no server or event loop takes part. One entry
 * can steer another: the SSL flag decides how the receiver address is stored, and the DataXML text
 * is searched for two folder ids. The last test skips the parsing, sets the lowest build by hand
 * and asks shouldUseNewUploadApi.
 */
#include <gtest/gtest.h>

#include "recorder/Services/LoginResult.h"

using groundwork::SoapValue;
using namespace brivaro;

namespace {

// The folder id lookups depend on this namespace: the same elements under "urn:other" give no ids
// in the folder test below.
const std::string kNs = "http://schemas.datacontract.org/2004/07/Brivaro.Server.Services";

// Sets ns as the default namespace, so elements in inner, written without a prefix, belong to it
// too. inner goes in unescaped, which lets a case pass comments and entity references as real
// markup.
std::string dataXml(const std::string& inner, const std::string& ns = kNs) {
    return "<ExtendedLoginData xmlns=\"" + ns + "\">" + inner + "</ExtendedLoginData>";
}

}  // namespace

TEST(LoginResult, ReadsEveryFieldOfAFullReply) {
    const SoapValue::Dictionary reply{
        {"LoginSuccess", "true"},
        {"RecorderIsSupported", "1"},
        {"RecorderDownloadUrl", "https://site/dl"},
        {"RuntimeConfig", SoapValue::Dictionary{{"DataReceiverEndpoint", "HTTP://site/recv"},
                                                {"WebReceiverEndpoint", "https://site/web"},
                                                {"ServerTime", "13412345678.25"},
                                                {"StreamingBase", "https://site/stream"},
                                                {"RecorderVersion", "5.1"},
                                                {"SupportsHeadless", "false"},
                                                {"SupportsDV", "true"},
                                                {"CanCreateSessionGroups", "true"}}},
        {"DataXML", dataXml("<DefaultFolderId>f-default</DefaultFolderId><ServerPreset><Name>P</Name>"
                            "<SessionGroupID>f-preset</SessionGroupID></ServerPreset>")},
        {"IsLockedOut", "false"},
        {"EulaAcceptanceRequired", "true"},
        {"ShouldUseSSLForReceiver", "true"},
        {"CurrentRecorderVersion", "5.2"},
        {"AllowAdvertisementOfNewClientVersions", "true"},
        {"UserIsRecorderAdmin", "false"},
        {"UploadApiMacRecorderMinVersion", "1.0.0.7"},
        {"HLSBroadcastSegmentDurationSeconds", "12"},
    };
    const LoginResult r = LoginResult::loginResultFromDictionary(reply);
    EXPECT_TRUE(r.LoginSuccess);
    EXPECT_TRUE(r.RecorderIsSupported);
    EXPECT_EQ(r.RecorderDownloadUrl, "https://site/dl");
    EXPECT_EQ(r.runtimeConfig.DataReceiverEndpoint, "https://site/recv");
    EXPECT_EQ(r.runtimeConfig.WebReceiverEndpoint, "https://site/web");
    EXPECT_DOUBLE_EQ(r.runtimeConfig.ServerTime, 13412345678.25);
    EXPECT_EQ(r.runtimeConfig.StreamingBase, "https://site/stream");
    EXPECT_EQ(r.runtimeConfig.RecorderVersion, "5.1");
    EXPECT_FALSE(r.runtimeConfig.SupportsHeadless);
    EXPECT_TRUE(r.runtimeConfig.SupportsDV);
    // The reply says "true" here, yet the field is expected to be false, unlike SupportsDV just
    // above: the entry alone does not turn it on.
    EXPECT_FALSE(r.runtimeConfig.CanCreateSessionGroups);
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(r.DataXML);
    // DataXML is kept as little-endian UTF-16 with a byte order mark: FF FE, then "<" as 3C 00.
    // The explicit length 4 keeps the closing zero byte, which a string made from the literal
    // alone would lose.
    EXPECT_EQ(r.DataXML->substr(0, 4), std::string("\xFF\xFE<\0", 4));
    EXPECT_EQ(r.defaultFolderId, "f-default");
    EXPECT_EQ(r.presetFolderId, "f-preset");
    EXPECT_FALSE(r.IsLockedOut);
    EXPECT_TRUE(r.EulaAcceptanceRequired);
    EXPECT_TRUE(r.ShouldUseSSLForReceiver);
    EXPECT_EQ(r.CurrentRecorderVersion, "5.2");
    EXPECT_TRUE(r.AllowAdvertisementOfNewClientVersions);
    EXPECT_FALSE(r.UserIsRecorderAdmin);
    EXPECT_EQ(r.UploadApiMacRecorderMinVersion, "1.0.0.7");
    EXPECT_EQ(r.HLSBroadcastSegmentDurationSeconds, 12);
}

// Nothing in the reply is required. Absent texts stay without a value, flags become false and
// numbers 0, and runtimeConfig can be read even though the reply has no such record.
TEST(LoginResult, AnEmptyReplyGivesDefaultsAndARuntimeConfig) {
    const LoginResult r = LoginResult::loginResultFromDictionary({});
    EXPECT_FALSE(r.LoginSuccess);
    EXPECT_FALSE(r.RecorderIsSupported);
    EXPECT_EQ(r.runtimeConfig.ServerTime, 0);
    EXPECT_FALSE(r.runtimeConfig.DataReceiverEndpoint);
    EXPECT_FALSE(r.runtimeConfig.WebReceiverEndpoint);
    EXPECT_FALSE(r.DataXML);
    EXPECT_FALSE(r.defaultFolderId);
    EXPECT_EQ(r.HLSBroadcastSegmentDurationSeconds, 0);
}

TEST(LoginResult, FlagsAndNumbersFollowTheServerTextRules) {
    struct Case {
        const char* success;
        bool expected;
    };
    // The first element names Case so that the type of the list can be deduced; the plain braces
    // after it then convert to Case.
    for (const Case& c : {Case{"True", true}, {"1", true}, {"false", false}, {"0", false}, {"", false}}) {
        SCOPED_TRACE(c.success);
        EXPECT_EQ(LoginResult::loginResultFromDictionary({{"LoginSuccess", c.success}}).LoginSuccess, c.expected);
    }
    // A number has to begin the text: "x12" gives 0, and the 12 further on is not searched for.
    EXPECT_EQ(LoginResult::loginResultFromDictionary({{"HLSBroadcastSegmentDurationSeconds", "x12"}})
                  .HLSBroadcastSegmentDurationSeconds,
              0);
}

TEST(LoginResult, TheReceiverIsRaisedToHttpsOnlyWhenAskedAndOnlyAtTheStart) {
    struct Case {
        const char* endpoint;
        const char* ssl;
        const char* expected;
    };
    const Case cases[] = {
        {"Http://site/r", "true", "https://site/r"},
        {"http://site/r", "false", "http://site/r"},
        {"https://site/r", "true", "https://site/r"},
        {"ftp://site/http://x", "true", "ftp://site/http://x"},
        {"http:/", "true", "http:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const auto r = LoginResult::loginResultFromDictionary(
            {{"ShouldUseSSLForReceiver", c.ssl},
             {"RuntimeConfig", SoapValue::Dictionary{{"DataReceiverEndpoint", c.endpoint}}}});
        EXPECT_EQ(r.runtimeConfig.DataReceiverEndpoint, c.expected);
    }
}

TEST(LoginResult, FolderIdsNeedExactlyOneNodeInTheDataContractNamespace) {
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> defaultId;
        std::optional<std::string> presetId;
    };
    // An id is taken only when its element holds a single text node. An empty element has none,
    // and the comment splits "a" and "b" into two, so the result is no id rather than "a" or "ab".
    // Failures show as std::nullopt, never as an empty text, and broken XML must not make the
    // parsing of the reply fail.
    const std::vector<Case> cases = {
        {"both",
         dataXml("<DefaultFolderId>a</DefaultFolderId><ServerPreset><SessionGroupID>b</SessionGroupID>"
                 "</ServerPreset>"),
         "a", "b"},
        {"empty element", dataXml("<DefaultFolderId/>"), std::nullopt, std::nullopt},
        {"text split by a comment", dataXml("<DefaultFolderId>a<!--x-->b</DefaultFolderId>"), std::nullopt,
         std::nullopt},
        {"another namespace", dataXml("<DefaultFolderId>a</DefaultFolderId>", "urn:other"), std::nullopt, std::nullopt},
        {"not XML", "<ExtendedLoginData", std::nullopt, std::nullopt},
        {"an entity is not expanded",
         "<!DOCTYPE x [<!ENTITY e \"evil\">]>" + dataXml("<DefaultFolderId>&e;</DefaultFolderId>"), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = LoginResult::loginResultFromDictionary({{"DataXML", c.xml}});
        EXPECT_EQ(r.defaultFolderId, c.defaultId);
        EXPECT_EQ(r.presetFolderId, c.presetId);
    }
}

TEST(LoginResult, TheNewUploadApiNeedsABuildAtLeastTheServersLowest) {
    struct Case {
        std::optional<std::string> lowest;
        const char* build;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, "9.9.9", false},  // the server names no lowest build
        {"", "9.9.9", false},           {"1.0.0.7", "1.0.0.7", true},
        {"1.0.0.7", "1.0.0.6", false},  {"1.0.0.7", "1.0.0.10", true},  // digit runs are numbers, not text
        {"9.9", "10.0", true},          {"10.0", "9.9", false},
        {"1.2", "1.2.0", true},  // a longer text that starts alike is later
        {"1.2.0", "1.2", false},
    };
    for (const Case& c : cases) {
        // A fresh result with only this field set keeps the comparison apart from the parsing of a
        // reply.
        LoginResult result;
        result.UploadApiMacRecorderMinVersion = c.lowest;
        EXPECT_EQ(result.shouldUseNewUploadApi(c.build), c.expected)
            << "lowest " << c.lowest.value_or("(none)") << ", build " << c.build;
    }
}
