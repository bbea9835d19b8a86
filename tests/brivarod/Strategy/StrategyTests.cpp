// The failure strategy: which errors give up, which retry the step and which
// start the upload over, and after how long.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brivarod/UploadContext.h"

namespace brivarod {
namespace {

using S = ErrorStrategy;

// Both helpers build the concrete error and let it convert to UploadError on return, so a row can
// name an error by its wire code or HTTP status alone. Message and body are fixed, so rows made
// with the same helper differ only in that code.
UploadError api(const char* wireCode) { return UploadServiceError::withWireCode(wireCode, "m"); }
UploadError status(long code) { return NetworkClientError::unsuccessfulStatus(code, "body"); }

// One case of the table: an error, the failure count it is asked with, the limit in force and the
// answer expected in each context. The rows fill it by position, so moving or inserting a field
// shifts the values of every row.
struct Row {
    const char* name;
    UploadError error;
    // The longer waits fall on multiples of six: a denied store request waits 5 s at count 1 and
    // 30 s at counts 6 and 12. Zero is such a multiple too, so the internal error row with count 0
    // expects the 3600 s of a sixth failure, while count 7 is back at 5 s.
    std::uint64_t count;
    // Empty, written {} in the rows, means no limit. A limit takes effect only once the count
    // exceeds it: with 3, count 3 still gets the usual answer and count 4 faults. Zero is a real
    // limit, not the absence of one, so count 1 already faults. A generous limit does not stretch
    // the end an error has of its own: access denied with a limit of 20 still gives up at count
    // 13.
    std::optional<std::uint64_t> maximumFailures;
    // The two answers differ only for the store's no-such-upload error: for a file it starts the
    // upload over, after 5 s at count 1 and 30 s at count 12, while for a part it faults. The
    // other rows repeat one value to check that the context changes nothing there.
    ErrorStrategy inFile;
    ErrorStrategy inPart;
};

// One line per row of the table and per boundary that matters; the same
// answer in both contexts except where the context is the point.
const Row kRows[] = {
    // Upload API errors.
    {"api max 3, count 4 faults even a retriable code", api("UploadNotFound"), 4, 3, S::fault(), S::fault()},
    {"api max 3, count 3 not yet", api("UploadNotFound"), 3, 3, S::resetAndRetry(0), S::resetAndRetry(0)},
    {"api max 0 faults at count 1", api("InternalServerError"), 1, 0, S::fault(), S::fault()},
    {"api unexpected, count 1", api("UnexpectedServiceError"), 1, {}, S::retry(5), S::retry(5)},
    {"api unexpected, count 6 throttled an hour", api("UnexpectedServiceError"), 6, {}, S::retry(3600), S::retry(3600)},
    {"api internal, count 0 counts as a sixth", api("InternalServerError"), 0, {}, S::retry(3600), S::retry(3600)},
    {"api internal, count 7", api("InternalServerError"), 7, {}, S::retry(5), S::retry(5)},
    {"api upload not found resets at once", api("UploadNotFound"), 6, {}, S::resetAndRetry(0), S::resetAndRetry(0)},
    {"api session not found", api("SessionNotFound"), 1, {}, S::fault(), S::fault()},
    {"api invalid parameter", api("InvalidParameter"), 1, {}, S::fault(), S::fault()},
    {"api unauthorized", api("UnauthorizedToUpload"), 1, {}, S::fault(), S::fault()},
    {"api unknown code", api("SomethingNew"), 1, {}, S::fault(), S::fault()},
    {"api code is case-sensitive", api("uploadnotfound"), 1, {}, S::fault(), S::fault()},

    // Storage errors.
    {"store max 2, count 3 faults", ContentStoreError::slowDown(), 3, 2, S::fault(), S::fault()},
    {"store max 3, count 3 not yet", ContentStoreError::slowDown(), 3, 3, S::retry(5), S::retry(5)},
    {"store denied, count 1", ContentStoreError::accessDenied(), 1, {}, S::resetAndRetry(5), S::resetAndRetry(5)},
    {"store denied, count 6", ContentStoreError::accessDenied(), 6, {}, S::resetAndRetry(30), S::resetAndRetry(30)},
    {"store denied, count 12 still renews",
     ContentStoreError::accessDenied(),
     12,
     {},
     S::resetAndRetry(30),
     S::resetAndRetry(30)},
    {"store denied, count 13 gives up", ContentStoreError::accessDenied(), 13, {}, S::fault(), S::fault()},
    {"store denied, max 20 count 13 gives up", ContentStoreError::accessDenied(), 13, 20, S::fault(), S::fault()},
    {"store no such upload", ContentStoreError::noSuchUpload(), 1, {}, S::resetAndRetry(5), S::fault()},
    {"store no such upload, count 12", ContentStoreError::noSuchUpload(), 12, {}, S::resetAndRetry(30), S::fault()},
    {"store slow down, count 5", ContentStoreError::slowDown(), 5, {}, S::retry(5), S::retry(5)},
    {"store slow down, count 6", ContentStoreError::slowDown(), 6, {}, S::retry(3600), S::retry(3600)},
    {"store unknown",
     ContentStoreError{ContentStoreError::Code::unknown, "InternalError", "x"},
     1,
     {},
     S::retry(5),
     S::retry(5)},
    {"store unknown, count 12",
     ContentStoreError{ContentStoreError::Code::unknown, "InternalError", "x"},
     12,
     {},
     S::retry(30),
     S::retry(30)},

    // HTTP client errors.
    {"client internal", NetworkClientError::internal("x"), 1, {}, S::fault(), S::fault()},
    {"client 401", status(401), 1, {}, S::fault(), S::fault()},
    {"client 403", status(403), 1, {}, S::fault(), S::fault()},
    // A refusal that a retry cannot change gives up at once; a request
    // that took too long or came too often may pass later.
    {"client 400", status(400), 1, {}, S::fault(), S::fault()},
    {"client 404", status(404), 1, {}, S::fault(), S::fault()},
    {"client 405", status(405), 1, {}, S::fault(), S::fault()},
    {"client 413", status(413), 1, {}, S::fault(), S::fault()},
    {"client 499", status(499), 1, {}, S::fault(), S::fault()},
    {"client 408", status(408), 1, {}, S::retry(5), S::retry(5)},
    {"client 429", status(429), 6, {}, S::retry(30), S::retry(30)},
    {"client 500", status(500), 1, {}, S::retry(5), S::retry(5)},
    {"client 502", status(502), 1, {}, S::retry(5), S::retry(5)},
    {"client 503", status(503), 1, {}, S::retry(5), S::retry(5)},
    {"client network, max 0 faults", NetworkClientError::network(brv::Error("d", 7)), 100, 0, S::fault(), S::fault()},
    {"client network, max 3 count 3 not yet", NetworkClientError::network(brv::Error("d", 7)), 3, 3, S::retry(5),
     S::retry(5)},
    {"client network, max 3 count 4 faults", NetworkClientError::network(brv::Error("d", 7)), 4, 3, S::fault(),
     S::fault()},
    {"client 503, max 3 count 4 faults", status(503), 4, 3, S::fault(), S::fault()},
    {"client decoding", NetworkClientError::decoding("x", "y"), 1, {}, S::retry(5), S::retry(5)},
    {"client encoding", NetworkClientError::encoding("x"), 6, {}, S::retry(30), S::retry(30)},

    // The uploaders' own errors.
    {"file internal", FileUploaderError{FileUploaderError::Kind::internalError, "x"}, 1, {}, S::fault(), S::fault()},
    {"file interrupted",
     FileUploaderError{FileUploaderError::Kind::interruptedNetworkError, "x"},
     1,
     {},
     S::retry(5),
     S::retry(5)},
    {"part internal", PartUploaderError{PartUploaderError::Kind::internalError, "x"}, 1, {}, S::fault(), S::fault()},
    {"part interrupted",
     PartUploaderError{PartUploaderError::Kind::interruptedNetworkError, "x"},
     12,
     {},
     S::retry(30),
     S::retry(30)},
    {"file interrupted, max 3 count 4 faults", FileUploaderError{FileUploaderError::Kind::interruptedNetworkError, "x"},
     4, 3, S::fault(), S::fault()},
    {"part interrupted, max 3 count 4 faults", PartUploaderError{PartUploaderError::Kind::interruptedNetworkError, "x"},
     4, 3, S::fault(), S::fault()},
    {"log internal", LogUploaderError{"x"}, 1, {}, S::fault(), S::fault()},
    {"file read error", brv::Error("NSPOSIXErrorDomain", 5), 1, {}, S::retry(5), S::retry(5)},
    {"file read error, max 0 faults", brv::Error("NSPOSIXErrorDomain", 5), 1, 0, S::fault(), S::fault()},
    {"file read error, max 3 count 3 not yet", brv::Error("NSPOSIXErrorDomain", 5), 3, 3, S::retry(5), S::retry(5)},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it the parameter of a failing case would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Holds no state; it ties the rows to the parameterized test, and each row runs as a test of its
// own on a new instance.
class StrategyTable : public testing::TestWithParam<Row> {};

// Asks one context twice with the row's error, count and limit, first for the file and then for a
// part. Both checks are EXPECT, so a wrong answer for the file does not hide the one for the part.
TEST_P(StrategyTable, AnswersTheRowInBothContexts) {
    const Row& row = GetParam();
    UploadContext context;
    context.maximumFailures = row.maximumFailures;
    // Compared as text so that a mismatch reads as "retry(after: 5 s)" against "fault". This
    // relies on describe() giving different strategies different texts.
    EXPECT_EQ(describe(context.strategyForError(row.error, row.count, ErrorContext::file)), describe(row.inFile))
        << row.name << " (file)";
    EXPECT_EQ(describe(context.strategyForError(row.error, row.count, ErrorContext::part)), describe(row.inPart))
        << row.name << " (part)";
}

// googletest wants unique test names made of letters, digits and underscores, so each other
// character becomes an underscore: "client 401" runs as client_401. Two row names that differ only
// in spaces or punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Rows, StrategyTable, testing::ValuesIn(kRows), [](const auto& info) {
    std::string name;
    // isalnum is defined only for EOF and the values of an unsigned char, so a plain char, which
    // may be negative, is cast first.
    for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

// Walks two whole rounds of six without a limit, where the table only samples single counts, so a
// wait that failed to return to 5 s after the sixth failure would show at count 7.
TEST(Strategy, NetworkErrorsFollowTheDefaultRhythm) {
    UploadContext context;
    const UploadError error = NetworkClientError::network(brv::Error("d", 7));
    for (std::uint64_t count = 1; count <= 12; ++count) {
        // Counts 6 and 12 expect 30 s, the ten others 5 s.
        const double expected = count % 6 == 0 ? 30 : 5;
        EXPECT_EQ(context.strategyForError(error, count, ErrorContext::file), S::retry(expected)) << count;
    }
}

// Pins the texts the table compares: the delay is part of them, in whole seconds, so two retries
// with different waits do not pass as equal.
TEST(Strategy, Describes) {
    EXPECT_EQ(describe(S::resetAndRetry(30)), "resetAndRetry(after: 30 s)");
    EXPECT_EQ(describe(S::retry(3600)), "retry(after: 3600 s)");
    EXPECT_EQ(describe(S::fault()), "fault");
}

}  // namespace
}  // namespace brivarod
