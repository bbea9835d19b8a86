#pragma once

// The part uploaders of one file, in part order: made once the file is cut,
// told as one to pause or stop, and summed up for progress, status and the
// saved form. Owned by the file uploader, on the main queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QJsonValue>
#include <QVariantList>

#include "brivarod/File.h"
#include "brivarod/PartUploader.h"
#include "brivarod/UploadContext.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

class JsonStandIns;

class PartUploaderList {
public:
    using Parts = std::vector<std::shared_ptr<PartUploader>>;

    const Parts& all() const { return parts_; }
    bool empty() const { return parts_.empty(); }
    void assign(Parts parts) { parts_ = std::move(parts); }
    void clear() { parts_.clear(); }

    // Cuts `file` into its parts (once) and makes an uploader for each, handed
    // to `bind` first; the error when the file cannot be cut or has no parts.
    std::optional<UploadError> make(File& file, const std::optional<UploadContext>& context,
                                    const std::function<void(const std::shared_ptr<PartUploader>&)>& bind);
    // On a copy: a part's answer may change the list.
    void pauseAll() const;
    void cancelAll() const;
    // Takes them out of the limiter's queue and slots.
    void forgetIn(const std::optional<UploadContext>& context) const;

    std::size_t uploadedCount() const;
    std::uint64_t uploadedBytes() const;  // of the parts that are uploaded
    std::uint64_t bytesWritten() const;   // of every part, as far as it got
    QVariantList status() const;
    // The saved form: an array of the parts' objects, or with `standIns` the
    // stand-in for their kept texts.
    QJsonValue encode(JsonStandIns* standIns) const;

    void setPriority(float priority) const;
    void setUploadContext(const UploadContext& context) const;

private:
    Parts parts_;
};

}  // namespace brivarod
