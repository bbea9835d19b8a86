// What the uploaders' machines share: no event runs inside the call that
// raised it, saved paused/failed nesting is bounded, and a file uploader
// without an upload context takes no slot.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

#include "base/Clock.h"
#include "brivarod/FileUploader.h"
#include "brivarod/PartUploader.h"
#include "brivarod/SavedStates.h"
#include "brivarod/StateFiles.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"
#include "tests/support/TestFiles.h"

namespace brivarod::test {
namespace {

// The saved form of a state wrapped `levels` times in paused/failed, as text
// (the state files are read from text).
std::string nestedStateText(int levels, const char* leaf) {
    std::string text;
    text.reserve(static_cast<std::size_t>(levels) * 48 + 64);
    for (int i = 0; i < levels; ++i)
        text += i % 2 ? R"({"name":"failed","recoveryState":)" : R"({"name":"paused","resumeState":)";
    text += leaf;
    text.append(static_cast<std::size_t>(levels), '}');
    return text;
}

std::optional<QJsonObject> parsed(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

class SavedNesting : public ::testing::Test {
protected:
    void TearDown() override { drainMainQueue(); }
};

// A saved state nested exactly to the cap is read; one level more is refused
// with the type named.
template <class State>
void expectNestingUpToTheCapAndNoDeeper(const std::string& typeName) {
    const char* leaf = R"({"name":"initial"})";
    std::string error;
    const auto atCap = parsed(nestedStateText(machine::kMaximumSavedNesting, leaf));
    ASSERT_TRUE(atCap);
    EXPECT_TRUE(State::decode(*atCap, &error)) << error;

    const auto beyond = parsed(nestedStateText(machine::kMaximumSavedNesting + 1, leaf));
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(State::decode(*beyond, &error));
    EXPECT_EQ(error, "States nested too deeply for type " + typeName);
}

TEST_F(SavedNesting, FileUploaderStatesNestUpToTheCapAndNoDeeper) {
    expectNestingUpToTheCapAndNoDeeper<FileUploader::State>("FileUploader.State");
}

TEST_F(SavedNesting, PartUploaderStatesNestUpToTheCapAndNoDeeper) {
    expectNestingUpToTheCapAndNoDeeper<PartUploader::State>("PartUploader.State");
}

// As deep as the JSON reader takes (it refuses more than 1024 levels of its
// own): refused with the type named, not read level by level on the stack.
TEST_F(SavedNesting, ADeeplyNestedCraftedStateIsRefusedForEveryNestingMachine) {
    const auto deep = parsed(nestedStateText(1000, R"({"name":"initial"})"));
    ASSERT_TRUE(deep);
    std::string error;
    EXPECT_FALSE(FileUploader::State::decode(*deep, &error));
    EXPECT_EQ(error, "States nested too deeply for type FileUploader.State");
    EXPECT_FALSE(PartUploader::State::decode(*deep, &error));
    EXPECT_EQ(error, "States nested too deeply for type PartUploader.State");
}

// 100 000 levels: the JSON reader refuses the text itself; nothing overflows.
TEST_F(SavedNesting, AHundredThousandLevelsAreRefusedWithoutExhaustingTheStack) {
    const auto text = nestedStateText(100000, R"({"name":"initial"})");
    const auto deep = parsed(text);
    if (deep) {
        std::string error;
        EXPECT_FALSE(FileUploader::State::decode(*deep, &error));
        EXPECT_EQ(error, "States nested too deeply for type FileUploader.State");
    }
    SUCCEED();
}

// The state loader keeps the good entries of a file that holds a crafted one.
TEST_F(SavedNesting, TheStateLoaderKeepsTheGoodEntriesBesideACraftedOne) {
    brv::test::TempDir dir{"brv-state-nesting"};
    const std::string path = (dir.path() / "state.json").string();
    const std::string good = R"({"state":{"name":"paused","resumeState":{"name":"initial"}}})";
    const std::string crafted = R"({"state":)" + nestedStateText(1000, R"({"name":"initial"})") + "}";
    std::ofstream(path) << "[" << good << "," << crafted << "," << good << "]";

    std::vector<std::string> reasons;
    const auto read = [&](const QJsonObject& element, std::string* reason) {
        const auto state = FileUploader::State::decode(element.value("state").toObject(), reason);
        if (!state) reasons.push_back(*reason);
        return state.has_value();
    };
    brv::ManualClock clock;  // names the copy of the file set aside
    const auto kept = loadStateArray(path, read, clock);
    EXPECT_EQ(kept.size(), 2u);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], "States nested too deeply for type FileUploader.State");
}

// ---------------------------------------------------------------------------

class WithoutContext : public ::testing::Test {
protected:
    void TearDown() override { drainMainQueue(); }
    brv::test::TempDir dir{"brv-no-context"};
};

// No context: no slot, an error to the owner, and nothing dereferenced.
TEST_F(WithoutContext, AFileUploaderTakesNoSlotAndReportsTheError) {
    const std::string path = (dir.path() / "a.mp4").string();
    std::ofstream(path) << "bytes";
    std::vector<std::optional<UploadError>> finished;
    for (const auto& state :
         {FileUploader::State::initial(), FileUploader::State::uploadingDirect("F", "https://s/x")}) {
        QJsonObject object;
        object.insert("deliveryId", "d");
        object.insert("file", File(path, "a.mp4").encode());
        object.insert("hostname", "h");
        object.insert("partUploaders", QJsonArray());
        object.insert("state", state.encode());
        std::string error;
        auto uploader = FileUploader::decode(object, &error);
        ASSERT_TRUE(uploader) << error;
        uploader->setDidUploadHandler(
            [&](const std::shared_ptr<FileUploader>&, const std::optional<UploadError>& e) { finished.push_back(e); });
        finished.clear();
        uploader->upload();
        drainMainQueue();
        EXPECT_EQ(uploader->state().kind, FileUploader::State::Kind::failed) << uploader->state().description();
        ASSERT_EQ(finished.size(), 1u);
        ASSERT_TRUE(finished[0]);
        EXPECT_NE(localizedDescription(*finished[0]).find("No upload context"), std::string::npos)
            << localizedDescription(*finished[0]);
    }
}

// ---------------------------------------------------------------------------

class PostedEvents : public ::testing::Test {
protected:
    void TearDown() override { drainMainQueue(); }
    brv::test::TempDir dir{"brv-posted-events"};
    TestUploadContext env;
};

// Raised on the main thread, an event is still handled only after the call
// that raised it has returned, once the main queue runs.
TEST_F(PostedEvents, NoEventRunsInsideTheCallThatRaisedIt) {
    const std::string path = (dir.path() / "a.mp4").string();
    std::ofstream(path) << "0123456789";

    auto file = FileUploader::make(std::make_shared<File>(path, "a.mp4"), "h", "d", env.context(), {});
    file->upload();
    EXPECT_EQ(file->state(), FileUploader::State::initial());
    EXPECT_EQ(env.services->callCount(), 0u);
    drainMainQueue();
    EXPECT_EQ(file->state(), FileUploader::State::initiatingUpload());

    auto part = PartUploader::make(Part{path, 1, 0, 10}, env.context(), {}, {});
    part->upload();
    EXPECT_EQ(part->state(), PartUploader::State::initial());
    drainMainQueue();
    EXPECT_EQ(part->state(), PartUploader::State::requestingUrl());

    // An answer delivered at once on the main thread still waits its turn.
    env.services->succeed<UploadMethod>(env.services->last(CallKind::initiateUpload), DirectUpload{"F", "https://s/x"});
    EXPECT_EQ(file->state(), FileUploader::State::initiatingUpload());
    drainMainQueue();
    EXPECT_EQ(file->state().kind, FileUploader::State::Kind::uploadingDirect);
}

// The retry-timer rule, the same for the machines that retry: a retry is
// pending only while the machine stays in the failed state it was started
// for; any state change and any fault stop it.
struct RetryRow {
    const char* name;
    std::function<void(FileUploader&)> fileThen;  // after the file failed with a retry pending
    std::function<void(PartUploader&)> partThen;  // the same for a part
};

TEST_F(PostedEvents, TheRetryTimerRuleIsTheSameForFileAndPartUploaders) {
    const std::string path = (dir.path() / "a.mp4").string();
    std::ofstream(path) << "0123456789";
    const UploadError retryable = NetworkClientError::network(brv::Error{"NSURLErrorDomain", -1005, {}});
    const UploadError fatal = UploadServiceError::withWireCode("SessionNotFound", "gone");
    const RetryRow rows[] = {
        {"pause", [](FileUploader& u) { u.pause(); }, [](PartUploader& u) { u.pause(); }},
        {"cancel", [](FileUploader& u) { u.cancel(); }, [](PartUploader& u) { u.cancel(); }},
        {"upload", [](FileUploader& u) { u.upload(); }, [](PartUploader& u) { u.upload(); }},
        {"reset", [](FileUploader& u) { u.reset(); }, [](PartUploader& u) { u.cancel(); }},
        {"fault", [&](FileUploader& u) { u.sendEvent(FileUploader::Event::errorWith(fatal)); },
         [&](PartUploader& u) { u.receiveError(fatal); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto file = FileUploader::make(std::make_shared<File>(path, "a.mp4"), "h", "d", env.context(), {});
        file->upload();
        drainMainQueue();
        file->sendEvent(FileUploader::Event::errorWith(retryable));
        drainMainQueue();
        ASSERT_EQ(file->state().kind, FileUploader::State::Kind::failed);
        ASSERT_EQ(env.timers.activeTimers(), 1);
        row.fileThen(*file);
        drainMainQueue();
        EXPECT_EQ(env.timers.activeTimers(), 0) << file->state().description();
        file->cancel();
        drainMainQueue();

        auto part = PartUploader::make(Part{path, 1, 0, 10}, env.context(), {}, {});
        part->upload();
        part->receiveUrl("https://s/p1");
        drainMainQueue();
        part->receiveError(retryable);
        drainMainQueue();
        ASSERT_EQ(part->state().kind, PartUploader::State::Kind::failed);
        ASSERT_EQ(env.timers.activeTimers(), 1);
        row.partThen(*part);
        drainMainQueue();
        EXPECT_EQ(env.timers.activeTimers(), 0) << part->state().description();
        part->cancel();
        drainMainQueue();
    }
}

}  // namespace
}  // namespace brivarod::test
