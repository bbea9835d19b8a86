// The receiver inside a running devserver, called over TLS with plain libcurl
// the way the upload daemon calls it.
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/core/DevServerOptions.h"
#include "tests/devserver/legacy/LegacyWire.h"
#include "tests/support/TestFiles.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QFile>

#include <cctype>
#include <filesystem>
#include <map>

namespace {

// The same id is written out in the fixture JSON in SetUp; the receiver would refuse the uploads
// if the two differed.
const std::string kWireSession = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

struct WireReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one received would make libcurl abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, including the status line and the blank line at the
// end, which have no colon and are skipped. "X-BRVErrorCode: ActionNotSupported\r\n" is stored as
// "x-brverrorcode" with the value "ActionNotSupported". A repeated name keeps its last value.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // tolower is undefined for negative values other than EOF, so a char that may be signed is
        // cast first.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For a value of nothing but blanks and line ends the search gives npos, and npos + 1
        // wraps to 0, so the whole value is erased.
        value.erase(value.find_last_not_of("\r\n ") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

WireReply post(const std::string& url, const std::string& caPath, const std::string& contentType,
               const std::string& action, const std::string& body) {
    WireReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    headers = curl_slist_append(headers, ("SOAPAction: " + action).c_str());
    // A header name with nothing after the colon makes libcurl leave that header out, so it does
    // not wait for a "100 Continue" before sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
    // libcurl keeps this pointer without copying the data, so the body must live until the
    // transfer is done. The explicit size below lets a multipart body contain zero bytes, which
    // would otherwise end it early.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Cuts out the raw text between the unprefixed result tags. The marker for a missing result cannot
// be mistaken for an empty one, and it shows up in the failure message when a fault comes back.
std::string resultOf(const std::string& method, const std::string& body) {
    const std::string open = "<" + method + "Result>";
    const std::string close = "</" + method + "Result>";
    const auto start = body.find(open);
    const auto end = body.find(close);
    if (start == std::string::npos || end == std::string::npos) return "<no result>";
    return body.substr(start + open.size(), end - start - open.size());
}

class LegacyReceiverEndToEndTest : public ::testing::Test {
protected:
    // The chunk size of 8 must match the length that uploadChunk cuts from the content. The file
    // object is local, so the JSON is flushed and closed before a server reads it.
    void SetUp() override {
        fixturePath_ = (folder_.path() / "fixture.json").string();
        QFile fixture(QString::fromStdString(fixturePath_));
        ASSERT_TRUE(fixture.open(QIODevice::WriteOnly));
        fixture.write(R"({"users": [],
            "folders": [{"id": "7e52c243-b593-414e-800a-aa086a42194b", "name": "Physics", "parentId": ""}],
            "sessions": [{"id": "ab77ad9b-aedb-4a38-ae39-afc7711dd360", "name": "Week 1",
                          "folderId": "7e52c243-b593-414e-800a-aa086a42194b"}],
            "legacy": {"chunkSize": 8}})");
    }

    // A devserver serving the receiver, keeping its records in one state
    // folder for every server this test starts.
    std::unique_ptr<devserver::DevServerHarness> startServer() {
        devserver::HarnessOptions options;
        options.services = {devserver::makeLegacyUploadService};
        options.fixturePath = fixturePath_;
        const std::string stateDir = (folder_.path() / "state").string();
        // The state folder is captured by value, so the callback does not depend on a local of
        // this function. Keeping state in the same folder is what lets a second server continue
        // the first one's upload.
        options.adjust = [stateDir](devserver::DevServerOptions& server) {
            server.stateDir = stateDir;
            server.keepState = true;
        };
        auto server = std::make_unique<devserver::DevServerHarness>(options);
        // ASSERT macros need a function that returns void, so this one can only record the
        // failure; the test asserts ok() again before it uses the server.
        EXPECT_TRUE(server->ok()) << server->error();
        return server;
    }

    WireReply call(devserver::DevServerHarness& server, const std::string& method, const std::string& parameters) {
        return post(url(server), server.caPath(), "text/xml; charset=utf-8", legacywire::action(method),
                    legacywire::envelope(method, parameters));
    }
    // The content has 20 bytes, so offsets 0 and 8 send eight bytes each and offset 16 sends the
    // last four, "QRST".
    WireReply uploadChunk(devserver::DevServerHarness& server, std::size_t offset) {
        return post(
            url(server), server.caPath(), legacywire::mtomContentType(), legacywire::action("UploadChunk"),
            legacywire::mtomBody(legacywire::uploadChunkEnvelope(kWireSession, "video.mp4", std::to_string(offset)),
                                 kContent.substr(offset, 8)));
    }
    // The daemon appends "/" to an endpoint path that has none.
    static std::string url(devserver::DevServerHarness& server) {
        return server.baseUrl() + "/Brivaro/Services/WCFReceiver.svc/";
    }
    // Builds entries such as "ChunkSize 200" from the request log, so one comparison covers the
    // methods, their order and their status.
    static std::vector<std::string> loggedMethods(devserver::DevServerHarness& server) {
        std::vector<std::string> methods;
        for (const QJsonObject& line : server.requestLog("legacy.receiver"))
            methods.push_back(line.value("notes").toObject().value("soapMethod").toString().toStdString() + " " +
                              std::to_string(line.value("status").toInt()));
        return methods;
    }

    const std::string kContent = "ABCDEFGHIJKLMNOPQRST";
    const std::string kFile = "<sessionID>" + kWireSession + "</sessionID><fileName>video.mp4</fileName>";
    brv::test::TempDir folder_{"legacy-e2e"};
    std::string fixturePath_;
};

// The inner block destroys the first server before the second one opens the same state folder. Two
// of the three chunks go to the first server and the last one to the second.
TEST_F(LegacyReceiverEndToEndTest, TakesAWholeFileOverTlsAcrossARestart) {
    {
        const auto server = startServer();
        ASSERT_TRUE(server->ok());
        const WireReply size = call(*server, "ChunkSize", "");
        ASSERT_EQ(size.status, 200) << size.body;
        EXPECT_EQ(resultOf("ChunkSize", size.body), "8");
        EXPECT_EQ(resultOf("UploadChunk", uploadChunk(*server, 0).body), "R4PnhLT6L7qeTWUC28ZPjw==");
        EXPECT_EQ(resultOf("UploadChunk", uploadChunk(*server, 8).body), "Of86Rq9cfydy1QWsEsQbjw==");

        // The body asks for ChunkSize while the action names UploadFile. The call is refused, and
        // the log below shows it under the action's name, "UploadFile 500".
        const WireReply wrongAction =
            post(url(*server), server->caPath(), "text/xml; charset=utf-8",
                 "\"http://tempuri.org/IWCFReceiver/UploadFile\"", legacywire::envelope("ChunkSize", ""));
        EXPECT_EQ(wrongAction.status, 500);
        EXPECT_EQ(wrongAction.headers.count("x-brverrorcode") ? wrongAction.headers.at("x-brverrorcode") : "",
                  "ActionNotSupported");
        EXPECT_NE(wrongAction.body.find("<s:Fault>"), std::string::npos) << wrongAction.body;

        EXPECT_EQ(loggedMethods(*server),
                  (std::vector<std::string>{"ChunkSize 200", "UploadChunk 200", "UploadChunk 200", "UploadFile 500"}));
    }

    const auto server = startServer();
    ASSERT_TRUE(server->ok());
    // This chunk starts at byte 16, so it is accepted only if the new server knows of the 16 bytes
    // received before the restart. The checksum sent next covers all 20 bytes from both runs.
    EXPECT_EQ(resultOf("UploadChunk", uploadChunk(*server, 16).body), "4CsKhgdbKxgoR4+EceU7Jg==");
    EXPECT_EQ(resultOf("VerifyFile",
                       call(*server, "VerifyFile", kFile + "<checksum>YnhzY4K1dzGv/JarGQe3nw==</checksum>").body),
              "true");
    EXPECT_EQ(resultOf("TryCloseFile", call(*server, "TryCloseFile", kFile).body), "Uploaded");

    // The bytes landed whole in the state folder.
    std::vector<std::string> landed;
    // Comparing the whole list also proves that there is exactly one such file, so the restart did
    // not begin a second one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path() / "state"))
        if (entry.path().extension() == ".part") landed.push_back(brv::test::readFile(entry.path()));
    EXPECT_EQ(landed, std::vector<std::string>{kContent});
}

}  // namespace
