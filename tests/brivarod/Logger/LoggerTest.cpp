/*
 * Follows messages from a Logger to two ends: system log entries, collected by a SystemLogCapture,
 * and a log file in a temporary folder. The fixture opens the file and hands out loggers that
 * write to both; its tests then compare the captured entries with the file's bytes. Other tests
 * cover opening the file, the loggers that have no file, and the redaction of text. The time stamp
 * clock is shared, so a test that replaces it relies on the fixture to put it back.
 */
#include "brivarod/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVLogDateFormatter.h"
#include "base/Bundle.h"
#include "base/Clock.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/brivarod/Logger/SystemLogCapture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TextShape.h"

using namespace groundwork;

namespace brivarod {
namespace {

using brv::log::Level;
using Entry = test::SystemLogCapture::Entry;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        logPath = (dir.path() / "Upload.log").string();
        brv::Error error;
        file = openUploadLog(logPath, &error);
        ASSERT_TRUE(file) << error.message();
    }
    // Runs after the test body, even when an ASSERT has ended it early. The formatter is shared,
    // so without this step later tests would be stamped by a clock that belonged to this one.
    void TearDown() override { BRVLogDateFormatter::shared().setClock(*programClock); }

    Logger recordingLogger() const { return Logger(brv::log::SystemLog("com.brivaro.brivarod", "GUID-1"), file); }

    // Read while the fixture is constructed, before a test body can replace the clock.
    brv::Clock* const programClock = BRVLogDateFormatter::shared().clock();
    brv::test::TempDir dir{"brivarod-logger"};
    std::string logPath;
    std::shared_ptr<brv::log::LogFile> file;
    test::SystemLogCapture capture;
};

// The five log types fold into two levels: Fault is recorded as Error, Info and Debug as Default.
// A line break inside a message splits neither the entry nor the text in the file.
TEST_F(LoggerTest, EachMessageIsOneSystemEntryAndOneTimeStampedFileLine) {
    recordingLogger().log(LogType::Default, "Uploading file: '%s' part %d", "a/b.mp4", 3);
    recordingLogger().log(LogType::Error, "two\nlines");
    recordingLogger().log(LogType::Fault, "fault");
    recordingLogger().log(LogType::Info, "info");
    recordingLogger().log(LogType::Debug, "debug");

    EXPECT_EQ(capture.entries(),
              (std::vector<Entry>{
                  {Level::Default, "com.brivaro.brivarod", "GUID-1", "Uploading file: 'a/b.mp4' part 3"},
                  {Level::Error, "com.brivaro.brivarod", "GUID-1", "two\nlines"},
                  {Level::Error, "com.brivaro.brivarod", "GUID-1", "fault"},
                  {Level::Default, "com.brivaro.brivarod", "GUID-1", "info"},
                  {Level::Default, "com.brivaro.brivarod", "GUID-1", "debug"},
              }));

    // "yyyy-MM-dd HH:mm:ss.SSSZ", a space, the text, a line feed; nothing else.
    const std::string written = brv::test::readFile(logPath);
    std::size_t at = 0;
    for (const std::string text : {"Uploading file: 'a/b.mp4' part 3", "two\nlines", "fault", "info", "debug"}) {
        const std::string_view stamp = std::string_view(written).substr(at, brv::test::kLogStampShape.size());
        ASSERT_TRUE(brv::test::hasShape(stamp, brv::test::kLogStampShape)) << written;
        at += stamp.size();
        // The 2 counts the space before the text and the line feed after it: "two\nlines" has 9
        // characters, so 11 are compared and skipped. ASSERT ends the test at the first mismatch,
        // because later offsets would be wrong.
        ASSERT_EQ(written.substr(at, text.size() + 2), " " + text + "\n") << written;
        at += text.size() + 2;
    }
    EXPECT_EQ(at, written.size()) << written;
}

TEST_F(LoggerTest, TheTimeStampCarriesTheCalendarYearAtTheTurnOfTheYear) {
    // 2024-12-30 12:00 UTC lies in ISO week 1 of 2025: a week-based year
    // would print 2025.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A clock that stands still lets the whole line be compared. It is set to a whole second,
    // hence .000, and the zone set above gives +0000.
    brv::ManualClock clock;
    clock.setWallNow(std::chrono::system_clock::from_time_t(1735560000));
    BRVLogDateFormatter::shared().setClock(clock);
    recordingLogger().log(LogType::Default, "late in the year");
    EXPECT_EQ(brv::test::readFile(logPath), "2024-12-30 12:00:00.000+0000 late in the year\n");
}

TEST_F(LoggerTest, WithoutAFileMessagesStillReachTheSystemLog) {
    Logger(brv::log::SystemLog("com.brivaro.brivarod", "GUID-2"), nullptr).log(LogType::Default, "no file");
    EXPECT_EQ(capture.entries(), (std::vector<Entry>{{Level::Default, "com.brivaro.brivarod", "GUID-2", "no file"}}));
    EXPECT_EQ(brv::test::readFile(logPath), "");
}

// Data of at most 1024 bytes stays one entry. Longer data is split at line breaks, with empty
// lines dropped, and a line that is still too long is cut after every 1024 characters. The limit
// thus counts bytes first and characters afterwards.
TEST_F(LoggerTest, LogDataSendsBoundedEntriesAndTheWholeBytesToTheFile) {
    const std::string e = "\xC3\xA9";                                           // é: two bytes, one character
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: one character
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases{
        {"1024 bytes are one entry, line breaks and all",
         std::string(1000, 'a') + "\n\n" + std::string(22, 'b'),
         {std::string(1000, 'a') + "\n\n" + std::string(22, 'b')}},
        {"1025 bytes are split into non-empty lines",
         std::string(500, 'a') + "\r\n\n" + std::string(522, 'b') + "\r",
         {std::string(500, 'a'), std::string(522, 'b')}},
        {"every line break ends a line",
         std::string(300, 'a') + "\xE2\x80\xA8" + std::string(300, 'b') + "\xE2\x80\xA9" + std::string(300, 'c') +
             "\xC2\x85" + std::string(200, 'd') + "\r" + "e",
         {std::string(300, 'a'), std::string(300, 'b'), std::string(300, 'c'), std::string(200, 'd'), "e"}},
        {"long lines are cut every 1024 characters",
         std::string(2100, 'x'),
         {std::string(1024, 'x'), std::string(1024, 'x'), std::string(52, 'x')}},
        {"a cut counts characters, not bytes",
         [&] {
             // 1030 characters of two bytes make 2060 bytes. Cut by bytes they would give three
             // entries of 1024, 1024 and 12 bytes; cut by characters they give two.
             std::string s;
             for (int i = 0; i < 1030; ++i) s += e;
             return s;
         }(),
         [&] {
             std::string first, rest;
             for (int i = 0; i < 1024; ++i) first += e;
             for (int i = 0; i < 6; ++i) rest += e;
             return std::vector<std::string>{first, rest};
         }()},
        {"a cut never splits a character made of several code points",
         [&] {
             // The family is 11 bytes and three code points but counts as the 1024th character. A
             // cut after 1024 code points would fall right behind the man and leave the joiner and
             // the woman to the next entry.
             std::string s(1023, 'y');
             s += family;
             s += "z";
             return s;
         }(),
         {std::string(1023, 'y') + family, "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        // The log is still open while its file is cut to zero. The next write has to land at the
        // new end: at the old offset it would leave a run of zero bytes before the data.
        ASSERT_EQ(::truncate(logPath.c_str(), 0), 0);
        recordingLogger().logData(c.bytes, LogType::Error);
        EXPECT_EQ(capture.messages(), c.entries);
        for (const auto& entry : capture.entries()) EXPECT_EQ(entry.level, Level::Error);
        // Unlike log, logData adds neither a time stamp nor a line feed, so the content equals the
        // input.
        EXPECT_EQ(brv::test::readFile(logPath), c.bytes) << "the file gets the bytes once, unsplit";
    }
}

TEST_F(LoggerTest, LogDataOfBytesThatAreNotUtf8LogsTheirLength) {
    // The length is given because the third byte is zero; without it the string would end after
    // two bytes.
    const std::string bytes("\xFF\xFE\x00\x01zip", 7);
    recordingLogger().logData(bytes, LogType::Default);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"7 bytes"});
    EXPECT_EQ(brv::test::readFile(logPath), bytes);
}

TEST_F(LoggerTest, TheUploadLogIsPrivateAndKeepsItsLinesAcrossReopening) {
    struct stat st {};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    // The mask keeps the set-ID and sticky bits too, so nothing beyond reading and writing by the
    // owner may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    recordingLogger().logText(LogType::Default, "before the restart");
    // The logger above was a temporary, so this drops the last reference the test itself holds
    // before the file is opened again.
    file.reset();

    brv::Error error;
    auto reopened = openUploadLog(logPath, &error);
    ASSERT_TRUE(reopened) << error.message();
    Logger(brv::log::SystemLog("s", "GUID-1"), reopened).logText(LogType::Default, "after the restart");
    const std::string written = brv::test::readFile(logPath);
    EXPECT_NE(written.find(" before the restart\n"), std::string::npos) << written;
    EXPECT_NE(written.find(" after the restart\n"), std::string::npos) << written;
    EXPECT_LT(written.find("before"), written.find("after"));
}

TEST_F(LoggerTest, ALinkAtTheUploadLogPathIsRefused) {
    const auto target = dir.path() / "elsewhere.txt";
    std::ofstream(target) << "someone else's file\n";
    struct Case {
        const char* name;
        std::filesystem::path pointsTo;
    };
    // The two links would do different harm if followed: the first leads to an existing file that
    // would be written to, the second to a missing one that would be created. The case name is
    // part of the link name, so both fit in one folder.
    for (const Case& c : {Case{"to a file", target}, Case{"dangling", dir.path() / "missing.txt"}}) {
        SCOPED_TRACE(c.name);
        const auto link = dir.path() / (std::string("link-") + c.name);
        std::filesystem::create_symlink(c.pointsTo, link);
        brv::Error error;
        EXPECT_EQ(openUploadLog(link.string(), &error), nullptr);
        EXPECT_NE(error.message(), "");
    }
    EXPECT_EQ(brv::test::readFile(target), "someone else's file\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
}

// Opening a pipe for writing only normally blocks until a reader opens it, so a plain open of this
// path might not return.
TEST_F(LoggerTest, APipeAtTheUploadLogPathIsRefusedWithoutWaitingForAReader) {
    const auto pipe = dir.path() / "pipe-Upload.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    brv::Error error;
    // A second thread does the opening so that this one can stop waiting. It may write to error,
    // which is therefore read only after get has returned.
    auto opening = std::async(std::launch::async, [&] { return openUploadLog(pipe.string(), &error); });
    // Safety net only: an open that waits for a reader would hang the test.
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "opening waits for a reader of the pipe";
        // Opening the read end releases a blocked writer. O_NONBLOCK keeps this open from waiting
        // in turn, and the descriptor is closed only once the other thread is done.
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        opening.wait();
        if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(opening.get(), nullptr);
    EXPECT_NE(error.message(), "");
}

TEST(DaemonLog, HasTheBundleIdentifierAndNoCategory) {
    test::SystemLogCapture capture;
    daemonLogger().log(LogType::Default, "Launching %s version %s", "brivarod", "1.0");
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message, "Launching brivarod version 1.0");
    EXPECT_EQ(capture.entries()[0].category, "");
    EXPECT_EQ(capture.entries()[0].subsystem, daemonLog().subsystem());
    EXPECT_FALSE(daemonLogger().fileHandle());
}

TEST(LoggingPaths, EveryLoggerReachesTheOneSystemLogWithItsLevel) {
    brv::test::LogCapture observed;  // also keeps the program's log file out of the home folder
    test::SystemLogCapture capture;
    const std::string program = brv::Bundle::main().info().identifier;
    const Logger recording(brv::log::SystemLog("com.brivaro.brivarod", "GUID-3"), nullptr);
    struct Case {
        const char* name;
        // Held as a function so that the call runs inside the loop, after the capture is emptied,
        // and not while the table is built.
        std::function<void()> log;
        Entry entry;
    };
    const Case cases[] = {
        {"BRVLog", [] { BRVLog("plain %d", 1); }, {Level::Default, program, "", "plain 1"}},
        {"BRVLogError", [] { BRVLogError("bad %s", "thing"); }, {Level::Error, program, "", "bad thing"}},
        {"BRVLogMessage", [] { BRVLogMessage(BRVLogLevel::Error, "message"); }, {Level::Error, program, "", "message"}},
        {"Logger default",
         [&] { recording.log(LogType::Default, "d"); },
         {Level::Default, "com.brivaro.brivarod", "GUID-3", "d"}},
        {"Logger info",
         [&] { recording.log(LogType::Info, "i"); },
         {Level::Default, "com.brivaro.brivarod", "GUID-3", "i"}},
        {"Logger debug",
         [&] { recording.logText(LogType::Debug, "g"); },
         {Level::Default, "com.brivaro.brivarod", "GUID-3", "g"}},
        {"Logger error",
         [&] { recording.log(LogType::Error, "e"); },
         {Level::Error, "com.brivaro.brivarod", "GUID-3", "e"}},
        {"Logger fault",
         [&] { recording.logText(LogType::Fault, "f"); },
         {Level::Error, "com.brivaro.brivarod", "GUID-3", "f"}},
        {"Logger data",
         [&] { recording.logData("reply", LogType::Fault); },
         {Level::Error, "com.brivaro.brivarod", "GUID-3", "reply"}},
        {"daemon logger",
         [] { daemonLogger().log(LogType::Fault, "daemon"); },
         {Level::Error, daemonLog().subsystem(), "", "daemon"}},
    };
    for (const auto& c : cases) {
        capture.clear();
        c.log();
        EXPECT_EQ(capture.entries(), std::vector<Entry>{c.entry}) << c.name;
    }
    // The foundation's observers still see its lines, and only its lines.
    EXPECT_EQ(observed.lines(), (std::vector<std::string>{"plain 1", "bad thing", "message"}));
}

TEST(RedactForLog, RemovesSignaturesAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A query value ends at the next &, space or quote, and lower-case names match too. In the XML
    // elements the text up to the closing tag is replaced, or up to the end of the input when that
    // tag is cut off. The error code SignatureDoesNotMatch stays, as it only contains the word.
    const std::vector<Case> cases{
        {"https://s3.local/b/k?partNumber=1&X-Amz-Signature=abc123def&X-Amz-Date=20240501T000000Z",
         "https://s3.local/b/k?partNumber=1&X-Amz-Signature=REDACTED&X-Amz-Date=20240501T000000Z"},
        {"GET /b/k?AWSAccessKeyId=AK&Expires=1&Signature=a%2Fb%2Bc%3D HTTP/1.1",
         "GET /b/k?AWSAccessKeyId=AK&Expires=1&Signature=REDACTED HTTP/1.1"},
        {"x-amz-signature=ABC&x-amz-security-token=T0k%2Fen", "x-amz-signature=REDACTED&x-amz-security-token=REDACTED"},
        {"<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>deadbeef</SignatureProvided>"
         "<StringToSign>AWS4-HMAC-SHA256\n20240501T000000Z</StringToSign>"
         "<StringToSignBytes>41 57 53</StringToSignBytes><RequestId>1</RequestId></Error>",
         "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>REDACTED</SignatureProvided>"
         "<StringToSign>REDACTED</StringToSign>"
         "<StringToSignBytes>REDACTED</StringToSignBytes><RequestId>1</RequestId></Error>"},
        {"<SignatureProvided>cut off", "<SignatureProvided>REDACTED"},
        {"{\"SignedUrl\":\"https://h/k?X-Amz-Signature=f00\"}",
         "{\"SignedUrl\":\"https://h/k?X-Amz-Signature=REDACTED\"}"},
        {"nothing secret here", "nothing secret here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brivarod
