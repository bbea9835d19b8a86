#pragma once

// A part uploader over a real 10-byte file (part 2: offset 3, size 4), bound
// to scripted network calls, a limiter and hand-fired timers.

#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonObject>

#include "brivarod/PartUploader.h"
#include "brivarod/UploadLimiter.h"
#include "brivarod/Uploadable.h"
#include "tests/brivarod/support/DrainMainQueue.h"
#include "tests/brivarod/support/TestUploadContext.h"
#include "tests/support/TestFiles.h"

namespace brivarod {

inline void PrintTo(const PartUploader::State& state, std::ostream* out) { *out << state.description(); }

}  // namespace brivarod

namespace brivarod::test {

using State = PartUploader::State;

// The signed URL carries its credentials in the query; logs must never show them.
inline const std::string kUrl =
    "https://store.example/bucket/rec/a.mp4?partNumber=2&uploadId=U1&X-Amz-Signature=SECRET1";
inline const std::string kUrlWithoutQuery = "https://store.example/bucket/rec/a.mp4";
inline const std::string kOtherUrl = "https://store.example/bucket/rec/a.mp4?partNumber=2&X-Amz-Signature=SECRET2";

struct Finish {
    std::shared_ptr<PartUploader> uploader;
    std::optional<UploadError> error;
};

class PartUploaderFixture : public ::testing::Test {
protected:
    // One slot, so that a second part visibly has to wait.
    static TestUploadContextOptions oneSlot() {
        TestUploadContextOptions options;
        options.concurrentUploadLimit = 1;
        return options;
    }

    PartUploaderFixture() : env(oneSlot()) {
        path = (dir.path() / "a.mp4").string();
        std::ofstream(path) << "0123456789";
        part = Part{path, 2, 3, 4};
    }

    // No event of this test may run against the next one's context.
    void TearDown() override { drainMainQueue(); }

    // A part uploader as the file uploader binds it, starting from `state`
    // the way a restore does (no transfer held).
    std::shared_ptr<PartUploader> make(const State& state = State::initial(), std::optional<Part> withPart = {}) {
        QJsonObject object;
        object.insert("part", withPart.value_or(part).encode());
        object.insert("state", state.encode());
        std::string error;
        auto uploader = PartUploader::decode(object, &error);
        EXPECT_TRUE(uploader) << error;
        bind(uploader);
        return uploader;
    }

    void bind(const std::shared_ptr<PartUploader>& uploader) {
        uploader->setUploadContext(env.context());
        uploader->setRequestSignedUrlBlock(
            [this](const std::shared_ptr<PartUploader>& u) { urlRequests.push_back(u); });
        uploader->setDidUploadHandler(
            [this](const std::shared_ptr<PartUploader>& u, const std::optional<UploadError>& e) {
                finishes.push_back({u, e});
            });
    }

    // A part uploader in `state`. No saved form holds a signed URL, so a
    // state with one is reached as a running part reaches it: the URL is
    // handed in (an uploading part then holds its transfer, a waiting one
    // finds every slot taken), and a failed or paused one stops from there.
    std::shared_ptr<PartUploader> reach(const State& state) {
        std::shared_ptr<PartUploader> uploader;
        switch (state.kind) {
        case State::Kind::receivedUrl:
            uploader = make();
            uploader->receiveUrl(*state.signedUrl);
            break;
        case State::Kind::uploading:
            uploader = make();
            uploader->upload();
            drainMainQueue();
            uploader->receiveUrl(*state.signedUrl);
            break;
        case State::Kind::waiting:
            if (!state.signedUrl) return make(state);
            if (!blocker) takeAllSlots();
            uploader = make();
            uploader->upload();
            drainMainQueue();
            uploader->receiveUrl(*state.signedUrl);
            break;
        case State::Kind::failed:
            uploader = reach(*state.inner);
            uploader->receiveError(NetworkClientError::network(brv::Error{"NSURLErrorDomain", -1005, {}}));
            break;
        case State::Kind::paused:
            uploader = reach(*state.inner);
            uploader->pause();
            break;
        default: return make(state);
        }
        drainMainQueue();
        EXPECT_EQ(uploader->state(), state) << uploader->state().description();
        urlRequests.clear();
        finishes.clear();
        return uploader;
    }

    // Fills every slot with another part so that the next ask is refused.
    void takeAllSlots() {
        blocker = make(State::initial(), Part{path, 99, 0, 1});
        ASSERT_TRUE(env.limiter->takeUploadSlot(Uploadable::partUploader(blocker)));
    }
    void freeSlots() { env.limiter->releaseUploadSlot(Uploadable::partUploader(blocker)); }

    // initial → (slot) requestingUrl → (URL) uploading, wherever that leads.
    std::shared_ptr<PartUploader> makeAndGiveUrl() {
        auto uploader = make();
        uploader->upload();
        drainMainQueue();
        uploader->receiveUrl(kUrl);
        drainMainQueue();
        return uploader;
    }
    // ... and it is uploading with a transfer in flight.
    std::shared_ptr<PartUploader> makeUploading() {
        auto uploader = makeAndGiveUrl();
        EXPECT_EQ(uploader->state(), State::uploading(kUrl));
        return uploader;
    }

    std::size_t putCount() const { return env.services->countOf(CallKind::uploadPart); }
    std::size_t lastPut() const { return env.services->last(CallKind::uploadPart); }

    brv::test::TempDir dir;
    TestUploadContext env;
    std::string path;
    Part part;
    std::shared_ptr<PartUploader> blocker;
    std::vector<std::shared_ptr<PartUploader>> urlRequests;
    std::vector<Finish> finishes;
};

}  // namespace brivarod::test
