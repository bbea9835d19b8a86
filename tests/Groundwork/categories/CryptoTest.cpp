/*
 * Compares digests, Base64 and DES encryption with known answers. Digests and cipher texts are
 * compared as lower-case hex, and fromHex supplies the raw DES keys and vectors. Base64 is checked
 * in both directions, DES only when encrypting. Decoding and encryption report failure as an empty
 * optional, and the DES tests also read the log through a capture made anew for each case.
 */
#include "Groundwork/BRVCrypto.h"

#include <gtest/gtest.h>

#include "Groundwork/BRVStringAdditions.h"
#include "base/Hex.h"
#include "tests/Groundwork/categories/CategoriesTestSupport.h"

using namespace groundwork;

namespace {

TEST(BRVCryptoDigest, MatchesKnownDigests) {
    EXPECT_EQ(brv::hexLower(md5Digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(brv::hexLower(md5Digest("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(brv::hexLower(sha1hash("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(brv::hexLower(sha1hash("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The explicit length is needed because a plain literal would end at the zero byte.
    EXPECT_EQ(brv::hexLower(sha1hash(std::string("\0\xff", 2))), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486");
}

TEST(BRVCryptoBase64, EncodesTheStandardVectorsAndDecodesThemBack) {
    // The rows cover each remainder of the length by three, hence two, one or no padding signs.
    // The last one, FB FF BF, splits into the six-bit values 62, 63, 62, 63 and so yields both +
    // and /.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64EncodedString(bytes), text);
        EXPECT_EQ(base64DecodedData(text), bytes) << text;
    }
    // Longer than one encoding chunk, with no line breaks anywhere.
    std::string big(200000, '\x5a');
    std::string encoded = base64EncodedString(big);
    // Each started group of three bytes takes four characters: 200000 bytes make 66667 groups,
    // hence 266668 characters.
    EXPECT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64DecodedData(encoded), big);
}

TEST(BRVCryptoBase64, DecodingIgnoresForeignCharactersAndRefusesBrokenPadding) {
    EXPECT_EQ(base64DecodedData("Zm9v\nYmFy"), "foobar");
    EXPECT_EQ(base64DecodedData(" Zm9v YmE= !"), "fooba");
    // With nothing but foreign characters the result is an empty text, not a failure.
    EXPECT_EQ(base64DecodedData("*?"), "");
    // Zg=, Zm9 and Zm9vY leave a group of four incomplete, Z=== and ==== hold too few characters
    // for one byte, and the other two go on after padding.
    for (const char* text : {"Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm=v", "====", "Zm9vY"})
        EXPECT_FALSE(base64DecodedData(text)) << text;
}

// Known answers: the first from the openssl command line (enc -des-cbc with
// the legacy provider), the second the FIPS 81 CBC example with its padding
// block appended.
TEST(BRVCryptoDES, MatchesKnownAnswersWithAFullPaddingBlock) {
    struct Case {
        std::string plain, keyHex, ivHex, cipherHex;
    };
    // Padding is added even when the text fills its blocks: 8 bytes give 16, 24 give 32, and an
    // empty text gives one block of 8.
    const Case cases[] = {
        {"12345678", "0123456789abcdef", "fedcba9876543210", "494e56b4bf8339c636e9a59fca8c5729"},
        {"Now is the time for all ", "0123456789abcdef", "1234567890abcdef",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f662c16a27e4fcf277"},
        {"", "0123456789abcdef", "1234567890abcdef", "c21106448c1e13c5"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto cipher = encryptDESWithKey(c.plain, fromHex(c.keyHex), fromHex(c.ivHex));
        ASSERT_TRUE(cipher) << c.plain;
        EXPECT_EQ(brv::hexLower(*cipher), c.cipherHex);
        EXPECT_TRUE(log.lines().empty());
    }
    auto eight = encryptDESWithKey("8 bytes!", fromHex("0123456789abcdef"), fromHex("fedcba9876543210"));
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->size(), 16u);
}

TEST(BRVCryptoDES, RefusesKeysAndVectorsOfTheWrongLengthAndLogsTheStatus) {
    // In turn: a key one byte short, a key one byte long, a vector one byte short, and both empty.
    const std::pair<std::string, std::string> bad[] = {
        {"0123456", "12345678"}, {"012345678", "12345678"}, {"01234567", "1234567"}, {"", ""}};
    for (const auto& [key, iv] : bad) {
        LogCapture log;
        EXPECT_FALSE(encryptDESWithKey("data", key, iv));
        // The whole log is compared, so a refusal must write exactly this one line.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] failed to encrypt|CCCryptoStatus: -4300"});
    }
}

}  // namespace
