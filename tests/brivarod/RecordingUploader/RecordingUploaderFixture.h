#pragma once

// A recording folder with real files, scripted network calls, a limiter, an
// in-memory keychain and a recording uploader bound to them, for the
// recording uploader's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QJsonObject>

#include "brivarod/FileUploader.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/TokenStore.h"
#include "keychain/MemoryKeychain.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"
#include "tests/support/TestFiles.h"

namespace brivarod {

inline void PrintTo(const RecordingUploader::State& state, std::ostream* out) { *out << state.description(); }

}  // namespace brivarod

namespace brivarod::test {

inline constexpr const char* kGuid = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
inline constexpr const char* kOtherGuid = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
inline constexpr const char* kSessionId = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kDeliveryId = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
inline constexpr const char* kHost = "upload.example.com";
inline constexpr const char* kToken = "sign-in-token-1";

using RState = RecordingUploader::State;
using RKind = RecordingUploader::State::Kind;
using FState = FileUploader::State;
using FKind = FileUploader::State::Kind;

struct Completion {
    std::shared_ptr<RecordingUploader> uploader;
    std::optional<UploadError> error;
};

class RecordingUploaderFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void useContext(TestUploadContextOptions options);

    // A recording folder named after `guid` holding files of these names and sizes.
    std::shared_ptr<Recording> makeRecording(const std::vector<std::pair<std::string, std::uint64_t>>& files,
                                             const std::string& guid = kGuid);
    // A new uploader for `recording`, bound to the test context, completions recorded.
    std::shared_ptr<RecordingUploader> makeUploader(std::shared_ptr<Recording> recording,
                                                    const std::string& hostname = kHost,
                                                    const std::string& token = kToken);
    // The saved form of an uploader of `recording` in `state` whose files are in `fileStates`.
    QJsonObject savedForm(const Recording& recording, const RState& state, const std::vector<FState>& fileStates);
    // An uploader read back from `form`, bound again as the daemon does.
    std::shared_ptr<RecordingUploader> restore(const QJsonObject& form);

    FakeNetworkServices& net() { return *ctx->services; }
    // The upload names of the files registered with the server so far, in order.
    std::vector<std::string> initiatedNames() const;
    // Answers the pending calls of one file's direct upload until it is uploaded.
    void finishDirectUpload(const File& file);
    std::vector<FKind> fileKinds(const RecordingUploader& uploader) const;

    brv::test::TempDir dir{"brv-recording-uploader"};
    std::unique_ptr<brv::UserDefaults> defaults;
    std::unique_ptr<TestUploadContext> ctx;
    brv::keychain::MemoryKeychain keychain;
    std::unique_ptr<TokenStore> tokens;
    std::vector<Completion> completions;
};

RState failedState(const std::string& message);

}  // namespace brivarod::test
