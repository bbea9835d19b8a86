#pragma once

// The cloud storage, reached only through pre-signed URLs: start and complete
// a multipart upload, PUT a part or a whole file. Bodies stream from the file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivarod/Networking/NetworkResult.h"
#include "brivarod/Part.h"
#include "http/HttpRequest.h"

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
    // PUT of the whole file (`length` bytes from offset 0), streamed from the
    // file. When the file cannot be opened (missing, not a regular file, a
    // symbolic link, shorter than `length`) no task is made: the result is
    // null and the completion receives the file error on the session's queue.
    static std::shared_ptr<DataTask> uploadDirect(const std::string& url, const std::string& filePath,
                                                  std::uint64_t length, const std::shared_ptr<UrlSession>& session,
                                                  float priority, Completion<Nothing> completion);
    // PUT of the part's range, streamed from the file; success carries the
    // entity tag without quotes. An unreadable file: as for uploadDirect.
    static std::shared_ptr<DataTask> uploadPart(const std::string& url, const Part& part,
                                                const std::shared_ptr<UrlSession>& session, float priority,
                                                Completion<std::string> completion);
    static void completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                        const std::shared_ptr<UrlSession>& session, float priority,
                                        Completion<Nothing> completion);

    // Runs any storage request (never with the session's cookies): 403, 404 and
    // 503 become ContentStoreError, everything else passes as NetworkClient reports it.
    static std::shared_ptr<DataTask> execute(brv::http::Request request, const std::shared_ptr<UrlSession>& session,
                                             float priority, const std::vector<long>& successfulResponseStatusCodes,
                                             Completion<std::string> completion);

    // The CompleteMultipartUpload document sent by completeMultipartUpload.
    static std::string completionDocument(const std::vector<PartNumberedEtag>& numberedEtags);
};

}  // namespace brivarod
