// What the recording uploader keeps and shows: its entry in the state file,
// byte for byte, the token that stays out of it, the status entry and the
// sign-in cookie it gives its session.

#include "tests/brivarod/RecordingUploader/RecordingUploaderFixture.h"

#include <filesystem>
#include <fstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantList>

#include "brivarod/Networking/UrlSession.h"
#include "brivarod/StateFiles.h"

namespace brivarod::test {
namespace {

// "state.json" holding one recording that failed after its first file was
// uploaded: keys sorted, four spaces, dates in ISO 8601, no token.
// @DIR@ stands for the recording folder.
const std::string kGolden = R"([
    {
        "authToken": "",
        "fileUploaders": [
            {
                "deliveryId": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
                "file": {
                    "parts": [
                    ],
                    "path": "@DIR@/a.mp4",
                    "pathRelativeToRecording": "a.mp4"
                },
                "hostname": "upload.example.com",
                "partUploaders": [
                ],
                "state": {
                    "name": "uploaded"
                }
            },
            {
                "deliveryId": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
                "file": {
                    "parts": [
                    ],
                    "path": "@DIR@/b.mp4",
                    "pathRelativeToRecording": "b.mp4"
                },
                "hostname": "upload.example.com",
                "partUploaders": [
                ],
                "state": {
                    "name": "cancelled"
                }
            }
        ],
        "hostname": "upload.example.com",
        "recording": {
            "deliveryId": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
            "endDate": "2024-03-05T10:15:30Z",
            "files": [
                {
                    "parts": [
                    ],
                    "path": "@DIR@/a.mp4",
                    "pathRelativeToRecording": "a.mp4"
                },
                {
                    "parts": [
                    ],
                    "path": "@DIR@/b.mp4",
                    "pathRelativeToRecording": "b.mp4"
                }
            ],
            "guid": "6F9619FF-8B86-D011-B42D-00CF4FC964FF",
            "path": "@DIR@",
            "sessionId": "11111111-2222-4333-8444-555555555555",
            "startDate": "2024-03-05T09:00:00Z"
        },
        "state": {
            "message": "The session could not be found.",
            "name": "failed"
        }
    }
]
)";

std::string goldenFor(const std::string& folder) {
    std::string text = kGolden;
    for (std::size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at))
        text.replace(at, 5, folder);
    return text;
}

std::string stateFile(const RecordingUploader& uploader) {
    QJsonArray array;
    array.append(uploader.encode());
    return encodeStateArray(array).toStdString();
}

QJsonObject firstElement(const std::string& text) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.array().at(0).toObject();
}

Date at(int year, unsigned month, unsigned day, int hours, int minutes, int seconds) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
           std::chrono::seconds{seconds};
}

using RecordingUploaderSavedForm = RecordingUploaderFixture;

TEST_F(RecordingUploaderSavedForm, AFailedRecordingIsWrittenAsTheGolden) {
    const auto folder = dir.path() / kGuid;
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.mp4", "b.mp4"}) std::ofstream(folder / name) << "bytes";
    brv::Error error;
    auto recording =
        Recording::make(kGuid, kSessionId, kDeliveryId, at(2024, 3, 5, 9, 0, 0), at(2024, 3, 5, 10, 15, 30),
                        folder.string(), {(folder / "a.mp4").string(), (folder / "b.mp4").string()}, {}, &error);
    ASSERT_TRUE(recording) << error.message();
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();
    finishDirectUpload(*recording->files[0]);
    net().fail(net().indexesOf(CallKind::initiateUpload)[1],
               UploadServiceError::withWireCode("SessionNotFound", "The session could not be found."));
    drainMainQueue();
    ASSERT_EQ(uploader->state().kind, RKind::failed);

    EXPECT_EQ(stateFile(*uploader), goldenFor(recording->path));
}

TEST_F(RecordingUploaderSavedForm, RoundTripsByteForByte) {
    const std::string golden = goldenFor("/home/ada/Recordings/6F9619FF-8B86-D011-B42D-00CF4FC964FF");
    std::string error;
    auto uploader = RecordingUploader::decode(firstElement(golden), tokens.get(), &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->state(), failedState("The session could not be found."));
    ASSERT_EQ(uploader->fileUploaders().size(), 2u);
    EXPECT_EQ(uploader->fileUploaders()[0]->state().kind, FKind::uploaded);
    EXPECT_EQ(uploader->hostname(), kHost);

    EXPECT_EQ(stateFile(*uploader), golden);
}

TEST_F(RecordingUploaderSavedForm, TheTokenGoesToTheKeychainNeverIntoTheFile) {
    auto recording = makeRecording({{"a.mp4", 10}});
    auto uploader = makeUploader(recording, kHost, "secret-token");
    EXPECT_EQ(keychain.storedSecret(TokenStore::service(), kGuid), "secret-token");
    EXPECT_EQ(stateFile(*uploader).find("secret-token"), std::string::npos);
    EXPECT_EQ(uploader->encode().value("authToken"), QJsonValue(""));

    uploader->setAuthToken("fresh-token");
    drainMainQueue();
    EXPECT_EQ(keychain.storedSecret(TokenStore::service(), kGuid), "fresh-token");
    EXPECT_EQ(stateFile(*uploader).find("fresh-token"), std::string::npos);

    // Read back in a new process: the token comes from the keychain, read
    // before the saved form is decoded.
    TokenStore freshStore(keychain);
    freshStore.readTokens({kGuid}, nullptr);
    drainMainQueue();
    std::string error;
    auto restored = RecordingUploader::decode(uploader->encode(), &freshStore, &error);
    ASSERT_TRUE(restored) << error;
    EXPECT_EQ(restored->authToken(), "fresh-token");
}

TEST_F(RecordingUploaderSavedForm, ALegacyTokenInTheEntryMovesToTheKeychain) {
    QJsonObject entry = firstElement(goldenFor("/home/ada/Recordings/6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
    entry.insert("authToken", "legacy-token");
    std::string error;
    auto uploader = RecordingUploader::decode(entry, tokens.get(), &error);
    ASSERT_TRUE(uploader) << error;

    EXPECT_EQ(uploader->authToken(), "legacy-token");
    EXPECT_EQ(keychain.storedSecret(TokenStore::service(), kGuid), "legacy-token");
    EXPECT_EQ(uploader->encode().value("authToken"), QJsonValue(""));
    EXPECT_EQ(stateFile(*uploader).find("legacy-token"), std::string::npos);
}

TEST_F(RecordingUploaderSavedForm, WithoutAnyTokenItIsRestoredWithAnEmptyOne) {
    std::string error;
    auto uploader = RecordingUploader::decode(
        firstElement(goldenFor("/home/ada/Recordings/6F9619FF-8B86-D011-B42D-00CF4FC964FF")), tokens.get(), &error);
    ASSERT_TRUE(uploader) << error;
    EXPECT_EQ(uploader->authToken(), "");
}

struct BadEntry {
    const char* name;
    QJsonObject state;
    std::string error;
};

TEST_F(RecordingUploaderSavedForm, EntriesThatCannotBeReadAreRefusedWithTheReason) {
    const BadEntry cases[] = {
        {"unknownState", QJsonObject{{"name", "finished"}}, "Invalid case 'finished' for type RecordingUploader.State"},
        {"failedWithoutMessage", QJsonObject{{"name", "failed"}}, "Missing key \"message\""},
        {"nameNotText", QJsonObject{{"name", 3}}, "Wrong type for key \"name\""},
    };
    for (const auto& c : cases) {
        QJsonObject entry = firstElement(goldenFor("/home/ada/Recordings/6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
        entry.insert("state", c.state);
        std::string error;
        EXPECT_FALSE(RecordingUploader::decode(entry, tokens.get(), &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(RecordingUploaderSavedForm, AFileWithoutASavedUploadGetsANewOne) {
    // Without an uploader for it, the file would never be sent and the
    // recording would still end as uploaded.
    auto recording = makeRecording({{"a.mp4", 10}, {"b.mp4", 20}});
    QJsonObject entry = savedForm(*recording, RState{RKind::uploading, ""}, {FState::uploaded(), FState::uploaded()});
    QJsonArray fileUploaders = entry.value("fileUploaders").toArray();
    fileUploaders.removeAt(1);
    entry.insert("fileUploaders", fileUploaders);

    auto uploader = restore(entry);
    ASSERT_TRUE(uploader);
    ASSERT_EQ(uploader->fileUploaders().size(), 2u);
    EXPECT_EQ(uploader->fileUploaders()[1]->file()->path, recording->files[1]->path);
    uploader->upload();
    drainMainQueue();
    EXPECT_EQ(uploader->state().kind, RKind::uploading);
    EXPECT_EQ(initiatedNames(), std::vector<std::string>{recording->files[1]->pathRelativeToRecording});
}

// ---------------------------------------------------------------------------
// Status entry

// Every leaf of the status is a text; lists and maps only hold others.
void expectOnlyTexts(const QVariant& value, const std::string& where) {
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            expectOnlyTexts(it.value(), where + "." + it.key().toStdString());
    } else if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        for (int i = 0; i < list.size(); ++i) expectOnlyTexts(list[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(value.typeId(), QMetaType::QString) << where;
    }
}

using RecordingUploaderStatus = RecordingUploaderFixture;

TEST_F(RecordingUploaderStatus, HasTheKeysOfItsStateAndTheFilesInOrder) {
    auto recording = makeRecording({{"c.mp4", 30}, {"a.mp4", 10}, {"b.mp4", 20}});
    auto uploader = makeUploader(recording);
    uploader->upload();
    drainMainQueue();

    QVariantMap status = uploader->status();
    EXPECT_EQ(status.keys(), (QStringList{"deliveryId", "files", "guid", "sessionId", "state"}));
    EXPECT_EQ(status.value("guid"), QVariant(QString(kGuid)));
    EXPECT_EQ(status.value("sessionId"), QVariant(QString(kSessionId)));
    EXPECT_EQ(status.value("deliveryId"), QVariant(QString(kDeliveryId)));
    EXPECT_EQ(status.value("state"), QVariant(QString("uploading")));
    const QVariantList files = status.value("files").toList();
    ASSERT_EQ(files.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(files[i].toMap().value("path").toString().toStdString(), recording->files[i]->path);
    expectOnlyTexts(status, "status");

    uploader->sendEvent({RecordingUploader::Event::Kind::error, ContentStoreError::accessDenied()});
    drainMainQueue();
    status = uploader->status();
    EXPECT_EQ(status.keys(), (QStringList{"deliveryId", "error", "files", "guid", "sessionId", "state"}));
    EXPECT_EQ(status.value("state"), QVariant(QString("failed")));
    EXPECT_EQ(status.value("error"), QVariant(QString("Access Denied")));
    expectOnlyTexts(status, "status");
}

// ---------------------------------------------------------------------------
// The sign-in cookie

struct CookieCase {
    const char* name;
    std::string hostname;
    std::string token;
    std::string url;
    std::optional<std::string> header;
};

class RecordingUploaderCookie : public RecordingUploaderFixture {
protected:
    UploadContext contextWithSession() {
        UploadContext context = ctx->context();
        context.session = UrlSession::make(UrlSessionConfiguration{}, ctx->timers);
        return context;
    }
};

TEST_F(RecordingUploaderCookie, GoesIntoTheSessionForTheHostWithoutItsPort) {
    const CookieCase cases[] = {
        {"bareHost", "upload.example.com", "tok-1", "https://upload.example.com/Brivaro/api/v1.0-beta/upload/initiate",
         ".ASPXAUTH=tok-1"},
        {"hostWithPort", "127.0.0.1:8443", "tok-2", "https://127.0.0.1:8443/Brivaro/api/v1.0-beta/upload/SignedUrls",
         ".ASPXAUTH=tok-2"},
        {"onlyOverHttps", "upload.example.com", "tok-3", "http://upload.example.com/", std::nullopt},
        {"emptyToken", "upload.example.com", "", "https://upload.example.com/", std::nullopt},
        {"emptyHost", "", "tok-4", "https://upload.example.com/", std::nullopt},
    };
    auto recording = makeRecording({{"a.mp4", 10}});
    for (const auto& c : cases) {
        const UploadContext context = contextWithSession();
        auto uploader = RecordingUploader::make(recording, c.hostname, c.token, context, tokens.get());
        EXPECT_EQ(context.session->configuration().cookieStorage->cookieHeaderFor(c.url), c.header) << c.name;
    }
}

TEST_F(RecordingUploaderCookie, ANewTokenReplacesTheCookieAndARestoredUploaderSignsInItsNewSession) {
    const std::string url = "https://upload.example.com/Brivaro/api/v1.0-beta/upload/update";
    auto recording = makeRecording({{"a.mp4", 10}});
    const UploadContext context = contextWithSession();
    auto uploader = RecordingUploader::make(recording, kHost, "old-token", context, tokens.get());
    uploader->setAuthToken("new-token");
    drainMainQueue();
    EXPECT_EQ(context.session->configuration().cookieStorage->cookieHeaderFor(url), ".ASPXAUTH=new-token");

    // After a restart: a new session, the token from the keychain.
    TokenStore freshStore(keychain);
    freshStore.readTokens({kGuid}, nullptr);
    drainMainQueue();
    std::string error;
    auto restored = RecordingUploader::decode(uploader->encode(), &freshStore, &error);
    ASSERT_TRUE(restored) << error;
    const UploadContext next = contextWithSession();
    restored->setUploadContext(next);
    EXPECT_EQ(next.session->configuration().cookieStorage->cookieHeaderFor(url), ".ASPXAUTH=new-token");
}

}  // namespace
}  // namespace brivarod::test
