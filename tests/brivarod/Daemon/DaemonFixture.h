#pragma once

// A daemon object on a temporary archive directory, with scripted network
// calls, hand-fired timers, an in-memory keychain and a recording folder of
// real files.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "brivarod/Liftwell.h"
#include "keychain/MemoryKeychain.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/FakeNetworkServices.h"
#include "tests/brivarod/support/LogLines.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {

namespace fs = std::filesystem;

inline const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
inline const std::string kOtherGuid = "9A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
inline const std::string kSession = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
inline const std::string kDelivery = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
inline const std::string kHost = "uploads.example.com";
inline const std::string kToken = "token-one";

struct UploadRequest {
    std::string guid = kGuid;
    std::string sessionId = kSession;
    std::string deliveryId = kDelivery;
    std::string path;  // the fixture's recording folder when empty
    std::string hostname = kHost;
    std::string authToken = kToken;
    std::optional<std::vector<std::string>> streamFilePaths;  // the fixture's files when unset
    std::vector<std::string> eventStreamFilePaths;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new daemon object over the archive directory (the old one goes first).
    Liftwell& start();
    void stop();

    // Sends the request and answers with what the daemon replied; the
    // request is handled at once on the main thread, and then the main queue
    // runs until it is empty (the uploads it started take their first steps).
    std::optional<LiftwellXPCError> request(UploadRequest request = {});
    // Sends the request; `answer` receives the reply whenever it comes.
    void send(const UploadRequest& request, std::optional<std::optional<LiftwellXPCError>>* answer);
    // Called as each reply arrives, before it is kept: what a test sees then is
    // what the daemon had done when it answered.
    std::function<void()> onAnswer;
    // A recording folder of its own with one file, for a second recording.
    std::string makeRecordingFolder(const std::string& name, std::vector<std::string>* files);

    std::shared_ptr<RecordingUploader> uploader(const std::string& guid = kGuid) const;
    std::string recordingState(const std::string& guid = kGuid) const;

    // The scripted calls of one kind made for a recording (and its log upload).
    std::vector<std::size_t> callsFor(CallKind kind, const std::string& guid = kGuid) const;
    // Answers every call with success (direct uploads) until none is left.
    void finishUploads();
    // Fails the recording's newest pending initiate call for good, which
    // fails the recording.
    void failRecording(const std::string& guid = kGuid);

    bool hasToken(const std::string& account) const;
    std::optional<std::string> storedToken(const std::string& account);

    fs::path statePath() const { return archive / "state.json"; }
    fs::path logStatePath() const { return archive / "log-uploads-state.json"; }

    LogLines log;  // first in, last out: it must outlive everything that logs
    brv::test::TempDir dir{"brv-daemon"};
    fs::path archive;
    fs::path recordingDir;
    std::vector<std::string> files;
    std::unique_ptr<brv::UserDefaults> defaults;
    brv::keychain::MemoryKeychain keychain;
    // The keychain of the next daemon.
    brv::keychain::Keychain* daemonKeychain = &keychain;
    std::shared_ptr<FakeNetworkServices> services = std::make_shared<FakeNetworkServices>();
    brv::ManualClock clock;
    std::vector<std::shared_ptr<UrlSession>> sessions;
    // How the next daemon puts its state files on disk (atomically when empty).
    std::function<bool(const std::string& path, const QByteArray& bytes, brv::Error* error)> writeStateFile;
    std::shared_ptr<Liftwell> daemon;
};

}  // namespace brivarod::test
