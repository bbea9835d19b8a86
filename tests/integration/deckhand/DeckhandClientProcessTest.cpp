// The application's Keynote capture client against the real Deckhand,
// started by the bus, driving the presentation programs' stand-in: a show
// reaches the recording as a presentation stream with its slides, and the
// service going away mid-operation answers the operation.

#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include "deckhand/DeckhandBus.h"
#include "deckhand/DeckhandSettings.h"
#include "tests/integration/deckhand/DeckhandActivation.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"
#include "tests/recorder/PresentationCapture/PresentationCaptureRecorders.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PresentationStandinProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestFiles.h"

namespace recorder::test {
namespace {

namespace fs = std::filesystem;

class DeckhandClientProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = keynote::test::startPrivateBusIn(home_.path());
        // A skip ends SetUp here, but TearDown still runs, so it has to cope with a client and an
        // observer that were never made.
        if (bus_->address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
        standin_ = std::make_unique<brv::test::PresentationStandinProcess>(bus_->address());
        ASSERT_TRUE(standin_->isReady()) << standin_->output();
        keynote::test::installDeckhand(home_.path(), standin_->serviceName());

        environment_ = std::make_unique<FakeLibraryEnvironment>(home_.path());
        environment_->settings().setString("RecordingFolder", (home_.path() / "Recordings").string());
        brv::Error error;
        store_ = RecordingStore::open((home_.path() / "Brivaro Recorder.sqlite").string(), *environment_, &error);
        ASSERT_TRUE(store_) << error.message();
        recording_ = Recording::insertInManagedObjectContext(*store_);
        // Saved at once so that the recording itself is no pending change; the show test later
        // expects a store without changes.
        ASSERT_TRUE(store_->save());

        auto builder = std::make_unique<RecordingPresentationBuilder>(*store_);
        // The plain pointer is taken before the move below hands the builder over. It is for
        // looking at results while the client lives and must not be used after TearDown resets
        // client_.
        builder_ = builder.get();
        client_ = std::make_unique<BRVKeynoteCaptureClient>(
            std::move(builder), *store_, zipQueue_, zipGroup_,
            BRVKeynoteCaptureClient::ServiceLocation{bus_->address().toStdString(), {}});
        client_->setDelegate(&delegate_);
        // Qt keeps connections by name and returns an existing one of the same name, whatever the
        // address. TearDown therefore has to give the name up, or the next test would get a
        // connection to this test's bus.
        observer_.emplace(QDBusConnection::connectToBus(bus_->address(), "deckhand-client-observer"));
    }
    // The client goes first, while the bus, store, queue and delegate it was given still exist,
    // and the events left behind then run. The observer is reset before the disconnect because Qt
    // keeps a connection open as long as a QDBusConnection object refers to it.
    void TearDown() override {
        client_.reset();
        brv::test::processEvents();
        observer_.reset();
        QDBusConnection::disconnectFromBus("deckhand-client-observer");
    }

    // Asks the bus daemon, not Deckhand, so looking does not start the service. A name without an
    // owner gives an error reply, which becomes nullopt.
    std::optional<uint> deckhandPid() {
        auto reply = observer_->interface()->servicePid(QString::fromStdString(keynote::bus::serviceName()));
        if (!reply.isValid()) return std::nullopt;
        return reply.value();
    }

    brv::test::TempDir home_{"deckhand-client"};
    std::unique_ptr<brv::test::PrivateBus> bus_;
    std::unique_ptr<brv::test::PresentationStandinProcess> standin_;
    std::unique_ptr<FakeLibraryEnvironment> environment_;
    std::unique_ptr<RecordingStore> store_;
    Recording* recording_ = nullptr;
    brv::dispatch::SerialQueue zipQueue_{"zip"};
    brv::dispatch::Group zipGroup_;
    RecordingPresentationBuilder* builder_ = nullptr;
    RecordingClientDelegate delegate_;
    std::unique_ptr<BRVKeynoteCaptureClient> client_;
    std::optional<QDBusConnection> observer_;
};

TEST_F(DeckhandClientProcessTest, AShowBecomesAPresentationStreamWithItsSlides) {
    std::string copy = standin_->launch("13.1");
    standin_->openDeck(copy, std::string(PRESENTATION_STANDIN_FIXTURES) + "/Talk.key");
    client_->startRecording(recording_);
    // The show must not begin before the service that is to see it is running.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhandPid().has_value(); }));

    standin_->startShow(copy);
    ASSERT_TRUE(delegate_.waitFor(1));
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return builder_->images.size() == 1; }));
    // Going on only once the image has arrived keeps a polling service from missing a slide. Slide
    // 1 came with the start of the show, so moving to slide 3, for example, must bring the count
    // to 3.
    for (int64_t slide : {2, 3, 4}) {
        standin_->goToSlide(copy, slide);
        ASSERT_TRUE(
            brv::test::runEventLoopUntil([&] { return builder_->images.size() == static_cast<size_t>(slide); }));
    }
    standin_->endShow(copy);
    // Ending the show adds two lines, "syncStop" and "stop", to the "start" already there.
    ASSERT_TRUE(delegate_.waitFor(3));

    ASSERT_EQ(builder_->streams.size(), 1u);
    const std::string presentation = builder_->streams[0];
    EXPECT_EQ(delegate_.lines, (std::vector<std::string>{"start " + presentation, "syncStop", "stop"}));
    const fs::path folder = fs::path(recording_->RecordingPath()) / presentation;
    for (int64_t slide = 1; slide <= 4; ++slide) {
        // Images are stored from index 0 and slides count from 1: slide 4 is images[3].
        const auto& image = builder_->images[static_cast<size_t>(slide - 1)];
        SCOPED_TRACE(image.image);
        EXPECT_EQ(image.stream, presentation);
        EXPECT_EQ(image.slide, slide);
        EXPECT_EQ(fs::path(image.image).parent_path(), folder);
        EXPECT_EQ(brv::test::readFile(image.image).substr(0, 3), "\xFF\xD8\xFF");
    }
    EXPECT_EQ(brv::test::readFile(folder / (presentation + ".key")),
              brv::test::readFile(std::string(PRESENTATION_STANDIN_FIXTURES) + "/Talk.key"));
    // What the show added to the store has been saved, not just held in memory.
    EXPECT_FALSE(store_->hasChanges());
}

TEST_F(DeckhandClientProcessTest, AServiceCrashDuringARecordingStartsDetectionAgainInANewService) {
    std::string copy = standin_->launch("13.1");
    standin_->openDeck(copy, std::string(PRESENTATION_STANDIN_FIXTURES) + "/Talk.key");
    client_->startRecording(recording_);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhandPid().has_value(); }));
    // Kept from before the kill, as the comparison that tells a new process from the old one.
    const uint first = *deckhandPid();

    ::kill(static_cast<pid_t>(first), SIGKILL);
    // The detection start sent again starts a new service.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        auto pid = deckhandPid();
        // Neither a name without an owner nor the old process still holding it ends the wait.
        return pid && *pid != first;
    }));
    EXPECT_EQ(client_->currentRecording(), recording_);
    standin_->startShow(copy);
    // Waits for the stream and not for a number of delegate lines, since that number depends on
    // whether a failure was reported first.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return builder_->streams.size() == 1; }));
    // The start the killed service never answered may have been reported
    // as failed; the show is seen all the same.
    EXPECT_EQ(delegate_.lines.back(), "start " + builder_->streams[0]);
    client_->stopRecording();
}

TEST_F(DeckhandClientProcessTest, TheServiceDyingDuringASaveWaitAnswersItWith109AndLeavesTheZipGroup) {
    std::string copy = standin_->launch("13.1");
    // The program never writes, so the wait goes on until the service goes.
    standin_->control("setSavesWritten", {{"instance", standin_->q(copy)}, {"written", false}});
    client_->waitForSavingToCompleteAsync();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return deckhandPid().has_value(); }));
    // A running process does not yet mean that the operation has reached the program. The recorded
    // "save " command proves it, so the kill lands in the middle of the wait.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        auto commands = standin_->control("commands").value("commands").toList();
        return std::any_of(commands.begin(), commands.end(),
                           [](const QVariant& c) { return c.toString().startsWith("save "); });
    }));
    brv::ManualClock noTime;  // a zero wait only asks whether the group is empty
    // False means the group is still occupied: the pending save holds it. Without this check, the
    // empty group at the end would prove nothing.
    EXPECT_FALSE(zipGroup_.wait(brv::Clock::Seconds(0), noTime));

    ::kill(static_cast<pid_t>(*deckhandPid()), SIGKILL);
    ASSERT_TRUE(delegate_.waitFor(1));
    EXPECT_EQ(delegate_.lines, std::vector<std::string>{"saved 109"});
    // The failed save has to leave the group as well, or whoever waits for the group would wait
    // on.
    EXPECT_TRUE(zipGroup_.wait(brv::Clock::Seconds(0), noTime));
}

}  // namespace
}  // namespace recorder::test
