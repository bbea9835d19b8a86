// The upload client follows the sign-in against devserver sites whose lowest
// build for the new upload API is below or above ours (private bus, keyring).
#include <gtest/gtest.h>

#include <QJsonObject>

#include "recorder/App/AppEnvironment.h"
#include "recorder/App/UploadClientChoice.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

// A sign-in, a sign-out and a change of server are played against a local site, and the client
// held by UploadClientChoice is examined after them. The fixture's factory has the environment
// make the real client, notes "make" and wraps it in a NotingClient, which notes "invalidate" in
// the same list. The tests read the wrapped client's class through kindOf, the log line for the
// daemon, and the order of those notes. start has to run first, as it builds the environment,
// store and choice.
constexpr const char* kNewLine = "Using daemon for new upload API";
constexpr const char* kOldLine = "Using daemon for old upload API";

// Passes every call to the real client and notes when it is let go.
class NotingClient final : public recorder::BRVLiftwellClient {
public:
    // The list is held by reference and must outlive the client.
    NotingClient(std::unique_ptr<recorder::BRVLiftwellClient> real, std::vector<std::string>& events)
        : real_(std::move(real)), events_(events) {}
    void uploadRecording(recorder::Recording* r, Callback c, Callback f) override { real_->uploadRecording(r, c, f); }
    void reuploadRecording(recorder::Recording* r, Callback c, Callback f) override {
        real_->reuploadRecording(r, c, f);
    }
    void pauseUploadForRecording(recorder::Recording* r, Callback c, Callback f) override {
        real_->pauseUploadForRecording(r, c, f);
    }
    void getStateForRecording(recorder::Recording* r, StateCompletion c, Callback f) override {
        real_->getStateForRecording(r, c, f);
    }
    void deleteRecording(recorder::Recording* r, Callback c, Callback f) override { real_->deleteRecording(r, c, f); }
    void invalidate() override {
        events_.push_back("invalidate");
        real_->invalidate();
    }
    // The wrapper keeps ownership, so the pointer is good only while this client lives; a sign-in
    // change replaces the client.
    recorder::BRVLiftwellClient* real() const { return real_.get(); }

private:
    std::unique_ptr<recorder::BRVLiftwellClient> real_;
    std::vector<std::string>& events_;
};

// The static_cast holds only for clients from the fixture's factory, which are all NotingClients;
// another class here would be undefined behaviour. The real client's class is then found by
// dynamic_cast.
std::string kindOf(recorder::BRVLiftwellClient* client) {
    auto* real = static_cast<NotingClient*>(client)->real();
    if (dynamic_cast<recorder::BRVNewLiftwellClient*>(real)) return "brivarod";
    if (dynamic_cast<recorder::BRVOldLiftwellClient*>(real)) return "Liftwell";
    return "?";
}

class UploadClientChoiceTest : public ::testing::Test {
protected:
    void start(const char* lowestBuild) {
        site.start({{"uploadApiMinVersion", lowestBuild}});
        // A skip or fatal failure inside site.start returns from that call alone, so it is checked
        // here, and again by each test after start.
        if (IsSkipped() || HasFatalFailure()) return;
        app::AppEnvironment::Options options;
        options.loginController = site.controller;
        options.settings = &site.settings;
        options.liftwellLocatorDirectory = (site.dir.path() / "liftwell").string();
        environment = std::make_unique<app::AppEnvironment>(options, site.clock);
        store = recorder::RecordingStore::open((site.dir.path() / "store.sqlite").string(), *environment);
        ASSERT_TRUE(store);
        // The factory is kept and runs again on later sign-in changes, so the environment and
        // store it reaches through this must stay in place as long as the choice does.
        choice = std::make_unique<app::UploadClientChoice>(*site.controller, *environment, [this] {
            auto real = environment->makeUploadClient(*store);
            events.push_back("make");
            return std::make_unique<NotingClient>(std::move(real), events);
        });
        choice->start();
    }

    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    brv::test::LogCapture log;
    std::unique_ptr<app::AppEnvironment> environment;
    std::unique_ptr<recorder::RecordingStore> store;
    std::vector<std::string> events;
    // Declared last so that it is destroyed first, while the events, store and environment its
    // clients use still exist.
    std::unique_ptr<app::UploadClientChoice> choice;
};

TEST_F(UploadClientChoiceTest, EverySignInChangeMakesTheClientItsSiteAsksFor) {
    start("1");  // our build, 1.0.0, is above it
    if (IsSkipped() || HasFatalFailure()) return;
    // Nobody is signed in yet: the legacy daemon.
    EXPECT_EQ(kindOf(choice->client()), "Liftwell");
    EXPECT_EQ(log.count(kOldLine), 1u);

    ASSERT_NO_FATAL_FAILURE(site.signIn());
    EXPECT_EQ(kindOf(choice->client()), "brivarod");
    EXPECT_EQ(log.count(kNewLine), 1u);

    ASSERT_NO_FATAL_FAILURE(site.signOut());
    EXPECT_EQ(kindOf(choice->client()), "Liftwell");
    // Log counts add up over the test: the first old line came from start, the second from this
    // sign-out.
    EXPECT_EQ(log.count(kOldLine), 2u);

    // A site whose lowest build is above ours keeps the legacy daemon.
    ASSERT_NO_FATAL_FAILURE(site.startServer({{"uploadApiMinVersion", "1.0.1"}}));
    // The client is made anew although its kind stays the same. Starting the server made none: the
    // four "make" notes belong to start, the first sign-in, the sign-out and this sign-in.
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    EXPECT_EQ(kindOf(choice->client()), "Liftwell");
    EXPECT_EQ(log.count(kOldLine), 3u);
    EXPECT_EQ(log.count(kNewLine), 1u);

    // Each client let go of the recordings before the next one was made.
    EXPECT_EQ(events,
              (std::vector<std::string>{"make", "invalidate", "make", "invalidate", "make", "invalidate", "make"}));
}

TEST_F(UploadClientChoiceTest, TheLastClientStopsWithTheChoice) {
    start("1");
    if (IsSkipped() || HasFatalFailure()) return;
    // Destroying the choice by hand lets the test read the list afterwards. With no sign-in, one
    // client was made, so one "invalidate" must follow.
    choice.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"make", "invalidate"}));
}

}  // namespace
