/*
 * Builds the conditions each file uploader test starts from: a settings file and sparse upload
 * files in a temporary folder, a fresh test context, and an uploader that is new, decoded from a
 * saved form, or driven on to a state that carries a signed URL. Events are handled on the main
 * queue, so the helpers that hand in an event or a network answer drain that queue before they
 * return. The uploaders made here report their outcome into one shared list, and the path of the
 * latest one is kept for checks on log lines.
 */
#include "tests/brivarod/FileUploader/FileUploaderFixture.h"

#include <fstream>

#include <QJsonArray>

#include "brivarod/Config.h"

namespace brivarod::test {

// The number goes in twice, as the part number and at the end of the signature, so each part has a
// URL of its own: part 3 gets partNumber=3 and a signature ending in 3.
std::string partUrl(std::int64_t number) {
    return "https://store.example.com/bucket/key?partNumber=" + std::to_string(number) + "&X-Amz-Signature=secret" +
           std::to_string(number);
}

// The settings are installed before the context is made, so whatever the context reads from Config
// while it starts comes from this test's own file.
void FileUploaderFixture::SetUp() {
    defaults = std::make_unique<brv::UserDefaults>((dir.path() / "brivarod.ini").string());
    Config::setUserDefaults(defaults.get());
    useContext({});
}

void FileUploaderFixture::TearDown() {
    // No event of this test may run against the next one's context.
    drainMainQueue();
    // Config was handed a bare pointer to an object the fixture owns. It is cleared while that
    // object still exists, since the fixture is destroyed right after this.
    Config::setUserDefaults(nullptr);
}

void FileUploaderFixture::useContext(TestUploadContextOptions options) {
    // The log capture of the old context must be gone before the new one starts.
    ctx.reset();
    // Events still queued from the old context run now, before the new one exists, so they can't
    // add to its log or its calls.
    drainMainQueue();
    ctx = std::make_unique<TestUploadContext>(options);
}

void FileUploaderFixture::setSetting(const std::string& storedName, long long value) {
    defaults->setInteger(storedName, value);
}

std::string FileUploaderFixture::makeFile(std::uint64_t size, const std::string& name) {
    const auto file = dir.path() / name;
    { std::ofstream out(file); }
    // The stream above has created or emptied the file and closed it at the end of its scope. Only
    // the length is set here, so a file of many MiB costs no writing.
    std::filesystem::resize_file(file, size);
    return file.string();
}

std::shared_ptr<FileUploader> FileUploaderFixture::makeUploader(std::uint64_t size, const std::string& name) {
    path = makeFile(size, name);
    auto uploader = FileUploader::make(
        std::make_shared<File>(path, kUploadName), kHost, kDelivery, ctx->context(),
        [this](const std::shared_ptr<FileUploader>&, const std::optional<UploadError>& e) { finished.push_back(e); });
    return uploader;
}

// Part states are matched by position with the parts the file itself is cut into, so the caller
// must give one state for each part: 6 MiB needs two. With no states, the array of part uploaders
// is saved empty.
QJsonObject FileUploaderFixture::savedForm(const State& state, const std::string& filePath,
                                           const std::vector<PartUploader::State>& partStates) {
    File file(filePath, kUploadName);
    QJsonArray parts;
    if (!partStates.empty()) {
        brv::Error error;
        EXPECT_TRUE(file.makeParts(&error));
        EXPECT_EQ(file.parts.size(), partStates.size());
        // A wrong count has only been recorded as a failure by now, so the loop stops at the
        // shorter of the two lists.
        for (std::size_t i = 0; i < partStates.size() && i < file.parts.size(); ++i) {
            QJsonObject partUploader;
            partUploader.insert("part", file.parts[i].encode());
            partUploader.insert("state", partStates[i].encode());
            parts.append(partUploader);
        }
    }
    QJsonObject object;
    object.insert("deliveryId", kDelivery);
    object.insert("file", file.encode());
    object.insert("hostname", kHost);
    object.insert("partUploaders", parts);
    object.insert("state", state.encode());
    return object;
}

std::shared_ptr<FileUploader> FileUploaderFixture::restore(const State& state, std::uint64_t size,
                                                           const std::vector<PartUploader::State>& partStates,
                                                           const std::string& name) {
    path = makeFile(size, name);
    std::string error;
    auto uploader = FileUploader::decode(savedForm(state, path, partStates), &error);
    EXPECT_TRUE(uploader) << error;
    if (!uploader) return nullptr;
    // Decoding brings back neither the context nor the handler, so both are bound here, before the
    // caller can send an event.
    uploader->setUploadContext(ctx->context());
    uploader->setDidUploadHandler(
        [this](const std::shared_ptr<FileUploader>&, const std::optional<UploadError>& e) { finished.push_back(e); });
    return uploader;
}

std::shared_ptr<FileUploader> FileUploaderFixture::reach(const State& state, std::uint64_t size,
                                                         const std::vector<PartUploader::State>& partStates,
                                                         const std::string& name) {
    std::shared_ptr<FileUploader> uploader;
    switch (state.kind) {
    case State::Kind::uploadingDirect:
        uploader = restore(State::initiatingUpload(), size, partStates, name);
        uploader->sendEvent(Event::initiatedUploadWith(DirectUpload{state.fileIdentifier, *state.signedUrl}));
        break;
    case State::Kind::initiatingMultipartUpload:
        uploader = restore(State::initiatingUpload(), size, partStates, name);
        uploader->sendEvent(Event::initiatedUploadWith(MultipartUpload{state.fileIdentifier, *state.signedUrl}));
        break;
    // The answer that carries the URL makes the uploader send its completion at once, which needs
    // an etag from the parts. Callers must therefore pass uploaded part states, or the uploader
    // ends up failed instead.
    case State::Kind::completingMultipartUpload:
        uploader = restore(State::requestingUrlToCompleteMultipartUpload(state.fileIdentifier,
                                                                         state.contentStoreUploadId.value_or("")),
                           size, partStates, name);
        uploader->sendEvent(Event::receivedUrlToCompleteMultipartUploadWith(*state.signedUrl));
        break;
    default: return restore(state, size, partStates, name);
    }
    drainMainQueue();
    EXPECT_EQ(uploader->state(), state) << uploader->state().description();
    return uploader;
}

std::vector<std::string> FileUploaderFixture::transitions() const {
    std::vector<std::string> targets;
    const std::string marker = " to state ";
    for (const auto& line : ctx->log.containing("[File Uploader, file: ")) {
        if (line.find("] Transitioning from state ") == std::string::npos) continue;
        // The last marker in the line counts, so the same words inside a file path do no harm.
        // "from state initial to state initiatingUpload" yields "initiatingUpload".
        const auto at = line.rfind(marker);
        if (at != std::string::npos) targets.push_back(line.substr(at + marker.size()));
    }
    return targets;
}

// The first argument picks the one network call to answer; the list holds the part numbers the
// answer gives URLs for.
void FileUploaderFixture::answerPartUrls(std::size_t index, std::vector<std::int64_t> indexes) {
    PartUrlsResponse response;
    for (auto number : indexes)
        response.uploadPartUrls.push_back(UploadPartUrlWithIndex{number, SignedUrl{partUrl(number), "PUT", "never"}});
    net().succeed<PartUrlsResponse>(index, response);
    drainMainQueue();
}

void FileUploaderFixture::finishPendingParts(std::vector<std::int64_t> numbers) {
    for (auto number : numbers) {
        // The pending calls are read again for each number, because draining after an answer may
        // have let new calls go out. At most one PUT is answered per number, and a number with
        // none pending is passed over.
        for (auto index : net().pending()) {
            const FakeCall call = net().call(index);
            if (call.kind == CallKind::uploadPart && call.part && call.part->number == number) {
                net().succeed<std::string>(index, "etag-" + std::to_string(number));
                drainMainQueue();
                break;
            }
        }
    }
}

}  // namespace brivarod::test
