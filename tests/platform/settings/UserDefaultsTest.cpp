/*
 * Checks a settings store that keeps its values in an INI file and falls back to registered
 * defaults. A lookup tries the stored value first, then the registered one, then the type's zero
 * or an absent value. Most tests give each case its own file in a temporary folder, either written
 * by hand or filled through the setters, while the test of standard() first points the process's
 * configuration folder at a temporary one. Observers are called during the change itself, so those
 * tests need no event loop.
 */
#include "settings/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ProcessEnvironment.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using brv::UserDefaults;
using brv::test::readFile;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Repeated calls within a test give the same path, which is how two instances come to share a
    // file. Each test has a fixture of its own and so starts with an empty folder.
    std::string file(const std::string& name = "prog.ini") const { return (dir_.path() / name).string(); }
    // The stream is a temporary that is flushed and closed at the end of the statement, so an
    // instance made on the next line reads the complete text.
    void writeRaw(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    brv::test::TempDir dir_{"brv-defaults"};
};

}  // namespace

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStoredAndAreNeverWritten) {
    UserDefaults defaults(file());
    defaults.registerDefaults({{"LogSoap", true}, {"Retries", 3}, {"Rate", 1.5}, {"Server", "https://a.example"}});
    EXPECT_TRUE(defaults.boolForKey("LogSoap"));
    EXPECT_EQ(defaults.integerForKey("Retries"), 3);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("Rate"), 1.5);
    EXPECT_EQ(defaults.stringForKey("Server"), "https://a.example");
    // An unknown key gives false for a flag, but an absent value for a string and an invalid one
    // for an object, so only the latter two tell a missing key from a stored one.
    EXPECT_FALSE(defaults.boolForKey("Unknown"));
    EXPECT_EQ(defaults.stringForKey("Unknown"), std::nullopt);
    EXPECT_FALSE(defaults.objectForKey("Unknown").isValid());

    defaults.setBool("LogSoap", false);
    defaults.setInteger("Retries", 9);
    EXPECT_FALSE(defaults.boolForKey("LogSoap"));
    EXPECT_EQ(defaults.integerForKey("Retries"), 9);

    // Removing takes away only the stored false; the registered true shows through again.
    defaults.removeObjectForKey("LogSoap");
    EXPECT_TRUE(defaults.boolForKey("LogSoap"));

    // Server and Rate were registered and read but never set, so neither name may turn up in the
    // file.
    const std::string text = readFile(file());
    EXPECT_EQ(text.find("Server"), std::string::npos) << text;
    EXPECT_EQ(text.find("Rate"), std::string::npos) << text;
}

TEST_F(UserDefaultsTest, ValuesSurviveIntoANewInstanceOnTheSameFile) {
    {
        // The inner scope destroys the first instance before the second opens the file, so the
        // values can only have come from disk.
        UserDefaults first(file());
        first.setBool("Flag", true);
        first.setDouble("Interval", 2.25);
        first.setString("Name", "Zoë 日本");
        // 5000000000 is above 4294967296, the number of values 32 bits can hold, so a narrower
        // integer anywhere on the way would change it.
        first.setInteger("Big", 5000000000LL);
    }
    UserDefaults second(file());
    EXPECT_TRUE(second.boolForKey("Flag"));
    EXPECT_DOUBLE_EQ(second.doubleForKey("Interval"), 2.25);
    EXPECT_EQ(second.stringForKey("Name"), "Zoë 日本");
    EXPECT_EQ(second.integerForKey("Big"), 5000000000LL);
}

TEST_F(UserDefaultsTest, HandEditedValuesAreReadAndUnreadableOnesFallBack) {
    writeRaw(file(),
             "[General]\n"
             "YesFlag=yes\nOneFlag=1\nBadFlag=maybe\n"
             "Count=12\nRealCount=3.0\nBadCount=twelve\n"
             "Rate=0.5\nBadRate=fast\n");
    UserDefaults defaults(file());
    // Each registered value differs from its type's zero, so a fallback to the default can't be
    // mistaken for a fallback to nothing.
    defaults.registerDefaults({{"BadFlag", true}, {"BadCount", 7}, {"BadRate", 2.5}});

    enum Kind { Bool, Integer, Real };
    // One double carries the expected value for all three kinds: a flag is compared as non-zero,
    // an integer is cast back. RealCount, for example, is written as 3.0 and must read as the
    // integer 3.
    struct Case {
        const char* key;
        Kind kind;
        double expected;
    };
    const Case cases[] = {
        {"YesFlag", Bool, 1},   {"OneFlag", Bool, 1},      {"BadFlag", Bool, 1},      // unreadable: the registered true
        {"Count", Integer, 12}, {"RealCount", Integer, 3}, {"BadCount", Integer, 7},  // unreadable: the registered 7
        {"Rate", Real, 0.5},    {"BadRate", Real, 2.5},                               // unreadable: the registered 2.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        switch (c.kind) {
        case Bool: EXPECT_EQ(defaults.boolForKey(c.key), c.expected != 0); break;
        case Integer: EXPECT_EQ(defaults.integerForKey(c.key), static_cast<long long>(c.expected)); break;
        case Real: EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.key), c.expected); break;
        }
    }
    // Unreadable and nothing registered: the type's zero.
    EXPECT_FALSE(UserDefaults(file()).boolForKey("BadFlag"));
    // A new instance on the same file knows none of the defaults registered above, since
    // registration belongs to the instance and not to the file.
    EXPECT_EQ(UserDefaults(file()).integerForKey("BadCount"), 0);
}

TEST_F(UserDefaultsTest, ObserversHearRealChangesOfTheirKeyOnly) {
    UserDefaults defaults(file());
    std::vector<std::string> heard;
    // The callback reads the value back, which proves that a notice comes after the change has
    // taken effect. On removal nothing is registered for the key, so it reads false.
    int token = defaults.addObserver("LogSoap", [&](const std::string& key) {
        heard.push_back(key + "=" + (defaults.boolForKey(key) ? "true" : "false"));
    });
    defaults.setBool("LogSoap", true);
    defaults.setBool("LogSoap", true);  // no change, no notice
    defaults.setBool("Other", true);
    defaults.removeObjectForKey("LogSoap");
    defaults.removeObjectForKey("LogSoap");  // already gone
    EXPECT_EQ(heard, (std::vector<std::string>{"LogSoap=true", "LogSoap=false"}));
    defaults.removeObserver(token);
    defaults.setBool("LogSoap", true);
    // Still 2, although the flag went from absent to true again: the token has ended the
    // observation.
    EXPECT_EQ(heard.size(), 2u);
}

// standard() is made once per process, so its configuration folder is too.
static const fs::path& processConfigHome() {
    // Function statics are made once, so every caller gets the same folder, and it lives until the
    // process exits.
    static const brv::test::TempDir folder("brv-config");  // removed at exit
    static const fs::path home = folder.isValid() ? folder.path() : fs::path("/tmp");
    // The variable must be set before the environment is read again, and both must happen before
    // the first use of standard(), which keeps the file it was made with.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    brv::ProcessEnvironment::read();
    return home;
}

TEST(StandardUserDefaults, EachProgramHasItsOwnFileUnderTheConfigurationFolder) {
    const fs::path home = processConfigHome();
    EXPECT_EQ(UserDefaults::pathForProgram("Liftwell"), (home / "brivaro/Liftwell.ini").string());
    // The slash becomes an underscore, so the name remains a single file name inside the folder
    // and can't climb out of it.
    EXPECT_EQ(UserDefaults::pathForProgram("../evil"), (home / "brivaro/.._evil.ini").string());

    UserDefaults::standard().setBool("LogSoap", true);
    EXPECT_TRUE(UserDefaults::standard().boolForKey("LogSoap"));
    const std::string mine = (home / "brivaro/platform_settings_tests.ini").string();
    EXPECT_EQ(UserDefaults::standard().filePath(), mine);
    // The file is read while the instance still lives, so a stored value has to reach the disk
    // without waiting for its destruction.
    EXPECT_NE(readFile(mine).find("LogSoap=true"), std::string::npos);

    UserDefaults other(UserDefaults::pathForProgram("Deckhand"));
    EXPECT_FALSE(other.boolForKey("LogSoap"));
}

// The next run reads a stored value back from the file as text; read as
// another type it must give what it gave in the run that stored it: any
// non-zero number is a true flag, a flag is 1 or 0 as a number.
TEST_F(UserDefaultsTest, StoredValuesReadAsOtherTypesAsTheyDidBeforeARestart) {
    writeRaw(file(), "[General]\nTwo=2\nHalf=0.5\nZero=0\nNegative=-1\nOn=true\nOff=false\n");
    UserDefaults defaults(file());
    // Each registered default disagrees with the expected answer: Two is registered false but must
    // read true, On is registered as 7 but must read 1. A value that failed to convert would fall
    // back and be noticed.
    defaults.registerDefaults(
        {{"Two", false}, {"Half", false}, {"Zero", true}, {"Negative", false}, {"On", 7}, {"Off", 7}});
    const std::pair<const char*, bool> flags[] = {{"Two", true}, {"Half", true}, {"Zero", false}, {"Negative", true}};
    for (auto [key, expected] : flags) EXPECT_EQ(defaults.boolForKey(key), expected) << key;
    EXPECT_EQ(defaults.integerForKey("On"), 1);
    EXPECT_EQ(defaults.integerForKey("Off"), 0);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("On"), 1.0);
}

TEST_F(UserDefaultsTest, StoringTheValueTheFileAlreadyHoldsIsNoChange) {
    // The file holds plain text, while the setters below pass typed values. The comparison has to
    // see 12 and the text "12" as equal, or each first store after a restart would notify
    // observers for nothing.
    writeRaw(file(), "[General]\nFlag=true\nCount=12\nRate=0.5\nName=abc\n");
    UserDefaults defaults(file());
    std::vector<std::string> heard;
    for (const char* key : {"Flag", "Count", "Rate", "Name"})
        defaults.addObserver(key, [&](const std::string& k) { heard.push_back(k); });
    defaults.setBool("Flag", true);
    defaults.setInteger("Count", 12);
    defaults.setDouble("Rate", 0.5);
    defaults.setString("Name", "abc");
    EXPECT_TRUE(heard.empty()) << heard.size() << " notices, the first for " << (heard.empty() ? "" : heard[0]);
    // A real change must still be heard, which shows that the silence before it was not due to
    // observers that never worked.
    defaults.setInteger("Count", 13);
    EXPECT_EQ(heard, std::vector<std::string>{"Count"});
}
