// Recovery of recordings left in the recording state, over a real store with
// their files in a scratch folder, and the offer to record into the newest
// one's session against devserver's GetWriteableSession.
#include "recorder/App/RecoveryController.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <filesystem>
#include <string>

#include "recorder/Library/RecordingState.h"
#include "tests/recorder/App/RecordingsOnSite.h"

namespace brivaro::test {
namespace {

namespace fs = std::filesystem;
using app::RecoveryController;

// The recording's id names the file, so the path can be worked out whether or not a manifest has
// been written.
std::string manifestOf(recorder::Recording& recording) {
    return (fs::path(recording.RecordingPath()) / (recording.Guid().value_or("") + ".xml")).string();
}

// Looks at the file entries in the store, not at the disk: recovery drops the entry of a level
// file but leaves the file itself. Only the last extension counts, so "newer.hist.dat" gives
// ".dat" and "newer-screen.hist.DAT" gives ".DAT", and both spellings are tested. An entry without
// a path has no extension and doesn't match.
bool hasLevelEntry(const recorder::Recording& recording) {
    for (const recorder::Stream* stream : recording.Streams()) {
        for (const recorder::FileUpload* file : stream->Files()) {
            const std::string extension = fs::path(file->localPath().value_or("")).extension().string();
            if (extension == ".dat" || extension == ".DAT") return true;
        }
    }
    return false;
}

class RecoveryControllerTest : public RecordingsOnSite {
protected:
    // Two recordings a crash cut short on `server`, the newer with a second
    // stream, both with level files; an offline one without streams; and one
    // that was ready before.
    void addRecordings(const std::string& server) {
        // State 2 is the recording state and 5 is ready to upload. The minutes set the age: this
        // one started at 14:04:05 UTC and the newer one at 14:54:05, which makes the newer one's
        // session the one to offer.
        older = addRecording(2, kForces, 60, server);
        addStream(*older, "DV", "older.hist.dat");
        newer = addRecording(2, kMotion, 10, server);
        addStream(*newer, "DV", "newer.hist.dat");
        addStream(*newer, "SCREEN", "newer-screen.hist.DAT");
        // No session, server or stream, so the pass has to end it without a site and with nothing
        // to list in a manifest.
        offline = addRecording(2, std::nullopt, 90, std::nullopt);
        // Here to show that the pass leaves alone what is not in the recording state.
        ready = addRecording(5, kForces, 120, server);
        ASSERT_TRUE(store->save());
        // Work that the save puts on the main queue runs here, before a test creates its
        // controller.
        drainMainQueue();
    }

    // True for a failed recording too, so a test that waits on this still has to check which state
    // was reached.
    bool ended(const recorder::Recording* recording) const {
        return recording->State() != recorder::BRVRecordingStateRecording;
    }

    // Requests an offer and lets it run to its end.
    void offer(RecoveryController& controller) {
        // Meant for cases where nothing should be offered: with no event to wait for, it runs what
        // is pending and returns, and the caller then checks that nothing has changed.
        controller.restartIncompleteRecordingOnLogin();
        brv::test::processEvents();
        drainMainQueue();
    }

    // Fixes locale and time zone, so the expected time text does not depend on the machine running
    // the test.
    RecoveryController::Options utcInEnglish() const {
        return {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()};
    }

    // The store owns the recordings; these pointers are null until addRecordings() has run.
    recorder::Recording* older = nullptr;
    recorder::Recording* newer = nullptr;
    recorder::Recording* offline = nullptr;
    recorder::Recording* ready = nullptr;
};

// Automatic upload off leaves all three ready; on, it hands over the two that
// have a folder and a site, and the offline one waits, ready.
class RecoveryPassTest : public RecoveryControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryPassTest, EndsEveryIncompleteRecordingKeepingItsFiles) {
    const bool autoUpload = GetParam();
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    library->settings().setBool(settingkeys::kAutoUpload, autoUpload);
    ASSERT_NO_FATAL_FAILURE(addRecordings(serverName));
    // Taken before the pass, which removes the entries of these files; the paths are needed
    // afterwards to look for them on disk.
    const fs::path levelFiles[] = {fs::path(older->RecordingPath()) / "older.hist.dat",
                                   fs::path(newer->RecordingPath()) / "newer.hist.dat",
                                   fs::path(newer->RecordingPath()) / "newer-screen.hist.DAT"};
    const std::size_t handedOver = autoUpload ? 2 : 0;

    RecoveryController controller(*context);
    controller.recoverIncompleteRecordings();
    // The request only queues the work, so the state must still be unchanged when the call
    // returns.
    EXPECT_EQ(older->State(), recorder::BRVRecordingStateRecording) << "the pass ran inside the request";
    // With automatic upload off, the count of 0 holds from the start and the wait ends with the
    // states. Draining the queue afterwards gives an unwanted handover the chance to show up
    // before the count is checked again.
    ASSERT_TRUE(brv::test::runEventLoopUntil(
        [&] { return ended(older) && ended(newer) && ended(offline) && library->uploaded.size() == handedOver; }));
    drainMainQueue();

    EXPECT_EQ(library->uploaded.size(), handedOver);
    for (recorder::Recording* recording : {older, newer}) {
        // With automatic upload on, a recording may already have moved past the ready state, so
        // its state is not fixed here.
        if (!autoUpload) {
            EXPECT_EQ(recording->State(), recorder::BRVRecordingStateReadyToUpload);
        }
        EXPECT_FALSE(hasLevelEntry(*recording));
        const std::string manifest = brv::test::readFile(manifestOf(*recording));
        EXPECT_NE(manifest.find("DV.brvrv"), std::string::npos) << manifest;
        // "hist." occurs in all three level file names and not in the media files' names, so one
        // search covers them.
        EXPECT_EQ(manifest.find("hist."), std::string::npos) << "a level file is still listed:\n" << manifest;
    }
    EXPECT_EQ(newer->Streams().size(), 2U);
    // The level files are dropped from the store and the manifest, yet they must survive on disk.
    for (const fs::path& file : levelFiles) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(offline->State(), recorder::BRVRecordingStateReadyToUpload);
    // Without streams no manifest is written, and the recording still becomes ready.
    EXPECT_FALSE(fs::exists(manifestOf(*offline)));
    EXPECT_EQ(ready->State(), recorder::BRVRecordingStateReadyToUpload);
    EXPECT_FALSE(fs::exists(manifestOf(*ready)));
    const auto lines = logs.lines();
    // One line for each recording that was cut short; the one that was ready before adds none.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Recoverying incomplete recording:\n") != std::string::npos;
                            }),
              3);
}

INSTANTIATE_TEST_SUITE_P(AutoUpload, RecoveryPassTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_F(RecoveryControllerTest, AManifestThatCannotBeWrittenFailsItsRecordingAlone) {
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    // On, so that the handovers at the end show which recording came through.
    library->settings().setBool(settingkeys::kAutoUpload, true);
    ASSERT_NO_FATAL_FAILURE(addRecordings(serverName));
    // Not even root writes into a folder that is a file.
    const std::string folder = newer->RecordingPath();
    fs::remove_all(folder);
    // With a plain file at the folder's path, the manifest's path cannot be opened for writing,
    // whatever the permissions.
    std::ofstream(folder) << "not a folder";

    RecoveryController controller(*context);
    controller.recoverIncompleteRecordings();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return ended(older) && ended(newer) && ended(offline); }));
    drainMainQueue();

    EXPECT_EQ(newer->State(), recorder::BRVRecordingStateFailed);
    EXPECT_EQ(newer->FaultType(), recorder::BRVRecordingFaultTypeRecording);
    // Only the start of the text is fixed, since the reason after the colon is not part of what is
    // tested here.
    EXPECT_EQ(newer->FaultString().value_or("").rfind(
                  "Failed to write the recording manifest " + manifestOf(*newer) + ": ", 0),
              0U)
        << newer->FaultString().value_or("");
    // Failed, it is not handed over; the other one still is.
    EXPECT_EQ(library->uploaded, std::vector<std::string>{older->Guid().value_or("")});
}

TEST_F(RecoveryControllerTest, TheOfferWaitsForASignInToTheRecordingsOwnSite) {
    ASSERT_NO_FATAL_FAILURE(startSite({}, true));
    if (IsSkipped()) return;
    // Made on the same devserver by its name, in capitals; signing in by its
    // address is another site.
    ASSERT_NO_FATAL_FAILURE(addRecordings("LOCALHOST:" + port));
    RecoveryController controller(*context, utcInEnglish());
    // The pass finishes before any sign-in, so the newest recording has to be remembered until one
    // comes.
    controller.recoverIncompleteRecordings();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return ended(older) && ended(newer) && ended(offline); }));

    ASSERT_NO_FATAL_FAILURE(site.signIn());
    offer(controller);
    EXPECT_TRUE(alerts.shown.empty());
    // The request count matters as well as the missing alert: the sites are compared before the
    // server is asked about the session.
    EXPECT_EQ(soapCalls("GetWriteableSession"), 0U);

    ASSERT_NO_FATAL_FAILURE(site.signOut());
    // Changed between signing out and signing in, so that the next sign-in goes to the server by
    // name. "localhost" must then match the recording's "LOCALHOST", and the earlier refusal must
    // not have used up the offer.
    site.settings.setString(settingkeys::kServer, "localhost:" + port);
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    controller.restartIncompleteRecordingOnLogin();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !alerts.shown.empty(); }));
    const app::AppAlert& alert = alerts.shown.front();
    EXPECT_EQ(alert.title,
              "The last recording was abnormally terminated. Would you like to resume recording to this session?");
    // The server's name of the newer one's session, and its start as a time of day.
    EXPECT_EQ(alert.informativeText, "Session: Week 1: Motion\nStart Time: 2:54:05 PM");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(soapCalls("GetWriteableSession"), 1U);
    const auto lines = logs.lines();
    // The line must also contain the newer recording's session id; one about the older recording
    // would not count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("Asking if restarting incomplete recording:\n ", 0) == 0 &&
                                       line.find(kMotion) != std::string::npos;
                            }),
              1)
        << logs.all();

    // Index 0 is "Yes", the first of the buttons checked above.
    alerts.answer(0);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return shell.newRecordings == 1; }));
    // Accepting has to select the session as well as ask for a new recording, or the user would
    // start in the wrong place.
    ASSERT_EQ(window.preSelected.size(), 1U);
    EXPECT_EQ(window.preSelected.front().publicID, kMotion);

    // Offered once.
    offer(controller);
    EXPECT_EQ(alerts.shown.size(), 1U);
    EXPECT_EQ(soapCalls("GetWriteableSession"), 1U);
}

TEST_F(RecoveryControllerTest, AnOfferAskedDuringThePassWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(addRecordings(serverName));
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    RecoveryController controller(*context, utcInEnglish());

    controller.recoverIncompleteRecordings();
    // Asked before the queued pass has had a chance to run. Answering right away would find
    // recordings that have not yet ended.
    controller.restartIncompleteRecordingOnLogin();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return !alerts.shown.empty(); }));
    EXPECT_EQ(alerts.shown.front().informativeText, "Session: Week 1: Motion\nStart Time: 2:54:05 PM");
    // All three have ended by the time the alert is up, not just the one it is about.
    EXPECT_TRUE(ended(older) && ended(newer) && ended(offline));

    // Index 1 is "No". The queues are then run, so that a new recording started in spite of the
    // answer would be noticed by the checks below.
    alerts.answer(1);
    brv::test::processEvents();
    drainMainQueue();
    EXPECT_TRUE(window.preSelected.empty());
    EXPECT_EQ(shell.newRecordings, 0);
}

TEST_F(RecoveryControllerTest, TheOfferShowsTheStartAsATimeOfDayInTheUsersLocale) {
    struct Case {
        QLocale locale;
        QTimeZone zone;
        std::string details;
    };
    // The start is 14:54:05 UTC in both cases. The second zone is 3600 seconds ahead, which gives
    // 15:54:05, and the German locale writes it on the 24-hour clock.
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc(),
         "Session: Week 1: Motion\nStart Time: 2:54:05 PM"},
        {QLocale(QLocale::German, QLocale::Germany), QTimeZone(3600), "Session: Week 1: Motion\nStart Time: 15:54:05"},
    };
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(addRecordings(serverName));
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The previous round ended these recordings, so they go back to the recording state for
        // the next pass. Their start times stay, so the newer one is offered each time.
        for (recorder::Recording* recording : {older, newer, offline}) recording->setState(2);
        // Alerts add up over the rounds, so the wait is for one more than before and the text is
        // read from the last.
        const std::size_t shown = alerts.shown.size();
        // Each round needs a new controller, because one controller makes its offer only once.
        RecoveryController controller(*context, {c.locale, c.zone});
        controller.recoverIncompleteRecordings();
        controller.restartIncompleteRecordingOnLogin();
        ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return alerts.shown.size() > shown; }));
        EXPECT_EQ(alerts.shown.back().informativeText, c.details);
        alerts.answer(1);
        brv::test::processEvents();
    }
}

TEST_F(RecoveryControllerTest, ASessionTheServerCannotGiveIsLoggedAndNotOffered) {
    ASSERT_NO_FATAL_FAILURE(startSite());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(addRecordings(serverName));
    // A well-formed id that none of the fixture's sessions is expected to have, set on the
    // recording that would be offered.
    newer->setSessionID("00000000-0000-4000-8000-0000000000aa");
    ASSERT_NO_FATAL_FAILURE(site.signIn());
    RecoveryController controller(*context);
    controller.recoverIncompleteRecordings();
    controller.restartIncompleteRecordingOnLogin();
    // No alert will come, so the log line is the only sign that the call has returned.
    const auto failed = [&] {
        for (const auto& line : logs.lines())
            if (line.rfind("Failed calling GetWriteableSession API: ", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(brv::test::runEventLoopUntil(failed)) << logs.all();
    // Lets an alert that was posted along with the log line appear before its absence is checked.
    drainMainQueue();
    EXPECT_TRUE(alerts.shown.empty());
    // Already taken: a later sign-in offers nothing more.
    offer(controller);
    // The failed call is the one counted, as soapCalls() goes by the requests received and not by
    // their outcome.
    EXPECT_EQ(soapCalls("GetWriteableSession"), 1U);
}

}  // namespace
}  // namespace brivaro::test
