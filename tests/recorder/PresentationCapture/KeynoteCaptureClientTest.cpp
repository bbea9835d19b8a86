// The application's Keynote capture client over the real link, with
// Deckhand's own code behind it on the test's session bus driving
// in-process presentation programs on an injected clock.

#include <fstream>

#include <QDBusConnection>

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureService.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Stream.h"
#include "tests/deckhand/InProcessDeckhand.h"
#include "tests/recorder/Library/StoreFixture.h"
#include "tests/recorder/PresentationCapture/PresentationCaptureRecorders.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakePresentationPrograms.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

// Holds both ends of the link in one process: the client under test and the Deckhand service with
// its fake programs. Two things move a test forward: advance moves the service's clock, and the
// event loop carries messages between the ends.
class KeynoteCaptureClientTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // TearDown still runs after a skip, at a point where no client has been made; resetting
        // the empty pointer does nothing.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        deckhand_.start(dir.path());
        serviceName_ = deckhand_.serviceName();
        recording_ = Recording::insertInManagedObjectContext(*store);
        ASSERT_TRUE(store->save());
        makeClient({"", serviceName_});
    }
    void TearDown() override {
        // The client goes first, so that stopping the service afterwards cannot reach it as a lost
        // connection. What is still queued is handled while the service is up.
        client_.reset();
        brv::test::processEvents();
        deckhand_.stop();
    }

    // May be called again to put the client at another location. The client takes over the
    // builder, so builder_ is a borrowed pointer that is good only as long as this client lives.
    void makeClient(BRVKeynoteCaptureClient::ServiceLocation location) {
        auto builder = std::make_unique<RecordingPresentationBuilder>(*store);
        builder_ = builder.get();
        client_ = std::make_unique<BRVKeynoteCaptureClient>(std::move(builder), *store, zipQueue_, zipGroup_,
                                                            std::move(location));
        client_->setDelegate(&delegate_);
    }

    void advance(double seconds) { deckhand_.advance(seconds); }
    bool zipGroupIsEmpty() {
        brv::ManualClock noTime;  // a zero wait only asks whether the group is empty
        return zipGroup_.wait(brv::Clock::Seconds(0), noTime);
    }

    // Returns the handle of the running copy, which later calls on programs_ need to say which
    // program they mean.
    std::string launchKeynoteWithDeck(size_t slides) {
        std::string copy = programs_.launch(keynote::keynoteBundleIdentifier, "13.1");
        brv::scripting::FakeDeck deck{"Talk.key", {}, "deck bytes"};
        deck.slides.resize(slides);
        programs_.openDeck(copy, deck, "/decks/Talk.key");
        return copy;
    }

    // One show: started, a move to slide 2, ended, with its images collected.
    void presentOnce(const std::string& copy) {
        // The delegate's lines add up over a test, so the waits count from here. In a second show
        // before is 3, and the waits are for 4 lines and then for 6. The deck needs at least two
        // slides.
        size_t before = delegate_.lines.size();
        programs_.startShow(copy);
        advance(0.3);
        ASSERT_TRUE(delegate_.waitFor(before + 1));
        advance(0.2);
        programs_.goToSlide(copy, 2);
        advance(0.4);
        programs_.endShow(copy);
        advance(0.3);
        advance(0.6);
        // The end of a show adds two lines, syncStop and stop.
        ASSERT_TRUE(delegate_.waitFor(before + 3));
    }

    keynote::test::InProcessDeckhand deckhand_{"client-test-server", "com.brivaro.test.ClientDeckhand"};
    std::string serviceName_;
    // Refers into deckhand_, and so is declared after it.
    brv::scripting::FakePresentationPrograms& programs_ = deckhand_.programs;
    brv::dispatch::SerialQueue zipQueue_{"zip"};
    brv::dispatch::Group zipGroup_;
    Recording* recording_ = nullptr;
    RecordingPresentationBuilder* builder_ = nullptr;
    RecordingClientDelegate delegate_;
    // Declared last and so destroyed first: the client was given the queue, the group and the
    // delegate above and must not outlive them.
    std::unique_ptr<BRVKeynoteCaptureClient> client_;
};

TEST_F(KeynoteCaptureClientTest, TwoDecksInOneRecordingGiveTwoStreamsEachWithItsOwnSlides) {
    std::string copy = launchKeynoteWithDeck(3);
    client_->startRecording(recording_);
    // The connection is made through the event loop. Waiting for it puts the client in place
    // before the clock moves and the first show starts.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.listener().connectionCount() == 1; }));
    advance(0.3);
    presentOnce(copy);
    presentOnce(copy);

    ASSERT_EQ(delegate_.lines.size(), 6u);
    ASSERT_EQ(builder_->streams.size(), 2u);
    // The same deck shown twice gets a new identifier each time, so the two shows do not share a
    // stream.
    EXPECT_NE(builder_->streams[0], builder_->streams[1]);
    EXPECT_EQ(delegate_.lines, (std::vector<std::string>{"start " + builder_->streams[0], "syncStop", "stop",
                                                         "start " + builder_->streams[1], "syncStop", "stop"}));
    ASSERT_EQ(builder_->events.size(), 4u);
    ASSERT_EQ(builder_->images.size(), 4u);
    // Two entries per show: i / 2 picks the show and i % 2 + 1 the slide. For i = 3 that is the
    // second stream, slide 2 and slide.002.jpg, in the folder named after that stream.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(builder_->events[i].stream, builder_->streams[i / 2]);
        EXPECT_EQ(builder_->events[i].slide, static_cast<int64_t>(i % 2 + 1));
        EXPECT_EQ(builder_->images[i].image, (fs::path(recording_->RecordingPath()) / builder_->streams[i / 2] /
                                              (i % 2 == 0 ? "slide.001.jpg" : "slide.002.jpg"))
                                                 .string());
    }
    EXPECT_EQ(recording_->Streams().size(), 2u);
    EXPECT_FALSE(store->hasChanges()) << "every change is saved";
    EXPECT_EQ(client_->currentPresentation(), nullptr);

    client_->stopRecording();
    EXPECT_FALSE(client_->hasConnectionToService());
    EXPECT_EQ(client_->currentRecording(), nullptr);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.listener().connectionCount() == 0; }));
    // Lets a late report of a lost connection arrive before the lines are counted.
    brv::test::processEvents();
    EXPECT_EQ(delegate_.lines.size(), 6u) << "a stop is not a lost connection";
}

TEST_F(KeynoteCaptureClientTest, AStartWithAnErrorMakesNoStreamAndItsSlidesGoNowhere) {
    const brv::Error failure(keynote::KeynoteCaptureServiceErrorDomain, 3);
    client_->startRecording(recording_);
    // Calls the client's receiving methods directly, so no program or service takes part and the
    // delegate is told within the call.
    client_->startedPresenting("6F9619FF-8B86-D011-B42D-00C04FC964FF", "/decks/Talk.key", std::nullopt, failure);
    client_->slideDeck("6F9619FF-8B86-D011-B42D-00C04FC964FF", 1, std::chrono::system_clock::now(), "/x/slide.001.jpg");
    EXPECT_TRUE(builder_->streams.empty());
    EXPECT_TRUE(builder_->events.empty());
    // The failure comes first and names no stream, as none was made; the start is still reported
    // after it.
    EXPECT_EQ(delegate_.lines,
              (std::vector<std::string>{"captureFailed none 3", "start 6F9619FF-8B86-D011-B42D-00C04FC964FF"}));
}

TEST_F(KeynoteCaptureClientTest, EverySaveWaitLeavesTheZipGroupOnceWhetherSavedOrFailed) {
    std::string copy = launchKeynoteWithDeck(1);
    client_->waitForSavingToCompleteAsync();
    // The group is entered inside the call, before the event loop has run. Whoever waits on the
    // group right after asking for the save will therefore wait for it.
    EXPECT_FALSE(zipGroupIsEmpty());
    ASSERT_TRUE(delegate_.waitFor(1));
    EXPECT_EQ(delegate_.lines.back(), "saved ok");
    EXPECT_TRUE(zipGroupIsEmpty());

    // The fake program now accepts a save without writing the file, which keeps the second wait
    // open.
    programs_.setSavesWritten(copy, false);
    client_->waitForSavingToCompleteAsync();
    // The first wait already left one save command, so two mean that the second has been sent.
    // Quitting earlier would end the program before its save was under way.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        auto commands = programs_.commands();
        return std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("save"); }) ==
               2;
    }));
    programs_.quit(copy);
    advance(1.1);
    ASSERT_TRUE(delegate_.waitFor(2));
    // The wait ends with an error and not with "ok", and the group is left just the same.
    EXPECT_EQ(delegate_.lines.back(), "saved 6");
    EXPECT_TRUE(zipGroupIsEmpty());
}

TEST_F(KeynoteCaptureClientTest, AClientGoingWhileASaveWaitIsUnansweredLeavesTheZipGroup) {
    std::string copy = launchKeynoteWithDeck(1);
    programs_.setSavesWritten(copy, false);
    client_->waitForSavingToCompleteAsync();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.listener().connectionCount() == 1; }));
    EXPECT_FALSE(zipGroupIsEmpty());
    // The answer can no longer come, so the client has to leave the group as it goes; otherwise a
    // wait on the group would never end.
    client_.reset();
    EXPECT_TRUE(zipGroupIsEmpty());
}

TEST_F(KeynoteCaptureClientTest, ALostConnectionAnswersWhatWaitedOnItWith109) {
    // Replaces the client from SetUp with one whose bus address leads nowhere, so its connection
    // cannot come up.
    makeClient({"unix:path=/nonexistent/brivaro-test-bus", serviceName_});
    client_->waitForSavingToCompleteAsync();
    ASSERT_TRUE(delegate_.waitFor(2));
    // The waiting request is answered before the lost connection is reported.
    EXPECT_EQ(delegate_.lines, (std::vector<std::string>{"saved 109", "connectionFailed 109"}));
    EXPECT_TRUE(zipGroupIsEmpty()) << "the group entered for the wait is left";
    EXPECT_FALSE(client_->hasConnectionToService());

    // A failed connection does not settle later requests: this one gets its own answer and a
    // second report of the failure.
    client_->extractSlideFiles({"slide.001.jpg"}, "/r/p/p.key");
    ASSERT_TRUE(delegate_.waitFor(4));
    EXPECT_EQ(delegate_.lines[2], "extracted /r/p/p.key 109");
    EXPECT_EQ(delegate_.lines[3], "connectionFailed 109");
}

TEST_F(KeynoteCaptureClientTest, TheServiceGoingMidExtractionAnswersItWith109) {
    std::string copy = launchKeynoteWithDeck(2);
    // Exports that are never written keep the extraction unanswered until the service goes.
    programs_.setExportsWritten(copy, false);
    const std::string presentation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    const fs::path deck = fs::path(recording_->RecordingPath()) / presentation / (presentation + ".key");
    // Opening an output file does not create its folder, so the folder has to be there first.
    fs::create_directories(deck.parent_path());
    std::ofstream(deck) << "saved deck";
    programs_.placeDeckFile(deck.string(), brv::scripting::FakeDeck{"Talk.key", {{}, {}}, "saved deck"});

    client_->extractSlideFiles({"slide.001.jpg"}, deck.string());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhand_.listener().connectionCount() == 1; }));
    // Stopped only once the client is connected, so this is a link lost during a request and not
    // one that never came up.
    deckhand_.stop();
    ASSERT_TRUE(delegate_.waitFor(1));
    EXPECT_EQ(delegate_.lines, std::vector<std::string>{"extracted " + deck.string() + " 109"});
}

TEST_F(KeynoteCaptureClientTest, StopsWithoutAConnectionOnlyForgetTheRecording) {
    client_->stopPresenting();
    // Stopped again before the event loop runs, so no connection gets the chance to form. The
    // repeated stops show that stopping twice is allowed.
    client_->startRecording(recording_);
    client_->stopRecording();
    client_->stopRecording();
    client_->stopPresenting();
    EXPECT_EQ(client_->currentRecording(), nullptr);
    EXPECT_FALSE(client_->hasConnectionToService());
    brv::test::processEvents();
    EXPECT_TRUE(delegate_.lines.empty());
}

}  // namespace
}  // namespace recorder::test
