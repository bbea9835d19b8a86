#pragma once

// The parts of one file at work while it is uploaded in parts: the part
// uploaders made and started, the pre-signed URLs they ask for requested in
// batches and handed out, and their outcomes turned into the file's events,
// with a progress report to the server every so many parts. The list of part
// uploaders itself belongs to the file uploader, whose saved form holds it.
//
// Main queue only, like the file uploader it works for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivarod/File.h"
#include "brivarod/FileUploadCalls.h"
#include "brivarod/FileUploaderEvent.h"
#include "brivarod/FileUploaderState.h"
#include "brivarod/Logger.h"
#include "brivarod/PartUploader.h"
#include "brivarod/PartUploaderList.h"
#include "brivarod/PartUrlBroker.h"
#include "brivarod/UploadContext.h"

namespace brivarod {

class PartUploads {
public:
    // What the file uploader lends its parts.
    class Host {
    public:
        virtual const FileUploaderState& uploadState() const = 0;
        // The attempt now running; an answer of an earlier one is dropped.
        virtual std::uint64_t currentAttempt() const = 0;
        virtual void post(FileUploaderEvent event) = 0;
        virtual Logger uploadLog() const = 0;
        virtual const std::optional<UploadContext>& context() const = 0;
        virtual float uploadPriority() const = 0;
        virtual File& uploadedFile() const = 0;
        virtual const std::string& serverName() const = 0;
        virtual const FileUploadCalls& serverCalls() const = 0;
        // Keeps the file uploader alive while an answer is handed to it.
        virtual std::weak_ptr<void> lifetime() = 0;
        virtual bool answerIsCurrent(std::uint64_t attempt, const char* call) const = 0;
        virtual void cancelResultArrived(const char* call, bool expected) = 0;

    protected:
        ~Host() = default;
    };

    PartUploads(Host& host, PartUploaderList& list);

    // Entering "uploading parts" of the upload `fileIdentifier`,
    // `contentStoreUploadId`: every part started, made first if need be.
    void uploadParts(const std::string& fileIdentifier, const std::string& contentStoreUploadId);
    // Ties a part to the file: its priority and context, its URL requests
    // and its outcome.
    void bind(const std::shared_ptr<PartUploader>& partUploader);
    // The URL requests on their way will have their answers dropped.
    void forgetUrlRequests() { partUrls_.forget(); }

private:
    bool makePartUploaders();
    void requestUrl(const std::shared_ptr<PartUploader>& partUploader);
    void requestUrls(const std::vector<std::shared_ptr<PartUploader>>& batch);
    // The answer to requestUrls() for `batch`, sent in `attempt`.
    void receivePartUrls(const std::vector<std::shared_ptr<PartUploader>>& batch, std::uint64_t attempt,
                         const NetworkResult<PartUrlsResponse>& result);
    void partUploaderDidFinish(const std::optional<UploadError>& error);
    void reportProgress();

    Host& host_;
    PartUploaderList& list_;
    PartUrlBroker partUrls_;
};

}  // namespace brivarod
