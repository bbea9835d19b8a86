// Deckhand as the application meets it: the real program, started by the
// bus on the first call to its name, driving the presentation programs'
// stand-in, with the application's link in the test process. The service
// polls on the system clock, so the test waits for callbacks, never for a
// fixed time.

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "deckhand/DeckhandBus.h"
#include "deckhand/DeckhandSettings.h"
#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureInputChecks.h"
#include "deckhand/KeynoteCaptureServiceConnection.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"
#include "tests/deckhand/RecordingCaptureDelegate.h"
#include "tests/integration/deckhand/DeckhandActivation.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PresentationStandinProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

namespace fs = std::filesystem;

const std::string kProcessRecording = "9B2C6E1A-4D3F-4A8B-9C7D-2E5F6A7B8C9D";

std::string standinDeck(const char* name) { return std::string(PRESENTATION_STANDIN_FIXTURES) + "/" + name; }

// Checks both ends, so an image cut off while being written does not pass. The size test stands
// first because size() - 2 would wrap around for a file shorter than two bytes.
bool isJpegFile(const fs::path& path) {
    std::string bytes = brv::test::readFile(path);
    return bytes.size() > 100 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

class DeckhandProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = test::startPrivateBusIn(home_.path());
        if (bus_->address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
        standin_ = std::make_unique<brv::test::PresentationStandinProcess>(bus_->address());
        ASSERT_TRUE(standin_->isReady()) << standin_->output();
        // One idle second lets the service end soon after its last client, well inside the 20 s
        // the first fixture test allows for it.
        test::installDeckhand(home_.path(), standin_->serviceName(), 1);

        observer_.emplace(QDBusConnection::connectToBus(bus_->address(), "deckhand-process-observer"));
    }
    // Links are locals of the test bodies and are gone by now. The bus may be gone too, since one
    // test takes it down itself; just the observer and its connection name remain to be released.
    void TearDown() override {
        observer_.reset();
        QDBusConnection::disconnectFromBus("deckhand-process-observer");
    }

    // The question goes to the bus daemon, so it can be asked before the first call without
    // starting the service.
    bool deckhandOnTheBus() {
        return observer_->interface()->isServiceRegistered(QString::fromStdString(bus::serviceName())).value();
    }
    fs::path recordingFolder() const { return home_.path() / "Recordings" / kProcessRecording; }

    // Starts detection for the recording and waits until the running copy is seen.
    void startDetection(KeynoteCaptureServiceConnection& link, test::RecordingCaptureDelegate& app) {
        // The calling test must have launched a copy of the program first, because the wait below
        // is for the callback that reports it.
        std::optional<brv::Error> startError;
        link.remoteObjectProxy().startDetectionAndCaptureTo(recordingFolder().string(), kProcessRecording,
                                                            [&](const brv::Error& e) { startError = e; });
        // Also guards front() below, which needs at least one callback.
        ASSERT_TRUE(app.waitForCount(1));
        EXPECT_FALSE(startError);
        EXPECT_EQ(app.names().front(), "detectedKeynoteLaunched");
    }

    brv::test::TempDir home_{"deckhand-process"};
    std::unique_ptr<brv::test::PrivateBus> bus_;
    std::unique_ptr<brv::test::PresentationStandinProcess> standin_;
    std::optional<QDBusConnection> observer_;
};

TEST(DeckhandProgram, VersionPrintsTheVersionLineAndEnds) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An address that leads nowhere makes the run fail if the program needs the session bus before
    // it prints, and keeps it off the bus of whoever runs the test.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/deckhand-test");
    program.setProcessEnvironment(environment);
    program.start(DECKHAND_PATH, {"--version"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    // rfind with position 0 can match at the very start only, so this is a "starts with" test;
    // what follows the bracket is left open.
    EXPECT_EQ(
        program.readAllStandardOutput().toStdString().rfind(std::string("Deckhand ") + DECKHAND_VERSION + " (", 0), 0u);
}

TEST_F(DeckhandProcessTest, TheFirstCallStartsTheServiceAndItEndsOnceItsLastClientHasGone) {
    // Installing the service file must not start anything; without this check the later one would
    // not show that the call did it.
    EXPECT_FALSE(deckhandOnTheBus());
    // An extraction's working folder that a killed run left in the cache.
    const fs::path leftOver = home_.path() / "cache" / "brivaro" / "Deckhand" / "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    // The inner folder makes the leftover non-empty, so clearing it has to be recursive.
    fs::create_directories(leftOver / "slide");
    standin_->launch("13.1");
    test::RecordingCaptureDelegate app;
    auto link = std::make_unique<KeynoteCaptureServiceConnection>(&app, bus_->address().toStdString());
    startDetection(*link, app);
    EXPECT_TRUE(deckhandOnTheBus());
    EXPECT_FALSE(fs::exists(leftOver)) << "the start clears what a past run left";
    // The recording's folder and its working folder under the cache.
    EXPECT_TRUE(fs::is_directory(recordingFolder()));
    EXPECT_TRUE(fs::is_directory(home_.path() / "cache" / "brivaro" / "Deckhand" / kProcessRecording));

    // Leaving the bus counts as the end of the connection; with no other
    // client and no work the service ends after its idle time.
    link->invalidate();
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return !deckhandOnTheBus(); }, std::chrono::seconds(20)));
}

TEST_F(DeckhandProcessTest, TheServiceEndsWhenItsBusGoesEvenWithAClientStillConnected) {
    standin_->launch("13.1");
    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, bus_->address().toStdString());
    startDetection(link, app);
    // Read while the bus is still there, as nobody could answer the question afterwards.
    auto pid = observer_->interface()->servicePid(QString::fromStdString(bus::serviceName()));
    ASSERT_TRUE(pid.isValid());
    // Follows the process itself, since a name on a bus that has ended says nothing about it.
    // Process 1234, for example, is looked for at /proc/1234.
    const fs::path process = "/proc/" + std::to_string(pid.value());
    // Shows that the path is right; otherwise its absence later would pass without meaning
    // anything.
    ASSERT_TRUE(fs::exists(process));

    standin_.reset();
    bus_.reset();
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return !fs::exists(process); }, std::chrono::seconds(20)))
        << "a service left without its bus would run for ever";
}

TEST_F(DeckhandProcessTest, AShowGivesTheCallbacksInOrderWithTheDeckCopyAndRealSlideImages) {
    std::string copy = standin_->launch("13.1");
    fs::create_directories(home_.path() / "decks");
    const fs::path deck = home_.path() / "decks" / "Talk.key";
    // The show runs from a copy in the test's home, whose path the started callback has to report
    // back.
    fs::copy_file(standinDeck("Talk.key"), deck);
    standin_->openDeck(copy, deck.string());

    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, bus_->address().toStdString());
    startDetection(link, app);

    standin_->startShow(copy);
    ASSERT_TRUE(app.waitForCount(3));  // started, and the first slide
    for (int64_t slide : {2, 3, 4}) {
        standin_->goToSlide(copy, slide);
        // Two callbacks, launched and started, come before the slides, so slide 2 brings the count
        // to 4 and slide 4 to 6. Waiting at each step keeps the polling service from missing a
        // slide.
        ASSERT_TRUE(app.waitForCount(static_cast<size_t>(2 + slide)));
    }
    standin_->endShow(copy);
    // Six callbacks up to slide 4, and the stop is the seventh.
    ASSERT_TRUE(app.waitForCount(7));

    auto calls = app.callbacks();
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"detectedKeynoteLaunched", "startedPresenting", "slideDeck", "slideDeck",
                                               "slideDeck", "slideDeck", "stoppedPresenting"}));
    // The wait for seven callbacks makes the fixed indexes below valid, even if the comparison of
    // names has failed.
    const std::string presentation = calls[1].presentationId;
    EXPECT_TRUE(isCanonicalUUID(presentation)) << presentation;
    EXPECT_EQ(calls[1].path, deck.string());
    EXPECT_EQ(calls[1].archive, presentation + ".key");
    EXPECT_FALSE(calls[1].error);
    const fs::path presentationFolder = recordingFolder() / presentation;
    EXPECT_EQ(brv::test::readFile(presentationFolder / (presentation + ".key")), brv::test::readFile(deck));

    for (int64_t slide = 1; slide <= 4; ++slide) {
        // Slide 1 is calls[2] and slide 4 is calls[5], after the launched and started entries.
        const auto& call = calls[static_cast<size_t>(1 + slide)];
        SCOPED_TRACE(slide);
        EXPECT_EQ(call.presentationId, presentation);
        EXPECT_EQ(call.slide, slide);
        char name[32];
        // The number is padded to three digits: slide 2 gives slide.002.jpg.
        std::snprintf(name, sizeof name, "slide.%03lld.jpg", static_cast<long long>(slide));
        EXPECT_EQ(call.path, (presentationFolder / name).string());
        EXPECT_TRUE(isJpegFile(presentationFolder / name));
    }
    EXPECT_EQ(calls[6].presentationId, presentation);
    EXPECT_FALSE(calls[6].error) << calls[6].error->message();

    // Extraction on request from the saved copy, into a presentation folder of its own.
    const std::string again = "4B1D0E2C-3A5F-4E6D-8C7B-9A0F1E2D3C4B";
    const fs::path copyFolder = recordingFolder() / again;
    fs::create_directories(copyFolder);
    // Keeps the layout of a captured presentation, where folder and deck share the id:
    // <id>/<id>.key.
    fs::copy_file(presentationFolder / (presentation + ".key"), copyFolder / (again + ".key"));
    link.remoteObjectProxy().extractSlideFiles({"slide.002.jpg", "slide.003.jpg"},
                                               (copyFolder / (again + ".key")).string());
    // Two files were asked for but one callback answers the request, which makes eight in total.
    ASSERT_TRUE(app.waitForCount(8));
    auto extracted = app.callbacks().back();
    EXPECT_EQ(extracted.name, "extractedSlideFilesForPresentation");
    EXPECT_EQ(extracted.path, (copyFolder / (again + ".key")).string());
    EXPECT_FALSE(extracted.error);
    EXPECT_TRUE(isJpegFile(copyFolder / "slide.002.jpg"));
    EXPECT_TRUE(isJpegFile(copyFolder / "slide.003.jpg"));
    // Slide 1 was not asked for, so its absence shows that the list of names limits what is
    // written.
    EXPECT_FALSE(fs::exists(copyFolder / "slide.001.jpg"));
    // The text file is UTF-16 with the deck's texts in it.
    const std::string text = brv::test::readFile(copyFolder / (again + ".key.text.xml"));
    // The length must be given because the literal contains zero bytes; without it the string
    // would end after "S". Five letters of two bytes, low byte first, make 10.
    const std::string setup("S\0e\0t\0u\0p\0", 10);
    EXPECT_NE(text.find(setup), std::string::npos);
}

// A program that stops answering holds up its own calls only: while the
// watched copy's poll waits for its time-out, another client is answered at once.
TEST_F(DeckhandProcessTest, AProgramThatStopsAnsweringHoldsUpNoOtherClient) {
    standin_->launch("13.1");
    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, bus_->address().toStdString());
    startDetection(link, app);

    test::RecordingCaptureDelegate otherApp;
    KeynoteCaptureServiceConnection other(&otherApp, bus_->address().toStdString());
    // Sends one question from the second client and reports whether an answer came within 10 s.
    // Any reply counts, even one without a description, since the test is about being served and
    // not about the content.
    auto ask = [&] {
        bool answered = false;
        other.remoteObjectProxy().descriptionOfKeynoteWindowsWithReply(
            [&](const std::optional<std::string>&) { answered = true; });
        return brv::test::runEventLoopUntil([&] { return answered; }, std::chrono::seconds(10));
    };
    ASSERT_TRUE(ask()) << "the other client is served while the program answers";

    // The copy is polled several times a second, and a poll waits up to 30 s
    // for a stopped program: questions over a few seconds meet polls that wait.
    standin_->pause();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int answers = 0;
    // Goes on until both conditions are met: at least three answers and at least three seconds. If
    // answers took 2 s each, the time would be up after the second, and a third would still be
    // asked for.
    while (answers < 3 || std::chrono::steady_clock::now() < until) {
        // The 10 s limit in ask() is shorter than the 30 s a poll may wait, so a question stuck
        // behind such a poll fails here instead of passing late.
        ASSERT_TRUE(ask()) << "no answer within 10 s after " << answers << " answers";
        ++answers;
    }
    standin_->resume();
}

TEST_F(DeckhandProcessTest, IdsAndNamesThatLeadOutOfTheirFoldersAreRefused) {
    standin_->launch("13.1");
    test::RecordingCaptureDelegate app;
    KeynoteCaptureServiceConnection link(&app, bus_->address().toStdString());

    std::optional<brv::Error> startError;
    const std::string outside = (home_.path() / "Recordings" / "..").string();
    // Replacing the first three characters with "../" keeps the id at its usual 36 characters, so
    // its length alone does not give it away.
    link.remoteObjectProxy().startDetectionAndCaptureTo(outside, "../" + kProcessRecording.substr(3),
                                                        [&](const brv::Error& e) { startError = e; });
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return startError.has_value(); }));
    EXPECT_EQ(startError->domain(), KeynoteCaptureServiceErrorDomain);
    EXPECT_EQ(startError->code(), missingCaptureInput);

    // Calls straight on the bus, as any process of the user could make them.
    const std::string presentation = "0C0FFEE0-1234-4321-ABCD-0123456789AB";
    // A well-formed deck path, so that in the cases that use it the file name is the one thing to
    // refuse.
    const fs::path deck = recordingFolder() / presentation / (presentation + ".key");
    struct Case {
        QStringList names;
        std::string path;
    };
    // The first two cases have a bad file name, the last two a bad deck path. The second name
    // begins like a proper one, so checking its beginning is not enough. In the third the path
    // still ends in the right <id>.key, but its ".." leads out of the presentation's folder.
    const Case cases[] = {
        {{"../slide.001.jpg"}, deck.string()},
        {{"slide.001.jpg/../../x.jpg"}, deck.string()},
        {{"slide.001.jpg"}, (recordingFolder() / presentation / ".." / (presentation + ".key")).string()},
        {{"slide.001.jpg"}, (recordingFolder() / "../../etc" / (presentation + ".key")).string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Built by hand so that the request goes round the link's proxy and the service's own
        // checks must refuse it.
        QDBusMessage call =
            QDBusMessage::createMethodCall(QString::fromStdString(bus::serviceName()), bus::serviceObjectPath(),
                                           QString::fromStdString(bus::serviceInterface()), "extractSlideFiles");
        call << c.names << QString::fromStdString(c.path);
        QDBusMessage reply = observer_->call(call, QDBus::Block, 20000);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        // A call that timed out would also come back as an ErrorMessage; the error's name shows
        // that the service itself refused the arguments.
        EXPECT_EQ(reply.errorName().toStdString(), bus::invalidArgsErrorName);
    }
    EXPECT_FALSE(fs::exists(home_.path() / "x.jpg"));
    // A successful start creates this folder, as the first fixture test shows, so its absence
    // means the refusal came before anything was made on disk.
    EXPECT_FALSE(fs::exists(recordingFolder()));
}

}  // namespace
}  // namespace keynote
