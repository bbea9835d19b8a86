#pragma once

// The cloud storage, reached only through pre-signed URLs: start and complete
// a multipart upload, PUT a part or a whole file. Bodies stream from the file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Networking/NetworkResult.h"
#include "Part.h"

namespace brivarod {

class DataTask;
class UrlSession;

struct PartNumberedEtag {
    std::string etag;
    std::int64_t partNumber = 0;
};

struct InitiateMultipartUploadResponse {
    std::string uploadId;  // "UploadId"
};

class ContentStore {
public:
    template <class T>
    using Completion = std::function<void(NetworkResult<T>)>;

    static void initiateMultipartUpload(const std::string& url, const std::shared_ptr<UrlSession>& session,
                                        float priority, Completion<InitiateMultipartUploadResponse> completion);
    // PUT of the whole file (`length` bytes from offset 0).
    static std::shared_ptr<DataTask> uploadDirect(const std::string& url, const std::string& filePath,
                                                  std::uint64_t length, const std::shared_ptr<UrlSession>& session,
                                                  float priority, Completion<Nothing> completion);
    // PUT of the part's range; success carries the entity tag without quotes.
    static std::shared_ptr<DataTask> uploadPart(const std::string& url, const Part& part,
                                                const std::shared_ptr<UrlSession>& session, float priority,
                                                Completion<std::string> completion);
    static void completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                        const std::shared_ptr<UrlSession>& session, float priority,
                                        Completion<Nothing> completion);

    // The CompleteMultipartUpload document sent by completeMultipartUpload.
    static std::string completionDocument(const std::vector<PartNumberedEtag>& numberedEtags);
};

}  // namespace brivarod
