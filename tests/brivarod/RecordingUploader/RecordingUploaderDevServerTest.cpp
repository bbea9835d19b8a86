// A whole recording through the live network code against the devserver and
// its store: small files directly, a 6 MiB file in parts, an empty file, all
// arriving byte-identical, signed in by the uploader's own cookie.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "brivarod/Config.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "brivarod/Networking/UrlSession.h"
#include "brivarod/PersistenceCoordinator.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/TokenStore.h"
#include "brivarod/UploadLimiter.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "http/HttpClient.h"
#include "keychain/MemoryKeychain.h"
#include "settings/UserDefaults.h"
#include "tests/brivarod/support/UploadDevServer.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {
namespace {

using brv::test::md5Hex;
using brv::test::patternedBytes;

// Serves both as the recording's identifier and as the name of its folder under the temporary
// directory.
const std::string kGuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string& kSession = kDevServerSession;
// The same id goes into the recording and into the store lookup at the end, where it is the first
// part of each object's key.
const std::string& kDelivery = kDevServerDelivery;

// The settings and the CA bundle path are process-wide, so each test installs its own in SetUp and
// takes them away again in TearDown.
class RecordingUploaderDevServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Config is handed a raw pointer, so this object has to live until TearDown has cleared
        // it.
        defaults_ = std::make_unique<brv::UserDefaults>((dir_.path() / "brivarod.ini").string());
        Config::setUserDefaults(defaults_.get());

        server_ = startUploadDevServer(dir_.path());
        ASSERT_TRUE(server_->ok()) << server_->error();
        // The devserver is reached over https with a certificate from its own CA. The path is
        // known only once the server has started, and it must be set before the first request.
        brv::http::setDefaultCaBundlePath(server_->caPath());
    }

    void TearDown() override {
        // Both globals are cleared while the members they refer to still exist; the members go
        // only after TearDown.
        brv::http::setDefaultCaBundlePath(std::nullopt);
        Config::setUserDefaults(nullptr);
    }

    // Declared first so that it is destroyed last: the settings file and the server's data lie
    // inside this directory.
    brv::test::TempDir dir_{"brv-recording-e2e"};
    std::unique_ptr<brv::UserDefaults> defaults_;
    std::unique_ptr<devserver::DevServerHarness> server_;
};

TEST_F(RecordingUploaderDevServer, ARecordingArrivesByteIdentical) {
    const auto folder = dir_.path() / kGuid;
    std::filesystem::create_directories(folder / "camera");
    // The order matters below, where file uploader 1 is taken to be screen.mp4. Its 6,291,456
    // bytes are the one case here that is split.
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"camera/0001.mp4", patternedBytes(1500, 1)},
        {"screen.mp4", patternedBytes(6 * 1024 * 1024, 2)},  // two parts
        {"audio.m4a", patternedBytes(70000, 3)},
        {"empty.mp4", ""},
    };
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : contents) {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before Recording::make is given the path.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        paths.push_back((folder / name).string());
    }
    brv::Error error;
    auto recording =
        Recording::make(kGuid, kSession, kDelivery, std::nullopt, std::nullopt, folder.string(), paths, {}, &error);
    ASSERT_TRUE(recording) << error.message();

    std::optional<devserver::User> ada = server_->server().accounts().findUser("ada");
    ASSERT_TRUE(ada);
    const std::string token = server_->server().accounts().issueToken(*ada);
    // The uploader takes a bare host, so the eight characters of the scheme are cut off and host
    // and port remain.
    const std::string hostname = server_->baseUrl().substr(std::string("https://").size());

    brv::ManualClock clock;  // no retry is expected; one would stall the test
    UploadContext context;
    context.session = UrlSession::make({}, clock);
    context.uploadLimiter = std::make_shared<UploadLimiter>(4);
    context.persistenceCoordinator = std::make_shared<PersistenceCoordinator>([] {}, clock);
    context.services = NetworkServices::live();
    context.clock = &clock;

    brv::keychain::MemoryKeychain keychain;
    TokenStore tokens(keychain);
    auto uploader = RecordingUploader::make(recording, hostname, token, context, &tokens);
    // Counted, not just flagged, so that a second report would show up in the check for exactly
    // one.
    int completions = 0;
    std::optional<UploadError> failure;
    uploader->setCompletionHandler([&](const auto&, const std::optional<UploadError>& e) {
        ++completions;
        failure = e;
    });

    uploader->upload();
    // The wait ends on the first report of either kind, so a failure shows at once instead of
    // after the full minute.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return completions > 0; }, std::chrono::seconds(60)));
    // The message is evaluated only when the assertion fails, which is exactly when failure holds
    // a value to dereference.
    ASSERT_FALSE(failure) << localizedDescription(*failure);
    EXPECT_EQ(uploader->state().kind, RecordingUploader::State::Kind::uploaded);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(uploader->fileUploaders()[1]->partUploaders().size(), 2u);

    for (const auto& [name, bytes] : contents) {
        std::string storeError;
        // The key keeps the path inside the recording, so the first file is looked up as the
        // delivery id followed by /camera/0001.mp4.
        auto info = server_->server().store().objectInfo(kDelivery + "/" + name, &storeError);
        ASSERT_TRUE(info) << name << ": " << storeError;
        EXPECT_EQ(info->size, bytes.size()) << name;
        // Size and digest stand in for a byte comparison; parts joined in the wrong order would
        // keep the size but change the digest.
        EXPECT_EQ(info->md5Hex, md5Hex(bytes)) << name;
    }
    // The sign-in cookie went to the upload API only.
    for (const QJsonObject& line : server_->requestLog()) {
        const std::string route = line.value("route").toString().toStdString();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        const bool toStore = route.rfind("store.", 0) == 0;
        // Checked in both directions: a store request with the cookie fails, and so does any other
        // request without it.
        EXPECT_EQ(line.value("headers").toObject().contains("Cookie"), !toStore) << route;
    }
}

}  // namespace
}  // namespace brivarod::test
