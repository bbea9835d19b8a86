#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder/Library/FinalizeRecordingOperationDelegate.h"

namespace recorder {

class Recording;

// What the upload clients need of the rest of the application beyond the
// recording library: the sign-in coordinator, the shared cookie storage, the
// upload operation queue with the finalize operation, and the alerts.
class UploadClientServices {
public:
    virtual ~UploadClientServices() = default;

    // The sign-in coordinator's server (host name of the signed-in site) and
    // whether that site takes the new upload API.
    virtual std::string server() const = 0;
    virtual bool shouldUseNewUploadApi() const = 0;

    // The value of the cookie `name` the shared cookie storage holds for `url`.
    virtual std::optional<std::string> cookieValue(const std::string& url, const std::string& name) const = 0;

    // Starts a finalize operation on the upload operation queue; it reports
    // to `delegate` on the main thread.
    virtual std::shared_ptr<FinalizeRecordingOperationHandle> startFinalizeOperation(
        const FinalizeRecordingRequest& request, FinalizeRecordingOperationDelegate& delegate) = 0;

    // A critical alert as a sheet on the main window, with one button and no handler.
    virtual void showCriticalSheet(const std::string& title, const std::string& informativeText,
                                   const std::string& buttonTitle) = 0;
    // An informational alert as a sheet on the main window, one button, no handler.
    virtual void showSheet(const std::string& title, const std::string& informativeText,
                           const std::string& buttonTitle) = 0;
    // A modal alert made from an error; returns when it was dismissed.
    virtual void showErrorAlert(const std::string& messageText, const std::string& informativeText) = 0;

    // "FileUploadRestartedNotification" with the recording: the recordings
    // window shows that the daemon restarted its upload.
    virtual void postFileUploadRestarted(Recording& recording) = 0;
};

}  // namespace recorder
