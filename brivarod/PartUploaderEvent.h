#pragma once

// What moves a PartUploader: its URL, the PUT's answer, an error and its
// owner's commands, each posted to the main queue.

#include <optional>
#include <string>

#include "brivarod/UploadErrors.h"

namespace brivarod {

struct PartUploaderEvent {
    enum class Kind { receivedUrl, completedUpload, error, upload, cancel, pause };
    Kind kind;
    std::string text;  // receivedUrl: the URL; completedUpload: the etag
    std::optional<UploadError> error;
    std::string description() const;
};

}  // namespace brivarod
