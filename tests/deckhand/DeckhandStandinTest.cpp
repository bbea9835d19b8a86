// The capture object driving the presentation programs' stand-in over the
// bus, on an injected clock: the faults of a real program (it quits during
// a show or during the save probe, its exports never appear, a second newer
// copy starts, the client goes while an extraction runs) and the
// installation checks over the stand-in's copies.

#include <QDBusConnection>

#include <gtest/gtest.h>

#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureService.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"
#include "deckhand/KeynoteInstallHelper.h"
#include "deckhand/ServiceDelegate.h"
#include "scripting/DBusPresentationPrograms.h"
#include "tests/deckhand/RecordingCaptureDelegate.h"
#include "tests/support/PresentationStandinProcess.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

namespace fs = std::filesystem;

const std::string kStandinRecording = "5D0C4E61-7F2A-4B8E-A1C3-9E8D7F6A5B4C";
// Names both the presentation folder and the deck inside it for the extraction tests. The show
// tests take their presentation id from the callbacks instead.
const std::string kStandinPresentation = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF";

class DeckhandStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        standin_ = std::make_unique<brv::test::PresentationStandinProcess>();
        ASSERT_TRUE(standin_->isReady()) << standin_->output();
        programs_ =
            std::make_unique<brv::scripting::DBusPresentationPrograms>(standin_->connection(), standin_->serviceName());
        fs::create_directories(dir_.path() / "decks");
        // The folder has to exist first, since copy_file does not create parents. Programs open
        // this copy and leave the shared fixture alone.
        fs::copy_file(std::string(PRESENTATION_STANDIN_FIXTURES) + "/Talk.key", deck());
    }

    fs::path deck() const { return dir_.path() / "decks" / "Talk.key"; }
    fs::path workingFolder() const { return dir_.path() / "working"; }
    fs::path recordingFolder() const { return dir_.path() / "recordings" / kStandinRecording; }

    KeynoteCaptureEnvironment environment() {
        KeynoteCaptureEnvironment environment{*programs_,
                                              *programs_,
                                              *programs_,
                                              clock_,
                                              brv::dispatch::mainQueue(),
                                              workingFolder(),
                                              std::string(PRESENTATION_STANDIN_FIXTURES) + "/empty.key"};
        // The save probe tests count on this value: they expect silence at 58 seconds and a
        // failure by 61.1.
        environment.saveProbeTimeout = brv::Clock::Seconds(60);
        return environment;
    }

    // Any error reported for the start fails the test. Posted work gets a turn before the return,
    // so a copy launched earlier can be found. The caller keeps the result for as long as
    // detection is to run.
    std::shared_ptr<KeynoteCaptureService> startDetecting() {
        auto service = KeynoteCaptureService::create(environment(), delegate_);
        EXPECT_TRUE(service);
        service->startDetectionAndCaptureTo(recordingFolder().string(), kStandinRecording,
                                            [](const brv::Error& e) { ADD_FAILURE() << e.message(); });
        brv::test::processEvents();
        return service;
    }

    std::string launchWithDeck(const std::string& version = "13.1") {
        std::string copy = standin_->launch(version);
        standin_->openDeck(copy, deck().string());
        return copy;
    }

    // Sends one command with one setting for a single copy; setExportsWritten with written set to
    // false, for example, makes that copy take export requests without producing files.
    void setForCopy(const std::string& copy, const char* command, const char* key, const QVariant& value) {
        standin_->control(command, {{"instance", standin_->q(copy)}, {key, value}});
    }

    // Moves the clock in small steps, letting posted work and the bus's
    // notices run between them.
    void advance(double seconds) { brv::test::advanceInSteps(clock_, seconds); }

    size_t saveCommands() {
        auto commands = standin_->control("commands").value("commands").toList();
        return static_cast<size_t>(std::count_if(commands.begin(), commands.end(),
                                                 [](const QVariant& c) { return c.toString().startsWith("save "); }));
    }

    // Waits for the stand-in's notice of a launch or quit to reach the service.
    bool waitForNames(size_t count) { return delegate_->waitForCount(count); }

    brv::test::TempDir dir_;
    brv::ManualClock clock_;
    std::unique_ptr<brv::test::PresentationStandinProcess> standin_;
    // Works over the connection of standin_, so it is declared after it and destroyed before it.
    std::unique_ptr<brv::scripting::DBusPresentationPrograms> programs_;
    // Shared because the service takes the delegate as a shared pointer, while the test goes on
    // reading what was recorded.
    std::shared_ptr<test::RecordingCaptureDelegate> delegate_ = std::make_shared<test::RecordingCaptureDelegate>();
};

TEST_F(DeckhandStandinTest, ProgramQuittingDuringAShowEndsItWithCode5AfterTheImageTimeOut) {
    std::string copy = launchWithDeck();
    auto service = startDetecting();
    standin_->startShow(copy);
    advance(0.5);
    ASSERT_EQ(delegate_->names(),
              (std::vector<std::string>{"detectedKeynoteLaunched", "startedPresenting", "slideDeck"}));

    standin_->quit(copy);
    // The quit has to reach the service before the clock moves, or the 89 seconds could pass while
    // the service still believes the program is running.
    ASSERT_TRUE(waitForNames(4));
    EXPECT_EQ(delegate_->names().back(), "detectedKeynoteTerminated");
    // The image of slide 1 has already come, yet the show is not closed at once. Nothing is heard
    // 89 seconds after the quit, and the stop with its error arrives by 91.
    advance(89);
    EXPECT_EQ(delegate_->count(), 4U) << "no answer before the time-out";
    advance(2);
    ASSERT_TRUE(waitForNames(5));
    auto stopped = delegate_->callbacks().back();
    EXPECT_EQ(stopped.name, "stoppedPresenting");
    // Callback 1 is startedPresenting, so the stop must name the same presentation as the start.
    EXPECT_EQ(stopped.presentationId, delegate_->callbacks()[1].presentationId);
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.error->domain(), KeynoteCaptureServiceErrorDomain);
    EXPECT_EQ(stopped.error->code(), slideImagesMissing);
}

TEST_F(DeckhandStandinTest, ExportsThatNeverAppearEndTheShowWithCode5AfterTheTimeOut) {
    std::string copy = launchWithDeck();
    // Set before the show begins, so not even the first slide gets an image.
    setForCopy(copy, "setExportsWritten", "written", false);
    auto service = startDetecting();
    standin_->startShow(copy);
    advance(0.5);
    standin_->goToSlide(copy, 2);
    advance(0.5);
    standin_->endShow(copy);
    advance(0.3);
    // Taken after the show has ended, so the checks below do not depend on how many callbacks the
    // show itself gave. With the 0.3 seconds above, the service is still silent 89.3 seconds after
    // the end and has answered by 91.3.
    const size_t before = delegate_->count();
    advance(89);
    EXPECT_EQ(delegate_->count(), before);
    advance(2);
    ASSERT_TRUE(waitForNames(before + 1));
    auto stopped = delegate_->callbacks().back();
    EXPECT_EQ(stopped.name, "stoppedPresenting");
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.error->code(), slideImagesMissing);
}

TEST_F(DeckhandStandinTest, SaveProbeSucceedsRemovesItsCopyAndFailsWithCode6WhenTheProgramQuits) {
    std::string copy = launchWithDeck();
    auto service = KeynoteCaptureService::create(environment(), delegate_);
    service->waitForSavingToCompleteAsync();
    ASSERT_TRUE(waitForNames(1));
    EXPECT_EQ(delegate_->names().back(), "savedArchiveDocuments");
    // The temp folder itself has to stay, since is_empty throws for a path that does not exist.
    EXPECT_TRUE(fs::is_empty(workingFolder() / "temp")) << "the probe copy is removed after use";

    setForCopy(copy, "setSavesWritten", "written", false);
    service->waitForSavingToCompleteAsync();
    // The program quits once it has been asked to save; quitting before
    // that, the probe's next call would launch it again.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return saveCommands() == 2; }));
    // With the program alive and no file written, the probe keeps waiting and the count stays at
    // the one success from before.
    advance(2.1);
    EXPECT_EQ(delegate_->count(), 1U) << "still waiting for the copy";
    standin_->quit(copy);
    // About 4.2 seconds have passed on the clock since the second probe began, far below the 60
    // allowed, so the failure comes from the quit and not from the time-out.
    advance(2.1);
    ASSERT_TRUE(waitForNames(2));
    EXPECT_EQ(delegate_->callbacks().back().name, "failedToSaveArchiveDocumentError");
    EXPECT_EQ(delegate_->callbacks().back().error->code(), keynoteStoppedWhileSaving);
}

TEST_F(DeckhandStandinTest, SaveProbeOfAProgramThatNeverWritesEndsWithCode6AtTheOverallTimeOut) {
    std::string copy = launchWithDeck();
    setForCopy(copy, "setSavesWritten", "written", false);
    auto service = KeynoteCaptureService::create(environment(), delegate_);
    service->waitForSavingToCompleteAsync();
    advance(58);
    EXPECT_EQ(delegate_->count(), 0U);
    // 58 and 3.1 make 61.1 seconds, past the 60 set in environment(). The program is still
    // running, yet the error is the same as for one that quit.
    advance(3.1);
    ASSERT_TRUE(waitForNames(1));
    EXPECT_EQ(delegate_->callbacks().back().name, "failedToSaveArchiveDocumentError");
    EXPECT_EQ(delegate_->callbacks().back().error->code(), keynoteStoppedWhileSaving);
}

TEST_F(DeckhandStandinTest, ASecondNewerCopyIsWatchedOnlyOnceTheFirstHasQuit) {
    std::string first = launchWithDeck("12.2");
    auto service = startDetecting();
    std::string second = launchWithDeck("14.0");
    advance(0.5);
    // The second copy's launch is not reported while the first is being watched, although its
    // version is higher.
    EXPECT_EQ(delegate_->names(), std::vector<std::string>{"detectedKeynoteLaunched"});

    standin_->startShow(second);
    advance(0.5);
    EXPECT_EQ(delegate_->count(), 1U) << "a show in the copy not watched is not seen";

    standin_->quit(first);
    // Waits for at least two because the move to the second copy can bring its launch and its
    // running show close together.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return delegate_->count() >= 2; }));
    advance(0.5);
    auto names = delegate_->names();
    // The first copy's quit is not reported as a termination, because the service goes over to the
    // other copy and reports that as a second launch. The show started there earlier is then
    // picked up.
    EXPECT_EQ(std::count(names.begin(), names.end(), "detectedKeynoteTerminated"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "detectedKeynoteLaunched"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "startedPresenting"), 1) << "the other copy's show is seen";
}

TEST_F(DeckhandStandinTest, ExtractionWritesTheTextFileAndTheRequestedImagesOnly) {
    // Laid out as the document check demands: a recording folder, a presentation folder, and a
    // deck named after the latter.
    const fs::path saved = recordingFolder() / kStandinPresentation / (kStandinPresentation + ".key");
    fs::create_directories(saved.parent_path());
    fs::copy_file(deck(), saved);
    // Launched without a deck, so the extraction has to open the saved one itself.
    standin_->launch("13.1");
    auto service = KeynoteCaptureService::create(environment(), delegate_);
    service->extractSlideFiles({"slide.001.jpg", "slide.004.jpg"}, saved.string());
    advance(0.6);
    ASSERT_TRUE(waitForNames(1));
    auto answer = delegate_->callbacks()[0];
    EXPECT_EQ(answer.name, "extractedSlideFilesForPresentation");
    EXPECT_EQ(answer.path, saved.string());
    EXPECT_FALSE(answer.error);
    const fs::path folder = saved.parent_path();
    for (const char* name : {"slide.001.jpg", "slide.004.jpg"}) {
        std::string bytes = brv::test::readFile(folder / name);
        // JPEG data begins with these three bytes, so the files hold real images and not just the
        // right names.
        EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << name;
    }
    EXPECT_FALSE(fs::exists(folder / "slide.002.jpg"));
    std::string text = brv::test::readFile(folder / (kStandinPresentation + ".key.text.xml"));
    EXPECT_FALSE(text.empty());
    // The working folder of the extraction goes once it is done.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] {
        // Polled because the removal may come after the answer. The temp folder may stay; any
        // other entry counts as left over.
        for (const auto& entry : fs::directory_iterator(workingFolder()))
            if (entry.path().filename() != "temp") return false;
        return true;
    }));
}

TEST_F(DeckhandStandinTest, ClientVanishingMidExtractionHearsNothingAndTheWorkIsCleanedUp) {
    const fs::path saved = recordingFolder() / kStandinPresentation / (kStandinPresentation + ".key");
    fs::create_directories(saved.parent_path());
    fs::copy_file(deck(), saved);
    std::string copy = standin_->launch("13.1");
    // Without exports the extraction cannot finish, so it is still under way when the client goes.
    setForCopy(copy, "setExportsWritten", "written", false);
    // The listener calls this for a new connection, and the service made here reports to that
    // client's delegate.
    ServiceDelegate listener(
        [this](std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
            return KeynoteCaptureService::create(environment(), std::move(remote));
        },
        nullptr);
    listener.acceptNewConnection("client-1", delegate_);
    listener.exportedObject("client-1")->extractSlideFiles({"slide.001.jpg"}, saved.string());
    advance(1);
    listener.connectionInvalidated("client-1");
    // Long enough for a wait on exports to run out, so the clean-up is checked even where it comes
    // with the time-out.
    advance(91);
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] {
        for (const auto& entry : fs::directory_iterator(workingFolder()))
            if (entry.path().filename() != "temp") return false;
        return true;
    }));
    // Lets a late answer arrive before the count is checked; a zero taken too early would prove
    // nothing.
    brv::test::processEvents();
    EXPECT_EQ(delegate_->count(), 0U);
    // The deck the extraction opened is closed again.
    auto commands = standin_->control("commands").value("commands").toList();
    // The test opened no deck itself, so a close in the log belongs to the extraction.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const QVariant& c) { return c.toString().startsWith("close "); }));
}

TEST_F(DeckhandStandinTest, InstallationStatusOverCopiesOfSeveralVersions) {
    auto bundle = [](const char* path, std::optional<const char*> version, bool plugin) {
        QVariantMap map{{"path", path}, {"identifier", keynoteBundleIdentifier}};
        if (version) map.insert("shortVersion", *version);
        if (plugin) map.insert("plugins", QVariantList{QVariantMap{{"name", keynotePluginName}, {"version", "7"}}});
        return map;
    };
    struct Case {
        const char* name;
        QVariantList bundles;
        KeynoteInstallHelper::Status expected;
    };
    // Versions are compared as numbers: among 12.2, 14.0 and 9.1 the newest is 14.0, where a
    // comparison as text would pick 9.1. Version 5.3 counts as supported just when it has the
    // extension, and 6.2 is refused without one. A newest version is given only where a supported
    // copy was found.
    const Case cases[] = {
        {"one supported", {bundle("/k13", "13.1", false)}, {true, false, false, "13.1"}},
        {"newest of several",
         {bundle("/k12", "12.2", false), bundle("/k14", "14.0", false), bundle("/k9", "9.1", false)},
         {true, false, false, "14.0"}},
        {"unparsable and missing versions",
         {bundle("/kx", "thirteen", false), bundle("/kn", std::nullopt, false)},
         {false, true, false, std::nullopt}},
        {"between the two paths", {bundle("/k62", "6.2", false)}, {false, true, false, std::nullopt}},
        {"old copy with our extension", {bundle("/k5", "5.3", true)}, {true, false, false, "5.3"}},
        {"old copy without it", {bundle("/k5", "5.3", false)}, {false, false, true, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_->control("setInstalledBundles", {{"bundles", c.bundles}});
        // Fresh for each case, so an answer to the previous one cannot satisfy the wait below. The
        // callback writes to it by reference, so the loop has to wait before it goes out of scope.
        std::optional<KeynoteInstallHelper::Status> status;
        KeynoteInstallHelper::checkForKeynoteStatus(
            *programs_, brv::dispatch::mainQueue(), std::string("7"),
            [&](const KeynoteInstallHelper::Status& s) { status = s; },
            [](const brv::Error& e) { ADD_FAILURE() << e.message(); });
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return status.has_value(); }));
        EXPECT_EQ(status->supportedAndEnabledInstalled, c.expected.supportedAndEnabledInstalled);
        EXPECT_EQ(status->unsupportedInstalled, c.expected.unsupportedInstalled);
        EXPECT_EQ(status->disabledInstalled, c.expected.disabledInstalled);
        EXPECT_EQ(status->newestVersion, c.expected.newestVersion);
    }
}

}  // namespace
}  // namespace keynote
