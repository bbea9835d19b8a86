#pragma once

#include <memory>
#include <set>
#include <string>

namespace recorder {
class Recording;
}

namespace brivaro::app {

struct AppContext;
class UploadPreparation;

// Hands a recording to the current upload client exactly once per request:
// the library's readiness check hands a stopped or failed recording over by
// itself when uploads are automatic, and a second hand-over would finalize it
// twice and could make two sessions. A request made while the recording is
// still being prepared for an earlier one is dropped.
//
// Main queue only.
class UploadHandOver {
public:
    UploadHandOver(AppContext& context, UploadPreparation& preparation);
    ~UploadHandOver();
    UploadHandOver(const UploadHandOver&) = delete;
    UploadHandOver& operator=(const UploadHandOver&) = delete;

    // Retry, and the upload of a recording just bound to a session.
    void handOverOnce(recorder::Recording& recording);
    // Prepares the recording, then uploads (or, with `reupload`, re-uploads) it.
    void prepareAndUploadRecording(recorder::Recording& recording, bool reupload);

private:
    recorder::Recording* recordingWithGuid(const std::string& guid) const;

    AppContext& context_;
    UploadPreparation& preparation_;
    // Guids whose preparation for a hand-over is under way.
    std::set<std::string> handingOver_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
