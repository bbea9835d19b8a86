// The folder list poller against devserver's recorder service, following a
// real sign-in coordinator; the poll interval and the retry pauses on the
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "recorder/Services/CoursesController.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";

// Each test drives one real controller: signing the site in or out starts or stops its polling,
// and every announced list lands in notices_ as the observer's isUpdate flag. Poll times come from
// site_.clock, so nothing is polled again until a test advances it.
class CoursesControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(site_.start());
        // A skip raised inside start() returns only from start(), so SetUp has to stop by itself
        // before it builds a controller on a site that is not running.
        if (IsSkipped()) return;
        courses_ = CoursesController::create(site_.controller, site_.coursesEnvironment(queue_));
        courses_->addCoursesUpdatedObserver([this](bool isUpdate) { notices_.push_back(isUpdate); });
    }

    void TearDown() override {
        // The controller goes first, while the site, the queue and notices_ it reaches still
        // exist; the event pass then drains what was already posted to the main queue.
        courses_.reset();
        brv::test::processEvents();
    }

    std::size_t polls() const {
        const auto methods = site_.soapMethods();
        return std::size_t(std::count(methods.begin(), methods.end(), "GetSessionGroups"));
    }
    // Lets the poll under way finish and its list reach the main queue.
    void settle() {
        // The call can be over before its list has been handled on the main queue, hence the extra
        // event pass after the wait.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !courses_->sessionGroupPoller().pollCallPending(); }));
        brv::test::processEvents();
    }
    void waitForNotices(std::size_t count) {
        // The wait accepts more notices than asked for, so that the exact comparison below can
        // report a surplus one instead of timing out.
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return notices_.size() >= count; }));
        EXPECT_EQ(notices_.size(), count);
    }

    brv::test::SignedInSite site_{DEVSERVER_FIXTURE};
    std::shared_ptr<brv::dispatch::SerialQueue> queue_ = std::make_shared<brv::dispatch::SerialQueue>("test.poller");
    std::shared_ptr<CoursesController> courses_;
    std::vector<bool> notices_;
};

}  // namespace

TEST_F(CoursesControllerTest, EachSignInAnnouncesAFirstListAndThenUpdates) {
    EXPECT_FALSE(courses_->sessionGroupPoller().isPolling()) << "polled while signed out";
    site_.signIn();
    waitForNotices(1);
    EXPECT_EQ(notices_, (std::vector<bool>{false}));
    EXPECT_TRUE(courses_->updatedSinceLastLogin());
    ASSERT_FALSE(courses_->content().empty());
    const auto physics = courses_->sessionGroupWithGUID(kPhysics);
    ASSERT_TRUE(physics);
    EXPECT_EQ(physics->longName, "Physics 101");
    // The lookup compares identifiers exactly: the same GUID in upper case finds nothing.
    EXPECT_FALSE(courses_->sessionGroupWithGUID(QString(kPhysics).toUpper().toStdString()));

    settle();
    site_.clock.advance(CoursesController::kPollInterval);
    waitForNotices(2);
    EXPECT_EQ(notices_, (std::vector<bool>{false, true}));

    // Signed out: no more polls, and the last list stays.
    site_.signOut();
    EXPECT_FALSE(courses_->updatedSinceLastLogin());
    EXPECT_FALSE(courses_->sessionGroupPoller().isPolling());
    settle();
    // Counted after settling, so that a poll still under way at the sign-out cannot be mistaken
    // for a new one.
    const std::size_t asked = polls();
    site_.clock.advance(3 * CoursesController::kPollInterval);
    settle();
    EXPECT_EQ(polls(), asked);
    EXPECT_TRUE(courses_->sessionGroupWithGUID(kPhysics));

    site_.signIn();
    waitForNotices(3);
    // The flag starts over with each sign-in: the third list is a first list again, although an
    // older one was still held.
    EXPECT_EQ(notices_, (std::vector<bool>{false, true, false}));
}

TEST_F(CoursesControllerTest, PollingFollowsUpdatingAndResumesWithAPollAtOnce) {
    site_.signIn();
    waitForNotices(1);
    settle();
    courses_->setUpdating(true);  // unchanged: no extra poll
    settle();
    EXPECT_EQ(polls(), 1u);

    courses_->setUpdating(false);
    EXPECT_FALSE(courses_->sessionGroupPoller().isPolling());
    site_.clock.advance(4 * CoursesController::kPollInterval);
    settle();
    EXPECT_EQ(polls(), 1u);

    courses_->setUpdating(true);
    // The clock is not moved here, so the second poll can only come from setUpdating(true) itself.
    waitForNotices(2);
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(notices_.back(), true);
}

TEST_F(CoursesControllerTest, AFailedPollKeepsTheListAndIsRetriedAfterThePause) {
    site_.signIn();
    waitForNotices(1);
    settle();
    const auto list = courses_->content();
    brv::test::LogCapture log;
    site_.addFault("route=soap.recorder,soapMethod=GetSessionGroups,nth=1,status=500");
    // delays() grows with each wait requested on the clock; a size above this snapshot means the
    // failed poll has asked for its pause.
    const std::size_t timers = site_.clock.delays().size();
    site_.clock.advance(CoursesController::kPollInterval);
    // The failed poll waits out its first pause on the clock.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.clock.delays().size() > timers; }));
    EXPECT_EQ(site_.clock.delays().back(), 4.0);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("Exception getting group: ", 0) == 0; }),
              1);
    EXPECT_EQ(courses_->content(), list);
    // A failure announces nothing: the one notice is still that of the sign-in.
    EXPECT_EQ(notices_.size(), 1u);

    site_.clock.advance(4.0);
    waitForNotices(2);
    // Three calls were made, but polls() gives 2: the first list and the retry.
    EXPECT_EQ(polls(), 2u) << "the refused call is not among the answered ones";
    EXPECT_EQ(courses_->content(), list);
}

TEST_F(CoursesControllerTest, AListThatArrivesAfterASignOutIsDropped) {
    // The server holds the first poll's reply until the user has signed out.
    site_.serverClock.setSleepsWait(true);
    site_.addFault("route=soap.recorder,soapMethod=GetSessionGroups,nth=1,hold=1000");
    site_.signIn();
    // The sign-out must come while the server is holding the reply; without this wait it could
    // overtake the request and the test would prove nothing.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return site_.serverClock.sleepers() == 1; }));
    site_.signOut();
    // The clock counts seconds and the hold milliseconds, so 1.0 releases the reply held for 1000.
    site_.serverClock.advance(1.0);
    settle();
    // The poll was answered, so the empty list below comes from dropping the reply and not from a
    // missing one.
    EXPECT_EQ(polls(), 1u);
    EXPECT_TRUE(notices_.empty());
    EXPECT_TRUE(courses_->content().empty());
    EXPECT_FALSE(courses_->updatedSinceLastLogin());
}
