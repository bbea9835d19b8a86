#pragma once

#include <functional>
#include <memory>
#include <string>

namespace brivaro {
class BRVRecorderClient;
}

namespace recorder {
class Recording;
}

namespace brivaro::app {

struct AppContext;

// Deletes a recording: an uploading one is paused first and taken from its
// daemon; with `deleteOnServer` its streams, presentation event targets and
// (when empty) session go from the server too; then its folder and its
// record. A refused pause, state or daemon request shows the daemon-failure
// alert and deletes nothing.
//
// Main queue only. Between the daemon's answers the recording is looked up by
// its Guid again; one deleted meanwhile ends the run.
class RecordingDeletion {
public:
    // `willDelete` runs just before the record goes, so that whoever keeps
    // pointers to it lets go.
    RecordingDeletion(AppContext& context, brivaro::BRVRecorderClient& recorderClient,
                      std::function<void(recorder::Recording&)> willDelete);
    ~RecordingDeletion();
    RecordingDeletion(const RecordingDeletion&) = delete;
    RecordingDeletion& operator=(const RecordingDeletion&) = delete;

    void deleteRecording(recorder::Recording& recording, bool deleteOnServer);

private:
    void pauseThenDelete(recorder::Recording& recording);
    void pausedThenAsk(const std::string& guid);
    void forgetInDaemonThenDelete(const std::string& guid);
    void deleteOnServer(const recorder::Recording& recording);
    void deleteLocally(recorder::Recording& recording);
    void daemonFailed();
    // The upload client now, or none after the daemon-failure alert.
    recorder::BRVLiftwellClient* clientOrAlert();
    // A client call's failure: the daemon-failure alert, while this lives.
    std::function<void()> failureAlert();
    recorder::Recording* recordingWithGuid(const std::string& guid) const;

    AppContext& context_;
    brivaro::BRVRecorderClient& recorderClient_;
    std::function<void(recorder::Recording&)> willDelete_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
