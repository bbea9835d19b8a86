/*
 * Connects the upload interface to the real server and the cloud storage by plain forwarding.
 * Calls that take a hostname go to UploadService, which posts to the server's API; calls that take
 * a URL go to ContentStore, which works on pre-signed URLs. Arguments pass through unchanged and
 * each completion is moved on, so results, errors and the timing of callbacks are decided by those
 * two classes. The implementing class has no data members, so one shared instance, handed out by
 * live(), can serve all callers.
 */
#include "brivarod/Networking/Services/NetworkServices.h"

namespace brivarod {

namespace {

// The real server and storage.
class LiveNetworkServices final : public NetworkServices {
public:
    // The result picks the caller's next step: a direct upload, a new multipart upload, or one to
    // be resumed with a store upload id the server already holds.
    void initiateUpload(const std::string& hostname, const std::string& deliveryId, const std::string& filePath,
                        std::uint64_t fileSize, const Session& session, float priority,
                        Completion<UploadMethod> completion) override {
        UploadService::initiateUpload(hostname, deliveryId, filePath, fileSize, session, priority,
                                      std::move(completion));
    }
    // The part numbers are taken by value and moved on, so a caller that passes a named vector
    // keeps its own copy untouched.
    void requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                         const std::string& contentStoreUploadIdentifier, std::vector<std::int64_t> partNumbers,
                         const Session& session, float priority, Completion<PartUrlsResponse> completion) override {
        UploadService::requestPartUrls(hostname, fileIdentifier, contentStoreUploadIdentifier, std::move(partNumbers),
                                       session, priority, std::move(completion));
    }
    // Yields the signed URL that completeMultipartUpload then takes as its first argument.
    void requestUrlToCompleteMultipartUpload(const std::string& hostname, const std::string& fileIdentifier,
                                             const std::string& contentStoreUploadIdentifier, const Session& session,
                                             float priority,
                                             Completion<CompleteUploadUrlResponse> completion) override {
        UploadService::requestUrlToCompleteMultipartUpload(hostname, fileIdentifier, contentStoreUploadIdentifier,
                                                           session, priority, std::move(completion));
    }
    void updateUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t uploadedFileSize,
                      const Session& session, float priority, Completion<Nothing> completion) override {
        UploadService::updateUpload(hostname, fileIdentifier, uploadedFileSize, session, priority,
                                    std::move(completion));
    }
    void resetUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                     const Session& session, float priority, Completion<Nothing> completion) override {
        UploadService::resetUpload(hostname, fileIdentifier, fileSize, session, priority, std::move(completion));
    }
    // Pass no store identifier after a direct upload, which has none; the request then leaves the
    // member out.
    void completeUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                        const std::optional<std::string>& contentStoreUploadIdentifier, const Session& session,
                        float priority, Completion<Nothing> completion) override {
        UploadService::completeUpload(hostname, fileIdentifier, fileSize, contentStoreUploadIdentifier, session,
                                      priority, std::move(completion));
    }

    // The uploadId in the reply is the store identifier that the later requests for part URLs and
    // for the completion URL need.
    void initiateMultipartUpload(const std::string& url, const Session& session, float priority,
                                 Completion<InitiateMultipartUploadResponse> completion) override {
        ContentStore::initiateMultipartUpload(url, session, priority, std::move(completion));
    }
    // A null task is passed on as it is: the file could not be opened, and the completion delivers
    // that error.
    std::shared_ptr<DataTask> uploadDirect(const std::string& url, const std::string& filePath, std::uint64_t length,
                                           const Session& session, float priority,
                                           Completion<Nothing> completion) override {
        return ContentStore::uploadDirect(url, filePath, length, session, priority, std::move(completion));
    }
    // On success the completion receives the part's entity tag. It must be kept together with the
    // part number, because completeMultipartUpload takes the two as pairs.
    std::shared_ptr<DataTask> uploadPart(const std::string& url, const Part& part, const Session& session,
                                         float priority, Completion<std::string> completion) override {
        return ContentStore::uploadPart(url, part, session, priority, std::move(completion));
    }
    void completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                 const Session& session, float priority, Completion<Nothing> completion) override {
        ContentStore::completeMultipartUpload(url, numberedEtags, session, priority, std::move(completion));
    }
};

}  // namespace

std::shared_ptr<NetworkServices> NetworkServices::live() {
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive at once. The static keeps its own reference, so the object outlives
    // the callers' copies until the program ends.
    static const std::shared_ptr<NetworkServices> services = std::make_shared<LiveNetworkServices>();
    return services;
}

}  // namespace brivarod
