/*
 * Declares the abstract set of network calls that an upload is made of, split into calls to the
 * server's API and calls to the storage. Data flows from one to the next: initiateUpload yields
 * the method and URL, and uploadDirect sends a whole file to it. For multipart work,
 * initiateMultipartUpload yields the store's upload id, requestPartUrls turns it into one URL per
 * part, and uploadPart returns the entity tags that completeMultipartUpload needs. Results arrive
 * through completions, not return values.
 */
#pragma once

// The ten calls the uploaders make, behind one interface so that the uploaders'
// tests can script the server and the storage. The live implementation
// forwards to UploadService and ContentStore.

#include <memory>

#include "brivarod/Networking/Services/ContentStore.h"
#include "brivarod/Networking/Services/UploadService.h"

namespace brivarod {

class NetworkServices {
public:
    // A successful result carries a value of type T and a failed one carries a Failure, so a
    // completion has to check which of the two it holds before using the value.
    template <class T>
    using Completion = std::function<void(NetworkResult<T>)>;
    using Session = std::shared_ptr<UrlSession>;

    // Lets an implementation be destroyed correctly through a pointer to this interface.
    virtual ~NetworkServices() = default;

    virtual void initiateUpload(const std::string& hostname, const std::string& deliveryId, const std::string& filePath,
                                std::uint64_t fileSize, const Session& session, float priority,
                                Completion<UploadMethod> completion) = 0;
    // The numbers may be in any order, since the live implementation sorts them for the request.
    // Match the URLs in the reply to parts by their index, not by position.
    virtual void requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                                 const std::string& contentStoreUploadIdentifier, std::vector<std::int64_t> partNumbers,
                                 const Session& session, float priority, Completion<PartUrlsResponse> completion) = 0;
    virtual void requestUrlToCompleteMultipartUpload(const std::string& hostname, const std::string& fileIdentifier,
                                                     const std::string& contentStoreUploadIdentifier,
                                                     const Session& session, float priority,
                                                     Completion<CompleteUploadUrlResponse> completion) = 0;
    virtual void updateUpload(const std::string& hostname, const std::string& fileIdentifier,
                              std::uint64_t uploadedFileSize, const Session& session, float priority,
                              Completion<Nothing> completion) = 0;
    virtual void resetUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                             const Session& session, float priority, Completion<Nothing> completion) = 0;
    virtual void completeUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                                const std::optional<std::string>& contentStoreUploadIdentifier, const Session& session,
                                float priority, Completion<Nothing> completion) = 0;

    virtual void initiateMultipartUpload(const std::string& url, const Session& session, float priority,
                                         Completion<InitiateMultipartUploadResponse> completion) = 0;
    // This call and uploadPart return a task, so a single transfer can be handled on its own; the
    // others return nothing. The task may be null, so check it before use.
    virtual std::shared_ptr<DataTask> uploadDirect(const std::string& url, const std::string& filePath,
                                                   std::uint64_t length, const Session& session, float priority,
                                                   Completion<Nothing> completion) = 0;
    virtual std::shared_ptr<DataTask> uploadPart(const std::string& url, const Part& part, const Session& session,
                                                 float priority, Completion<std::string> completion) = 0;
    virtual void completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                         const Session& session, float priority, Completion<Nothing> completion) = 0;

    // Forwards to UploadService and ContentStore.
    static std::shared_ptr<NetworkServices> live();
};

}  // namespace brivarod
