/*
 * Declares the calls that take a file from registration to completion, with the shapes of their
 * answers. initiateUpload answers with one of three upload methods, each carrying the file
 * identifier that the later calls take. The two multipart URL requests also need the content
 * store's upload id, and answer with signed URLs for the parts or for the closing request. Nothing
 * is remembered between calls, so the caller keeps both identifiers and passes them in again.
 */
#pragma once

// The server's upload API: register a file, get pre-signed storage URLs, and
// report progress, a reset and the completion. Stateless; every call is one
// JSON POST on the recording's session and completes once on its queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brivarod/Networking/NetworkResult.h"

namespace brivarod {

class UrlSession;

struct SignedUrl {
    std::string url;         // "Url"
    std::string method;      // "HttpMethod": {"Method"}
    std::string expiration;  // "Expiration", not interpreted
};

// Each URL carries its part number, so a caller can pair it with its part by number instead of by
// position in the reply.
struct UploadPartUrlWithIndex {
    std::int64_t index = 0;   // "Index": the part number
    SignedUrl uploadPartUrl;  // "UploadPartUrl"
};

struct PartUrlsResponse {
    std::vector<UploadPartUrlWithIndex> uploadPartUrls;  // "UploadPartUrls"
};

struct CompleteUploadUrlResponse {
    SignedUrl completeUploadUrl;  // "CompleteUploadUrl"
};

// How the server wants a file uploaded.
struct DirectUpload {
    std::string fileIdentifier;
    std::string signedUrl;
};
// Has the same fields as DirectUpload; the separate type is what lets the variant tell the two
// cases apart.
struct MultipartUpload {
    std::string fileIdentifier;
    std::string signedUrl;
};
// Carries an upload id in place of a URL: the multipart upload already exists, and URLs for its
// parts are requested with that id.
struct ResumeMultipartUpload {
    std::string fileIdentifier;
    std::string contentStoreUploadId;
};
using UploadMethod = std::variant<DirectUpload, MultipartUpload, ResumeMultipartUpload>;

class UploadService {
public:
    // NetworkResult is a success with a T, a failure with an error, or a cancellation, so a caller
    // must handle three outcomes. Calls with no payload use Nothing as T.
    template <class T>
    using Completion = std::function<void(NetworkResult<T>)>;

    static void initiateUpload(const std::string& hostname, const std::string& deliveryId, const std::string& filePath,
                               std::uint64_t fileSize, const std::shared_ptr<UrlSession>& session, float priority,
                               Completion<UploadMethod> completion);
    static void requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                                const std::string& contentStoreUploadIdentifier, std::vector<std::int64_t> partNumbers,
                                const std::shared_ptr<UrlSession>& session, float priority,
                                Completion<PartUrlsResponse> completion);
    static void requestUrlToCompleteMultipartUpload(const std::string& hostname, const std::string& fileIdentifier,
                                                    const std::string& contentStoreUploadIdentifier,
                                                    const std::shared_ptr<UrlSession>& session, float priority,
                                                    Completion<CompleteUploadUrlResponse> completion);
    static void updateUpload(const std::string& hostname, const std::string& fileIdentifier,
                             std::uint64_t uploadedFileSize, const std::shared_ptr<UrlSession>& session, float priority,
                             Completion<Nothing> completion);
    static void resetUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                            const std::shared_ptr<UrlSession>& session, float priority, Completion<Nothing> completion);
    // The upload id is optional because a direct upload has none to give.
    static void completeUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                               const std::optional<std::string>& contentStoreUploadIdentifier,
                               const std::shared_ptr<UrlSession>& session, float priority,
                               Completion<Nothing> completion);

    // Sorted, decimal, "," between, duplicates kept.
    static std::string chunkIndexes(std::vector<std::int64_t> partNumbers);
};

}  // namespace brivarod
