#pragma once

// A file on disk, a scripted network and a file uploader in any state, for
// the file uploader's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brivarod/FileUploader.h"
#include "brivarod/PartUploader.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {

// The file, its multipart upload and its signed URL that the tests' answers
// name; UText is the URL as every log writes it, without its query.
inline const std::string F = "F-1";
inline const std::string C = "C-1";
inline const std::string U = "https://store.example.com/bucket/key?X-Amz-Signature=sig&X-Amz-Expires=900";
inline const std::string UText = "https://store.example.com/bucket/key";

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr const char* kHost = "upload.example.com";
inline constexpr const char* kDelivery = "0b7c2a1e-8f4d-4c1e-9a2b-3c4d5e6f7a8b";
inline constexpr const char* kUploadName = "stream/0001.mp4";

using State = FileUploader::State;
using Event = FileUploader::Event;

class FileUploaderFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes a new context (and so a new limiter, network and log).
    void useContext(TestUploadContextOptions options);
    void setSetting(const std::string& storedName, long long value);

    // A file of `size` bytes (sparse) in the test folder.
    std::string makeFile(std::uint64_t size, const std::string& name = "0001.mp4");
    std::shared_ptr<FileUploader> makeUploader(std::uint64_t size, const std::string& name = "0001.mp4");
    // A file uploader as it comes back from the state file, bound again by its owner.
    std::shared_ptr<FileUploader> restore(const State& state, std::uint64_t size,
                                          const std::vector<PartUploader::State>& partStates = {},
                                          const std::string& name = "0001.mp4");
    // A file uploader in `state`. No saved form holds a signed URL, so a
    // state with one is reached as a running uploader reaches it: from the
    // step before, the answer with the URL is handed in, and the call the
    // state makes goes out.
    std::shared_ptr<FileUploader> reach(const State& state, std::uint64_t size,
                                        const std::vector<PartUploader::State>& partStates = {},
                                        const std::string& name = "0001.mp4");
    // The state file form of a file uploader with these part states.
    QJsonObject savedForm(const State& state, const std::string& path,
                          const std::vector<PartUploader::State>& partStates);

    // The target state of every "Transitioning" line, in order.
    std::vector<std::string> transitions() const;
    std::vector<std::string> linesContaining(const std::string& text) const { return ctx->log.containing(text); }
    bool logged(const std::string& text) const { return ctx->log.contains(text); }

    FakeNetworkServices& net() { return *ctx->services; }
    // Answers every pending call of `kind` with a part URL for each part asked.
    void answerPartUrls(std::size_t index, std::vector<std::int64_t> indexes);
    // Answers every pending part PUT with an etag "etag-<number>".
    void finishPendingParts(std::vector<std::int64_t> numbers);

    brv::test::TempDir dir{"brv-file-uploader"};
    std::unique_ptr<brv::UserDefaults> defaults;
    std::unique_ptr<TestUploadContext> ctx;
    std::string path;
    std::vector<std::optional<UploadError>> finished;  // what the handler was told, in order
};

std::string partUrl(std::int64_t number);

}  // namespace brivarod::test
