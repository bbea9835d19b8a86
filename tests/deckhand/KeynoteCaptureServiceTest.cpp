// The capture object against in-process presentation programs, with the
// one clock injected: polls, slide reports, image checks and time-outs all
// run when the test moves the clock.

#include "deckhand/KeynoteCaptureService.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"
#include "deckhand/KeynoteSlideExtraction.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/deckhand/RecordingCaptureDelegate.h"
#include "tests/support/FakePresentationPrograms.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

namespace fs = std::filesystem;
using brv::scripting::FakeDeck;
using brv::scripting::FakePresentationPrograms;
using brv::scripting::FakeSlideContent;
using test::RecordingCaptureDelegate;

// The tests also use this id as the last part of the recording folder's path, so the folder a
// service is given and the id it is started with agree.
const std::string kRecordingId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Titles count from 1 while the vector counts from 0: deckOfSlides(3) gives "Slide 1" to "Slide
// 3", in step with the numbers goToSlide takes and with names such as slide.001.jpg. The deck's
// third field is its file content, which the first test reads back from the saved copy.
FakeDeck deckOfSlides(size_t count) {
    FakeDeck deck{"Talk.key", {}, "the presented deck"};
    deck.slides.resize(count);
    for (size_t i = 0; i < count; ++i) deck.slides[i].title = "Slide " + std::to_string(i + 1);
    return deck;
}

// One fake stands in for three parts of the environment, and it shares one clock and the main
// queue with the service. Services are locals of the test bodies, so a test can hold several, or
// drop one early, while the programs, clock and delegate live on.
class KeynoteCaptureServiceTest : public ::testing::Test {
protected:
    // The service is given nothing but the empty deck's path, so that path has to exist on disk
    // and also be known to the fake programs.
    void SetUp() override {
        fs::create_directories(dir_.path() / "bundle");
        std::ofstream(emptyDeck()) << "empty deck";
        programs_.placeDeckFile(emptyDeck().string(), FakeDeck{"empty.key", {}, "probe copy"});
    }

    fs::path emptyDeck() const { return dir_.path() / "bundle" / "empty.key"; }
    fs::path workingFolder() const { return dir_.path() / "working"; }
    fs::path recordingFolder() const { return dir_.path() / "recordings" / kRecordingId; }

    std::shared_ptr<KeynoteCaptureService> makeService() {
        KeynoteCaptureEnvironment environment{
            programs_, programs_, programs_, clock_, brv::dispatch::mainQueue(), workingFolder(), emptyDeck()};
        // Set here rather than left to the default, because the save probe test counts on it: no
        // answer after 119 s, an answer once 120 s have passed.
        environment.saveProbeTimeout = brv::Clock::Seconds(120);
        auto service = KeynoteCaptureService::create(environment, delegate_);
        EXPECT_TRUE(service);
        return service;
    }

    // Starts detection and lets its posted start run.
    std::shared_ptr<KeynoteCaptureService> startDetecting() {
        auto service = makeService();
        // The handler is called with errors, so a refused start fails the test here instead of
        // showing up later as missing callbacks.
        service->startDetectionAndCaptureTo(recordingFolder().string(), kRecordingId,
                                            [](const brv::Error& e) { ADD_FAILURE() << e.message(); });
        // Without this the first callback would still be pending when a test compares names
        // straight after the call.
        brv::test::processEvents();
        return service;
    }

    // Returns the handle that the other calls on the programs take. Called before startDetecting,
    // it gives a copy that detection finds already running; called after, a launch that arrives
    // while another copy may be watched.
    std::string launchKeynoteWithDeck(const std::string& version = "13.1", size_t slides = 3) {
        std::string copy = programs_.launch(keynoteBundleIdentifier, version);
        programs_.openDeck(copy, deckOfSlides(slides), "/decks/Talk.key");
        return copy;
    }

    // Moves the clock in small steps, letting posted work run between them.
    void advance(double seconds) { brv::test::advanceInSteps(clock_, seconds); }

    // As the first member it is built before the others and destroyed after them, so it covers the
    // whole life of the clock, the programs and the delegate. Tests read state changes and
    // warnings from it that no callback carries.
    brv::test::LogCapture log_;
    brv::test::TempDir dir_;
    brv::ManualClock clock_;
    FakePresentationPrograms programs_;
    std::shared_ptr<RecordingCaptureDelegate> delegate_ = std::make_shared<RecordingCaptureDelegate>();
};

// Follows one show from launch to stop. Seven callbacks are expected: the launch, the start, four
// slide reports and the stop. The slide reports carry the paths of images, and the files behind
// them are read only after the stop has come.
TEST_F(KeynoteCaptureServiceTest, ShowWithThreeSlideChangesGivesCallbacksDeckCopyAndImages) {
    std::string copy = launchKeynoteWithDeck();
    auto service = startDetecting();
    ASSERT_EQ(delegate_->names(), std::vector<std::string>{"detectedKeynoteLaunched"});

    programs_.startShow(copy);
    advance(0.3);
    // An ASSERT, since the next statement reads callback 1; callback 0 is the launch.
    ASSERT_GE(delegate_->count(), 2U);
    auto started = delegate_->callbacks()[1];
    EXPECT_EQ(started.name, "startedPresenting");
    EXPECT_EQ(started.path, "/decks/Talk.key");
    EXPECT_EQ(started.archive, started.presentationId + ".key");
    EXPECT_FALSE(started.error);
    fs::path presentationFolder = recordingFolder() / started.presentationId;
    // Read before the first slide change, so the deck copy has to come with the start of the show
    // and not with the images at its end.
    EXPECT_EQ(brv::test::readFile(presentationFolder / *started.archive), "the presented deck");

    advance(0.15);  // half an interval later: the first slide
    // Going back to slide 2 is deliberate: a slide shown before is reported again, so the expected
    // list is 1, 2, 3, 2. Image files go by slide number and not by report, which is why four
    // reports must leave no slide.004.jpg.
    for (int64_t slide : {2, 3, 2}) {
        programs_.goToSlide(copy, slide);
        advance(0.4);
    }
    programs_.endShow(copy);
    advance(0.3);
    EXPECT_EQ(delegate_->count(), 6U) << "the stop waits for the images";
    advance(0.6);
    // Moving the clock only makes the image check due. The check works on a queue of its own, so
    // its result has to be waited for.
    ASSERT_TRUE(delegate_->waitForCount(7));

    auto calls = delegate_->callbacks();
    std::vector<int64_t> slides;
    for (const auto& c : calls)
        if (c.name == "slideDeck") {
            slides.push_back(c.slide);
            EXPECT_EQ(c.presentationId, started.presentationId);
            EXPECT_EQ(fs::path(*c.path).parent_path(), presentationFolder);
            EXPECT_EQ(brv::test::readFile(*c.path).substr(0, 2), "\xFF\xD8") << *c.path << " is a JPEG";
        }
    EXPECT_EQ(slides, (std::vector<int64_t>{1, 2, 3, 2}));
    EXPECT_EQ(calls.back().name, "stoppedPresenting");
    EXPECT_EQ(calls.back().presentationId, started.presentationId);
    EXPECT_FALSE(calls.back().error);
    EXPECT_FALSE(fs::exists(presentationFolder / "slide.004.jpg")) << "only shown slides are collected";

    // Once the images are in, the detection watches for the next show.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return log_.count("Deckhand collecting -> watching") == 1; }));
    // Lines count as transitions only if they start with the prefix and contain an arrow, so other
    // log lines cannot upset the comparison, which is exact in both content and order.
    std::vector<std::string> transitions;
    for (const auto& line : log_.lines())
        if (line.rfind("Deckhand ", 0) == 0 && line.find(" -> ") != std::string::npos) transitions.push_back(line);
    EXPECT_EQ(transitions,
              (std::vector<std::string>{"Deckhand idle -> watching", "Deckhand watching -> presenting",
                                        "Deckhand presenting -> collecting", "Deckhand collecting -> watching"}));
}

// Brackets the time-out from both sides. When the first long step ends, the show has been over for
// 0.3 + 89 = 89.3 s and nothing may have come; 2 s later, at 91.3 s, the stop must be there with
// its error.
TEST_F(KeynoteCaptureServiceTest, ExportsThatNeverAppearEndWithCode5AfterTheTimeOut) {
    std::string copy = launchKeynoteWithDeck();
    // Set before the show starts, so that no image of this show can reach the disk.
    programs_.setExportsWritten(copy, false);
    auto service = startDetecting();
    programs_.startShow(copy);
    advance(0.5);
    programs_.endShow(copy);
    advance(0.3);
    // Counted after the show has ended and the last poll has run, so a late slide report is not
    // taken for the answer.
    size_t before = delegate_->count();
    advance(89);
    EXPECT_EQ(delegate_->count(), before) << "no answer before the time-out";
    advance(2);
    ASSERT_TRUE(delegate_->waitForCount(before + 1));
    auto stopped = delegate_->callbacks().back();
    EXPECT_EQ(stopped.name, "stoppedPresenting");
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.error->domain(), KeynoteCaptureServiceErrorDomain);
    EXPECT_EQ(stopped.error->code(), 5);
}

// The show is never ended by hand here: the quit has to end it. Two things follow at different
// times. The terminate callback comes at once, while the stop waits for images that a program no
// longer running cannot deliver, and so carries code 5.
TEST_F(KeynoteCaptureServiceTest, ProgramQuittingDuringShowStopsPresentationBeforeTerminateAndTimesOut) {
    std::string copy = launchKeynoteWithDeck();
    auto service = startDetecting();
    programs_.startShow(copy);
    advance(0.5);
    programs_.quit(copy);
    brv::test::processEvents();
    EXPECT_EQ(delegate_->names().back(), "detectedKeynoteTerminated");
    // Checked before the clock moves again. A count of 1 shows that the end of the presentation
    // was handled together with the quit and not by a later poll.
    EXPECT_EQ(service->slideImageMonitorCount(), 1U) << "the presentation ended and its monitor started first";
    size_t before = delegate_->count();
    advance(91);
    ASSERT_TRUE(delegate_->waitForCount(before + 1));
    EXPECT_EQ(delegate_->callbacks().back().name, "stoppedPresenting");
    EXPECT_EQ(delegate_->callbacks().back().error->code(), 5);
}

// The watch stays with the copy found first, here 12.2, whatever is launched after it. Neither the
// higher version 13.0 nor a running show moves it; the quit of the watched copy does.
TEST_F(KeynoteCaptureServiceTest, SecondNewerCopyIsIgnoredUntilTheWatchedOneQuits) {
    std::string first = launchKeynoteWithDeck("12.2");
    auto service = startDetecting();
    std::string second = launchKeynoteWithDeck("13.0");
    brv::test::processEvents();
    EXPECT_EQ(delegate_->names(), std::vector<std::string>{"detectedKeynoteLaunched"});
    EXPECT_EQ(log_.count("More than 1 running Keynote application? Using the last."), 1U);

    // A show in the copy that is not watched is not seen.
    programs_.startShow(second);
    // Half a second is longer than the 0.3 s in which other tests see a show start, so a count
    // that stays at 1 means the show was passed over and not merely late.
    advance(0.5);
    EXPECT_EQ(delegate_->count(), 1U);

    programs_.quit(first);
    brv::test::processEvents();
    advance(0.3);
    auto names = delegate_->names();
    // The switch shows up as a second launch with no terminate before it, so a client must not
    // expect the two callbacks to come in pairs.
    EXPECT_EQ(std::count(names.begin(), names.end(), "detectedKeynoteTerminated"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "detectedKeynoteLaunched"), 2) << "the other copy is watched";
    EXPECT_EQ(names.back(), "slideDeck") << "and its running show is seen";
}

// Covers two kinds of refusal. 6.2 and 5.3 are proper versions that capture does not take,
// although the install helper counts 5.3 as fit for the legacy plug-in; "thirteen" and a missing
// version cannot be read as versions at all.
TEST_F(KeynoteCaptureServiceTest, UnsupportedAndUnparsableVersionsCauseNoCallback) {
    for (const char* version : {"6.2", "5.3", "thirteen"}) programs_.launch(keynoteBundleIdentifier, version);
    // Launched apart from the loop, which runs over C strings and has no way to say "no version".
    programs_.launch(keynoteBundleIdentifier, std::nullopt);
    auto service = startDetecting();
    advance(1);
    EXPECT_EQ(delegate_->count(), 0U);
    EXPECT_FALSE(service->isKeynoteRunning());
}

// The main queue's state takes no lock: a call from any other thread stops
// the program in every build rather than corrupt it.
TEST_F(KeynoteCaptureServiceTest, CallsOffTheMainQueueStopTheProgram) {
    // In this style GoogleTest starts the test program anew for each death check and runs this
    // test up to that point, instead of only forking a process in which other threads may already
    // be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto service = makeService();
    AutomaticTermination termination(clock_, brv::dispatch::mainQueue(), brv::Clock::Seconds(30), [] {});
    // The lambdas capture by reference, so service and termination must outlive this table. The
    // first two calls go to the service, the other two to the termination object, which keeps to
    // the same queue rule.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"setKeynotePollingInterval", [&] { service->setKeynotePollingInterval(1); }},
        {"stopPresenting", [&] { service->stopPresenting(); }},
        {"connectionOpened", [&] { termination.connectionOpened(); }},
        {"disableAutomaticTermination", [&] { termination.disableAutomaticTermination("test"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The queue is created inside the statement, so its thread exists only in the child
        // process that is meant to die. The second argument is matched against what the child
        // writes to its error output.
        EXPECT_DEATH(
            {
                brv::dispatch::SerialQueue elsewhere("test.elsewhere");
                elsewhere.sync(call);
            },
            "called off the queue");
    }
}

TEST_F(KeynoteCaptureServiceTest, StartWithoutFolderOrIdAnswersCode2) {
    auto service = makeService();
    std::vector<brv::Error> replies;
    // Each of the two calls leaves out one argument. Replies arrive in the order of the calls, so
    // replies[0] belongs to the missing folder and replies[1] to the missing id.
    service->startDetectionAndCaptureTo(std::nullopt, kRecordingId, [&](const brv::Error& e) { replies.push_back(e); });
    service->startDetectionAndCaptureTo(recordingFolder().string(), std::nullopt,
                                        [&](const brv::Error& e) { replies.push_back(e); });
    EXPECT_TRUE(replies.empty()) << "answers come later";
    brv::test::processEvents();
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0], missingFileURLError());
    EXPECT_EQ(replies[0].code(), 2);
    EXPECT_EQ(replies[0].localizedDescription(),
              "Requested to start capturing with a nil file URL for the content capture directory.");
    EXPECT_EQ(replies[1].localizedDescription(),
              "Requested to start capturing with a nil recording ID for the working directory.");
}

// A recording folder is what it is, not what it is called: a link in its
// place or on its way leads nowhere the service writes.
TEST_F(KeynoteCaptureServiceTest, RecordingFolderReachedThroughALinkIsRefusedAndNothingLandsElsewhere) {
    // The folder behind the links is real and already has the recording id as its name. Both cases
    // therefore resolve to an existing directory when links are followed, and a refusal cannot
    // come from a path that is simply missing.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere / kRecordingId);
    struct Case {
        const char* what;
        fs::path folder;
        std::function<void()> plant;
        long code;
        std::string domain;
    };
    // The two cases differ in where the link sits and so in the error. A link as the last part of
    // the path gives the service's own code; a link higher up gives ENOTDIR in the Cocoa domain.
    // Code that handles refusals has to expect both.
    const Case cases[] = {
        {"the folder is a link", dir_.path() / "a" / kRecordingId,
         [&] {
             fs::create_directories(dir_.path() / "a");
             fs::create_directory_symlink(elsewhere / kRecordingId, dir_.path() / "a" / kRecordingId);
         },
         capturePathNotADirectory, KeynoteCaptureServiceErrorDomain},
        {"a folder on its way is a link", dir_.path() / "b" / kRecordingId,
         [&] { fs::create_directory_symlink(elsewhere, dir_.path() / "b"); }, ENOTDIR, "NSCocoaErrorDomain"},
    };
    // Keeps both services alive past the loop. The show below must run while they exist, or an
    // empty folder would prove nothing.
    std::vector<std::shared_ptr<KeynoteCaptureService>> services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        auto service = services.emplace_back(makeService());
        std::vector<brv::Error> replies;
        service->startDetectionAndCaptureTo(c.folder.string(), kRecordingId,
                                            [&](const brv::Error& e) { replies.push_back(e); });
        brv::test::processEvents();
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].domain(), c.domain);
        EXPECT_EQ(replies[0].code(), c.code);
    }
    std::string copy = launchKeynoteWithDeck();
    programs_.startShow(copy);
    advance(0.5);
    EXPECT_TRUE(fs::is_empty(elsewhere / kRecordingId)) << "no presentation folder behind the link";
}

// Without the playing property a show is told by a window as large as a screen. The first half
// leaves the window as the fake makes it and is found; the second makes it 1919 wide on a screen
// of 1920 and must not be.
TEST_F(KeynoteCaptureServiceTest, ShowFoundByWindowSizeWithoutPlayingProperty) {
    std::string copy = launchKeynoteWithDeck();
    programs_.setHasPlayingProperty(copy, false);
    programs_.setScreens({{1920, 1080}});
    auto service = startDetecting();
    programs_.startShow(copy);
    advance(0.3);
    EXPECT_EQ(delegate_->names().at(1), "startedPresenting");

    // A window one point smaller than the screen is no show.
    auto other = std::make_shared<RecordingCaptureDelegate>();
    // A second set of programs with its own delegate keeps the two shows apart. The clock and the
    // main queue are shared, so one advance drives both services.
    FakePresentationPrograms smaller;
    std::string small = smaller.launch(keynoteBundleIdentifier, "13.1");
    smaller.openDeck(small, deckOfSlides(1), "/decks/a.key");
    smaller.setHasPlayingProperty(small, false);
    smaller.setScreens({{1920, 1080}});
    smaller.setShowWindowSize(small, brv::scripting::Size{1919, 1080});
    smaller.startShow(small);
    // Built by hand because makeService ties a service to the fixture's programs and delegate.
    KeynoteCaptureEnvironment environment{smaller,         smaller,    smaller, clock_, brv::dispatch::mainQueue(),
                                          workingFolder(), emptyDeck()};
    auto second = KeynoteCaptureService::create(environment, other);
    second->startDetectionAndCaptureTo((dir_.path() / kRecordingId).string(), kRecordingId, nullptr);
    brv::test::processEvents();
    advance(0.3);
    // The launch has to be in the list. It shows that the second service was watching, so the
    // missing start comes from the window's size and not from detection that did not run.
    EXPECT_EQ(other->names(), std::vector<std::string>{"detectedKeynoteLaunched"});
}

// The probe runs without detection having been started: a running program and the empty deck are
// enough.
TEST_F(KeynoteCaptureServiceTest, SaveProbeSucceedsAndRemovesItsCopy) {
    launchKeynoteWithDeck();
    auto service = makeService();
    service->waitForSavingToCompleteAsync();
    ASSERT_TRUE(delegate_->waitForCount(1));
    EXPECT_EQ(delegate_->names(), std::vector<std::string>{"savedArchiveDocuments"});
    // is_empty throws for a path that does not exist, so the temp folder itself has to stay while
    // its content goes.
    EXPECT_TRUE(fs::is_empty(workingFolder() / "temp")) << "the probe copy is removed after use";
}

// Two ways to fail lead to the same callback and code: the program goes away, which is noticed
// within about a second, or it stays and writes nothing, which takes the full time-out.
TEST_F(KeynoteCaptureServiceTest, SaveProbeFailsWithCode6WhenTheProgramQuitsOrTimesOut) {
    std::string copy = launchKeynoteWithDeck();
    programs_.setSavesWritten(copy, false);
    auto service = makeService();
    service->waitForSavingToCompleteAsync();
    // Waits for the save command, so that the quit falls in the middle of the probe and not before
    // it.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        auto commands = programs_.commands();
        return std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("save"); });
    }));
    programs_.quit(copy);
    advance(1.05);
    ASSERT_TRUE(delegate_->waitForCount(1));
    EXPECT_EQ(delegate_->callbacks()[0].name, "failedToSaveArchiveDocumentError");
    EXPECT_EQ(delegate_->callbacks()[0].error->code(), 6);
    EXPECT_EQ(log_.count("Failed to launch Keynote to detect save status"), 1U);

    // A program that runs but never writes: the overall time-out.
    std::string stuck = launchKeynoteWithDeck();
    programs_.setSavesWritten(stuck, false);
    // The same service probes again, so a failed probe must leave it fit for another.
    service->waitForSavingToCompleteAsync();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return log_.count("File doesn't exist") >= 1; }));
    // 119 s stays within the 120 s that makeService sets, and 2.1 s more makes 121.1. The second
    // failure thus comes from the overall time-out, with the program still running.
    advance(119);
    EXPECT_EQ(delegate_->count(), 1U);
    advance(2.1);
    ASSERT_TRUE(delegate_->waitForCount(2));
    EXPECT_EQ(delegate_->callbacks()[1].error->code(), 6);
}

// Adds a presentation that has been saved already: a folder named by its id, holding a deck of the
// same name. An extraction is given the deck's path alone and puts the text file and images beside
// the deck.
class KeynoteCaptureExtractionTest : public KeynoteCaptureServiceTest {
protected:
    std::string presentationId_ = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    fs::path deckPath() const { return recordingFolder() / presentationId_ / (presentationId_ + ".key"); }
    // The base class runs first, as it sets up the empty deck every service is given. The saved
    // deck is then written to disk and also made known to the programs with three slides, so
    // slide.001 to slide.003 can be exported and slide.009 cannot.
    void SetUp() override {
        KeynoteCaptureServiceTest::SetUp();
        fs::create_directories(deckPath().parent_path());
        std::ofstream(deckPath()) << "saved deck";
        programs_.placeDeckFile(deckPath().string(), deckOfSlides(3));
        launchKeynoteWithDeck();
    }
    // Lists what extractions have in the working folder; temp belongs to the save probe and is
    // left out. The iterator throws if the working folder does not exist, so call this once it
    // does.
    std::vector<fs::path> workingEntries() const {
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(workingFolder()))
            if (e.path().filename() != "temp") entries.push_back(e.path());
        return entries;
    }
};

TEST_F(KeynoteCaptureExtractionTest, WritesTextFileAndRequestedImagesThenRemovesWorkingFolder) {
    auto service = makeService();
    // The names choose the slides: of the three in the deck, 1 and 3 are asked for, and
    // slide.002.jpg must stay out of the presentation folder.
    service->extractSlideFiles({"slide.001.jpg", "slide.003.jpg"}, deckPath().string());
    advance(0.5);
    ASSERT_TRUE(delegate_->waitForCount(1));
    auto answer = delegate_->callbacks()[0];
    EXPECT_EQ(answer.name, "extractedSlideFilesForPresentation");
    EXPECT_EQ(answer.path, deckPath().string());
    EXPECT_FALSE(answer.error);
    fs::path folder = deckPath().parent_path();
    EXPECT_TRUE(fs::exists(folder / "slide.001.jpg"));
    EXPECT_TRUE(fs::exists(folder / "slide.003.jpg"));
    EXPECT_FALSE(fs::exists(folder / "slide.002.jpg"));
    std::string text = brv::test::readFile(folder / (presentationId_ + ".key.text.xml"));
    // FF FE is the byte order mark of little-endian UTF-16, so the text file must start with it.
    EXPECT_EQ(text.substr(0, 2), "\xFF\xFE");
    // The answer may come before the cleaning up is done, so this polls instead of looking once.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return workingEntries().empty(); }))
        << "the extraction's working folder is removed after use";
}

// The three-slide deck can give slide.002.jpg but no slide.009.jpg. The image that exists is moved
// into place early, while the answer waits for the time-out: 0.5 s and 90.5 s make 91 s in all.
TEST_F(KeynoteCaptureExtractionTest, SlideBeyondTheDeckGivesCode5AndKeepsTheOthers) {
    auto service = makeService();
    service->extractSlideFiles({"slide.002.jpg", "slide.009.jpg"}, deckPath().string());
    advance(0.5);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return fs::exists(deckPath().parent_path() / "slide.002.jpg"); }));
    advance(90.5);
    ASSERT_TRUE(delegate_->waitForCount(1));
    EXPECT_EQ(delegate_->callbacks()[0].error->code(), 5);
}

// Goes through the listener, which builds a service for the connection with delegate_ as its
// remote end. The request for slide.009.jpg keeps the extraction open until the time-out, so the
// connection can drop in the middle of it.
TEST_F(KeynoteCaptureExtractionTest, ClientVanishingMidExtractionGetsNothingAndLeavesNoWorkingFolder) {
    ServiceDelegate listener(
        [this](std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
            KeynoteCaptureEnvironment environment{
                programs_, programs_, programs_, clock_, brv::dispatch::mainQueue(), workingFolder(), emptyDeck()};
            return KeynoteCaptureService::create(environment, std::move(remote));
        },
        nullptr);
    listener.acceptNewConnection("client-1", delegate_);
    listener.exportedObject("client-1")->extractSlideFiles({"slide.001.jpg", "slide.009.jpg"}, deckPath().string());
    advance(1);
    // The check on the monitor's own queue has moved what arrived.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return fs::exists(deckPath().parent_path() / "slide.001.jpg"); }));
    listener.connectionInvalidated("client-1");
    EXPECT_EQ(listener.connectionCount(), 0U);
    // With the 1 s before the drop this makes 91 s, past the time-out. The extraction has then had
    // its chance to answer, and a count of 0 means the answer was held back.
    advance(90);
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return workingEntries().empty(); }));
    brv::test::processEvents();
    EXPECT_EQ(delegate_->count(), 0U);
}

// A service that goes mid-extraction (its connection closed) cancels the
// extraction: no check of it is left on the clock, and its deck is closed
// and its working folder removed at once instead of after the time-out.
TEST_F(KeynoteCaptureExtractionTest, ServiceGoingMidExtractionStopsItsChecksAndCleansUpAtOnce) {
    auto service = makeService();
    service->extractSlideFiles({"slide.001.jpg", "slide.009.jpg"}, deckPath().string());
    advance(1);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return fs::exists(deckPath().parent_path() / "slide.001.jpg"); }));
    // Work already queued may hold the service a little longer than this test does, so its end is
    // watched through a weak pointer. The checks below hold only once it is really gone.
    std::weak_ptr<KeynoteCaptureService> gone = service;
    service.reset();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return gone.expired(); }));

    // Looked at without waiting and without moving the clock: the folder has to be gone by the
    // time the service is.
    EXPECT_TRUE(workingEntries().empty());
    // Returns false when nothing is scheduled. The clock is shared, so a call left behind by any
    // part of the service would show here.
    EXPECT_FALSE(clock_.advanceToNextCall()) << "an image check still waits on the clock";
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] {
        auto commands = programs_.commands();
        return std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.starts_with("close"); });
    })) << "the extraction's deck is closed";
    brv::test::processEvents();
    EXPECT_EQ(delegate_->count(), 0U);
}

// A link planted where the text file or its temporary would go is not
// written through: the file lands in the presentation folder itself.
TEST_F(KeynoteCaptureExtractionTest, TextFileIsNotWrittenThroughPlantedLinks) {
    const fs::path folder = deckPath().parent_path();
    const std::string textName = presentationId_ + ".key.text.xml";
    const fs::path victim = dir_.path() / "victim";
    const fs::path otherVictim = dir_.path() / "other-victim";
    // The two files differ in content and each has its own link, so a failure tells whether the
    // temporary's name or the final name was followed.
    std::ofstream(victim) << "keep me";
    std::ofstream(otherVictim) << "keep me too";
    fs::create_symlink(victim, folder / (textName + ".partial"));
    fs::create_symlink(otherVictim, folder / textName);

    auto service = makeService();
    service->extractSlideFiles({"slide.001.jpg"}, deckPath().string());
    advance(0.5);
    ASSERT_TRUE(delegate_->waitForCount(1));
    EXPECT_EQ(brv::test::readFile(victim), "keep me");
    EXPECT_EQ(brv::test::readFile(otherVictim), "keep me too");
    // symlink_status looks at the entry itself. Plain status would follow a link that was still
    // there and report its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / textName)));
    EXPECT_EQ(brv::test::readFile(folder / textName).substr(0, 2), "\xFF\xFE");
}

// Called in-process the service has no bus check before it: a presentation
// folder that is a link keeps the extraction's files out of where it leads.
TEST_F(KeynoteCaptureExtractionTest, PresentationFolderThatIsALinkGetsNoFiles) {
    const fs::path elsewhere = dir_.path() / "elsewhere" / presentationId_;
    fs::create_directories(elsewhere.parent_path());
    // The real folder is moved and a link put in its place, so the deck's path still resolves.
    // What is tested is the refusal to write through the link, not a deck that cannot be found.
    fs::rename(deckPath().parent_path(), elsewhere);
    fs::create_directory_symlink(elsewhere, deckPath().parent_path());

    auto service = makeService();
    service->extractSlideFiles({"slide.001.jpg"}, deckPath().string());
    advance(91);
    ASSERT_TRUE(delegate_->waitForCount(1));
    // A refused folder looks to the client like images that did not arrive: the answer comes after
    // the time-out and with the same code.
    EXPECT_EQ(delegate_->callbacks()[0].error->code(), slideImagesMissing);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
    // The exact list matters: besides the image, the text file and any temporary must be missing
    // too.
    EXPECT_EQ(names, std::vector<std::string>{presentationId_ + ".key"});
}

// Three folders lie side by side, and only the one with a UUID for a name goes, along with
// everything in it. The save probe's temp folder and a folder of another name must survive with
// their content.
TEST_F(KeynoteCaptureExtractionTest, WorkingFoldersThatAKilledRunLeftGoAtTheNextStart) {
    const fs::path left = workingFolder() / "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    fs::create_directories(left / "slide");
    std::ofstream(left / "slide" / "slide.001.jpg") << "half an export";
    fs::create_directories(workingFolder() / "temp");
    std::ofstream(workingFolder() / "temp" / "probe.key") << "probe";
    fs::create_directories(workingFolder() / "not-ours");

    KeynoteSlideExtraction::removeLeftoverWorkingFolders(workingFolder());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(workingFolder() / "temp" / "probe.key"));
    EXPECT_TRUE(fs::exists(workingFolder() / "not-ours"));
}

}  // namespace
}  // namespace keynote
