/*
 * Tests what a recording derives from its stored values, such as status text, upload permission,
 * progress and links, and what it does by itself on loading, on sign-in and on deletion.
 * Recordings live in the fixture's store and talk to a fake environment, which notes the guids
 * handed over for upload. Uploads and readiness checks are posted to the main queue, so tests
 * drain it before they look at the results. The last tests cover binding a recording to a session
 * and copying a delivery's values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Groundwork/BRVLog.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/StoreFixture.h"

namespace recorder::test {
namespace {

class RecordingTest : public StoreFixture {
protected:
    // The store keeps the object, so tests do not free it. The insert also creates the recording's
    // folder on disk, which is why tests can write files there straight away.
    Recording* newRecording() { return Recording::insertInManagedObjectContext(*store); }
};

TEST_F(RecordingTest, InsertMakesAnUpperCaseGuidAndTheFolderUnderTheRecordingsRoot) {
    Recording* recording = newRecording();
    std::string guid = recording->Guid().value_or("");
    // 32 hexadecimal digits and four hyphens make 36 characters. A missing guid became an empty
    // string above and stops the test here.
    ASSERT_EQ(guid.size(), 36u);
    // Upper case is more than looks: deleteFiles() leaves the folder of a lower-case guid alone,
    // as a later test shows.
    EXPECT_EQ(guid, QString::fromStdString(guid).toUpper().toStdString());
    EXPECT_EQ(recording->LocalFolder(), recordingsRoot);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(recordingsRoot) / guid));
}

TEST_F(RecordingTest, AnEmptyLocalFolderTakesTheRootOnceAndKeepsIt) {
    Recording* recording = newRecording();
    recording->setLocalFolder("");
    // This first call fills the empty folder from the settings. The root is changed right after
    // it, and the second call must still give the old path, or a recording would lose its files
    // when the user picks another folder.
    std::string first = recording->RecordingPath();
    environment->settings().setString("RecordingFolder", "/elsewhere");
    EXPECT_EQ(recording->RecordingPath(), first);
    EXPECT_EQ(first, recordingsRoot + "/" + *recording->Guid());
}

// One row of the status table. The state is a plain number so that one without a meaning, such as
// 12, can be tried too; setUp may be null and runs after the state has been set.
struct StatusCase {
    const char* name;
    int state;
    std::function<void(Recording&, FakeLibraryEnvironment&)> setUp;
    std::string expected;
};

TEST_F(RecordingTest, DetailedStatusFollowsStateAndFlags) {
    // Gets an uploading recording past the manifest text but gives it no endpoint, so used alone
    // it ends at the request to log in.
    auto finalized = [](Recording& r, FakeLibraryEnvironment&) {
        r.setIsFinalized(true);
        r.setServer("site.example");
    };
    // For state 6 the rows follow the order of the decision: not finalized, then no endpoint, then
    // restarted, and only then the percentage.
    const StatusCase cases[] = {
        {"stopped", 3, nullptr, "Post-Processing"},
        {"post-processing", 4, nullptr, "Post-Processing"},
        {"ready", 5, nullptr, "Offline Recording"},
        {"ready while preparing", 5, [](Recording& r, FakeLibraryEnvironment&) { r.setPreparing(true); },
         "Saving Keynote document"},
        {"uploading, manifest not sent", 6, nullptr, "Uploading (Sending Manifest)"},
        {"uploading, no endpoint", 6, finalized, "Log in to site.example to upload"},
        {"uploading, restarted", 6,
         [&](Recording& r, FakeLibraryEnvironment& e) {
             // Without these first two steps the manifest or log-in text would win over the
             // restart text.
             finalized(r, e);
             r.setUploadEndpoint("https://site.example/receiver");
             r.setIsRestarted(true);
         },
         "We found a problem. Trying again."},
        {"uploading, half done", 6,
         [&](Recording& r, FakeLibraryEnvironment& e) {
             // Again the earlier texts have to be ruled out first; the fraction 0.5 is then shown
             // as a percentage with two decimals.
             finalized(r, e);
             r.setUploadEndpoint("https://site.example/receiver");
             r.setUploadProgress(0.5F);
         },
         "Uploading (50.00%)"},
        {"paused", 7, nullptr, "Upload Paused"},
        {"uploaded, viewable", 8, [](Recording& r, FakeLibraryEnvironment&) { r.setIsViewable(true); }, "Completed"},
        {"uploaded, status, signed in to its site", 8,
         [](Recording& r, FakeLibraryEnvironment& e) {
             r.setServerStatus("Processing");
             r.setServer("site.example");
             // The argument is the endpoint, not the site. The next case differs only in the
             // recording's server, and there the server status is left out of the text.
             e.signIn("endpoint");
         },
         "Uploaded - Processing"},
        {"uploaded, status, signed in elsewhere", 8,
         [](Recording& r, FakeLibraryEnvironment& e) {
             r.setServerStatus("Processing");
             r.setServer("other.example");
             e.signIn("endpoint");
         },
         "Uploaded"},
        {"uploaded, status, signed out", 8,
         [](Recording& r, FakeLibraryEnvironment&) {
             r.setServerStatus("Processing");
             r.setServer("site.example");
         },
         "Uploaded"},
        {"failed with text", 9, [](Recording& r, FakeLibraryEnvironment&) { r.setFaultString("Disk full"); },
         "Disk full"},
        {"failed with empty text", 9, [](Recording& r, FakeLibraryEnvironment&) { r.setFaultString(""); },
         "Error: Unknown"},
        {"recording", 2, nullptr, ""},
        {"unknown", 12, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is shared by the cases, so a sign-in made by an earlier one must not
        // reach the next.
        environment->signOut();
        Recording* recording = newRecording();
        recording->setState(c.state);
        if (c.setUp) c.setUp(*recording, *environment);
        EXPECT_EQ(recording->DetailedStatus(), c.expected);
    }
}

TEST_F(RecordingTest, CanUploadNeedsAFolderASiteAndAnUploadableState) {
    struct Case {
        int state;
        int faultType;
        bool hasFolder;
        bool expected;
    };
    // States 3 to 7 may upload. State 9 depends on the fault type: 3 allows another try, 4 does
    // not. States 2 and 8 are refused even with a folder, and the last row fails for want of a
    // folder alone.
    const Case cases[] = {
        {3, 0, true, true}, {4, 0, true, true},  {5, 0, true, true},  {6, 0, true, true},  {7, 0, true, true},
        {9, 3, true, true}, {9, 4, true, false}, {2, 0, true, false}, {8, 0, true, false}, {5, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " fault " << c.faultType);
        Recording* recording = newRecording();
        recording->setState(c.state);
        recording->setFaultType(c.faultType);
        recording->setServer("site.example");
        if (c.hasFolder) recording->setSessionGroupID("folder-1");
        EXPECT_EQ(recording->canUpload(), c.expected);
    }
}

TEST_F(RecordingTest, CheckIfReadyToUploadStartsTheUploadOrMarksTheRecordingReady) {
    Recording* uploadable = newRecording();
    uploadable->setState(BRVRecordingStateStopped);
    uploadable->setSessionGroupID("folder");
    uploadable->setServer("site.example");
    Recording* offline = newRecording();
    offline->setState(BRVRecordingStateStopped);
    Recording* postProcessing = newRecording();
    postProcessing->setState(BRVRecordingStatePostProcessing);
    // The check under test runs on loading, so the three recordings have to be in the file before
    // the store is reopened.
    ASSERT_TRUE(store->save());
    std::string uploadableGuid = *uploadable->Guid();
    std::string offlineGuid = *offline->Guid();
    std::string postProcessingGuid = *postProcessing->Guid();

    // The setting has to be in place before the posted checks run, since they decide whether to
    // start an upload.
    environment->settings().setBool("AutoUpload", true);
    reopen();  // loading runs the check for states 3 and 4
    EXPECT_TRUE(environment->uploaded.empty()) << "the check is posted, never run inside the load";
    drainMainQueue();
    EXPECT_EQ(environment->uploaded, std::vector<std::string>{uploadableGuid});
    // States are looked up by guid: the old pointers belong to the store before reopen(), and no
    // loading order is assumed.
    std::map<std::string, int> states;
    for (Recording* r : store->recordings()) states[*r->Guid()] = r->State().value_or(0);
    EXPECT_EQ(states[uploadableGuid], BRVRecordingStateStopped) << "the upload client sets the state itself";
    // Without a folder and a site there is nothing to upload to, so a stopped recording moves on
    // to ready. The one in post-processing, which lacks them too, keeps its state.
    EXPECT_EQ(states[offlineGuid], BRVRecordingStateReadyToUpload);
    EXPECT_EQ(states[postProcessingGuid], BRVRecordingStatePostProcessing);
}

TEST_F(RecordingTest, SigningInToTheRecordingsSiteFillsTheEndpointAndRestartsItsUpload) {
    Recording* recording = newRecording();
    recording->setState(BRVRecordingStateUploading);
    recording->setIsFinalized(true);
    recording->setServer("site.example");
    Recording* elsewhere = newRecording();
    elsewhere->setServer("other.example");
    std::vector<std::string> statusChanges;
    // The observer reads the status during the notice, as a window would, so the new value has to
    // be in place before observers are called.
    recording->addObserver("DetailedStatus", [&] { statusChanges.push_back(recording->DetailedStatus()); });
    EXPECT_EQ(recording->DetailedStatus(), "Log in to site.example to upload");

    // The endpoint is filled in during the sign-in call itself, but the upload is only posted: the
    // list of uploads is still empty until the queue is drained. A recording of another site gets
    // neither.
    environment->signIn("https://site.example/receiver");
    EXPECT_EQ(recording->uploadEndpoint(), "https://site.example/receiver");
    EXPECT_EQ(elsewhere->uploadEndpoint(), std::nullopt);
    EXPECT_FALSE(statusChanges.empty());
    EXPECT_TRUE(environment->uploaded.empty());
    drainMainQueue();
    EXPECT_EQ(environment->uploaded, std::vector<std::string>{*recording->Guid()});
}

TEST_F(RecordingTest, ARecordThatIsGoneStopsObservingTheSignInAndRunsNothingPosted) {
    Recording* recording = newRecording();
    recording->setState(BRVRecordingStateStopped);
    // This posts a check that is still waiting when the recording is deleted below.
    recording->checkIfReadyToUpload();
    size_t observers = environment->loggedInObserverCount();
    store->deleteObject(recording);
    // The observer goes with deleteObject() itself, before a save or a drain. Left registered, the
    // next sign-in would call into a record that no longer exists.
    EXPECT_EQ(environment->loggedInObserverCount(), observers - 1);
    drainMainQueue();  // the posted check finds the record gone
    EXPECT_TRUE(environment->uploaded.empty());
}

TEST_F(RecordingTest, LoadFillsAMissingViewableFlagFromTheServerStatusAndSaves) {
    Recording* completed = newRecording();
    completed->setServerStatus("Completed");
    Recording* processing = newRecording();
    processing->setServerStatus("Processing");
    drainMainQueue();
    ASSERT_TRUE(store->save());
    EXPECT_EQ(completed->isViewable(), true);
    // The flag must be a real false: a missing value would not compare equal to it.
    EXPECT_EQ(processing->isViewable(), false);
}

TEST_F(RecordingTest, UploadProgressIsUploadedOverTotalAndZeroWithoutSizes) {
    Recording* recording = newRecording();
    recording->setState(BRVRecordingStateUploading);
    auto* stream = Stream::insertInManagedObjectContext(*store);
    recording->setPrimaryStream(stream);
    stream->addUploadFromFileNames({"empty.dat"}, recording->RecordingPath());
    // A file of no bytes makes the total zero, and the progress must then be 0 and not the result
    // of a division by zero.
    std::ofstream(recording->RecordingPath() + "/empty.dat").close();
    recording->updateUploadProgress();
    EXPECT_EQ(recording->uploadProgress(), 0.0F);

    // The temporary stream closes at the end of this statement, so all 400 bytes are on disk when
    // the size is read. No total is set by the test; 100 uploaded bytes out of 400 give 0.25.
    std::ofstream(recording->RecordingPath() + "/empty.dat") << std::string(400, 'x');
    stream->Files()[0]->setBytesUploaded(100);
    recording->updateUploadProgress();
    EXPECT_FLOAT_EQ(recording->uploadProgress(), 0.25F);
}

TEST_F(RecordingTest, ContentDescriptionListsCapturedStreamsFirstThenPresentations) {
    Recording* recording = newRecording();
    EXPECT_EQ(recording->ContentDescription(), "None");
    // The streams are added in the reverse of the expected order, so the text cannot simply follow
    // the order of adding.
    auto* deck = Stream::insertInManagedObjectContext(*store);
    deck->setType("PowerPoint");
    deck->setDescription("PPT");
    recording->addStreamsObject(deck);
    auto* secondary = Stream::insertInManagedObjectContext(*store);
    secondary->setDescription("Screen A/B");
    recording->addSecondayStream(secondary, "SCREEN");
    auto* primary = Stream::insertInManagedObjectContext(*store);
    primary->setDescription("Camera");
    recording->setPrimaryStream(primary);
    // The slash in "Screen A/B" turns into a comma and a space, and the deck appears under its
    // type, PowerPoint, not under its description, PPT.
    EXPECT_EQ(recording->ContentDescription(), "Camera, Screen A, B, PowerPoint");
}

TEST_F(RecordingTest, ASecondPrimaryStreamIsRefusedAndChangesNothing) {
    Recording* recording = newRecording();
    auto* first = Stream::insertInManagedObjectContext(*store);
    auto* second = Stream::insertInManagedObjectContext(*store);
    ASSERT_TRUE(recording->setPrimaryStream(first));
    brv::Error error;
    EXPECT_FALSE(recording->setPrimaryStream(second, &error));
    EXPECT_EQ(error.domain(), "WrongAssumptionException");
    EXPECT_EQ(error.localizedDescription(), "Primary stream already exists.");
    EXPECT_EQ(recording->Streams().size(), 1u);
    // The type is still unset, so the refusal has to come before anything is written to the second
    // stream; otherwise a caller would be left with a half-changed object.
    EXPECT_EQ(second->Type(), std::nullopt);
}

TEST_F(RecordingTest, LinksAreClickableOnlyWhenEnabledWithAnAddress) {
    Recording* recording = newRecording();
    recording->setViewerUrl("https://v");
    // The address is known but the recording is not viewable yet, so the link carries no address
    // at all rather than an inactive one.
    EXPECT_EQ(recording->ViewerLink(), (LinkText{"View Online", std::nullopt, false}));
    recording->setIsViewable(true);
    EXPECT_EQ(recording->ViewerLink(), (LinkText{"View Online", "https://v", true}));
    recording->setIsFinalized(true);
    // The opposite case: the recording is finalized, but there is no share address to go to.
    EXPECT_EQ(recording->ShareLink(), (LinkText{"Share", std::nullopt, false}));
    EXPECT_EQ(recording->folderDescription(), (FolderDescription{"Offline Recording", true}));
}

TEST_F(RecordingTest, DeleteFilesRemovesTheFolder) {
    Recording* recording = newRecording();
    std::string folder = recording->RecordingPath();
    std::ofstream(folder + "/x.brvra") << "x";
    recording->deleteFiles();
    EXPECT_FALSE(std::filesystem::exists(folder));
    recording->deleteFiles();  // a second time finds nothing and says nothing
}

TEST_F(RecordingTest, DeleteFilesOfADamagedRecordKeepsEverythingOutsideItsOwnFolder) {
    // What a damaged or hand-edited store may hold; each would reach the
    // recordings root, a sibling or a folder elsewhere.
    std::filesystem::path outside = dir.path() / "outside";
    // The folder bears a well-formed guid and stands outside the recordings root; it and keep.txt
    // serve as witnesses that nothing here was removed.
    std::filesystem::create_directories(outside / "0D1E2F30-4152-6374-8596-A7B8C9DAEBFC");
    std::ofstream(outside / "keep.txt") << "x";
    struct Case {
        const char* name;
        std::string guid;
        std::string localFolder;
    };
    // Joined to the root, an empty guid or "." means the root itself and ".." its parent, so a
    // recursive removal would take other recordings along. With std::filesystem an absolute second
    // part even replaces the root. The remaining rows are nearly right guids or a root that is not
    // absolute.
    const Case cases[] = {
        {"empty guid", "", recordingsRoot},
        {"dot", ".", recordingsRoot},
        {"dot dot", "..", recordingsRoot},
        {"a path", "../outside", recordingsRoot},
        {"an absolute path", outside.string(), recordingsRoot},
        {"lower-case uuid", "0d1e2f30-4152-6374-8596-a7b8c9daebfc", recordingsRoot},
        {"uuid under a relative root", "0D1E2F30-4152-6374-8596-A7B8C9DAEBFC", "outside"},
        {"uuid with a trailing separator", "0D1E2F30-4152-6374-8596-A7B8C9DAEBFC/", recordingsRoot},
    };
    std::filesystem::create_directories(recordingsRoot);
    std::ofstream(recordingsRoot + "/keep.txt") << "x";
    // The folder for the lower-case row really exists, so its survival shows a refusal and not
    // just that there was nothing to delete.
    std::filesystem::create_directories(std::filesystem::path(recordingsRoot) / "0d1e2f30-4152-6374-8596-a7b8c9daebfc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording* recording = newRecording();
        // The values are spoiled after the insert, which has already made a folder under the
        // proper guid; from here on the record points elsewhere.
        recording->setGuid(c.guid);
        recording->setLocalFolder(c.localFolder);
        recording->deleteFiles();
        // The witnesses are checked after each row, so the trace names the row that did the
        // damage.
        EXPECT_TRUE(std::filesystem::exists(recordingsRoot + "/keep.txt"));
        EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
        EXPECT_TRUE(std::filesystem::exists(outside / "0D1E2F30-4152-6374-8596-A7B8C9DAEBFC"));
        EXPECT_TRUE(
            std::filesystem::exists(std::filesystem::path(recordingsRoot) / "0d1e2f30-4152-6374-8596-a7b8c9daebfc"));
    }
}

}  // namespace
}  // namespace recorder::test

namespace recorder::test {
namespace {

class RecordingSessionTest : public StoreFixture {};

TEST_F(RecordingSessionTest, BindingToASessionTakesItsIdsNamesSiteAndEndpoint) {
    Recording* recording = Recording::insertInManagedObjectContext(*store);
    std::vector<std::string> logged;
    // The token is needed to remove the observer again, because the lambda writes to a vector that
    // lives only as long as this test.
    int token = groundwork::BRVAddLogObserver([&](auto, const std::string& line) { logged.push_back(line); });
    recording->setSession(SessionValues{"S-1", "G-1", "Lecture 1"}, SessionGroupValues{"G-1", "Physics"},
                          "site.example", "https://site.example/receiver");
    groundwork::BRVRemoveLogObserver(token);
    EXPECT_EQ(recording->SessionID(), "S-1");
    EXPECT_EQ(recording->SessionGroupID(), "G-1");
    EXPECT_EQ(recording->SessionName(), "Lecture 1");
    EXPECT_EQ(recording->SessionGroupName(), "Physics");
    EXPECT_EQ(recording->Server(), "site.example");
    EXPECT_EQ(recording->uploadEndpoint(), "https://site.example/receiver");
    // The order is part of the check: the new name and id are logged first, then the old ones,
    // with "(null)" standing for a value that was missing.
    EXPECT_EQ(logged, (std::vector<std::string>{"Setting session name Lecture 1 setSession", "Setting sessionID S-1",
                                                "Session name was (null)", "Session id was (null)"}));

    // A session still to be made: no id; without a folder the site stays.
    recording->setSessionName("Lecture 2", std::nullopt, "other.example", "elsewhere");
    EXPECT_EQ(recording->SessionName(), "Lecture 2");
    EXPECT_EQ(recording->SessionID(), std::nullopt);
    EXPECT_EQ(recording->SessionGroupID(), "G-1");
    // The site passed in is ignored because no folder came with it: the recording keeps its old
    // folder, and site and folder have to stay together. The next call brings a folder, and site
    // and endpoint change with it.
    EXPECT_EQ(recording->Server(), "site.example");
    recording->setSessionName("Lecture 3", SessionGroupValues{"G-2", "Maths"}, "other.example", "elsewhere");
    EXPECT_EQ(recording->SessionGroupID(), "G-2");
    EXPECT_EQ(recording->SessionGroupName(), "Maths");
    EXPECT_EQ(recording->Server(), "other.example");
    EXPECT_EQ(recording->uploadEndpoint(), "elsewhere");
}

TEST_F(RecordingSessionTest, UpdateWithSessionCopiesTheDeliveryOrClearsItsLinks) {
    Recording* recording = Recording::insertInManagedObjectContext(*store);
    // The last two values are flags, and both are true; they come out below as isPackaged() and
    // isBroadcast().
    SessionValues session{"S-1", "G-1", "Lecture", true, true};
    recording->updateWithSession(session,
                                 DeliveryValues{"Completed", "https://v", true, "https://s", "https://e", "D-1"});
    EXPECT_EQ(recording->isPackaged(), true);
    EXPECT_TRUE(recording->isBroadcast());
    EXPECT_EQ(recording->ServerStatus(), "Completed");
    EXPECT_EQ(recording->ViewerUrl(), "https://v");
    EXPECT_EQ(recording->isViewable(), true);
    EXPECT_EQ(recording->shareUrl(), "https://s");
    EXPECT_EQ(recording->editUrl(), "https://e");
    EXPECT_EQ(recording->DeliveryID(), "D-1");

    // No delivery means that the old links no longer hold, so they are cleared rather than kept
    // from the call before.
    recording->updateWithSession(SessionValues{}, std::nullopt);
    EXPECT_EQ(recording->ServerStatus(), std::nullopt);
    EXPECT_EQ(recording->ViewerUrl(), std::nullopt);
    EXPECT_EQ(recording->shareUrl(), std::nullopt);
    EXPECT_EQ(recording->editUrl(), std::nullopt);
    // Unlike the texts, which become missing values, this flag becomes a definite false.
    EXPECT_EQ(recording->isViewable(), false);
    EXPECT_EQ(recording->DeliveryID(), "D-1") << "the delivery id is left as it was";
}

}  // namespace
}  // namespace recorder::test
