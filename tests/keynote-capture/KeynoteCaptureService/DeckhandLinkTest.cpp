// The application's link and the service's listener together on the test
// session bus, with the real capture object behind the listener driving
// in-process presentation programs on an injected clock.

#include <unistd.h>

#include <fstream>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include "KeynoteCaptureConstants.h"
#include "KeynoteCaptureService.h"
#include "KeynoteCaptureServiceAdaptor.h"
#include "KeynoteCaptureServiceConnection.h"
#include "RecordingCaptureDelegate.h"
#include "TestFiles.h"
#include "scripting/FakePresentationPrograms.h"

namespace keynote {
namespace {

namespace fs = std::filesystem;

// Names the recording in the start call and, through recordingFolder(), the directory it is
// captured into, so the tests use one value for both.
const std::string kLinkRecording = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Each test gets its own bus name, temporary directory, clock and presentation programs.
// startService() puts the listener on the bus, a KeynoteCaptureServiceConnection made by the test
// reaches it by serviceName_, and advance() moves the capture side's time and delivers pending
// events.
class DeckhandLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, so
        // stopService() has to cope with members that were never created.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        static int instance = 0;
        // The process id keeps parallel test runs apart and the counter keeps tests within one
        // process apart: the second test of process 4120 gets "4120_2".
        suffix_ = QString::number(getpid()) + "_" + QString::number(++instance);
        serviceName_ = "com.brivaro.test.Deckhand" + suffix_.toStdString();
        fs::create_directories(dir_.path() / "bundle");
        std::ofstream(dir_.path() / "bundle" / "empty.key") << "empty";
        // The empty deck exists twice: as a real file on disk, and as an entry in the fake
        // programs under the same path, which is also the path given to the environment.
        programs_.placeDeckFile((dir_.path() / "bundle" / "empty.key").string(),
                                brv::scripting::FakeDeck{"empty.key", {}, "probe"});
        startService();
    }
    void TearDown() override { stopService(); }

    void startService() {
        // A connection with a name of its own, separate from the shared sessionBus() one, can be
        // closed by stopService() without cutting off other users of the bus in this process.
        server_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "deckhand-link-server" + suffix_));
        // The factory builds a capture object around the remote delegate it is handed. It captures
        // this and passes on the fixture's programs and clock, so the listener must be gone before
        // those members are.
        listener_ = std::make_unique<ServiceDelegate>(
            [this](std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
                // The one fake fills three roles of the environment, so what a test does to
                // programs_ is seen through each of them.
                KeynoteCaptureEnvironment environment{programs_,
                                                      programs_,
                                                      programs_,
                                                      clock_,
                                                      brv::dispatch::mainQueue(),
                                                      dir_.path() / "working",
                                                      dir_.path() / "bundle" / "empty.key"};
                return KeynoteCaptureService::create(environment, std::move(remote));
            },
            nullptr);
        KeynoteCaptureServiceAdaptor::Options options;
        options.log = [](const std::string&) {};
        adaptor_ = std::make_unique<KeynoteCaptureServiceAdaptor>(*listener_, options);
        ASSERT_TRUE(adaptor_->exportOn(*server_));
        // The name is claimed only after the export has succeeded, so a client that finds the name
        // also finds the object behind it.
        ASSERT_TRUE(server_->registerService(QString::fromStdString(serviceName_)));
    }
    // The adaptor was built on a reference to the listener and therefore goes first. A second call
    // does nothing, because server_ is empty by then; ServiceGoingAwayInterruptsTheLink relies on
    // this, as TearDown calls it again.
    void stopService() {
        adaptor_.reset();
        listener_.reset();
        if (server_) {
            server_->unregisterService(QString::fromStdString(serviceName_));
            server_.reset();
            QDBusConnection::disconnectFromBus("deckhand-link-server" + suffix_);
        }
    }

    // Moves in steps of at most 0.05 s and runs the event loop after each, so that work queued by
    // one step is handled before time moves on. advance(0.3) makes six steps; the 1e-9 tolerance
    // keeps a rounding remainder from adding another.
    void advance(double seconds) {
        for (double done = 0; done < seconds - 1e-9; done += 0.05) {
            clock_.advance(std::min(0.05, seconds - done));
            brv::test::processEvents();
        }
    }

    fs::path recordingFolder() const { return dir_.path() / "recordings" / kLinkRecording; }

    QString suffix_;
    std::string serviceName_;
    // The directory, clock and programs are declared ahead of the listener and adaptor, so they
    // are destroyed after them.
    brv::test::TempDir dir_;
    brv::ManualClock clock_;
    brv::scripting::FakePresentationPrograms programs_;
    std::unique_ptr<QDBusConnection> server_;
    std::unique_ptr<ServiceDelegate> listener_;
    std::unique_ptr<KeynoteCaptureServiceAdaptor> adaptor_;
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
    // The launch must have been reported before the show starts; otherwise the expected order of
    // callbacks below would not be certain.
    ASSERT_TRUE(app.waitForCount(1));

    programs_.startShow(copy);
    advance(0.3);
    // Only slides 2 to 4 are navigated to, yet four slideDeck callbacks are expected: the first
    // slide is reported from the start of the show.
    for (int64_t slide : {2, 3, 4}) {
        advance(0.2);
        programs_.goToSlide(copy, slide);
        advance(0.3);
    }
    programs_.endShow(copy);
    advance(0.3);
    // Six callbacks are the launch, the start and four slides. The seventh, stoppedPresenting, is
    // awaited after a further 0.6 s on the clock.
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
    // Callbacks 2 to 5 carry slides 1 to 4, hence i - 1. Their paths are opened as they stand,
    // whereas the archive name above is relative to the presentation folder.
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
    EXPECT_EQ(listener_->connectionCount(), 1U);
    link->invalidate();
    // Both ends are awaited: the listener must drop its connection and the handler must have run
    // exactly once.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return listener_->connectionCount() == 0 && invalidations == 1; }));
    link->remoteObjectProxy().stopPresenting();  // does nothing after invalidation
    brv::test::processEvents();
    // The late call must not have opened a new connection either.
    EXPECT_EQ(listener_->connectionCount(), 0U);
}

TEST_F(DeckhandLinkTest, ServiceGoingAwayInterruptsTheLink) {
    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, {}, serviceName_);
    int interruptions = 0;
    link.setInterruptionHandler([&] { ++interruptions; });
    // Any call would do here: it makes the link connect, which the wait for a connection count of
    // 1 confirms before the service is taken away.
    link.remoteObjectProxy().stopPresenting();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return listener_->connectionCount() == 1; }));
    stopService();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return interruptions == 1; }));
}

}  // namespace
}  // namespace keynote
