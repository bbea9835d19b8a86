// The legacy upload receiver that `Liftwell` uploads to: one SOAP 1.1 endpoint
// of the contract "IWCFReceiver" with the operations ChunkSize, UploadChunk
// (the chunk as an MTOM attachment), VerifyFile and TryCloseFile. Chunks are
// taken in order per (session, file name) and kept on disk; every refused
// call gets a SOAP fault and, in "X-BRVErrorCode", a word saying why.
#pragma once

#include "devserver/Service.h"
#include "devserver/legacy/ReceivedFiles.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace devserver::legacy {

struct LegacyUploadOptions {
    // The namespace the daemon is configured with (its one trailing "/" is
    // part of it); the SOAPAction is built from it without that "/".
    std::string serviceNamespace = "http://tempuri.org/";
    std::uint32_t chunkSize = 1024 * 1024;
    std::uint64_t maxFileBytes = std::uint64_t{16} * 1024 * 1024 * 1024;
    // TryCloseFile answers "Uploading" this many times per file before
    // "Uploaded", so that a client's polling can be exercised.
    unsigned uploadingAnswersBeforeClose = 0;
    // Answers that replace the receiver's own, for exercising a client's
    // handling of a misbehaving server: per operation, each used once, in
    // order. A call still does its work (a chunk is stored), then answers
    // `result` instead, or is refused with the fault word `fault`
    // ("MalformedChecksum", "OutOfOrderUploadChunk", ...).
    struct ScriptedAnswer {
        std::string result;
        std::string fault;
    };
    std::map<std::string, std::vector<ScriptedAnswer>> scriptedAnswers;
    // Where the received files go; empty: a temporary folder removed with the
    // service.
    std::filesystem::path folder;
    // The client carries no credential: the session id is what it proves its
    // upload with, so only sessions devserver knows are taken.
    std::function<bool(const std::string& sessionId)> isKnownSession;
};

class LegacyUploadService : public Service {
public:
    static constexpr const char* kPath = "/Brivaro/Services/WCFReceiver.svc";
    static constexpr const char* kRoutePattern = R"(/Brivaro/Services/WCFReceiver\.svc/?)";
    static constexpr const char* kRouteName = "legacy.receiver";
    static constexpr const char* kContract = "IWCFReceiver";

    explicit LegacyUploadService(LegacyUploadOptions options);
    ~LegacyUploadService() override;

    void registerRoutes(Router& router) override;
    QJsonObject saveState() const override;
    void loadState(const QJsonObject& state) override;

    // One POST to the receiver (what the route runs).
    void handle(const Request& request, Response& response, Exchange& exchange);

    std::optional<ReceivedFiles::FileInfo> receivedFile(const std::string& sessionId,
                                                        const std::string& fileName) const;

private:
    struct Fault {
        std::string errorCode;  // the word sent in "X-BRVErrorCode"
        std::string text;
        std::string faultCode = "s:Client";
    };
    struct Call;
    // The result text of a call, or why it is refused.
    using Outcome = std::variant<std::string, Fault>;

    std::optional<Fault> readCall(const Request& request, Call* call, Exchange& exchange) const;
    std::optional<Fault> checkSessionAndFile(const Call& call) const;

    Outcome chunkSize(const Call& call, Exchange& exchange);
    Outcome uploadChunk(const Call& call, Exchange& exchange);
    Outcome verifyFile(const Call& call, Exchange& exchange);
    Outcome tryCloseFile(const Call& call, Exchange& exchange);

    void refuse(const Fault& fault, const std::string& method, Response& response, Exchange& exchange) const;

    std::optional<LegacyUploadOptions::ScriptedAnswer> nextScriptedAnswer(const std::string& method);

    LegacyUploadOptions options_;
    std::mutex scriptedMutex_;
    std::filesystem::path ownedTemporaryFolder_;
    std::unique_ptr<ReceivedFiles> files_;
};

}  // namespace devserver::legacy
