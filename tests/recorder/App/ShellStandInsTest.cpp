// The recording window's and the presentation service's stand-ins keep their
// contracts: answers come posted, never inside the call.
#include <gtest/gtest.h>

#include "base/Clock.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/App/DeckhandStandIn.h"
#include "recorder/App/RecordingStandInView.h"
#include "recorder/App/RecordingWindowStandIn.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

struct ShownFolders final : app::RecordingStandInView {
    void showFolder(const std::string& name) override { shown.push_back(name); }
    std::vector<std::string> shown;
};

TEST(RecordingWindowStandInTest, ShowsTheChosenFolderAndNeverHoldsQuitting) {
    app::RecordingWindowStandIn window;
    ShownFolders view;
    window.setView(&view);
    SimpleSessionGroup folder;
    folder.longName = "Chemistry 101";
    window.setPreSelectedSessionGroup(folder);
    SimpleSession session;
    session.longName = "Week 3 lab";
    window.setPreSelectedSession(session);
    // The empty first entry comes from setView, before a folder was chosen. A session's name
    // reaches the view through showFolder as well.
    EXPECT_EQ(view.shown, (std::vector<std::string>{"", "Chemistry 101", "Week 3 lab"}));
    EXPECT_FALSE(window.isRecording());

    bool done = false;
    window.waitForOutstandingOperations([&] { done = true; });
    EXPECT_FALSE(done);
    brv::test::processEvents();
    EXPECT_TRUE(done);
    // The view is declared after the window and so is destroyed first; clearing the pointer keeps
    // the window from holding a dangling one.
    window.setView(nullptr);
}

TEST(DeckhandStandInTest, EveryExtractionFailsPosted) {
    brv::test::TempDir dir{"brv-standins"};
    brv::ManualClock clock;
    app::AppEnvironment::Options options;
    options.settingsPath = (dir.path() / "Brivaro.ini").string();
    app::AppEnvironment environment(options, clock);
    auto store = recorder::RecordingStore::open((dir.path() / "store.sqlite").string(), environment);
    ASSERT_TRUE(store);
    auto* recording = recorder::Recording::insertInManagedObjectContext(*store);
    auto* stream = recorder::Stream::insertInManagedObjectContext(*store);

    app::DeckhandStandIn deckhand;
    // The outer optional tells whether the callback ran, the inner one whether it brought an
    // error. With a single optional, no answer and success would look the same.
    std::optional<std::optional<brv::Error>> answer;
    deckhand.extractPresentation(*stream, *recording, [&](const std::optional<brv::Error>& e) { answer = e; });
    EXPECT_FALSE(answer);
    brv::test::processEvents();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_FALSE((*answer)->localizedDescription().empty());
}

}  // namespace
