#pragma once

// The two interfaces that cross the link between the application and
// Deckhand, one in each direction. Paths stand where file URLs could; every
// path is absolute.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

namespace keynote {

// What Deckhand exports; the application calls it.
class KeynoteCaptureServiceProtocol {
public:
    using ErrorReply = std::function<void(const brv::Error&)>;
    using StringReply = std::function<void(const std::optional<std::string>&)>;

    virtual ~KeynoteCaptureServiceProtocol() = default;
    // Starts watching the program for this recording. The reply is called
    // only on failure, at most once.
    virtual void startDetectionAndCaptureTo(const std::optional<std::string>& captureDirectory,
                                            const std::optional<std::string>& recordingId,
                                            ErrorReply withErrorReply) = 0;
    virtual void stopDetectionAndCapture() = 0;
    virtual void stopPresenting() = 0;
    virtual void setKeynotePollingInterval(double seconds) = 0;
    virtual void extractSlideFiles(const std::vector<std::string>& slideFileNames,
                                   const std::string& forPresentationAt) = 0;
    virtual void waitForSavingToCompleteAsync() = 0;
    virtual void descriptionOfScriptableWindowsWithReply(StringReply reply) = 0;
    virtual void descriptionOfKeynoteWindowsWithReply(StringReply reply) = 0;
};

// What the application exports; Deckhand calls it, one-way.
class KeynoteCaptureServiceDelegate {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~KeynoteCaptureServiceDelegate() = default;
    virtual void startedPresenting(const std::string& presentationId,
                                   const std::optional<std::string>& originalDocumentPath,
                                   const std::optional<std::string>& archive,
                                   const std::optional<brv::Error>& error) = 0;
    virtual void stoppedPresenting(const std::string& presentationId, const std::optional<brv::Error>& error) = 0;
    virtual void slideDeck(const std::string& presentationId, int64_t presentedSlide, Date at,
                           const std::string& imageFilePath) = 0;
    virtual void extractedSlideFilesForPresentation(const std::string& documentPath,
                                                    const std::optional<brv::Error>& withError) = 0;
    virtual void savedArchiveDocuments() = 0;
    virtual void failedToSaveArchiveDocumentError(const brv::Error& error) = 0;
    virtual void detectedKeynoteLaunched() = 0;
    virtual void detectedKeynoteTerminated() = 0;
};

}  // namespace keynote
