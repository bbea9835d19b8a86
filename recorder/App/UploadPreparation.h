#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brv::dispatch {
class Group;
}

namespace recorder {
class Recording;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

class AlertPresenter;
class DeckhandExtraction;

// Makes a recording ready to be handed to an upload client: waits until no
// presentation is being zipped, then gets the slides of every presentation
// stream whose slide files are missing, one stream after the other. The
// recording is "preparing" all the while.
//
// Main queue only. The recording is looked up again by its Guid after every
// wait: it may have been deleted meanwhile, and then nothing more happens.
class UploadPreparation {
public:
    UploadPreparation(brv::dispatch::Group& zipGroup, AlertPresenter& alerts,
                      std::function<recorder::RecordingStore&()> store);
    ~UploadPreparation();
    UploadPreparation(const UploadPreparation&) = delete;
    UploadPreparation& operator=(const UploadPreparation&) = delete;

    void setDeckhandController(DeckhandExtraction* deckhand) { deckhand_ = deckhand; }

    // `completion` runs on the main queue, later, once the recording is
    // ready. When the slides cannot be had it never runs: the recording
    // carries the fault and the user is told, so that a retry starts afresh;
    // `failed` (optional) runs instead, for callers that keep count.
    void prepareForUploadRecording(recorder::Recording& recording, std::function<void()> completion,
                                   std::function<void()> failed = nullptr);

private:
    struct Request {
        std::string guid;
        std::function<void()> completion;
        std::function<void()> failed;
    };
    void slidesNeeded(const Request& request);
    void extractSlides(Request request, std::vector<std::string> streams, std::size_t index);
    void extractionFailed(const Request& request, const std::string& why);
    recorder::Recording* recordingWithGuid(const std::string& guid) const;

    brv::dispatch::Group& zipGroup_;
    AlertPresenter& alerts_;
    std::function<recorder::RecordingStore&()> store_;
    DeckhandExtraction* deckhand_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro::app
