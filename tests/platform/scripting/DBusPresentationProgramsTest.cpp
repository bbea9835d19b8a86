// The bus implementation of the scripting interfaces against the programs'
// stand-in running as a process of its own on the test's bus.

#include <QDBusConnection>

#include <gtest/gtest.h>

#include "scripting/DBusPresentationPrograms.h"
#include "scripting/ScriptingWire.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PresentationStandinProcess.h"
#include "tests/support/TestFiles.h"

namespace brv::scripting {
namespace {

namespace fs = std::filesystem;

// Runs the D-Bus side of the presentation-program interfaces against a real second process. Each
// test changes that process through standin_ (launching, quitting, starting shows, setting
// failures) and then checks what programs_, or an application or document object obtained from it,
// reports. Those objects answer calls directly, whereas observer notices, bundle query results and
// bus signals come through the event loop, so a test has to run the loop before it looks at them.
// A test that listens for signals also makes one blocking call after subscribing and before it
// causes the event.
constexpr const char* kKeynote = "com.apple.iWork.Keynote";

// The tests compare file() with this same string, so a path is handed to open() exactly as it is
// built here.
std::string fixture(const char* name) { return std::string(PRESENTATION_STANDIN_FIXTURES) + "/" + name; }

// Checks only the frame of a JPEG: the start marker FF D8 with the FF of the next marker, and the
// end marker FF D9. The size test has to come first, because bytes.size() - 2 would wrap around
// for a string shorter than two bytes. No picture data is decoded.
bool looksLikeJpeg(const std::string& bytes) {
    return bytes.size() > 100 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0 &&
           bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

class DBusPresentationProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        standin_ = std::make_unique<test::PresentationStandinProcess>();
        ASSERT_TRUE(standin_->isReady()) << standin_->output();
        programs_ = std::make_unique<DBusPresentationPrograms>(standin_->connection(), standin_->serviceName());
    }

    // Declared before programs_ so that it is destroyed after it: members go in reverse order, and
    // programs_ was built on this process's connection.
    std::unique_ptr<test::PresentationStandinProcess> standin_;
    std::unique_ptr<DBusPresentationPrograms> programs_;
    test::TempDir dir_;
};

TEST_F(DBusPresentationProgramsTest, LaunchesAndQuitsReachTheObserverInOrderWithTheCopysBundle) {
    std::vector<WorkspaceNotice> notices;
    // The returned handle keeps the delivery going, so it has to stay in a variable; the reset
    // near the end of the test is what stops the notices. The handler writes to a local vector,
    // which is declared first and so outlives the handle.
    auto subscription =
        programs_->observe(dispatch::mainQueue(), [&](const WorkspaceNotice& n) { notices.push_back(n); });
    // The match rule is in place once a call has gone through after it.
    programs_->runningApplications();

    // launch() returns the instance id that later notices carry. The second copy is given no
    // version, which must arrive as an absent shortVersion and not as an empty string.
    std::string first = standin_->launch("13.1");
    std::string second = standin_->launch(std::nullopt);
    standin_->quit(first);
    // The handler runs only while the loop does. This is an assertion because the lines below
    // index notices 0 to 2: the first launch, the second launch, then the quit of the first copy.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return notices.size() == 3; }));

    EXPECT_EQ(notices[0].kind, WorkspaceNotice::Kind::Launched);
    EXPECT_EQ(notices[0].application.instanceId, first);
    EXPECT_EQ(notices[0].application.bundleIdentifier, kKeynote);
    EXPECT_EQ(notices[0].application.processIdentifier, standin_->processIdentifier(first));
    ASSERT_TRUE(notices[0].application.bundle);
    EXPECT_EQ(notices[0].application.bundle->shortVersion, "13.1");
    EXPECT_EQ(notices[1].application.instanceId, second);
    ASSERT_TRUE(notices[1].application.bundle);
    EXPECT_EQ(notices[1].application.bundle->shortVersion, std::nullopt);
    EXPECT_EQ(notices[2].kind, WorkspaceNotice::Kind::Terminated);
    EXPECT_EQ(notices[2].application.instanceId, first);

    // Two copies were launched and the first has quit, so only the second may be listed.
    auto running = programs_->runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].instanceId, second);

    // Nothing arrives once the subscription has gone.
    subscription.reset();
    // This quit would have made a fourth notice. The blocking call gives the bus time to bring it
    // over and processEvents() would then deliver it; without both, a count of 3 could just mean
    // that nothing had arrived yet.
    standin_->quit(second);
    programs_->runningApplications();
    test::processEvents();
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(DBusPresentationProgramsTest, ADeckReadsAsTheFixtureDescribesIt) {
    std::string copy = standin_->launch("13.1");
    // The copy is found by its process number, so the object stands for this one process and not
    // for whichever copy of the program happens to run.
    auto keynote = programs_->applicationWithProcessIdentifier(standin_->processIdentifier(copy));
    auto document = keynote->open(fixture("Talk.key"));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->name(), "Talk.key");
    EXPECT_EQ(document->file(), fixture("Talk.key"));
    auto slides = document->slides();
    ASSERT_TRUE(slides);
    ASSERT_EQ(slides->size(), 4u);

    // An empty optional in title, body or notes means that the slide must report no such text at
    // all, which differs from reporting an empty string.
    struct Expected {
        size_t index;
        std::optional<std::string> title, body, notes;
        bool skipped;
    };
    // Three of the four slides are listed; the last one is checked further down through its text
    // items. The skipped slide also covers the missing body and notes.
    const Expected cases[] = {
        {0, "Recording lectures", "Why and how", "Greet the room", false},
        {1, "Setup", "Camera, microphone, screen", "Point at the desk", false},
        {2, "Backup slide", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto& slide = (*slides)[c.index];
        // Slides are numbered from 1 while the vector counts from 0, so index 2, the skipped
        // slide, must say 3. Skipping a slide does not take its number away.
        EXPECT_EQ(slide->slideNumber(), static_cast<int64_t>(c.index + 1));
        EXPECT_EQ(slide->titleText(), c.title);
        EXPECT_EQ(slide->bodyText(), c.body);
        EXPECT_EQ(slide->presenterNotes(), c.notes);
        EXPECT_EQ(slide->skipped(), c.skipped);
    }
    auto tables = (*slides)[1]->tables();
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ((*tables)[0].name, "Devices");
    ASSERT_EQ((*tables)[0].rows.size(), 2u);
    EXPECT_EQ((*tables)[0].rows[0], (std::vector<std::optional<std::string>>{"Camera", "USB"}));
    // The empty cell comes back as an absent value in its place, so the row keeps its two columns.
    EXPECT_EQ((*tables)[0].rows[1], (std::vector<std::optional<std::string>>{"Microphone", std::nullopt}));
    EXPECT_EQ((*slides)[3]->textItemTexts(), (std::vector<std::string>{"Questions", "Thank you"}));

    // The same document again by its id, and among the program's documents.
    ASSERT_TRUE(keynote->documentWithId(document->id()));
    auto documents = keynote->documents();
    ASSERT_TRUE(documents);
    ASSERT_EQ(documents->size(), 1u);
    // The id is what identifies a document across separately fetched objects; this one came from
    // the list, the other from open().
    EXPECT_EQ((*documents)[0]->id(), document->id());
}

TEST_F(DBusPresentationProgramsTest, AShowIsSeenInPlayingTheCurrentSlideAndAFullScreenWindow) {
    std::string copy = standin_->launch("13.1");
    standin_->openDeck(copy, fixture("Talk.key"));
    auto keynote = programs_->applicationWithProcessIdentifier(standin_->processIdentifier(copy));
    EXPECT_TRUE(keynote->isRunning());
    EXPECT_TRUE(keynote->hasPlayingProperty());
    // playing() has three answers: true, false, and none when the program can't tell. Comparing
    // with false checks the value, while a plain truth test would only ask whether there was an
    // answer.
    EXPECT_EQ(keynote->playing(), false);

    standin_->startShow(copy);
    standin_->goToSlide(copy, 3);
    EXPECT_EQ(keynote->playing(), true);
    auto documents = keynote->documents();
    ASSERT_TRUE(documents && !documents->empty());
    // The document's current slide follows the show: goToSlide() was given 3, so 3 is expected,
    // counted from 1.
    EXPECT_EQ(documents->front()->currentSlideNumber(), 3);

    auto screens = programs_->screenSizes();
    ASSERT_FALSE(screens.empty());
    // No order of the window list is assumed. Any window counts that belongs to this process and
    // has the width and height of the first screen; its position is not compared.
    bool fullScreen = false;
    for (const auto& window : programs_->windowList())
        if (window.ownerProcessIdentifier == standin_->processIdentifier(copy) &&
            window.bounds.width == screens[0].width && window.bounds.height == screens[0].height)
            fullScreen = true;
    EXPECT_TRUE(fullScreen);

    // The show is still running at this point, yet without the property playing() must give no
    // answer rather than false.
    standin_->control("setHasPlayingProperty", {{"instance", standin_->q(copy)}, {"has", false}});
    EXPECT_FALSE(keynote->hasPlayingProperty());
    EXPECT_EQ(keynote->playing(), std::nullopt);
}

TEST_F(DBusPresentationProgramsTest, ExportsWriteRealJpegsAndSavesWriteTheDecksOwnBytes) {
    std::string copy = standin_->launch("13.1");
    auto keynote = programs_->applicationWithProcessIdentifier(standin_->processIdentifier(copy));
    auto document = keynote->open(fixture("Talk.key"));
    ASSERT_TRUE(document);

    fs::path images = dir_.path() / "images";
    // The test names a folder it has not created, so a successful export has to leave that folder
    // in place with one numbered file for each slide.
    ASSERT_TRUE(document->exportSlideImages(images.string(), SlideImageExport{}));
    // Holds the whole contents of each file, and equal contents collapse into one entry. Four
    // entries therefore prove that four different pictures were written; the same picture exported
    // for two slides would leave three.
    std::set<std::string> distinct;
    for (const char* name : {"slide.001.jpg", "slide.002.jpg", "slide.003.jpg", "slide.004.jpg"}) {
        SCOPED_TRACE(name);
        std::string bytes = test::readFile(images / name);
        EXPECT_TRUE(looksLikeJpeg(bytes));
        distinct.insert(bytes);
    }
    EXPECT_EQ(distinct.size(), 4u);

    fs::path copyPath = dir_.path() / "copy.key";
    ASSERT_TRUE(document->saveTo(copyPath.string()));
    EXPECT_EQ(test::readFile(copyPath), test::readFile(fixture("Talk.key")));

    // Closing makes the id unknown to the program, while the document object itself can still be
    // asked for its id on the next line.
    ASSERT_TRUE(document->close(SaveOption::No));
    EXPECT_FALSE(keynote->documentWithId(document->id()));
}

TEST_F(DBusPresentationProgramsTest, CallsToAGoneProgramFailAsNotRunningAndReachTheHandler) {
    std::string copy = standin_->launch("13.1");
    auto keynote = programs_->applicationWithProcessIdentifier(standin_->processIdentifier(copy));
    auto document = keynote->open(fixture("Talk.key"));
    ASSERT_TRUE(document);
    std::vector<long> failures;
    // The handler is set on the application object, yet it also hears the failure of a call made
    // on the document that was opened through it.
    keynote->setFailureHandler([&](const Error& e) { failures.push_back(e.code()); });

    // With a code, calls to this copy fail with that number until the same control is sent without
    // one. The call that succeeds afterwards must also clear lastError(), so the error describes
    // the latest call and not the latest failure.
    standin_->control("setCallFailure", {{"instance", standin_->q(copy)}, {"code", -1708}});
    EXPECT_EQ(keynote->version(), std::nullopt);
    ASSERT_TRUE(keynote->lastError());
    EXPECT_EQ(keynote->lastError()->code(), -1708);
    standin_->control("setCallFailure", {{"instance", standin_->q(copy)}});
    EXPECT_EQ(keynote->version(), "13.1");
    EXPECT_FALSE(keynote->lastError());

    standin_->quit(copy);
    // Asking whether a gone program runs is an ordinary question answered with false, so it adds
    // nothing to the failures counted at the end.
    EXPECT_FALSE(keynote->isRunning());
    EXPECT_EQ(keynote->playing(), std::nullopt);
    EXPECT_EQ(document->name(), std::nullopt);

    // The whole process gone: the same answer, not a hang.
    standin_->kill();
    EXPECT_EQ(keynote->documents(), std::nullopt);
    EXPECT_TRUE(programs_->runningApplications().empty());
    // Four calls failed, in this order: version() with the set code, then playing(), name() and
    // documents() because the program was gone. Neither isRunning() nor runningApplications()
    // reports a failure, even after the process was killed.
    EXPECT_EQ(failures,
              (std::vector<long>{-1708, kProgramNotRunningCode, kProgramNotRunningCode, kProgramNotRunningCode}));
}

TEST_F(DBusPresentationProgramsTest, ByIdentifierACallLaunchesTheProgramAndOpenFileOpensTheDeck) {
    std::string first = standin_->launch("13.1");
    standin_->quit(first);
    auto keynote = programs_->applicationWithBundleIdentifier(kKeynote);
    EXPECT_FALSE(keynote->isRunning());
    // version() needs a running program and so starts one, while isRunning() before it did not.
    // The order of these three checks is what shows the difference.
    EXPECT_EQ(keynote->version(), "13.1");
    EXPECT_TRUE(keynote->isRunning());

    // The program is given by its plain name here, not by its bundle identifier. The deck must
    // open in the copy that already runs, which then has exactly one document.
    EXPECT_TRUE(programs_->openFile(fixture("empty.key"), "Keynote"));
    auto documents = keynote->documents();
    ASSERT_TRUE(documents);
    ASSERT_EQ(documents->size(), 1u);
    EXPECT_EQ(documents->front()->file(), fixture("empty.key"));
}

TEST_F(DBusPresentationProgramsTest, InstalledCopiesComeBackWithTheirVersionsAndPlugins) {
    QVariantList bundles;
    // The first bundle has a version and a plugin without one, the second has no version, and the
    // third carries another identifier and must be left out, so two of the three come back.
    bundles << QVariantMap{{"path", "/opt/Keynote 12.app"},
                           {"identifier", kKeynote},
                           {"shortVersion", "12.2"},
                           {"plugins", QVariantList{QVariantMap{{"name", "BrivaroKeynote.plugin"}}}}}
            << QVariantMap{{"path", "/opt/Keynote.app"}, {"identifier", kKeynote}}
            << QVariantMap{{"path", "/opt/Other.app"}, {"identifier", "com.example.other"}, {"shortVersion", "1"}};
    standin_->control("setInstalledBundles", {{"bundles", bundles}});

    // The outer optional tells a query that has not answered yet from one that found nothing;
    // waiting for a non-empty vector would hide the second case behind a timeout.
    std::optional<std::vector<ApplicationBundle>> found;
    programs_->findBundles(
        kKeynote, dispatch::mainQueue(), [&](std::vector<ApplicationBundle> b) { found = std::move(b); },
        [](Error) { ADD_FAILURE() << "the query failed"; });
    ASSERT_TRUE(test::runEventLoopUntil([&] { return found.has_value(); }));
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].path, "/opt/Keynote 12.app");
    EXPECT_EQ((*found)[0].shortVersion, "12.2");
    // The result is nested: the outer level says whether the plugin is there, the inner one holds
    // its version. Here the plugin is present without a version, so the expected value is a filled
    // outer optional around an empty inner one; a bare nullopt would mean that the plugin is
    // missing.
    EXPECT_EQ((*found)[0].pluginVersion("BrivaroKeynote.plugin"),
              std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ((*found)[1].shortVersion, std::nullopt);
}

// Writes down the legacy extension's slide-change signals.
class LegacySignalCatcher final : public QObject {
    Q_OBJECT
public:
    std::vector<QVariantMap> notices;
public Q_SLOTS:
    // Qt drops the const and the reference when it normalises a signature, so this slot matches
    // the SLOT(changed(QVariantMap)) given to connect().
    void changed(const QVariantMap& notice) { notices.push_back(wire::plain(notice).toMap()); }
};

TEST_F(DBusPresentationProgramsTest, PowerPointRunsBesideKeynoteAndTheLegacySlideChangeIsPosted) {
    standin_->launch("16.80", "PowerPoint");
    auto running = programs_->runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].bundleIdentifier, "com.microsoft.Powerpoint");

    LegacySignalCatcher catcher;
    // Connects to the raw signal by service, path, interface and name, without going through
    // programs_. A failed connection stops the test here instead of letting it wait for a signal
    // that can't come.
    ASSERT_TRUE(standin_->connection().connect(QString::fromStdString(standin_->serviceName()), wire::objectPath(),
                                               QString::fromStdString(wire::interfaceName()), "LegacySlideChanged",
                                               &catcher, SLOT(changed(QVariantMap))));
    // The answer is not needed; the round trip makes sure that the bus has taken in the new match
    // rule before the signal is posted.
    programs_->runningApplications();
    standin_->control("postLegacySlideChange", {{"document", "doc-1"}, {"slide", 3}});
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !catcher.notices.empty(); }));
    EXPECT_EQ(catcher.notices[0].value("document").toString(), "doc-1");
    EXPECT_EQ(catcher.notices[0].value("slide").toLongLong(), 3);
}

}  // namespace
}  // namespace brv::scripting

#include "DBusPresentationProgramsTest.moc"
