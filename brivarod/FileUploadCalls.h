#pragma once

// The server and storage calls of one file's upload. Each logs its line,
// reads what it needs from the file and sends its request; the answer comes
// back as the FileUploader event it leads to, through the caller's `Answer`
// on the session's queue. A call that cannot be sent (the file is gone, the
// parts are not all done) returns its error and sends nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brivarod/File.h"
#include "brivarod/FileUploaderEvent.h"
#include "brivarod/PartUploader.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class DataTask;

class FileUploadCalls {
public:
    // None: the call was cancelled.
    using Answer = std::function<void(std::optional<FileUploaderEvent>)>;

    FileUploadCalls(std::shared_ptr<File> file, std::string hostname, std::string deliveryId);

    std::optional<UploadError> initiateUpload(const UploadContext& context, float priority, Answer answer) const;
    std::optional<UploadError> resetUpload(const UploadContext& context, float priority,
                                           const std::string& fileIdentifier, Answer answer) const;
    void initiateMultipartUpload(const UploadContext& context, float priority, const std::string& fileIdentifier,
                                 const std::string& url, Answer answer) const;
    // The transfer, which the caller may stop, or the error that kept it from
    // starting.
    std::variant<std::shared_ptr<DataTask>, UploadError> uploadDirect(const UploadContext& context, float priority,
                                                                      const std::string& url, Answer answer) const;
    void requestUrlToCompleteMultipartUpload(const UploadContext& context, float priority,
                                             const std::string& fileIdentifier, const std::string& contentStoreUploadId,
                                             Answer answer) const;
    // With the entity tags of `partUploaders`, which must all be uploaded.
    std::optional<UploadError> completeMultipartUpload(const UploadContext& context, float priority,
                                                       const std::string& url,
                                                       const std::vector<std::shared_ptr<PartUploader>>& partUploaders,
                                                       Answer answer) const;
    std::optional<UploadError> completeUpload(const UploadContext& context, float priority,
                                              const std::string& fileIdentifier,
                                              const std::optional<std::string>& contentStoreUploadId,
                                              Answer answer) const;

    // Tells the server how far the parts have come. `answered` gets the
    // error of a report that failed, or none, on the session's queue; nothing
    // when the report was cancelled.
    void updateUpload(const UploadContext& context, float priority, const std::string& fileIdentifier,
                      std::uint64_t uploadedBytes, std::function<void(std::optional<UploadError>)> answered) const;

    // The error of a size read (or of cutting the parts) that failed. A file
    // that is gone will not come back: the upload fails with that, instead of
    // asking again for ever. Any other error may pass.
    static UploadError sizeReadError(const std::string& path, brv::Error error);

private:
    std::shared_ptr<File> file_;
    std::string hostname_;
    std::string deliveryId_;
};

}  // namespace brivarod
