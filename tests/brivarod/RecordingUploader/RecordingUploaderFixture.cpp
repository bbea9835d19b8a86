/*
 * Builds recordings on disk and binds uploaders to a context whose network calls are answered by
 * the test. An uploader is either made new or decoded from a hand-built saved form, and both ways
 * end with the same completion handler, which appends to one shared list. Work moves only when the
 * main queue is drained, so helpers that answer calls drain after each answer. The context must be
 * chosen before an uploader is made, because the uploader is given the one current at that moment.
 */
#include "tests/brivarod/RecordingUploader/RecordingUploaderFixture.h"

#include <filesystem>
#include <fstream>

#include <QJsonArray>

#include "brivarod/Config.h"

namespace brivarod::test {

RState failedState(const std::string& message) { return RState{RKind::failed, message}; }

void RecordingUploaderFixture::SetUp() {
    // Config keeps using this object through a raw pointer until TearDown clears it.
    defaults = std::make_unique<brv::UserDefaults>((dir.path() / "brivarod.ini").string());
    Config::setUserDefaults(defaults.get());
    tokens = std::make_unique<TokenStore>(keychain);
    // Every test starts with default options; one that needs others calls useContext again before
    // it makes an uploader.
    useContext({});
}

void RecordingUploaderFixture::TearDown() {
    // No event of this test may run against the next one's context.
    drainMainQueue();
    Config::setUserDefaults(nullptr);
}

// The old context goes first and the queue is drained next, so work it left behind has run before
// the new one exists. Uploaders made earlier are not moved over.
void RecordingUploaderFixture::useContext(TestUploadContextOptions options) {
    ctx.reset();
    drainMainQueue();
    ctx = std::make_unique<TestUploadContext>(options);
}

std::shared_ptr<Recording> RecordingUploaderFixture::makeRecording(
    const std::vector<std::pair<std::string, std::uint64_t>>& files, const std::string& guid) {
    const auto folder = dir.path() / guid;
    std::filesystem::create_directories(folder);
    std::vector<std::string> paths;
    for (const auto& [name, size] : files) {
        const auto file = folder / name;
        // A name may contain folders, such as camera/0001.mp4, and opening the stream does not
        // create them.
        std::filesystem::create_directories(file.parent_path());
        { std::ofstream out(file); }
        // Sets the length without writing content. The file must already exist, hence the stream
        // opened and closed in its own block just above.
        std::filesystem::resize_file(file, size);
        paths.push_back(file.string());
    }
    brv::Error error;
    auto recording =
        Recording::make(guid, kSessionId, kDeliveryId, std::nullopt, std::nullopt, folder.string(), paths, {}, &error);
    // An ASSERT cannot be used in a function that returns a value, so a failed make is recorded
    // here and the null goes back to the caller.
    EXPECT_TRUE(recording) << error.message();
    return recording;
}

std::shared_ptr<RecordingUploader> RecordingUploaderFixture::makeUploader(std::shared_ptr<Recording> recording,
                                                                          const std::string& hostname,
                                                                          const std::string& token) {
    auto uploader = RecordingUploader::make(std::move(recording), hostname, token, ctx->context(), tokens.get());
    uploader->setCompletionHandler(
        [this](const std::shared_ptr<RecordingUploader>& u, const std::optional<UploadError>& e) {
            // The stored pointer keeps a reporting uploader alive as long as the list does.
            completions.push_back({u, e});
        });
    return uploader;
}

// Written field by field instead of saved from a live uploader, so a test can start from any mix
// of states, even an uploading recording whose files are all uploaded.
QJsonObject RecordingUploaderFixture::savedForm(const Recording& recording, const RState& state,
                                                const std::vector<FState>& fileStates) {
    EXPECT_EQ(recording.files.size(), fileStates.size());
    QJsonArray fileUploaders;
    // Bounded by both sizes, so a mismatch fails the check above without reading past either list.
    for (std::size_t i = 0; i < fileStates.size() && i < recording.files.size(); ++i) {
        QJsonObject fileUploader;
        fileUploader.insert("deliveryId", QString::fromStdString(recording.deliveryId));
        fileUploader.insert("file", recording.files[i]->encode());
        fileUploader.insert("hostname", kHost);
        fileUploader.insert("partUploaders", QJsonArray());
        fileUploader.insert("state", fileStates[i].encode());
        fileUploaders.append(fileUploader);
    }
    QJsonObject stateObject;
    stateObject.insert("name", QString::fromStdString(state.name()));
    // Only the failed state carries a message; the other states are saved by name alone.
    if (state.kind == RKind::failed) stateObject.insert("message", QString::fromStdString(state.message));
    QJsonObject object;
    object.insert("authToken", "");
    object.insert("fileUploaders", fileUploaders);
    object.insert("hostname", kHost);
    object.insert("recording", recording.encode());
    object.insert("state", stateObject);
    return object;
}

std::shared_ptr<RecordingUploader> RecordingUploaderFixture::restore(const QJsonObject& form) {
    std::string error;
    auto uploader = RecordingUploader::decode(form, tokens.get(), &error);
    EXPECT_TRUE(uploader) << error;
    if (!uploader) return nullptr;
    // decode is given just the form and the token store, so context and handler must be attached
    // before the uploader is used.
    uploader->setUploadContext(ctx->context());
    uploader->setCompletionHandler(
        [this](const std::shared_ptr<RecordingUploader>& u, const std::optional<UploadError>& e) {
            completions.push_back({u, e});
        });
    return uploader;
}

// For this kind of call filePath is relative to the recording, unlike the direct upload call,
// which carries the full path.
std::vector<std::string> RecordingUploaderFixture::initiatedNames() const {
    std::vector<std::string> paths;
    for (std::size_t index : ctx->services->indexesOf(CallKind::initiateUpload))
        paths.push_back(ctx->services->call(index).filePath);
    return paths;
}

// Plays the server for one file: register, store, complete. Each answer must be followed by a
// drain, because the next call is looked up among the pending ones. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void RecordingUploaderFixture::finishDirectUpload(const File& file) {
    // Derived from the file's name, so a.mp4 becomes F-a.mp4 and its completion call can be told
    // from another file's.
    const std::string fileIdentifier = "F-" + file.pathRelativeToRecording;
    // Finds the first unanswered call of one kind that also satisfies the given test, so several
    // files can be in flight and finished in any order.
    const auto pendingOf = [&](CallKind kind, auto matches) -> std::optional<std::size_t> {
        for (std::size_t index : net().pending())
            if (net().call(index).kind == kind && matches(net().call(index))) return index;
        return std::nullopt;
    };
    const auto initiate = pendingOf(CallKind::initiateUpload,
                                    [&](const FakeCall& c) { return c.filePath == file.pathRelativeToRecording; });
    ASSERT_TRUE(initiate) << net().transcript();
    net().succeed<UploadMethod>(*initiate, DirectUpload{fileIdentifier, "https://store.example.com/b/" +
                                                                            fileIdentifier + "?X-Amz-Signature=s"});
    drainMainQueue();
    const auto put = pendingOf(CallKind::uploadDirect, [&](const FakeCall& c) { return c.filePath == file.path; });
    ASSERT_TRUE(put) << net().transcript();
    net().succeed<Nothing>(*put, Nothing{});
    drainMainQueue();
    const auto complete =
        pendingOf(CallKind::completeUpload, [&](const FakeCall& c) { return c.fileIdentifier == fileIdentifier; });
    ASSERT_TRUE(complete) << net().transcript();
    net().succeed<Nothing>(*complete, Nothing{});
    drainMainQueue();
}

std::vector<FKind> RecordingUploaderFixture::fileKinds(const RecordingUploader& uploader) const {
    std::vector<FKind> kinds;
    for (const auto& fileUploader : uploader.fileUploaders()) kinds.push_back(fileUploader->state().kind);
    return kinds;
}

}  // namespace brivarod::test
