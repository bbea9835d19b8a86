// The shell's error helpers that the sign-in uses.
#include <QProcess>

#include <gtest/gtest.h>

#include <fstream>

#include "http/HttpClient.h"
#include "recorder/Library/Utility.h"
#include "tests/support/TestFiles.h"

namespace {

// Domain and code must both match. The refusals matter as much as the two that pass: a failure
// wrongly taken for a certificate error would count as one that may be continued past.
TEST(UtilityTest, OnlyAServerCertificateThatDidNotVerifyMayBeContinuedPast) {
    const struct {
        std::string domain;
        long code;
        bool certificate;
    } cases[] = {
        {brv::http::kErrorDomain, 60, true},   // the chain or its dates did not verify
        {brv::http::kErrorDomain, 91, true},   // the stapled status is bad
        {brv::http::kErrorDomain, 35, false},  // the handshake failed: no verdict on the certificate
        {brv::http::kErrorDomain, 77, false},  // our own CA file is unreadable
        {brv::http::kErrorDomain, 7, false},   // no connection
        {"Brivaro", 60, false},                // the same number in another domain
        {"NSURLErrorDomain", -1202, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
        EXPECT_EQ(recorder::isServerCertificateError(brv::Error(c.domain, c.code, std::string("failed"), std::nullopt)),
                  c.certificate);
    }
}

// No error gives no message. Code -1009 gives the offline text in place of the error's own
// description, here under the domain Any; the error with another code gives its description
// unchanged.
TEST(UtilityTest, TheMessageOfAnErrorIsItsDescriptionOrTheOfflineText) {
    EXPECT_EQ(recorder::messageFromError(std::nullopt), std::nullopt);
    EXPECT_EQ(recorder::messageFromError(brv::Error("Any", -1009, std::string("no network"), std::nullopt)),
              "You appear to be offline");
    EXPECT_EQ(recorder::messageFromError(brv::Error("Brivaro", 88, std::string("The call timed out"), std::nullopt)),
              "The call timed out");
}

// The names `unzip -l` lists in the archive.
std::string zipListing(const std::filesystem::path& archive) {
    QProcess unzip;
    // -Z1 prints one bare name per line, without sizes or totals, so the output can be compared as
    // a whole. The wait has no time limit.
    unzip.start("unzip", {"-Z1", QString::fromStdString(archive.string())});
    EXPECT_TRUE(unzip.waitForFinished(-1));
    return unzip.readAllStandardOutput().toStdString();
}

// zip would take a bare argument -r.txt for options. The archive must hold the entry under its
// plain name and the folder with what is in it, and out.zip must land in the directory given.
TEST(UtilityTest, AnEntryNamedLikeAnOptionIsArchivedAsAFile) {
    brv::test::TempDir dir;
    std::ofstream(dir.path() / "-r.txt") << "looks like an option";
    std::filesystem::create_directories(dir.path() / "folder");
    std::ofstream(dir.path() / "folder" / "inner.txt") << "inside";

    brv::Error error;
    ASSERT_TRUE(recorder::createZipArchive("out.zip", dir.path().string(), {"-r.txt", "folder"}, &error))
        << error.message();
    EXPECT_EQ(zipListing(dir.path() / "out.zip"), "-r.txt\nfolder/\nfolder/inner.txt\n");
}

TEST(UtilityTest, AZipThatMakesNoArchiveReportsFailureToItsCaller) {
    brv::test::TempDir dir;
    // The first two tools cannot be started: one path does not exist, the other is a folder. The
    // third is the real tool, which runs and then fails because it finds nothing to put in. The
    // separate codes let a caller tell the two kinds of failure apart.
    const struct {
        const char* name;
        std::string tool;
        std::vector<std::string> entries;
        long code;
    } cases[] = {
        {"the tool is missing", (dir.path() / "no-such-zip").string(), {"x"}, recorder::kZipToolDidNotStart},
        {"the tool is no program", dir.path().string(), {"x"}, recorder::kZipToolDidNotStart},
        {"nothing to archive", recorder::kZipToolPath, {"no-such-entry"}, recorder::kZipToolFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brv::Error error;
        EXPECT_FALSE(recorder::createZipArchive("out.zip", dir.path().string(), c.entries, &error, c.tool));
        EXPECT_EQ(error.domain(), recorder::kZipErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.zip"));
    }
}

}  // namespace
