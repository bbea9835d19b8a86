/*
 * Checks how the daemon's settings are read: from their stored names, with built-in defaults, and
 * with a log line when a stored value cannot be used. A test writes into an INI-backed store that
 * the fixture hands to Config, calls a getter, and compares both the value and the captured log.
 * Values are looked up at the time of the read, so one test can change the store between reads.
 * The last tests cover the archive directory, which the getter not only names but also creates.
 */
#include "brivarod/Config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/ProcessEnvironment.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/Logger/SystemLogCapture.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

using Key = Config::Key;

// Config holds its store as process-wide state, so the fixture installs a fresh one for a test and
// takes it out again afterwards. The data home lies in a temporary folder, which keeps the default
// archive directory out of the user's real one.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        dataHome = dir.path() / "data";
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        // Must follow the setenv: the default archive directory is expected under the new
        // XDG_DATA_HOME, which this read picks up.
        brv::ProcessEnvironment::read();
        defaults = std::make_unique<brv::UserDefaults>((dir.path() / "brivarod.ini").string());
        Config::setUserDefaults(defaults.get());
    }
    // Config was given a raw pointer, so it is cleared before the fixture's members, and the store
    // among them, are destroyed.
    void TearDown() override { Config::setUserDefaults(nullptr); }

    // Declared first and so destroyed last, after the store whose INI file lies in it.
    brv::test::TempDir dir{"brivarod-config"};
    std::filesystem::path dataHome;
    std::unique_ptr<brv::UserDefaults> defaults;
    test::SystemLogCapture log;
};

TEST_F(ConfigTest, NothingStoredReadsTheBuiltInDefaults) {
    EXPECT_EQ(Config::initiateUploadPath(), "/Brivaro/api/v1.0-beta/upload/initiate");
    EXPECT_EQ(Config::signedUrlsPath(), "/Brivaro/api/v1.0-beta/upload/SignedUrls");
    // Reset, update and complete share one default path but are separate keys, so one can be
    // stored without moving the others.
    EXPECT_EQ(Config::resetUploadPath(), "/Brivaro/api/v1.0-beta/upload/update");
    EXPECT_EQ(Config::updateUploadPath(), "/Brivaro/api/v1.0-beta/upload/update");
    EXPECT_EQ(Config::completeUploadPath(), "/Brivaro/api/v1.0-beta/upload/update");
    EXPECT_EQ(Config::concurrentUploadLimit(), 4);
    EXPECT_EQ(Config::concurrentLogUploadLimit(), 1);
    EXPECT_EQ(Config::maximumLogUploadFailures(), 3u);
    EXPECT_EQ(Config::batchedPartSignedUrlLimit(), 20);
    EXPECT_EQ(Config::fileUploadPartsPerProgressReport(), 10);
    // 5 × 1024 × 1024 = 5242880.
    EXPECT_EQ(Config::partSize(), 5242880u);
    EXPECT_TRUE(Config::removeLogArchiveAfterUpload());
    EXPECT_DOUBLE_EQ(Config::urlSessionTimeoutSecond(), 540.0);
    EXPECT_EQ(Config::caBundlePath(), "");
    // The XDG_DATA_HOME from SetUp with the daemon's own folder appended.
    EXPECT_EQ(Config::archiveDirectory(), (dataHome / "brivarod").string());
    EXPECT_TRUE(log.entries().empty()) << "defaults are not worth a log line";
}

TEST_F(ConfigTest, KeysHaveTheirNamesAndStoredNamesInDeclarationOrder) {
    // Pairs of raw name and stored name. A new key needs a row here at the place where it is
    // declared, because the comparison below goes by index. The stored name cannot be had by
    // raising the first letter: caBundlePath is stored as CABundlePath.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"archiveDirectory", "ArchiveDirectory"},
        {"initiateUploadPath", "InitiateUploadPath"},
        {"signedUrlsPath", "SignedUrlsPath"},
        {"resetUploadPath", "ResetUploadPath"},
        {"updateUploadPath", "UpdateUploadPath"},
        {"completeUploadPath", "CompleteUploadPath"},
        {"concurrentUploadLimit", "ConcurrentUploadLimit"},
        {"concurrentLogUploadLimit", "ConcurrentLogUploadLimit"},
        {"maximumLogUploadFailures", "MaximumLogUploadFailures"},
        {"batchedPartSignedUrlLimit", "BatchedPartSignedUrlLimit"},
        {"fileUploadPartsPerProgressReport", "FileUploadPartsPerProgressReport"},
        {"partSize", "PartSize"},
        {"removeLogArchiveAfterUpload", "RemoveLogArchiveAfterUpload"},
        {"urlSessionTimeoutSecond", "UrlSessionTimeoutSecond"},
        {"caBundlePath", "CABundlePath"},
    };
    // Fatal, because the loop would otherwise index past the end of a shorter key list.
    ASSERT_EQ(Config::allKeys().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Key key = Config::allKeys()[i];
        EXPECT_EQ(Config::rawValue(key), expected[i].first);
        EXPECT_EQ(Config::description(key), expected[i].second);
        EXPECT_EQ(Config::keyWithRawValue(expected[i].first), key);
    }
    // The lookup takes raw names and minds the case, so a stored name finds nothing, and neither
    // does an empty one.
    EXPECT_EQ(Config::keyWithRawValue("PartSize"), std::nullopt);
    EXPECT_EQ(Config::keyWithRawValue(""), std::nullopt);
}

TEST_F(ConfigTest, OnlyTheStoredNameIsSeenAndRemovingItBringsTheDefaultBack) {
    defaults->setInteger("partSize", 7000000);
    EXPECT_EQ(Config::partSize(), 5242880u) << "the key's raw name is not where settings live";

    defaults->setInteger("PartSize", 6000000);
    EXPECT_EQ(Config::partSize(), 6000000u) << "a stored value is read at the next read, without a restart";

    defaults->setString("InitiateUploadPath", "/other/initiate");
    EXPECT_EQ(Config::initiateUploadPath(), "/other/initiate");

    // Removal has to bring back the default for a number and for a path alike, with no trace of
    // the value read before.
    defaults->removeObjectForKey("PartSize");
    defaults->removeObjectForKey("InitiateUploadPath");
    EXPECT_EQ(Config::partSize(), 5242880u);
    EXPECT_EQ(Config::initiateUploadPath(), "/Brivaro/api/v1.0-beta/upload/initiate");
}

TEST_F(ConfigTest, StoredValuesOfEveryTypeAreRead) {
    defaults->setString("ConcurrentUploadLimit", "8");  // INI files hold text
    // Zero is a proper value here and is kept, unlike for the upload limits, where it is raised to
    // 1.
    defaults->setInteger("MaximumLogUploadFailures", 0);
    defaults->setString("RemoveLogArchiveAfterUpload", "false");
    defaults->setDouble("UrlSessionTimeoutSecond", 30.5);
    // An absolute path is taken as it stands; a relative one is refused in a later test.
    defaults->setString("CABundlePath", "/etc/brivaro/ca.pem");
    EXPECT_EQ(Config::concurrentUploadLimit(), 8);
    EXPECT_EQ(Config::maximumLogUploadFailures(), 0u);
    EXPECT_FALSE(Config::removeLogArchiveAfterUpload());
    EXPECT_DOUBLE_EQ(Config::urlSessionTimeoutSecond(), 30.5);
    EXPECT_EQ(Config::caBundlePath(), "/etc/brivaro/ca.pem");
    EXPECT_TRUE(log.entries().empty());
}

// A limit below 1 would stop every upload (no slot, no part URL, a progress
// report never due); it reads as 1 with a warning.
TEST_F(ConfigTest, LimitsBelowOneReadAsOneWithAWarning) {
    // The getters return different integer types; the wrapper widens them to long long so that one
    // table can hold them.
    struct Case {
        const char* storedName;
        const char* stored;
        std::function<long long()> read;
        const char* line;
    };
    const std::vector<Case> cases{
        {"ConcurrentUploadLimit", "0", Config::concurrentUploadLimit,
         "Setting ConcurrentUploadLimit is 0, below 1; using 1"},
        {"ConcurrentLogUploadLimit", "-3", Config::concurrentLogUploadLimit,
         "Setting ConcurrentLogUploadLimit is -3, below 1; using 1"},
        {"BatchedPartSignedUrlLimit", "0", Config::batchedPartSignedUrlLimit,
         "Setting BatchedPartSignedUrlLimit is 0, below 1; using 1"},
        {"FileUploadPartsPerProgressReport", "-1", Config::fileUploadPartsPerProgressReport,
         "Setting FileUploadPartsPerProgressReport is -1, below 1; using 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedName);
        log.clear();
        defaults->setString(c.storedName, c.stored);
        // The result is the lowest workable value and not the default: a ConcurrentUploadLimit of
        // 0 reads as 1, although its default is 4.
        EXPECT_EQ(c.read(), 1);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].message, c.line);
        EXPECT_EQ(log.entries()[0].category, "") << "the daemon log has no category";
        defaults->removeObjectForKey(c.storedName);
    }
}

// Where a number below 1 in an upload limit is raised to 1, the values here are dropped for the
// key's default: text that is no number or boolean, a negative or zero size, a zero, infinite or
// huge timeout, and a relative path. The log line quotes the stored text and names the default
// used instead.
TEST_F(ConfigTest, UnusableValuesReadAsTheirDefaultWithALogLine) {
    // The stored value is a QVariant and the value read is compared as text, so numbers, booleans
    // and paths fit in one table.
    struct Case {
        const char* storedName;
        QVariant stored;
        std::function<std::string()> read;  // the value read, as text
        std::string expected;
        std::string line;
    };
    // Wraps an integer getter into one that gives decimal text, so partSize() yields "5242880".
    // The timeout rows use std::to_string on both sides, which gives "540.000000", while the log
    // line writes plain 540.
    auto integer = [](auto getter) { return [getter] { return std::to_string(getter()); }; };
    // Both the fallback and the wording are checked. A PartSize of "-5", for example, must read as
    // 5242880 and log '-5' together with that default. An empty default appears in the line as a
    // pair of quotes, while the other defaults stand bare.
    const std::vector<Case> cases{
        {"ConcurrentUploadLimit", QString("four"), integer(Config::concurrentUploadLimit), "4",
         "Setting ConcurrentUploadLimit has an unusable value 'four'; using its default 4"},
        {"PartSize", QString("-5"), integer(Config::partSize), "5242880",
         "Setting PartSize has an unusable value '-5'; using its default 5242880"},
        {"PartSize", QString("0"), integer(Config::partSize), "5242880",
         "Setting PartSize has an unusable value '0'; using its default 5242880"},
        {"MaximumLogUploadFailures", QString("-1"), integer(Config::maximumLogUploadFailures), "3",
         "Setting MaximumLogUploadFailures has an unusable value '-1'; using its default 3"},
        {"MaximumLogUploadFailures", QString("many"), integer(Config::maximumLogUploadFailures), "3",
         "Setting MaximumLogUploadFailures has an unusable value 'many'; using its default 3"},
        {"UrlSessionTimeoutSecond", QString("0"), [] { return std::to_string(Config::urlSessionTimeoutSecond()); },
         std::to_string(540.0), "Setting UrlSessionTimeoutSecond has an unusable value '0'; using its default 540"},
        {"UrlSessionTimeoutSecond", QString("inf"), [] { return std::to_string(Config::urlSessionTimeoutSecond()); },
         std::to_string(540.0), "Setting UrlSessionTimeoutSecond has an unusable value 'inf'; using its default 540"},
        // Far beyond any transfer, and beyond what a count of milliseconds holds.
        {"UrlSessionTimeoutSecond", QString("1e300"), [] { return std::to_string(Config::urlSessionTimeoutSecond()); },
         std::to_string(540.0), "Setting UrlSessionTimeoutSecond has an unusable value '1e300'; using its default 540"},
        {"RemoveLogArchiveAfterUpload", QString("maybe"),
         [] { return std::string(Config::removeLogArchiveAfterUpload() ? "true" : "false"); }, "true",
         "Setting RemoveLogArchiveAfterUpload has an unusable value 'maybe'; using its default true"},
        {"SignedUrlsPath", QString("SignedUrls"), Config::signedUrlsPath, "/Brivaro/api/v1.0-beta/upload/SignedUrls",
         "Setting SignedUrlsPath has an unusable value 'SignedUrls'; using its default "
         "/Brivaro/api/v1.0-beta/upload/SignedUrls"},
        {"CABundlePath", QString("ca.pem"), Config::caBundlePath, "",
         "Setting CABundlePath has an unusable value 'ca.pem'; using its default ''"},
    };
    for (const auto& c : cases) {
        // Several keys occur more than once in the table, so the trace carries the value as well
        // as the name.
        SCOPED_TRACE(c.storedName + std::string("=") + c.stored.toString().toStdString());
        log.clear();
        defaults->setObject(c.storedName, c.stored);
        EXPECT_EQ(c.read(), c.expected);
        // Compares the whole list, so a second line for the same read fails the test too.
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
        defaults->removeObjectForKey(c.storedName);
    }
}

TEST_F(ConfigTest, ARelativeArchiveDirectoryFallsBackToTheDefault) {
    defaults->setString("ArchiveDirectory", "relative/folder");
    // This default depends on the temporary data home, so the expected log line is put together at
    // run time and the case stands outside the table above.
    const std::string expected = (dataHome / "brivarod").string();
    EXPECT_EQ(Config::archiveDirectory(), expected);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Setting ArchiveDirectory has an unusable value "
                                                       "'relative/folder'; using its default " +
                                                       expected});
}

TEST_F(ConfigTest, TheArchiveDirectoryIsMadePrivateAndHoldsBothStateFiles) {
    // Neither a nor b exists yet, so the missing parents have to be made along the way.
    const auto archive = dir.path() / "a" / "b" / "archive";
    defaults->setString("ArchiveDirectory", archive.string());
    // The getter itself makes the directory; nothing else in the test does before the stat.
    EXPECT_EQ(Config::archiveDirectory(), archive.string());
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and keeps the permission and special bits, so the
    // comparison means exactly rwx for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A folder that is there already is fine and stays as it is.
    ASSERT_EQ(::chmod(archive.c_str(), 0750), 0);
    EXPECT_EQ(Config::archiveDirectory(), archive.string());
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Both paths must follow the stored directory and not the default one. Only the names are
    // compared, so neither file has to exist.
    EXPECT_EQ(Config::archivedRecordingUploadStateURL(), (archive / "state.json").string());
    EXPECT_EQ(Config::archivedLogUploadStateURL(), (archive / "log-uploads-state.json").string());
}

TEST_F(ConfigTest, AFileInTheArchiveDirectorysPlaceIsAnError) {
    const auto blocked = dir.path() / "blocked";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // directory is asked for.
    std::ofstream(blocked) << "not a folder";
    defaults->setString("ArchiveDirectory", blocked.string());
    brv::Error error;
    // The failure comes back as an empty optional plus a filled error. There is no fallback to the
    // default directory, unlike for a relative path.
    EXPECT_EQ(Config::makeArchiveDirectory(&error), std::nullopt);
    EXPECT_NE(error.message(), "");
}

// The program ends when its folder cannot be made (its start-up asks
// prepareArchiveDirectory); later asks only log, and the writes into the
// folder that is not there fail and are reported on their own.
TEST_F(ConfigTest, AnArchiveDirectoryThatCannotBeMadeIsLoggedWithTheFolderThatFailed) {
    const auto blocked = dir.path() / "blocked";
    std::ofstream(blocked) << "not a folder";
    const auto archive = blocked / "archive" / "inner";
    defaults->setString("ArchiveDirectory", archive.string());
    // The line names two paths: the directory asked for, and in brackets the one whose creation
    // failed. Here that is blocked/archive, the first step below the plain file, and not the inner
    // folder.
    const std::string line = "Could not create archive directory " + archive.string() + ", error: Not a directory (" +
                             (blocked / "archive").string() + ")";

    EXPECT_FALSE(Config::prepareArchiveDirectory());
    EXPECT_EQ(log.messages(), std::vector<std::string>{line});
    // The getter still returns the configured path after the failure and logs the same line again,
    // which makes two.
    EXPECT_EQ(Config::archiveDirectory(), archive.string());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{line, line}));

    // With the file out of the way the next attempt has to succeed without a restart. It makes
    // blocked, archive and inner, and adds nothing to the two lines already logged.
    std::filesystem::remove(blocked);
    EXPECT_TRUE(Config::prepareArchiveDirectory());
    EXPECT_TRUE(std::filesystem::is_directory(archive));
    EXPECT_EQ(log.messages().size(), 2u);
}

}  // namespace
}  // namespace brivarod
