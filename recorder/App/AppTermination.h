#pragma once

#include <functional>

namespace recorder {
class RecordingStore;
class UploadOperationQueue;
}  // namespace recorder

namespace brivaro::app {

class AlertPresenter;
class RecordingWindow;

// Quitting in order: the recordings are saved (or the user agrees to quit
// without), the upload operations not yet started are dropped, and the
// application ends only once the running ones and the recording window's
// outstanding operations are over. Every wait is a continuation: the main
// queue never blocks. Main queue only.
class AppTermination {
public:
    struct Parts {
        recorder::RecordingStore* store = nullptr;  // none: nothing to save
        recorder::UploadOperationQueue* uploads = nullptr;
        RecordingWindow* recordingWindow = nullptr;
        AlertPresenter* alerts = nullptr;
        // Runs once everything is over: the application ends.
        std::function<void()> terminate;
    };

    explicit AppTermination(Parts parts);

    // The application was asked to end; a second request while one waits is
    // the same request.
    void requestTermination();
    bool inProgress() const { return inProgress_; }

private:
    void askToQuitWithoutSaving();
    void waitAndTerminate();

    Parts parts_;
    bool inProgress_ = false;
};

}  // namespace brivaro::app
