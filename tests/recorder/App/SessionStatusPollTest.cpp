// The session-status poll against devserver's GetSessions, over recordings in
// a real store, every delay on the site's manual clock.
#include "recorder/App/SessionStatusPoll.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

#include "tests/recorder/App/RecordingsOnSite.h"

namespace brivaro::test {
namespace {

using app::SessionStatusPoll;

class SessionStatusPollTest : public RecordingsOnSite {
protected:
    std::string viewerUrl(const std::string& sessionId) const {
        return site.server->baseUrl() + "/Brivaro/Pages/Viewer.aspx?id=" + sessionId;
    }
    // Lets the poll that ran finish on both queues, so the next tick polls.
    void settle() {
        pollerQueue->sync([] {});
        brv::test::processEvents();
    }
};

TEST_F(SessionStatusPollTest, OnlyTheFirstListedRecordingOfASessionIsUpdated) {
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    // Made before the newer one, so the store's order is not the list's.
    auto* older = addRecording(8, kMotion, 60, serverName);
    auto* newer = addRecording(8, kMotion, 10, serverName);
    auto* forces = addRecording(8, kForces, 30, serverName);
    auto* unknown = addRecording(8, "00000000-0000-4000-8000-0000000000aa", 20, serverName);
    auto* damaged = addRecording(8, "not a session id", 25, serverName);
    ASSERT_TRUE(store->save());
    drainMainQueue();

    SessionStatusPoll poll(*context);
    poll.setRunning(true);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return newer->ServerStatus() && forces->ServerStatus(); }));
    EXPECT_EQ(newer->ServerStatus(), "NotStarted");
    EXPECT_EQ(newer->ViewerUrl(), viewerUrl(kMotion));
    EXPECT_EQ(forces->ViewerUrl(), viewerUrl(kForces));
    EXPECT_FALSE(older->ServerStatus());
    EXPECT_FALSE(older->ViewerUrl());
    EXPECT_FALSE(unknown->ServerStatus());
    EXPECT_FALSE(damaged->ServerStatus());
    EXPECT_EQ(soapCalls("GetSessions"), 1U);

    // Once per interval while running, never once stopped.
    settle();
    site.clock.advance(SessionStatusPoll::kPollInterval - 0.1);
    settle();
    EXPECT_EQ(soapCalls("GetSessions"), 1U);
    site.clock.advance(0.1);
    settle();
    EXPECT_EQ(soapCalls("GetSessions"), 2U);
    poll.setRunning(false);
    site.clock.advance(4 * SessionStatusPoll::kPollInterval);
    settle();
    EXPECT_EQ(soapCalls("GetSessions"), 2U);
}

TEST_F(SessionStatusPollTest, AFailedCallIsLoggedAndRetriedAfterThePause) {
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    auto* recording = addRecording(8, kMotion, 10, serverName);
    ASSERT_TRUE(store->save());
    drainMainQueue();
    ASSERT_NO_FATAL_FAILURE(site.addFault("route=soap.recorder,soapMethod=GetSessions,nth=1,status=500,body=busy"));
    const std::size_t delaysBefore = site.clock.delays().size();

    SessionStatusPoll poll(*context);
    poll.start();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] {
        return logs.count("Exception trying to update session status: busy") == 1;
    })) << logs.all();
    // The retry controller's first pause: 4 s, give or take 0.2 s.
    ASSERT_TRUE(brv::test::waitUntil([&] {
        const auto delays = site.clock.delays();
        for (std::size_t i = delaysBefore; i < delays.size(); ++i)
            if (delays[i] >= 3.8 && delays[i] <= 4.2) return true;
        return false;
    }));
    site.clock.advance(3.7);
    pollerQueue->sync([] {});
    EXPECT_EQ(soapCalls("GetSessions"), 1U);
    EXPECT_FALSE(recording->ServerStatus());

    site.clock.advance(0.6);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return recording->ServerStatus().has_value(); }));
    EXPECT_EQ(recording->ServerStatus(), "NotStarted");
    EXPECT_EQ(soapCalls("GetSessions"), 2U);
}

// Many recordings: the answer is applied a slice per turn of the main queue,
// and a recording deleted between two slices is neither touched nor the
// reason others are missed.
TEST_F(SessionStatusPollTest, ALongAnswerIsAppliedInSlicesThatSurviveADeletion) {
    constexpr int kCount = 450;
    const auto sessionId = [](int i) {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
        return std::string(text);
    };
    ASSERT_NO_FATAL_FAILURE(startSite([&](QJsonObject& fixture) {
        QJsonArray sessions = fixture["sessions"].toArray();
        for (int i = 0; i < kCount; ++i) {
            sessions.append(QJsonObject{{"id", QString::fromStdString(sessionId(i))},
                                        {"name", QStringLiteral("Session %1").arg(i)},
                                        {"folderId", kPhysics}});
        }
        fixture["sessions"] = sessions;
    }));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    std::vector<recorder::Recording*> recordings;
    for (int i = 0; i < kCount; ++i) recordings.push_back(addRecording(8, sessionId(i), i, serverName));
    ASSERT_TRUE(store->save());
    brv::test::processEvents();
    drainMainQueue();
    const auto updated = [&] {
        return std::count_if(recordings.begin(), recordings.end(),
                             [](recorder::Recording* r) { return r && r->ServerStatus().has_value(); });
    };

    SessionStatusPoll poll(*context);
    poll.start();
    // The call has ended and its answer waits on the main queue.
    pollerQueue->sync([] {});
    ASSERT_EQ(soapCalls("GetSessions"), 1U);
    brv::dispatch::runPendingMainQueueTasks();
    EXPECT_EQ(updated(), std::ptrdiff_t(SessionStatusPoll::kSliceSize));

    // The list's last (the oldest) is answered last.
    store->deleteObject(recordings.back());
    recordings.back() = nullptr;
    ASSERT_TRUE(store->save());
    std::ptrdiff_t before = updated();
    while (brv::dispatch::runPendingMainQueueTasks() > 0) {
        EXPECT_LE(updated() - before, std::ptrdiff_t(SessionStatusPoll::kSliceSize));
        before = updated();
    }
    EXPECT_EQ(updated(), kCount - 1);
}

}  // namespace
}  // namespace brivaro::test
