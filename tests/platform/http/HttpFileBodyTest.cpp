/*
 * Sends ranges of files as PUT bodies through brv::http and checks what a local TLS server
 * received. A fixture test writes a source file, opens a range of it with RequestBody::fromFile,
 * puts the body in a request and waits in perform(); the requests the server recorded are then
 * compared with the same range of the bytes written. Two tests shorten the file after it was
 * opened and expect a failed transfer that the server has no record of. The FileBodyOpenTest tests
 * send nothing: they check which paths and ranges are refused, and count entries under
 * /proc/self/fd to see how long a descriptor stays open.
 */
#include "http/HttpClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TlsServerFixture.h"

using brv::http::Request;
using brv::http::RequestBody;
using brv::http::Result;

namespace {

namespace fs = std::filesystem;

// Bytes that differ from position to position (and hold NULs), so a range
// taken from the wrong place or a piece sent twice cannot pass for the right one.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // Fixed, so a failing run repeats with the same bytes, and not zero: the xorshift steps below
    // turn 0 into 0 for ever, which would fill the string with NULs.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        // The three shifts work on unsigned 32-bit values, so bits pushed out on the left are
        // simply dropped. Their order and distances belong together; changing one can shorten the
        // cycle and make the pattern repeat.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// The stream is closed when it goes out of scope, so the bytes have left its buffer before a test
// opens or truncates the file. An existing file at the path is emptied first.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How many of this process's descriptors refer to `path`.
int openDescriptorsFor(const fs::path& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor can be gone by the time its link is read, such as the one the iteration
        // itself uses. The error code overload lets such an entry be skipped instead of throwing.
        std::error_code linkError;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        // The kernel gives the resolved path and the comparison is on the text, so callers pass a
        // canonical path. With a symbolic link in one of its folders the count would be 0 even for
        // an open file.
        if (!linkError && target == path) ++count;
    }
    return count;
}

class FileBodyTest : public brv::test::TlsServerFixture {
protected:
    void SetUp() override {
        TlsServerFixture::SetUp();
        ASSERT_TRUE(files_.isValid());
    }

    // Callers pass a copy of their body, which shares the open file with the original. The CA
    // bundle is the fixture's own authority, so the server's certificate can be verified.
    Request putRequest(RequestBody body) const {
        Request request;
        request.method = "PUT";
        request.url = server_->url("/upload");
        request.caBundlePath = authority_->certificatePath();
        request.body = std::move(body);
        // A connection of its own each: the test server drops an idle
        // connection after a second, and a slow run (ThreadSanitizer, a
        // loaded machine) could send the next body into one it is closing.
        request.headers.set("Connection", "close");
        return request;
    }

    fs::path makeFile(const std::string& name, const std::string& bytes) const {
        const fs::path path = files_.path() / name;
        writeFile(path, bytes);
        return path;
    }

    brv::test::TempDir files_{"brv-http-body"};
    // No test in this fixture advances it, so the idle time-out, which is measured on the clock
    // handed to perform(), cannot end a slow upload.
    brv::ManualClock clock_;
};

// The file has 1572871 bytes. That is an odd count, so reading it whole in pieces of any even size
// ends with a partly filled piece.
TEST_F(FileBodyTest, RangeOfTheFileArrivesByteForByte) {
    // Larger than the pieces read at once and than libcurl's send buffer.
    const std::string content = patternBytes(1536 * 1024 + 7);
    const fs::path path = makeFile("source.bin", content);

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
        // Empty asks for no particular size and leaves the choice to the client.
        std::optional<long> uploadBufferSize;
    };
    // Each range lies within the file: 262143 + 700003 ends at 962146, and the single byte is the
    // last one, at 1572870. The empty range must still go out as a PUT with a Content-Length of 0.
    const std::vector<Case> cases = {
        {"whole file", 0, content.size(), std::nullopt},
        {"from an offset to the end", 300001, content.size() - 300001, std::nullopt},
        {"a range in the middle", 262143, 700003, std::nullopt},
        {"a range in the middle, large send buffer", 99, 1200000, 512 * 1024},
        {"one byte at the end", content.size() - 1, 1, std::nullopt},
        {"nothing", 5000, 0, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        brv::Error error;
        std::optional<RequestBody> body = RequestBody::fromFile(path.string(), c.offset, c.length, &error);
        ASSERT_TRUE(body) << error.message();
        EXPECT_EQ(body->size(), c.length);

        Request request = putRequest(*body);
        request.uploadBufferSize = c.uploadBufferSize;
        // Atomic, so the progress callback may run on another thread than the one waiting in
        // perform().
        std::atomic<std::uint64_t> lastSent{0}, lastTotal{0};
        request.uploadProgress = [&](std::uint64_t sent, std::uint64_t total) {
            lastSent = sent;
            lastTotal = total;
        };
        const Result result = brv::http::perform(request, clock_);
        ASSERT_TRUE(result.ok()) << result.error->message();

        // The server keeps the requests of earlier cases, so case i must bring the count to i + 1.
        // A body sent twice would make it larger.
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests.back().method, "PUT");
        EXPECT_EQ(requests.back().header("Content-Length"), std::to_string(c.length));
        // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of
        // binary data.
        EXPECT_TRUE(requests.back().body == content.substr(c.offset, c.length)) << "body differs";
        // With an empty body there are no bytes to report, so nothing is asked of the progress
        // values.
        if (c.length > 0) {
            EXPECT_EQ(lastSent.load(), c.length);
            EXPECT_EQ(lastTotal.load(), c.length);
        }
    }
}

TEST_F(FileBodyTest, SendsTheFileItOpenedEvenWhenThePathIsReplaced) {
    const std::string original = patternBytes(100000);
    const fs::path path = makeFile("replaced.bin", original);
    std::optional<RequestBody> body = RequestBody::fromFile(path.string(), 10, 90000, nullptr);
    ASSERT_TRUE(body);

    // Another file now sits at the path; the bytes checked at opening are the ones sent.
    fs::remove(path);
    // The same size as the original, so opening the path again would find the range 10 to 90010
    // valid; only the content tells the two files apart.
    writeFile(path, std::string(100000, 'x'));

    ASSERT_TRUE(brv::http::perform(putRequest(*body), clock_).ok());
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_TRUE(server_->requests()[0].body == original.substr(10, 90000));
}

// The range ends at 251000 but the file is cut to 120000. The first 119000 bytes of the range can
// still be read, so the shortage shows only part of the way through the body.
TEST_F(FileBodyTest, FileThatShrankBeforeSendingFailsTheTransfer) {
    const fs::path path = makeFile("shrinks.bin", patternBytes(300000));
    std::optional<RequestBody> body = RequestBody::fromFile(path.string(), 1000, 250000, nullptr);
    ASSERT_TRUE(body);
    ASSERT_EQ(::truncate(path.c_str(), 120000), 0);

    const Result result = brv::http::perform(putRequest(*body), clock_);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->domain(), brv::http::kErrorDomain);
    EXPECT_EQ(result.error->code(), brv::http::kErrorBodyReadFailed);
    ASSERT_TRUE(result.error->localizedFailureReason());
    EXPECT_NE(result.error->localizedFailureReason()->find("shrank"), std::string::npos)
        << *result.error->localizedFailureReason();
    ASSERT_NE(result.error->detail("NSFilePath"), nullptr);
    EXPECT_EQ(*result.error->detail("NSFilePath"), path.string());
    // The server never saw a whole request: no padded or short body passed for the file.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FileBodyTest, FileTruncatedWhileBeingSentFailsTheTransfer) {
    // Far more than libcurl reads ahead, so most of it is still unread when
    // the first bytes have gone out.
    const std::size_t size = 16 * 1024 * 1024;
    const fs::path path = makeFile("truncated.bin", std::string(size, 't'));
    std::optional<RequestBody> body = RequestBody::fromFile(path.string(), 0, size, nullptr);
    ASSERT_TRUE(body);

    Request request = putRequest(*body);
    // Progress is reported many times, and exchange() lets only the first report with bytes sent
    // cut the file. From then on reads beyond 4096 find the end of the file, while 16777216 bytes
    // were promised.
    std::atomic<bool> truncated{false};
    request.uploadProgress = [&](std::uint64_t sent, std::uint64_t) {
        if (sent > 0 && !truncated.exchange(true)) {
            EXPECT_EQ(::truncate(path.c_str(), 4096), 0);
        }
    };
    const Result result = brv::http::perform(request, clock_);

    // Without this check, a transfer that failed before the cut could pass for the failure wanted
    // here.
    EXPECT_TRUE(truncated.load());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code(), brv::http::kErrorBodyReadFailed);
    EXPECT_TRUE(server_->requests().empty());
}

TEST(FileBodyOpenTest, RefusesWhatCannotBeSentAsTheRange) {
    brv::test::TempDir dir("brv-http-open");
    ASSERT_TRUE(dir.isValid());
    const fs::path regular = dir.path() / "regular.bin";
    writeFile(regular, patternBytes(1000));
    const fs::path link = dir.path() / "link.bin";
    fs::create_symlink(regular, link);
    // Opening a FIFO for reading normally waits for a writer, and there is none, so a plain open
    // would hang the test. Mode 0600 lets the owner open it, which rules out a permission error as
    // the reason.
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t offset;
        std::uint64_t length;
        long code;  // errno
    };
    // The link, FIFO and folder cases ask for ranges that would otherwise do, so the kind of file
    // is what gets them refused. For the 1000-byte file, 900 + 101 ends one byte too far. 10 +
    // (kMax - 5) wraps to 4, and kMax + 1 to 0, so a check on the plain sum would let both
    // through.
    const std::vector<Case> cases = {
        {"symbolic link", link, 0, 10, ELOOP},
        {"missing file", dir.path() / "missing.bin", 0, 10, ENOENT},
        {"FIFO (opening must not block)", fifo, 0, 0, EINVAL},
        {"folder", folder, 0, 0, EINVAL},
        {"range past the end", regular, 900, 101, EINVAL},
        {"offset past the end", regular, 1001, 0, EINVAL},
        {"offset plus length wraps around", regular, 10, kMax - 5, EINVAL},
        {"huge offset", regular, kMax, 1, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brv::Error error;
        EXPECT_FALSE(RequestBody::fromFile(c.path.string(), c.offset, c.length, &error));
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
        EXPECT_EQ(error.code(), c.code);
        ASSERT_NE(error.detail("NSFilePath"), nullptr);
        EXPECT_EQ(*error.detail("NSFilePath"), c.path.string());
    }
    // The edges that are allowed.
    EXPECT_TRUE(RequestBody::fromFile(regular.string(), 0, 1000, nullptr));
    // An empty range may start exactly at the end, 1000, whereas 1001 is refused above.
    EXPECT_TRUE(RequestBody::fromFile(regular.string(), 1000, 0, nullptr));
    // Refused ranges do not leave their file open.
    EXPECT_EQ(openDescriptorsFor(fs::canonical(regular)), 0);
}

TEST(FileBodyOpenTest, CopiesShareOneDescriptorClosedWithTheLastCopy) {
    brv::test::TempDir dir("brv-http-open");
    ASSERT_TRUE(dir.isValid());
    // Made canonical so that it matches the link text that openDescriptorsFor() compares with.
    const fs::path path = fs::canonical(dir.path()) / "shared.bin";
    const std::string content = patternBytes(4000);
    writeFile(path, content);

    // Declared outside the block so that it outlives the body it is copied from.
    std::optional<RequestBody> copy;
    {
        std::optional<RequestBody> body = RequestBody::fromFile(path.string(), 100, 3000, nullptr);
        ASSERT_TRUE(body);
        copy = body;
        EXPECT_EQ(openDescriptorsFor(path), 1);
    }
    EXPECT_EQ(openDescriptorsFor(path), 1);

    // Reads are relative to the range and stop at its end.
    std::string buffer(5000, '\0');
    // Position 2990 of a 3000-byte range leaves 10 bytes, although the buffer has room for 5000
    // and the file goes on to 4000. With the range starting at 100, they come from file position
    // 3090.
    EXPECT_EQ(copy->read(2990, buffer.data(), buffer.size()), 10u);
    EXPECT_EQ(buffer.substr(0, 10), content.substr(3090, 10));
    EXPECT_EQ(copy->read(3000, buffer.data(), buffer.size()), 0u);

    copy.reset();
    EXPECT_EQ(openDescriptorsFor(path), 0);
}

}  // namespace
