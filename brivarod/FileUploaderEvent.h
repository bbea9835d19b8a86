#pragma once

// What moves a FileUploader: the answers of its calls and its owner's
// commands, each posted to the main queue.

#include <optional>
#include <string>

#include "brivarod/Networking/Services/UploadService.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

struct FileUploaderEvent {
    enum class Kind {
        initiatedUpload,
        initiatedMultipartUpload,
        receivedUrlToCompleteMultipartUpload,
        error,
        upload,
        completedResettingUpload,
        uploadedDirect,
        uploadedParts,
        completedMultipartUpload,
        completedUpload,
        cancel,
        pause,
        reset
    };
    Kind kind;
    std::optional<UploadMethod> uploadMethod;  // initiatedUpload
    std::string fileIdentifier;                // initiatedMultipartUpload
    std::string text;                          // initiatedMultipartUpload: upload id; receivedUrl...: the URL
    std::optional<UploadError> error;
    std::string description() const;

    static FileUploaderEvent of(Kind kind);  // the events without a payload
    static FileUploaderEvent initiatedUploadWith(UploadMethod method);
    static FileUploaderEvent initiatedMultipartUploadWith(std::string fileIdentifier, std::string contentStoreUploadId);
    static FileUploaderEvent receivedUrlToCompleteMultipartUploadWith(std::string url);
    static FileUploaderEvent errorWith(UploadError error);
};

}  // namespace brivarod
