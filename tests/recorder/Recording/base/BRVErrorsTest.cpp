/*
 * Checks how a numeric code and its arguments become a brv::Error with a readable message. The
 * message starts as a format text looked up by code, may be exchanged for a translation from the
 * main bundle's string table, and then has its placeholders filled. The tests follow these steps:
 * plain texts, argument formatting, translation, the caller's own details and unknown codes. The
 * last one checks how such an error is written to the log. The string table belongs to the whole
 * process, so a test that sets one has to clear it again.
 */
#include "recorder/Recording/BRVErrors.h"

#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "tests/Groundwork/support/LogCapture.h"

namespace {

// Installs a string table for one test and removes it afterwards.
class StringTable {
public:
    explicit StringTable(std::map<std::string, std::string> table) {
        brv::Bundle::main().setStringTable(std::move(table));
    }
    // Puts in an empty table and not the one that was there before, so two of these must not be
    // nested.
    ~StringTable() { brv::Bundle::main().setStringTable({}); }
};

TEST(BRVErrors, CodeWithoutArgumentsGivesTheTableText) {
    brv::Error e = BRVErrors::errorWithCode(-20001);
    EXPECT_EQ(e.domain(), "com.brivaro");
    EXPECT_EQ(e.code(), -20001);
    EXPECT_EQ(e.localizedDescription(), "Requested action cannot be taken under the current recorder state.");
    // detail gives a pointer that is null for a missing key, so this has to stop the test before
    // the next line reads through it.
    ASSERT_NE(e.detail(BRVRLocalizedDescriptionKey), nullptr);
    EXPECT_EQ(*e.detail(BRVRLocalizedDescriptionKey), e.localizedDescription());
}

// One row of the table below. The arguments can mix text, whole numbers and fractions, as the
// format of the code needs.
struct FormatCase {
    BRVRErrorCode code;
    std::vector<BRVErrorArgument> arguments;
    std::string expected;
};

TEST(BRVErrors, ArgumentsFillThePlaceholdersInOrder) {
    // The format of each code decides how a number looks: 2.5 prints as 2.500000 under -22001,
    // while 1.0 prints as 1.000 under -22004.
    const std::vector<FormatCase> cases = {
        {-1, {"self.fp != NULL"}, "Unexpected condition is detected. Expected: self.fp != NULL"},
        {-2, {"[x y]"}, "False. Detail error information is not avilable. [x y]"},
        {-3, {"[filename length] > 0"}, "Argument is invalid. Expected: [filename length] > 0"},
        {-4, {"self = [super init]"}, "Value is Nil: self = [super init]"},
        {-5,
         {"block = CMSampleBufferGetDataBuffer(buffer)"},
         "Value is NULL: block = CMSampleBufferGetDataBuffer(buffer)"},
        {-6, {-12731, "call()"}, "Error status = -12731: call()"},
        {-21701, {"/tmp/a b.brvra"}, "Failed to create raw sample file: /tmp/a b.brvra"},
        {-21741, {"/x/y.hist.dat"}, "Failed to create hist file: /x/y.hist.dat"},
        {-21001, {3}, "Failed to complete finishWritingWithCompletionHandler of local view. State=3."},
        {-22001, {2.5}, "Samples are not delivered for 2.500000 seconds"},
        {-22004,
         {1.0, 2.25, 1.25},
         "Audio samples have large timing gap. Previous End = 1.000, Current Start = 2.250, Gap = 1.250"},
        {-22005, {61, 100}, "Video samples have been dropped severely in front of encoder. ( 61 / 100 )"},
        {-22006,
         {5},
         "Encoder encountered max number of sample buffer delivery failures from OS media frameworks.  Failure count = "
         "5."},
        {-21901,
         {500, "https://h/p", "{}", "body"},
         "Broadcast uploader start PUT API call failed (500). URL = https://h/p, Headers = {}, Body = body"},
        // A missing argument prints nothing rather than reading past the list.
        {-6, {7}, "Error status = 7: "},
        // A number where text is expected prints the number.
        {-4, {42}, "Value is Nil: 42"},
    };
    for (const auto& c : cases) {
        brv::Error e = BRVErrors::errorWithCustomUserInfo({}, c.code, c.arguments);
        // The code is added to the message because the rows share this line, and a failure would
        // not otherwise say which row it was.
        EXPECT_EQ(e.localizedDescription(), c.expected) << c.code;
        EXPECT_EQ(e.code(), c.code);
    }
}

TEST(BRVErrors, OnlyLocalizedCodesGoThroughTheStringTable) {
    // The keys are the format texts with %s still in them, so the lookup has to come before the
    // arguments are filled in.
    StringTable table({{"Value is Nil: %s", "Nil-Wert: %s"},
                       {"Argument is invalid. Expected: %s", "Ungueltiges Argument: %s"},
                       {"setVideoParams may be called only once.", "nur einmal"}});
    // The table has a translation for this text, but -4 is not a localized code and keeps its
    // English message.
    EXPECT_EQ(BRVErrors::errorWithCode(-4, "self = [super init]").localizedDescription(),
              "Value is Nil: self = [super init]");
    EXPECT_EQ(BRVErrors::errorWithCode(-21801).localizedDescription(), "setVideoParams may be called only once.");
    // -3 is localized: the translated format is taken and its %s gets "x > 0".
    EXPECT_EQ(BRVErrors::errorWithCode(-3, "x > 0").localizedDescription(), "Ungueltiges Argument: x > 0");
}

TEST(BRVErrors, CustomUserInfoIsKeptBesideTheMessage) {
    // The device name is passed twice for two purposes: the map entry is kept as a detail for code
    // to read, and the arguments fill the message.
    brv::Error e = BRVErrors::errorWithCustomUserInfo({{BRVRDisconnectedDeviceNameKey, "USB Camera"}}, -20008,
                                                      "USB Camera", "0x1234");
    EXPECT_EQ(e.code(), -20008);
    // Looked up by the literal text, which also pins the value of the constant used above;
    // changing it would break readers that use the text.
    ASSERT_NE(e.detail("BRVRDisconnectedDeviceNameKey"), nullptr);
    EXPECT_EQ(*e.detail("BRVRDisconnectedDeviceNameKey"), "USB Camera");
    EXPECT_EQ(e.localizedDescription(),
              "Recording stopped because the device was turned off or disconnected: USB Camera (ID: 0x1234)");
}

TEST(BRVErrors, ACallersDescriptionIsReplacedByTheMessage) {
    // Of the two entries only the one under the description key is overwritten, so a caller cannot
    // set the message this way.
    brv::Error e =
        BRVErrors::errorWithCustomUserInfo({{BRVRLocalizedDescriptionKey, "stale"}, {"other", "kept"}}, -20004);
    EXPECT_EQ(*e.detail(BRVRLocalizedDescriptionKey), "Specified device is not found.");
    EXPECT_EQ(e.localizedDescription(), "Specified device is not found.");
    EXPECT_EQ(*e.detail("other"), "kept");
}

TEST(BRVErrors, CodeOutsideTheTableStillGivesAnErrorOfThatCode) {
    brv::Error e = BRVErrors::errorWithCode(-99999, "ignored");
    EXPECT_EQ(e.code(), -99999);
    EXPECT_EQ(e.domain(), "com.brivaro");
    // Only asks that there is some text; the wording for an unknown code is left open.
    EXPECT_FALSE(e.localizedDescription().empty());
}

TEST(BRVErrors, EveryTableCodeHasAMessage) {
    const BRVRErrorCode codes[] = {
        -1,     -2,     -3,     -4,     -5,     -6,     -10001, -20001, -20002, -20003, -20004, -20005, -20006, -20007,
        -20008, -20501, -20502, -20503, -20504, -21001, -21601, -21602, -21603, -21701, -21741, -21801, -21802, -21803,
        -21804, -21851, -21852, -21901, -21902, -21903, -22001, -22002, -22003, -22004, -22005, -22006, -22007};
    for (BRVRErrorCode code : codes) EXPECT_NE(BRVErrors::messageFormatForCode(code), nullptr) << code;
    // These codes skip the string table, so their messages stay the same whatever table is
    // installed.
    for (BRVRErrorCode code : {-4, -5, -21801, -21802, -21852}) EXPECT_FALSE(BRVErrors::isLocalizedCode(code)) << code;
    EXPECT_TRUE(BRVErrors::isLocalizedCode(-10001));
}

TEST(BRVLogErrorObject, LogsCallSiteDomainCodeDescriptionAndStack) {
    brv::test::LogCapture capture;
    BRVLogErrorObject(BRVErrors::errorWithCode(-4, "x"), "/src/Thing.cpp", 42, "doThing");
    // The entry contains line breaks but is captured as a single line, so it was logged in one
    // call.
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string line = capture.lines()[0];
    const std::string head = "/src/Thing.cpp:42 (doThing) Error: com.brivaro -4\nValue is Nil: x\n(";
    // Only the start is compared, since the stack after the opening bracket depends on the build
    // and the caller. The closing bracket is checked separately.
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_EQ(line.back(), ')');
}

}  // namespace
