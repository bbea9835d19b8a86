// The brivarod program on an archive folder that runs out of room: a
// hand-over is answered only once it is saved, and what cannot be saved is
// refused, shown in the status and kept nowhere.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/integration/brivarod/DaemonProcessFixture.h"
#include "tests/support/KeychainCalls.h"

namespace brivarod::integration {
namespace {

// A tmpfs of its own over a folder, which the test fills to the last byte.
class SmallDisk {
public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        // Lazily: the daemon may still hold files open on it.
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    }

    // Nothing when mounted; otherwise why not (mounting needs root).
    std::optional<std::string> mount(const std::filesystem::path& root, std::size_t bytes) {
        std::filesystem::create_directories(root);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("brivarod-test", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::string("cannot mount a small file system: ") + std::strerror(errno);
        root_ = root;
        mounted_ = true;
        return std::nullopt;
    }

    // Writes a file until the disk is full.
    void fill() {
        std::ofstream filler(root_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {}
    }
    void makeRoom() { std::filesystem::remove(root_ / "filler"); }

private:
    std::filesystem::path root_;
    bool mounted_ = false;
};

TEST_F(DaemonProcessTest, AHandOverIsAnsweredOnlyOnceSavedAndRefusedWhenTheDiskIsFull) {
    SmallDisk disk;
    if (auto why = disk.mount(harness_.home().archiveDirectory(), 4 * 1024 * 1024)) GTEST_SKIP() << *why;
    startDaemon();
    if (IsSkipped() || HasFatalFailure()) return;
    const TestRecording recording = streamsRecording({{"talk.mp4", 4000}});

    // No room for the state: refused, with the reason, and not listed. Its
    // token is another than the accepted hand-over's, so that the wait below
    // cannot take the refused one's, which the daemon is about to delete.
    disk.fill();
    auto refused = harness_.submit(recording, harness_.server().issueToken());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().name, LiftwellXPCErrorName::failed);
    EXPECT_NE(refused.error().message.find("No space left on device"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(harness_.status(kGuid));
    auto status = harness_.proxy().checkStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status.value().value("error").toString().toStdString().find("Could not save daemon state to file"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(harness_.home().archiveDirectory() / kGuid));
    EXPECT_TRUE(harness_.server().requestLog("upload.initiate").empty());

    // Room again: the hand-over, its state file and its token in the
    // keyring, is stored by the time it is answered, so a kill right after
    // the answer loses nothing.
    disk.makeRoom();
    auto accepted = harness_.submit(recording);
    ASSERT_TRUE(accepted.ok()) << accepted.error().description();
    EXPECT_NE(brv::test::readFile(harness_.stateFile()).find(kGuid), std::string::npos);
    brv::keychain::SecretServiceKeychain keychain;
    EXPECT_EQ(brv::test::readNow(keychain, liftwellServiceName(), kGuid).secret, harness_.token());
    harness_.daemon().kill9();
    std::string error;
    ASSERT_TRUE(harness_.daemon().start(&error)) << error;
    ASSERT_TRUE(harness_.waitForState(kGuid, "uploaded")) << harness_.stateOf(kGuid) << diagnostics();
    expectStoredByteIdentical(recording);
    auto settled = harness_.proxy().checkStatus();
    ASSERT_TRUE(settled.ok());
    EXPECT_FALSE(settled.value().contains("error"));
    expectStatusOk(harness_.daemon().terminate());
}

}  // namespace
}  // namespace brivarod::integration
