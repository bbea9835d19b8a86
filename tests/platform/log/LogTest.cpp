/*
 * Follows one logLine call to both of its destinations, the system log and the log file, with a
 * capturing backend and a fixed clock so that the output can be compared exactly. The backend and
 * the formatter's clock are shared by the whole process, so the test puts both back before it
 * ends.
 */
#include "log/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/Clock.h"
#include "log/LogDateFormatter.h"
#include "tests/support/TestFiles.h"

using namespace brv::log;

namespace {

struct Capture : SystemLogBackend {
    std::mutex m;
    std::vector<std::string> lines;
    void write(Level l, const std::string&, const std::string& sub, const std::string& cat,
               const std::string& msg) override {
        std::lock_guard g(m);
        lines.push_back(std::to_string(priorityFor(l)) + "|" + sub + "|" + cat + "|" + msg);
    }
};

TEST(LogLine, SendsOneSystemEntryAndOneTimeStampedFileLine) {
    brv::test::TempDir temp("brv-logline");
    ASSERT_TRUE(temp.isValid());
    const std::string path = (temp.path() / "Brivaro.log").string();
    ASSERT_TRUE(LogFile::createEmpty(path, nullptr));
    auto file = LogFile::openForAppending(path, nullptr);
    ASSERT_TRUE(file);

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    brv::ManualClock clock;
    // 1614899167089 ms after the epoch is 2021-03-04 23:06:07.089 UTC, the stamp expected in the
    // file.
    clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1614899167089)));
    brv::Clock* const programClock = LogDateFormatter::shared().clock();
    LogDateFormatter::shared().setClock(clock);
    auto capture = std::make_shared<Capture>();
    setSystemLogBackend(capture);

    const SystemLog log("com.brivaro.brivarod", "GUID-1");
    logLine(log, file.get(), Level::Default, "Uploading 100% of 'a'");
    // The line break goes through unchanged, and the file gets one stamp per call, not per line of
    // text.
    logLine(log, file.get(), Level::Fault, "two\nlines");
    logLine(log, nullptr, Level::Error, "no file");

    setSystemLogBackend(nullptr);
    // The manual clock is a local, so the shared formatter must stop pointing to it before the
    // test returns.
    LogDateFormatter::shared().setClock(*programClock);
    EXPECT_EQ(capture->lines, (std::vector<std::string>{"5|com.brivaro.brivarod|GUID-1|Uploading 100% of 'a'",
                                                        "3|com.brivaro.brivarod|GUID-1|two\nlines",
                                                        "3|com.brivaro.brivarod|GUID-1|no file"}));
    EXPECT_EQ(brv::test::readFile(path),
              "2021-03-04 23:06:07.089+0000 Uploading 100% of 'a'\n"
              "2021-03-04 23:06:07.089+0000 two\nlines\n");
}

}  // namespace
