// The server side of the upload API that brivarod calls: it registers each file
// of a recording and says whether it goes whole or in parts, hands out
// pre-signed store URLs for the single PUT, the multipart start, the parts and
// the multipart completion, and takes progress, resets and completions, checking
// a completed file against the object in the store.
#pragma once

#include "devserver/Service.h"
#include "devserver/upload/FileUpload.h"

#include "base/Clock.h"

#include <chrono>
#include <map>
#include <mutex>

namespace devserver::upload {

struct UploadApiOptions {
    // Files larger than this go in parts; smaller ones, and empty ones, whole.
    std::uint64_t multipartThreshold = 5242880;
    // How long a signed URL stays valid.
    std::chrono::seconds urlValidity{3600};
    // A completion of a file up to this size reads the stored object back for
    // its MD5 (the "md5" note and FileUpload::md5Hex); a larger one only has
    // its size checked, with a HEAD. Reading back a file of hundreds of MiB
    // costs the store as much again as taking it did, while other uploads
    // wait for the same store.
    std::uint64_t completionMd5MaxBytes = 64 * 1024 * 1024;

    // Reads "multipartThreshold", "urlValiditySeconds" and
    // "completionMd5MaxBytes" from the fixture's "upload" object; what is
    // absent or malformed keeps its default.
    static UploadApiOptions fromFixture(const QJsonObject& raw);
};

class UploadApiService : public Service {
public:
    static constexpr const char* kBasePath = "/Brivaro/api/v1.0-beta/upload/";

    UploadApiService(ServiceContext& context, brv::Clock& clock, UploadApiOptions options = {});

    void registerRoutes(Router& router) override;
    QJsonObject saveState() const override;
    void loadState(const QJsonObject& state) override;

    // For tests and observation: a copy of one record.
    std::optional<FileUpload> record(const std::string& fileId) const;

private:
    struct Caller;

    void initiate(const Request& request, Response& response, Exchange& exchange);
    void signedUrls(const Request& request, Response& response, Exchange& exchange);
    void update(const Request& request, Response& response, Exchange& exchange);

    // What a call that changes an upload takes a cancelled or complete one for.
    enum class Change {
        sending,     // part URLs and progress: both are gone
        cancelling,  // a cancelled upload may be cancelled again; a complete one is gone
        resetting,   // either starts over
    };
    // The caller's upload that `change` may still be made to, or null with
    // the refusal already answered. Needs mutex_ held.
    FileUpload* openUploadOf(const Caller& caller, const std::string& fileId, Change change, Response& response,
                             Exchange& exchange);
    void resetUpload(const std::string& fileId, Response& response, Exchange& exchange, const Caller& caller);
    void reportProgress(const std::string& fileId, std::uint64_t uploaded, std::optional<std::uint64_t> finalized,
                        Response& response, Exchange& exchange, const Caller& caller);
    void cancelUpload(const std::string& fileId, Response& response, Exchange& exchange, const Caller& caller);
    void completeUpload(const std::string& fileId, std::uint64_t uploaded, std::optional<std::uint64_t> finalized,
                        const std::optional<std::string>& uploadId, Response& response, Exchange& exchange,
                        const Caller& caller);

    // The signed-in user of the request, from the sign-in cookie.
    std::optional<Caller> authenticate(const Request& request, Response& response, Exchange& exchange);
    std::optional<Delivery> findDelivery(const std::string& deliveryId, Exchange& exchange) const;
    std::string expiration() const;
    std::chrono::seconds validity() const { return options_.urlValidity; }

    ServiceContext& context_;
    brv::Clock& clock_;
    UploadApiOptions options_;
    std::map<std::string, Delivery> fixtureDeliveries_;  // by lower-case id

    mutable std::mutex mutex_;
    std::map<std::string, FileUpload> uploads_;  // by upper-case FileID
};

}  // namespace devserver::upload
