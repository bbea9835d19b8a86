/*
 * Checks the path of a system log entry from a SystemLog handle through the installed backend to
 * journald, or to syslog when journald refuses. JournalBackend takes both destinations as
 * functions, so the tests record what would be sent without a running journal. The last test swaps
 * the process-wide backend and then removes it again.
 */
#include "log/SystemLog.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <cerrno>
#include <mutex>

#include "base/Bundle.h"

using namespace brv::log;

TEST(JournalBackend, SendsTheMessageAsDataWithPriorityIdentifierSubsystemAndCategory) {
    std::vector<std::vector<std::string>> sent;
    JournalBackend backend(
        [&](const std::vector<std::string>& f) {
            sent.push_back(f);
            // Zero tells the backend that journald took the entry, so the syslog function must
            // stay unused.
            return 0;
        },
        [&](int, const std::string&) { ADD_FAILURE() << "syslog used although journald took it"; });
    // The percent signs must arrive untouched, which they would not if the message were used as a
    // format string.
    backend.write(Level::Default, "Liftwell", "com.brivaro.Liftwell", "", "Calling %@ on server 100%");
    backend.write(Level::Error, "Deckhand", "", "capture", "[ERROR] failed\nsecond line");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              (std::vector<std::string>{"MESSAGE=Calling %@ on server 100%", "PRIORITY=5", "SYSLOG_IDENTIFIER=Liftwell",
                                        "BRV_SUBSYSTEM=com.brivaro.Liftwell", "BRV_CATEGORY="}));
    EXPECT_EQ(sent[1],
              (std::vector<std::string>{"MESSAGE=[ERROR] failed\nsecond line", "PRIORITY=3",
                                        "SYSLOG_IDENTIFIER=Deckhand", "BRV_SUBSYSTEM=", "BRV_CATEGORY=capture"}));
}

TEST(JournalBackend, FallsBackToSyslogEntryByEntryWhenJournaldRefuses) {
    // Captured by reference, so changing it later changes the answer for the next entry; a
    // negative errno means refusal.
    int journalAnswer = -ENOENT;
    std::vector<std::pair<int, std::string>> syslogged;
    JournalBackend backend([&](const std::vector<std::string>&) { return journalAnswer; },
                           [&](int p, const std::string& m) { syslogged.emplace_back(p, m); });
    backend.write(Level::Default, "x", "s", "", "first");
    backend.write(Level::Error, "x", "s", "", "second");
    journalAnswer = 0;  // journald came up
    backend.write(Level::Default, "x", "s", "", "third");
    // "third" is absent because the journal is asked again for each entry: an earlier refusal does
    // not switch the backend to syslog for good.
    EXPECT_EQ(syslogged, (std::vector<std::pair<int, std::string>>{{LOG_NOTICE, "first"}, {LOG_ERR, "second"}}));
}

TEST(SystemLog, HandlesSendThroughTheInstalledBackendUnderTheExecutableName) {
    struct Capture : SystemLogBackend {
        std::mutex m;
        std::vector<std::string> lines;
        void write(Level l, const std::string& id, const std::string& sub, const std::string& cat,
                   const std::string& msg) override {
            std::lock_guard g(m);
            lines.push_back(std::to_string(priorityFor(l)) + "|" + id + "|" + sub + "|" + cat + "|" + msg);
        }
    };
    // Shared ownership keeps the recorded lines readable after the backend has been uninstalled.
    auto capture = std::make_shared<Capture>();
    setSystemLogBackend(capture);
    SystemLog("com.brivaro.Brivaro", "").log(Level::Default, "hello");
    SystemLog("", "").log(Level::Error, "no identifier");
    setSystemLogBackend(nullptr);
    SystemLog("com.brivaro.Brivaro", "").log(Level::Default, "not captured");  // the real journal or syslog
    // The second field is the name of the running executable, so renaming this test program means
    // changing it here too.
    EXPECT_EQ(capture->lines, (std::vector<std::string>{"5|platform_log_tests|com.brivaro.Brivaro||hello",
                                                        "3|platform_log_tests|||no identifier"}));
}
