/*
 * Checks that the in-process fake behaves as its users expect of the scripting interfaces. The
 * tests change its state directly (launch, quit, open a deck, start a show) and read the result
 * back through application and document objects, the window list and files on disk. State changes
 * show at once, but notices are queued and need the event loop to run.
 */
#include "tests/support/FakePresentationPrograms.h"

#include <gtest/gtest.h>

#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace brv::scripting {
namespace {

constexpr const char* kDeckIdentifier = "com.apple.iWork.Keynote";

// Only the first slide gets a title, so the other two can show that a missing title reads as no
// value. The last member is the text that saveTo() must write out unchanged.
FakeDeck threeSlideDeck() {
    FakeDeck deck{"Talk.key", {}, "deck bytes"};
    deck.slides.resize(3);
    deck.slides[0].title = "One";
    return deck;
}

// The code under test holds scripting objects across launches and quits; each
// must keep standing for the process it was made for.
TEST(FakePresentationProgramsTest, ObjectsFollowTheirProcessAndNoticesArePosted) {
    FakePresentationPrograms programs;
    std::vector<WorkspaceNotice::Kind> notices;
    auto subscription =
        programs.observe(dispatch::mainQueue(), [&](const WorkspaceNotice& n) { notices.push_back(n.kind); });

    std::string first = programs.launch(kDeckIdentifier, "13.1");
    auto byPid = programs.applicationWithProcessIdentifier(programs.processIdentifier(first));
    EXPECT_TRUE(notices.empty()) << "notices are posted, never delivered inside the change";
    EXPECT_TRUE(test::runEventLoopUntil([&] { return notices.size() == 1; }));

    // byPid stays tied to the number it was made with. The copy still runs under 9999, but for
    // this object its process is gone.
    programs.changeProcessIdentifier(first, 9999);
    EXPECT_FALSE(byPid->isRunning());
    std::vector<Error> failures;
    byPid->setFailureHandler([&](const Error& e) { failures.push_back(e); });
    // An optional holding false would count as true here, so this passes only when playing() gives
    // no answer at all.
    EXPECT_FALSE(byPid->playing());
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].code(), kProgramNotRunningCode);
    EXPECT_EQ(byPid->lastError(), failures[0]);

    programs.quit(first);
    // With no copy running, the identifier has to resolve to the one that quit. activate() starts
    // it again, and the version 13.1 below shows that its bundle was remembered.
    auto byIdentifier = programs.applicationWithBundleIdentifier(kDeckIdentifier);
    EXPECT_FALSE(byIdentifier->isRunning()) << "asking whether it runs launches nothing";
    EXPECT_TRUE(byIdentifier->activate()) << "any other call launches the last known copy";
    EXPECT_EQ(programs.runningApplications().size(), 1U);
    EXPECT_EQ(programs.runningApplications()[0].bundle->shortVersion, "13.1");

    // Four changes have been made: the launch, the new process number, the quit, and the relaunch
    // caused by activate(). Waiting for the full count first lets the comparison check their order
    // as well.
    EXPECT_TRUE(test::runEventLoopUntil([&] { return notices.size() == 4; }));
    EXPECT_EQ(notices, (std::vector<WorkspaceNotice::Kind>{
                           WorkspaceNotice::Kind::Launched, WorkspaceNotice::Kind::ProcessIdentifierChanged,
                           WorkspaceNotice::Kind::Terminated, WorkspaceNotice::Kind::Launched}));
    subscription.reset();
    programs.quit(programs.runningApplications()[0].instanceId);
    test::processEvents();
    EXPECT_EQ(notices.size(), 4U) << "nothing arrives after the subscription went";
}

TEST(FakePresentationProgramsTest, ExportSaveAndShowStateReachTheDiskAndTheWindowList) {
    test::TempDir dir;
    FakePresentationPrograms programs;
    std::string copy = programs.launch(kDeckIdentifier, "13.1");
    // The path is just what the open deck reports as its place; the test puts no file there, and
    // the saved copy gets its contents from the deck itself.
    std::string docId = programs.openDeck(copy, threeSlideDeck(), "/decks/Talk.key");
    auto app = programs.applicationWithProcessIdentifier(programs.processIdentifier(copy));
    auto doc = app->documentWithId(docId);
    ASSERT_TRUE(doc);

    EXPECT_TRUE(doc->exportSlideImages((dir.path() / "slide").string(), SlideImageExport{}));
    for (const char* name : {"slide.001.jpg", "slide.002.jpg", "slide.003.jpg"})
        EXPECT_EQ(test::readFile(dir.path() / "slide" / name), fakeJpegImage()) << name;
    EXPECT_TRUE(doc->saveTo((dir.path() / "copy.key").string()));
    EXPECT_EQ(test::readFile(dir.path() / "copy.key"), "deck bytes");

    EXPECT_EQ(app->playing(), false);
    // The screen size is set before the show starts, and the show's window must cover it exactly:
    // origin 0, 0 and 1280 by 800.
    programs.setScreens({{1280, 800}});
    programs.startShow(copy);
    programs.goToSlide(copy, 2);
    EXPECT_EQ(app->playing(), true);
    EXPECT_EQ(doc->currentSlideNumber(), 2);
    auto windows = programs.windowList();
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].bounds, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(windows[0].ownerProcessIdentifier, programs.processIdentifier(copy));

    auto slides = doc->slides();
    ASSERT_TRUE(slides);
    ASSERT_EQ(slides->size(), 3U);
    EXPECT_EQ((*slides)[0]->titleText(), "One");
    EXPECT_EQ((*slides)[1]->titleText(), std::nullopt);
    EXPECT_EQ((*slides)[2]->slideNumber(), 3);
}

}  // namespace
}  // namespace brv::scripting
