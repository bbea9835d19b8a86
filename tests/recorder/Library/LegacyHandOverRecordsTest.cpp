// What the library makes of the server's records for a recording, and the
// job a recording becomes for the legacy daemon.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <fstream>

#include "recorder/Library/BRVRemoteUploadJobAdditions.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/ServerRecordAdapters.h"
#include "recorder/Library/Stream.h"
#include "tests/recorder/Library/StoreFixture.h"

namespace recorder::test {
namespace {

brivaro::SimpleDeliveryInfo deliveryRecord(const char* identifier, const char* publicId, const char* status) {
    brivaro::SimpleDeliveryInfo info;
    info.Identifier = identifier;
    info.PublicID = publicId;
    info.Status = status;
    info.Url = std::string("https://site/view/") + publicId;
    info.IsViewable = true;
    return info;
}

// The two readers differ when no delivery is called "default". deliveryValuesFromSession falls
// back to the first one, D1 in the second case, while addedSessionIdsFromSession reports no
// delivery at all.
TEST(ServerRecordAdaptersTest, TheDefaultDeliveryIsPreferredThenTheFirstThenNone) {
    const struct {
        const char* name;
        std::vector<brivaro::SimpleDeliveryInfo> deliveries;
        std::optional<std::string> delivery;       // what the recording copies
        std::optional<std::string> addedDelivery;  // what a new session reports
    } cases[] = {
        {"default among others",
         {deliveryRecord("mobile", "D1", "Queued"), deliveryRecord("default", "D2", "Completed")},
         "D2",
         "D2"},
        {"no default",
         {deliveryRecord("mobile", "D1", "Queued"), deliveryRecord("audio", "D3", "Failed")},
         "D1",
         std::nullopt},
        {"no delivery", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brivaro::SimpleSession session;
        session.publicID = "S1";
        session.deliveries = c.deliveries;
        const std::optional<DeliveryValues> values = deliveryValuesFromSession(session);
        // No values at all and values without an id both become nullopt here, so the table needs
        // only one way to say "none".
        EXPECT_EQ(values ? values->PublicID : std::nullopt, c.delivery);
        const std::optional<AddedSessionIds> added = addedSessionIdsFromSession(session);
        // A session without deliveries still counts as added; what it needs is its own public id,
        // as the last check of this test shows.
        ASSERT_TRUE(added);
        EXPECT_EQ(added->sessionId, "S1");
        EXPECT_EQ(added->deliveryId, c.addedDelivery);
    }
    // A reply that names no session is no session.
    EXPECT_FALSE(addedSessionIdsFromSession(brivaro::SimpleSession{}));
}

class HandOverRecordsTest : public StoreFixture {};

// Both functions run before the first check, so the test fixes their combined result and not which
// of them sets which field.
TEST_F(HandOverRecordsTest, ARecordingTakesTheSessionFolderAndDeliveryOfTheServersRecords) {
    Recording* recording = Recording::insertInManagedObjectContext(*store);
    brivaro::SimpleSession session;
    session.publicID = "S1";
    session.sessionGroupPublicID = "F1";
    session.longName = "Week 3: Energy";
    session.isPackaged = true;
    session.isBroadcast = true;
    session.deliveries = {deliveryRecord("default", "D2", "Completed")};
    session.deliveries[0].ShareUrl = "https://site/share/D2";
    session.deliveries[0].EditUrl = "https://site/edit/D2";
    brivaro::SimpleSessionGroup folder;
    folder.publicID = "F1";
    folder.longName = "Physics 101";

    bindRecordingToSession(*recording, session, folder, "site.example", "https://site/receiver");
    updateRecordingWithSession(*recording, session);
    EXPECT_EQ(recording->SessionID(), "S1");
    EXPECT_EQ(recording->SessionGroupID(), "F1");
    EXPECT_EQ(recording->SessionName(), "Week 3: Energy");
    EXPECT_EQ(recording->SessionGroupName(), "Physics 101");
    EXPECT_EQ(recording->Server(), "site.example");
    EXPECT_EQ(recording->uploadEndpoint(), "https://site/receiver");
    EXPECT_EQ(recording->isPackaged(), true);
    EXPECT_TRUE(recording->isBroadcast());
    // The status shown is that of the default delivery, as are the viewer, share and edit
    // addresses below; the session record itself carries none of them here.
    EXPECT_EQ(recording->ServerStatus(), "Completed");
    EXPECT_EQ(recording->ViewerUrl(), "https://site/view/D2");
    EXPECT_EQ(recording->isViewable(), true);
    EXPECT_EQ(recording->shareUrl(), "https://site/share/D2");
    EXPECT_EQ(recording->editUrl(), "https://site/edit/D2");
    EXPECT_EQ(recording->DeliveryID(), "D2");
}

TEST_F(HandOverRecordsTest, AJobListsTheRecordingsFilesAndWithValidationOnlyThoseWorthSending) {
    Recording* recording = Recording::insertInManagedObjectContext(*store);
    const std::string folder = recording->RecordingPath();
    auto* camera = Stream::insertInManagedObjectContext(*store);
    camera->setTag("DV");
    recording->setPrimaryStream(camera);
    // The names are recorded before any file exists. The three stand for the cases a job must tell
    // apart: a file with content, an empty one and one that is never created.
    camera->addUploadFromFileNames({"a.DV.1.brvrv", "empty.dat", "missing.brvra"}, folder);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // job looks at the file.
    std::ofstream(folder + "/a.DV.1.brvrv") << "bytes";
    std::ofstream(folder + "/empty.dat");

    // Without validation the disk plays no part: the empty and the missing file are listed like
    // the good one.
    const QJsonObject bare = jobFromRecording(*recording, false).dictionaryRepresentation();
    // Golden: no session, no endpoint, every file; the state is the caller's.
    const QJsonObject expected =
        QJsonDocument::fromJson(QByteArray::fromStdString(R"({"id":")" + *recording->Guid() + R"(",
        "state":"unknown","restarting":false,"file_list":[
        {"local_path":")" + folder + R"(/a.DV.1.brvrv","remote_path":"a.DV.1.brvrv"},
        {"local_path":")" + folder + R"(/empty.dat","remote_path":"empty.dat"},
        {"local_path":")" + folder + R"(/missing.brvra","remote_path":"missing.brvra"}]})"))
            .object();
    // Comparing parsed objects makes key order and white space irrelevant, yet still fails on an
    // extra key. So this also proves that session_id and server_url are left out while the
    // recording has neither.
    EXPECT_EQ(bare, expected);

    recording->setSessionID("S1");
    recording->setUploadEndpoint("https://site/receiver");
    liftwell::BRVRemoteUploadJob job = jobFromRecording(*recording, true);
    // jobFromRecording leaves the state at "unknown", as the golden object shows; whoever hands
    // the job over sets the real one.
    job.setState(liftwell::kJobStateRunning);
    const QJsonObject validated = job.dictionaryRepresentation();
    EXPECT_EQ(validated["session_id"], "S1");
    EXPECT_EQ(validated["server_url"], "https://site/receiver");
    EXPECT_EQ(validated["state"], "running");
    // Of three files one remains: empty.dat has no bytes and missing.brvra is not on disk. The
    // check is an ASSERT because the next line reads element 0.
    ASSERT_EQ(validated["file_list"].toArray().size(), 1);
    EXPECT_EQ(validated["file_list"].toArray()[0].toObject()["remote_path"], "a.DV.1.brvrv");
}

}  // namespace
}  // namespace recorder::test
