#pragma once

// What the Liftwell integration tests share: devserver serving the legacy
// upload receiver (with its received files kept where a test can read them)
// and the files of a job.

#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Hex.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"

namespace liftwell::integration {

inline const std::string kSessionId = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";

struct JobFile {
    std::string path;
    std::string remoteName;
    std::string bytes;
};

// The bytes a legacy receiver with its state in `stateDir` holds for a file
// name of a session (given in lower case): devserver keeps them under the
// SHA-256 of the name.
inline std::string legacyStoredBytes(const std::string& stateDir, const std::string& sessionId,
                                     const std::string& remoteName) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(remoteName.data(), remoteName.size(), digest, &length, EVP_sha256(), nullptr);
    return brv::test::readFile(std::filesystem::path(stateDir) / "legacy-uploads" / sessionId /
                               (brv::hexLower(digest, length) + ".part"));
}

class LegacyServer {
public:
    // `answers`: the fixture's "legacy.answers" object as JSON text.
    explicit LegacyServer(std::vector<std::string> faults = {}, const std::string& answers = "{}") {
        const std::string fixturePath = (dir_.path() / "fixture.json").string();
        std::ofstream(fixturePath)
            << R"({"users": [], "folders": [{"id": "7e52c243-b593-414e-800a-aa086a42194b", "name": "Physics 101", "parentId": ""}],
"sessions": [{"id": ")"
            << kSessionId << R"(", "name": "Week 1", "folderId": "7e52c243-b593-414e-800a-aa086a42194b"}],
"legacy": {"answers": )"
            << answers << "}}";
        devserver::HarnessOptions options;
        options.fixturePath = fixturePath;
        options.services = {devserver::makeLegacyUploadService};
        options.faults = std::move(faults);
        options.adjust = [](devserver::DevServerOptions& o) { o.keepState = true; };
        harness_ = std::make_unique<devserver::DevServerHarness>(options);
    }
    bool ok() const { return harness_->ok(); }
    std::string error() const { return harness_->error(); }
    devserver::DevServerHarness& harness() { return *harness_; }
    std::string receiverUrl() const { return harness_->baseUrl() + "/Brivaro/Services/WCFReceiver.svc"; }
    std::string caPath() const { return harness_->caPath(); }

    // The bytes the receiver holds for a file name of the session.
    std::string storedBytes(const std::string& remoteName) const {
        return legacyStoredBytes(harness_->stateDir(), kSessionId, remoteName);
    }
    // The offsets of the UploadChunk calls of one file, in order.
    std::vector<long long> chunkOffsets() const {
        std::vector<long long> offsets;
        for (const QJsonObject& line : harness_->requestLog("legacy.receiver")) {
            const QJsonObject notes = line.value("notes").toObject();
            if (notes.value("soapMethod").toString() == "UploadChunk" && line.value("status").toInt() == 200)
                offsets.push_back(notes.value("offset").toString().toLongLong());
        }
        return offsets;
    }
    int callsOf(const std::string& method) const {
        int count = 0;
        for (const QJsonObject& line : harness_->requestLog("legacy.receiver"))
            if (line.value("notes").toObject().value("soapMethod").toString().toStdString() == method) ++count;
        return count;
    }

private:
    brv::test::TempDir dir_{"liftwell-it-server"};
    std::unique_ptr<devserver::DevServerHarness> harness_;
};

inline JobFile writeJobFile(const std::filesystem::path& folder, const std::string& name, std::size_t size,
                            unsigned seed) {
    JobFile file{(folder / name).string(), name, brv::test::patternedBytes(size, seed)};
    std::ofstream(file.path, std::ios::binary) << file.bytes;
    return file;
}

inline QJsonObject jobObject(const std::string& id, const std::string& serverUrl, const std::vector<JobFile>& files,
                             const char* state = "running") {
    QJsonArray list;
    for (const JobFile& file : files)
        list.append(QJsonObject{{"local_path", QString::fromStdString(file.path)},
                                {"remote_path", QString::fromStdString(file.remoteName)}});
    return {{"id", QString::fromStdString(id)},
            {"server_url", QString::fromStdString(serverUrl)},
            {"session_id", QString::fromStdString(kSessionId)},
            {"state", state},
            {"file_list", list}};
}

}  // namespace liftwell::integration
