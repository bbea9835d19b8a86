/*
 * Takes one recording through the steps before an upload as a chain of main-queue callbacks: a
 * notification from the zip group, a scan for streams without slide files, then one extraction per
 * stream, each started by the callback of the one before. A Request carries the Guid and both
 * callbacks along the chain, so no step holds a Recording pointer across a wait. The chain ends by
 * clearing the preparing flag and queueing a callback. If the scan or an extraction step finds the
 * recording gone, it stops without either callback.
 */
#include "recorder/App/UploadPreparation.h"

#include <algorithm>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/DeckhandExtraction.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"

namespace brivaro::app {
namespace {

using groundwork::BRVLog;
using recorder::Recording;
using recorder::Stream;

Stream* streamWithGuid(const Recording& recording, const std::string& guid) {
    // A stream without a Guid matches nothing, because an empty optional is unequal to every
    // string.
    for (Stream* stream : recording.Streams())
        if (stream->Guid() == guid) return stream;
    return nullptr;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    // Two texts A and B give "(A, B)"; an empty list gives "()".
    for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
    return "(" + out + ")";
}

}  // namespace

UploadPreparation::UploadPreparation(brv::dispatch::Group& zipGroup, AlertPresenter& alerts,
                                     std::function<recorder::RecordingStore&()> store)
    : zipGroup_(zipGroup), alerts_(alerts), store_(std::move(store)) {}

UploadPreparation::~UploadPreparation() = default;

recorder::Recording* UploadPreparation::recordingWithGuid(const std::string& guid) const {
    // Asks for the store at each lookup, and skips recordings that are marked deleted but still
    // listed.
    for (Recording* recording : store_().recordings())
        if (!recording->isDeleted() && recording->Guid() == guid) return recording;
    return nullptr;
}

void UploadPreparation::prepareForUploadRecording(Recording& recording, std::function<void()> completion,
                                                  std::function<void()> failed) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Set before the wait, so that the time spent behind the zip group counts as preparing too.
    recording.setPreparing(true);
    Request request{recording.Guid().value_or(""), std::move(completion), std::move(failed)};
    // The token expires together with this object. A callback tests it before touching `this`,
    // which may be gone by the time the group notifies.
    std::weak_ptr<bool> alive = alive_;
    zipGroup_.notify(brv::dispatch::mainQueue(), [this, alive, request = std::move(request)] {
        if (!alive.expired()) slidesNeeded(request);
    });
}

void UploadPreparation::slidesNeeded(const Request& request) {
    Recording* recording = recordingWithGuid(request.guid);
    if (!recording) return;
    std::vector<std::string> missing;
    // A stream that gives no answer about its slide files counts as complete.
    for (Stream* stream : recording->Streams())
        if (stream->slideFilesMissing().value_or(false)) missing.push_back(stream->Guid().value_or(""));
    if (missing.empty()) {
        recording->setPreparing(false);
        brv::dispatch::mainQueue().async(request.completion);
        return;
    }
    // The fault text serves as a progress notice here; extractSlides clears it once the last
    // stream is done.
    recording->setFaultString(groundwork::BRVLocalizedRecordingExtractingKeynoteSlidesFaultMessage.str());
    BRVLog("Extracting slides from these Keynote presentations %s", joined(missing).c_str());
    extractSlides(request, std::move(missing), 0);
}

// Handles one stream per call and is re-entered from the extraction's callback. With two missing
// streams it runs for index 0 and 1, and the call with index 2 finishes the preparation.
void UploadPreparation::extractSlides(Request request, std::vector<std::string> streams, std::size_t index) {
    Recording* recording = recordingWithGuid(request.guid);
    if (!recording) return;
    if (index >= streams.size()) {
        recording->setFaultString(std::nullopt);
        recording->setPreparing(false);
        brv::dispatch::mainQueue().async(request.completion);
        return;
    }
    Stream* stream = streamWithGuid(*recording, streams[index]);
    if (!stream || !deckhand_) {
        extractionFailed(request, stream ? "nothing extracts presentations" : "the stream is gone");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The callback owns copies of the request and the list, since this call has returned by then;
    // `mutable` lets it move them on into the next step.
    deckhand_->extractPresentation(
        *stream, *recording, [this, alive, request, streams, index](const std::optional<brv::Error>& error) mutable {
            if (alive.expired()) return;
            if (error) {
                extractionFailed(request, error->message());
                return;
            }
            extractSlides(std::move(request), std::move(streams), index + 1);
        });
}

// Also reports when the recording has vanished: the fault text is then skipped, but `failed` and
// the alert still go out.
void UploadPreparation::extractionFailed(const Request& request, const std::string& why) {
    BRVLog("Failed to get slides for recording %s: %s", request.guid.c_str(), why.c_str());
    if (Recording* recording = recordingWithGuid(request.guid)) {
        recording->setFaultString(groundwork::BRVLocalizedRecordingKeynoteSlidesMissingFaultMessage.str());
        // Left set, the recording would show a disabled "Post-Processing…"
        // until the application restarts, and the retry the fault text asks
        // for could never be made.
        recording->setPreparing(false);
    }
    if (request.failed) brv::dispatch::mainQueue().async(request.failed);
    AppAlert alert;
    alert.title = brv::Bundle::main().localizedString("Failed to get slides from Keynote");
    alert.buttons = {groundwork::BRVLocalizedOKButtonTitle.str()};
    alerts_.runAlert(alert, [](std::size_t) {});
}

}  // namespace brivaro::app
