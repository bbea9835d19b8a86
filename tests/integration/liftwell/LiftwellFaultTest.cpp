// The upload job service in this process against devserver's legacy
// receiver, with the server misbehaving: faults that can be retried end in a
// completed job after the retry pauses (on an injected clock), the others in
// an errored job with the right error kind.

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"
#include "tests/integration/liftwell/LiftwellTestSupport.h"
#include "tests/support/EventLoop.h"

using namespace liftwell;
using namespace liftwell::integration;

namespace {

// One row of the table at the end. The strings in faults act on requests by route and count, while
// answers is JSON that scripts results per call name, so a row can break the transport, the
// protocol or both at once. The last two fields are what the stored job must hold when the service
// has gone quiet.
struct FaultCase {
    const char* what;
    std::vector<std::string> faults;
    std::string answers;
    BRVUploadJobState state;
    BRVUploadJobErrorState kind;
};

class LiftwellFaultTest : public ::testing::TestWithParam<FaultCase> {};

// gtest builds the test's name from this, so each what must be unique and hold only letters and
// digits, with no spaces or dashes.
std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.what; }

}  // namespace

TEST_P(LiftwellFaultTest, EndsAsTheFaultAllows) {
    const FaultCase& c = GetParam();
    LegacyServer server(c.faults, c.answers);
    ASSERT_TRUE(server.ok()) << server.error();
    brv::test::TempDir dir("liftwell-it");
    brv::Error error;
    auto database = BRVJobDatabase::open((dir.path() / "Liftwell.sqlite").string(), &error);
    ASSERT_TRUE(database) << error.message();
    // The odd 17 bytes make the last chunk a short one: with chunks of 1 MiB this file goes as 1
    // MiB, 1 MiB and 17 bytes. The empty file takes the path with no data to send.
    const std::vector<JobFile> files = {writeJobFile(dir.path(), "screen.mp4", 2 * 1024 * 1024 + 17, 1),
                                        writeJobFile(dir.path(), "empty.mp4", 0, 2)};
    // The job goes into the database before the service exists. Nothing below hands it over, so
    // the service has to find it there by itself.
    ASSERT_TRUE(BRVUploadJobStore(*database).addJob(jobObject("J", server.receiverUrl(), files), &error))
        << error.message();

    // Declared before the service, as the database is, so that both outlive it even when an
    // assertion leaves the test early.
    brv::ManualClock clock;
    BRVRemoteUploadJobService::Options options;
    options.serviceOptions.caBundlePath = server.caPath();
    auto service = std::make_unique<BRVRemoteUploadJobService>(*database, clock, options);
    // Each pause of the service's is run at once, once nothing else is under way.
    const auto idle = [&] { return service->registeredOperations() == 0; };
    // A job may go through several pauses, so this repeats until no operation is registered. The
    // bound of 1000 turns a job that retries without end into a failure at the check below instead
    // of a hang.
    for (int pause = 0; pause < 1000 && !idle(); ++pause) {
        // Waits for one of two things: the job is over, or the service has set a timer and is
        // waiting for it. Moving the clock before a timer is set would leave the service waiting
        // for a moment that never comes.
        ASSERT_TRUE(
            brv::test::runEventLoopUntil([&] { return idle() || clock.activeTimers() > 0; }, std::chrono::seconds(60)));
        // The wait may also have ended because the job did, and then there may be no timer left to
        // advance to.
        if (!idle()) clock.advanceToNextCall();
    }
    ASSERT_TRUE(idle());
    // Lets events still queued run before the job is read back from the database.
    brv::test::processEvents();
    const BRVManagedUploadJob job = *BRVUploadJobStore(*database).jobWithID("J", &error);
    EXPECT_EQ(job.state(), c.state) << job.error().value_or("");
    EXPECT_EQ(job.errorState(), c.kind) << job.error().value_or("");
    // An errored job may have left a file partly sent, so stored bytes are compared for completed
    // ones only. Digests keep a mismatch of megabytes out of the failure message.
    if (c.state == kJobStateCompleted) {
        for (const JobFile& file : files)
            EXPECT_EQ(brv::test::md5Hex(server.storedBytes(file.remoteName)), brv::test::md5Hex(file.bytes))
                << file.remoteName;
    }
    service.reset();
}

// Scripted answers are used up in order and normal ones follow, so the length of a list decides
// the outcome. One "false" from VerifyFile is recovered from, two give a verify error; one
// NotUploaded is recovered from, five give a close error. Uploading twice only delays the close,
// while ServerException ends the job at the first answer.
INSTANTIATE_TEST_SUITE_P(
    Faults, LiftwellFaultTest,
    ::testing::Values(
        FaultCase{"NoFault", {}, "{}", kJobStateCompleted, kErrorStateNone},
        FaultCase{"HashMismatch500AndDrop",
                  {"route=legacy.receiver,nth=3,status=500", "route=legacy.receiver,nth=5,drop"},
                  R"({"UploadChunk": [{"result": "AAAAAAAAAAAAAAAAAAAAAA=="}]})",
                  kJobStateCompleted,
                  kErrorStateNone},
        FaultCase{"ChecksumNotConfirmedOnce",
                  {},
                  R"({"VerifyFile": [{"result": "false"}]})",
                  kJobStateCompleted,
                  kErrorStateNone},
        FaultCase{"ChecksumNeverConfirmed",
                  {},
                  R"({"VerifyFile": [{"result": "false"}, {"result": "false"}]})",
                  kJobStateErrored,
                  kErrorStateVerify},
        FaultCase{"MalformedChecksum",
                  {},
                  R"({"VerifyFile": [{"fault": "MalformedChecksum"}]})",
                  kJobStateErrored,
                  kErrorStateVerify},
        FaultCase{"StillUploadingTwice",
                  {},
                  R"({"TryCloseFile": [{"result": "Uploading"}, {"result": "Uploading"}]})",
                  kJobStateCompleted,
                  kErrorStateNone},
        FaultCase{"NotUploadedOnce",
                  {},
                  R"({"TryCloseFile": [{"result": "NotUploaded"}]})",
                  kJobStateCompleted,
                  kErrorStateNone},
        FaultCase{"NotUploadedForEver",
                  {},
                  R"({"TryCloseFile": [{"result": "NotUploaded"}, {"result": "NotUploaded"}, {"result": "NotUploaded"},
                                       {"result": "NotUploaded"}, {"result": "NotUploaded"}]})",
                  kJobStateErrored,
                  kErrorStateClose},
        FaultCase{"ServerException",
                  {},
                  R"({"TryCloseFile": [{"result": "ServerException"}]})",
                  kJobStateErrored,
                  kErrorStateClose},
        FaultCase{"ChunkSizeZero", {}, R"({"ChunkSize": [{"result": "0"}]})", kJobStateErrored, kErrorStateInit}),
    caseName);
