// The application's link and the service's listener together on the test
// session bus, with the real capture object behind the listener driving
// in-process presentation programs on an injected clock.

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureService.h"
#include "deckhand/KeynoteCaptureServiceConnection.h"
#include "tests/deckhand/InProcessDeckhand.h"
#include "tests/deckhand/RecordingCaptureDelegate.h"
#include "tests/support/FakePresentationPrograms.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

namespace fs = std::filesystem;

// Names the capture folder and is also passed as the recording's id; the two have to agree,
// because a folder whose last component differs from the id is refused.
const std::string kLinkRecording = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

class DeckhandLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, so stop() has to
        // cope with a service that was never started. It does, because its pointers are then still
        // null.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        deckhand_.start(dir_.path());
        // The name does not exist before start(), which joins the stem, the process id and a
        // running count.
        serviceName_ = deckhand_.serviceName();
    }
    void TearDown() override { deckhand_.stop(); }

    void advance(double seconds) { deckhand_.advance(seconds); }

    fs::path recordingFolder() const { return dir_.path() / "recordings" / kLinkRecording; }

    brv::test::TempDir dir_;
    test::InProcessDeckhand deckhand_{"deckhand-link-server", "com.brivaro.test.Deckhand"};
    std::string serviceName_;
    // Refers into deckhand_, so it has to be declared after it.
    brv::scripting::FakePresentationPrograms& programs_ = deckhand_.programs;
};

TEST_F(DeckhandLinkTest, ShowThroughTheBusGivesTheCallbacksInOrderWithDeckAndImages) {
    std::string copy = programs_.launch(keynoteBundleIdentifier, "13.1");
    brv::scripting::FakeDeck deck{"Talk.key", {}, "deck bytes as presented"};
    deck.slides.resize(4);
    programs_.openDeck(copy, deck, "/decks/Talk.key");

    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, {}, serviceName_);
    bool startFailed = false;
    link.remoteObjectProxy().startDetectionAndCaptureTo(recordingFolder().string(), kLinkRecording,
                                                        [&](const brv::Error&) { startFailed = true; });
    // The program was already running when the link asked for detection. Waiting for its launch
    // callback shows that the request has crossed the bus and detection is on before the show
    // starts.
    ASSERT_TRUE(app.waitForCount(1));

    programs_.startShow(copy);
    advance(0.3);
    // The show opens on slide 1, so moving to 2, 3 and 4 gives four images in all.
    for (int64_t slide : {2, 3, 4}) {
        advance(0.2);
        programs_.goToSlide(copy, slide);
        advance(0.3);
    }
    programs_.endShow(copy);
    advance(0.3);
    // Six callbacks are the launch, the start and four slides. The clock moves on again before the
    // seventh, the stop, is awaited.
    ASSERT_TRUE(app.waitForCount(6));
    advance(0.6);
    ASSERT_TRUE(app.waitForCount(7));
    EXPECT_FALSE(startFailed);

    auto calls = app.callbacks();
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"detectedKeynoteLaunched", "startedPresenting", "slideDeck", "slideDeck",
                                               "slideDeck", "slideDeck", "stoppedPresenting"}));
    const auto& started = calls[1];
    fs::path presentationFolder = recordingFolder() / started.presentationId;
    EXPECT_EQ(started.archive, started.presentationId + ".key");
    EXPECT_EQ(brv::test::readFile(presentationFolder / *started.archive), "deck bytes as presented");
    // Indexes 0 and 1 hold the launch and the start, so index 2 is slide 1 and index 5 is slide 4.
    // Slide paths are read as they come, while the archive above is a bare name inside the
    // presentation folder.
    for (size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(calls[i].slide, static_cast<int64_t>(i - 1));
        EXPECT_EQ(brv::test::readFile(*calls[i].path), brv::scripting::fakeJpegImage()) << *calls[i].path;
    }
    EXPECT_FALSE(calls[6].error);
}

TEST_F(DeckhandLinkTest, InvalidatingTheLinkStopsDetectionAndEndsWithTheHandler) {
    programs_.launch(keynoteBundleIdentifier, "13.1");
    test::RecordingCaptureDelegate app;
    auto link = std::make_unique<KeynoteCaptureServiceConnection>(&app, std::string(), serviceName_);
    int invalidations = 0;
    link->setInvalidationHandler([&] { ++invalidations; });
    link->remoteObjectProxy().startDetectionAndCaptureTo(recordingFolder().string(), kLinkRecording, nullptr);
    ASSERT_TRUE(app.waitForCount(1));
    EXPECT_EQ(deckhand_.listener().connectionCount(), 1U);
    link->invalidate();
    // The two ends learn of the invalidation separately, so the loop runs until the listener has
    // dropped the client and the handler has been called once.
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return deckhand_.listener().connectionCount() == 0 && invalidations == 1; }));
    link->remoteObjectProxy().stopPresenting();  // does nothing after invalidation
    // Gives a stray call time to reach the listener; without this the count below would be zero
    // whether or not the call was sent.
    brv::test::processEvents();
    EXPECT_EQ(deckhand_.listener().connectionCount(), 0U);
}

TEST_F(DeckhandLinkTest, ServiceGoingAwayInterruptsTheLink) {
    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, {}, serviceName_);
    int interruptions = 0;
    link.setInterruptionHandler([&] { ++interruptions; });
    // Called just to make the link known to the listener. No show is running, and the service may
    // go away only after it has counted this client.
    link.remoteObjectProxy().stopPresenting();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.listener().connectionCount() == 1; }));
    // Destroys the listener, so listener() must not be used from here on. TearDown calls stop() a
    // second time, which then finds nothing left to release.
    deckhand_.stop();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return interruptions == 1; }));
}

}  // namespace
}  // namespace keynote
