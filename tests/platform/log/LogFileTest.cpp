/*
 * Checks how a log file is created and appended to, on real files in a temporary folder.
 * createEmpty puts a fresh private file at the path, and openForAppending then opens a file that
 * must already exist. The last test has several threads share one LogFile and reads the result
 * back to find torn, mixed or lost lines.
 */
#include "log/LogFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using brv::log::LogFile;
using brv::test::readFile;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.isValid()); }

    // Must stay ahead of dir_ and path_, which are initialised from it in declaration order.
    brv::test::TempDir temp_{"brv-logfile"};
    const fs::path dir_ = temp_.path();
    const std::string path_ = (dir_ / "Brivaro.log").string();
};

}  // namespace

TEST_F(LogFileTest, CreateEmptyReplacesTheOldFileWithAPrivateEmptyOne) {
    std::ofstream(path_) << "yesterday's lines\n";
    ::chmod(path_.c_str(), 0644);
    const mode_t old = ::umask(0);  // even a permissive umask must not widen the mode
    brv::Error error;
    // The result is asserted only after the umask is restored: a failed ASSERT_TRUE leaves the
    // test at once, and the umask belongs to the whole process.
    const bool ok = LogFile::createEmpty(path_, &error);
    ::umask(old);
    ASSERT_TRUE(ok) << error.message();
    EXPECT_EQ(readFile(path_), "");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";
}

TEST_F(LogFileTest, CreateEmptyReplacesALinkInsteadOfTruncatingItsTarget) {
    const std::string target = (dir_ / "precious").string();
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, path_);
    // A plain truncating open would follow the link and empty "precious". The null error pointer
    // shows that a caller may decline the details.
    ASSERT_TRUE(LogFile::createEmpty(path_, nullptr));
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_FALSE(fs::is_symlink(path_));
}

TEST_F(LogFileTest, FailuresComeBackAsPosixErrors) {
    brv::Error error;
    EXPECT_FALSE(LogFile::createEmpty((dir_ / "missing/Brivaro.log").string(), &error));
    EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code(), ENOENT);

    // Opening does not create the file, so a missing log is an error here.
    EXPECT_EQ(LogFile::openForAppending((dir_ / "absent.log").string(), &error), nullptr);
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_EQ(LogFile::openForAppending(dir_.string(), &error), nullptr);  // a directory

    fs::create_symlink("/etc/passwd", dir_ / "link.log");
    EXPECT_EQ(LogFile::openForAppending((dir_ / "link.log").string(), &error), nullptr);
}

TEST_F(LogFileTest, AppendsAfterExistingContent) {
    std::ofstream(path_) << "first\n";
    auto file = LogFile::openForAppending(path_, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->append("second\n"));
    // Appending nothing counts as success and leaves the file as it was.
    EXPECT_TRUE(file->append(""));
    EXPECT_EQ(readFile(path_), "first\nsecond\n");
}

TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
    ASSERT_TRUE(LogFile::createEmpty(path_, nullptr));
    auto file = LogFile::openForAppending(path_, nullptr);
    ASSERT_NE(file, nullptr);
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Long lines (up to ~20 KB) make a torn write visible.
                const std::string body(static_cast<size_t>((i * 37) % 20000), static_cast<char>('a' + t));
                file->append(std::to_string(t) + ":" + std::to_string(i) + ":" + body + "\n");
            }
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(readFile(path_));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        // With no colon at all, a is npos and a + 1 wraps to 0, so b is npos too and the assertion
        // below catches that case as well.
        const auto a = line.find(':'), b = line.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << "torn line";
        const int t = std::stoi(line.substr(0, a)), i = std::stoi(line.substr(a + 1, b - a - 1));
        const std::string body = line.substr(b + 1);
        ASSERT_EQ(body, std::string(static_cast<size_t>((i * 37) % 20000), static_cast<char>('a' + t)))
            << "line " << t << ":" << i << " mixed with another";
        seen.insert(line.substr(0, b));
    }
    // The set holds "thread:line" prefixes, so 8 * 400 = 3200 different ones mean that no line was
    // lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}
