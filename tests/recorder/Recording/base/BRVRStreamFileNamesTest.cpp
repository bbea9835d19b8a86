/*
 * Checks how recording file names are put together from a stream id, a source tag and a bitrate,
 * and when no name is given. Ids are normalised to lower case without braces, and unusable input
 * yields nullopt, so callers have to test the result before using it as a path.
 */
#include "recorder/Recording/BRVRStreamFileNames.h"

#include <gtest/gtest.h>

namespace {

// The same id in both cases; kSid is the form expected inside every name.
const std::string kUpperId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
const std::string kSid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

TEST(BRVRStreamFileNames, NamesFollowTheStreamRuleInLowerCase) {
    EXPECT_EQ(BRVRStreamFileNames::audioFileName(kUpperId, "DV", 128000), kSid + ".DV.128000.brvra");
    EXPECT_EQ(BRVRStreamFileNames::histFileName(kUpperId), kSid + ".hist.dat");
    EXPECT_EQ(BRVRStreamFileNames::videoFileName(kUpperId, "DV", 1500000), kSid + ".DV.1500000.brvrv");
    EXPECT_EQ(BRVRStreamFileNames::videoFileName(kSid, "SCREEN", 600000), kSid + ".SCREEN.600000.brvrv");
    EXPECT_EQ(BRVRStreamFileNames::localViewPath("/rec/folder", kUpperId, "DV"),
              "/rec/folder/" + kSid + ".DV.localview.mp4");
    EXPECT_EQ(BRVRStreamFileNames::sid("{" + kUpperId + "}"), kSid);
}

// 1 is the smallest bitrate that gives a name; 0 and negative values give none.
TEST(BRVRStreamFileNames, AudioWithoutABitrateHasNoRawFile) {
    EXPECT_EQ(BRVRStreamFileNames::audioFileName(kSid, "AUDIO", 0), std::nullopt);
    EXPECT_EQ(BRVRStreamFileNames::audioFileName(kSid, "AUDIO", -1), std::nullopt);
    EXPECT_EQ(BRVRStreamFileNames::audioFileName(kSid, "AUDIO", 1), kSid + ".AUDIO.1.brvra");
}

TEST(BRVRStreamFileNames, IdsAndTagsThatCouldLeaveTheFolderGiveNoName) {
    // The third id has the right length but ends in a slash, the fourth has an underscore for a
    // hyphen, and the last is one digit too long.
    for (const std::string id : {"", "../../etc/passwd", "1b4e28ba-2fa1-11d2-883f-0016d3cca42/",
                                 "1b4e28ba_2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca4277"}) {
        EXPECT_EQ(BRVRStreamFileNames::histFileName(id), std::nullopt) << id;
        EXPECT_EQ(BRVRStreamFileNames::audioFileName(id, "DV", 128000), std::nullopt) << id;
    }
    // A dot is refused as well as a slash, since dots separate the parts of a name.
    for (const std::string tag : {"", "../x", "a/b", "DV.1", "A B"}) {
        EXPECT_EQ(BRVRStreamFileNames::videoFileName(kSid, tag, 1000), std::nullopt) << tag;
        EXPECT_EQ(BRVRStreamFileNames::localViewPath("/f", kSid, tag), std::nullopt) << tag;
    }
}

// A folder that already ends in a slash does not get a second one.
TEST(BRVRStreamFileNames, PathInFolderAddsOneComponent) {
    EXPECT_EQ(BRVRStreamFileNames::pathInFolder("/a/b", "n.hist.dat"), "/a/b/n.hist.dat");
    EXPECT_EQ(BRVRStreamFileNames::pathInFolder("/a/b/", "n.hist.dat"), "/a/b/n.hist.dat");
}

}  // namespace
