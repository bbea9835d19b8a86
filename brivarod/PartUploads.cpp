/*
 * Runs the parts of one file from start to finish. uploadParts() makes the part uploaders if the
 * list is empty and starts them; a part that needs a URL comes back through requestUrl(), where
 * partUrls_ either joins it to a request on its way or forms a batch for requestUrls(). The
 * server's answer reaches receivePartUrls() in a later turn of the main queue, and the outcome of
 * a part reaches partUploaderDidFinish(), which posts events to the host or reports progress.
 * Answers from the server carry the attempt they were asked in, so one that outlives its attempt
 * is dropped.
 */
#include "brivarod/PartUploads.h"

#include <algorithm>

#include "brivarod/Config.h"
#include "brivarod/Networking/Services/NetworkServices.h"
#include "dispatch/MainThread.h"

namespace brivarod {

namespace {

using PartsKind = FileUploaderState::Kind;
using PartsEventKind = FileUploaderEvent::Kind;

// Answers arrive on the session's queue, or at once in tests; what they do
// reads the file's state, which lives on the main queue. Always posted, also
// from the main thread: an answer never acts inside the call that asked for it.
void onMainWhileAlive(std::weak_ptr<void> lifetime, std::function<void()> work) {
    // The lock is held until `work` returns, so the raw `this` inside it is used only while the
    // owner lives. When the owner is gone, the work is dropped without a trace.
    brv::dispatch::mainQueue().async([lifetime = std::move(lifetime), work = std::move(work)] {
        if (const auto alive = lifetime.lock()) work();
    });
}

}  // namespace

// Both are kept by reference and must outlive this object.
PartUploads::PartUploads(Host& host, PartUploaderList& list) : host_(host), list_(list) {}

// A list that already has parts is taken as it is, without bind(): their handlers must be in place
// by then. A failure to make the parts goes to the host as an event, and false keeps uploadParts()
// from starting anything.
bool PartUploads::makePartUploaders() {
    if (!list_.empty()) return true;
    auto error = list_.make(host_.uploadedFile(), host_.context(), [this](const auto& p) { bind(p); });
    if (!error) return true;
    host_.post(FileUploaderEvent::errorWith(std::move(*error)));
    return false;
}

void PartUploads::uploadParts(const std::string& fileIdentifier, const std::string& contentStoreUploadId) {
    host_.uploadLog().log(LogType::Default, "Uploading parts of file: '%s'", host_.uploadedFile().path.c_str());
    if (!makePartUploaders()) return;

    // A copy, because uploadState() returns a reference that would show the new state after a
    // change and make the comparison in the loop useless.
    const FileUploaderState entered = host_.uploadState();
    const auto partUploaders = list_.all();  // a part's answer may change the list
    for (const auto& partUploader : partUploaders) {
        partUploader->upload();
        // Starting a part can move the file on. The remaining parts are then left unstarted, as
        // they would be working for a state the file has left. The whole state is compared, not
        // just its kind.
        if (!(host_.uploadState() == entered)) return;
    }
    // Parts that finished while the file was paused sent their `uploadedParts`
    // into the pause; nobody else will send it again.
    const FileUploaderState& state = host_.uploadState();
    // Counted on the list as it is now, not on the copy walked above, which may be out of date.
    const bool allUploaded = list_.uploadedCount() == list_.all().size();
    // The identifiers must match too, so that the event is posted only for the upload this call
    // was made for.
    if (allUploaded && state.kind == PartsKind::uploadingParts && state.fileIdentifier == fileIdentifier &&
        state.contentStoreUploadId == contentStoreUploadId)
        host_.post(FileUploaderEvent::of(PartsEventKind::uploadedParts));
}

// Must come before the part's upload(), which may ask for a URL at once. Both handlers check the
// lifetime before they touch `this`, so a part may outlive the file uploader. They act directly
// inside the part's call, unlike server answers, which are posted.
void PartUploads::bind(const std::shared_ptr<PartUploader>& partUploader) {
    partUploader->setPriority(host_.uploadPriority());
    if (host_.context()) partUploader->setUploadContext(*host_.context());
    partUploader->setRequestSignedUrlBlock(
        [lifetime = host_.lifetime(), this](const std::shared_ptr<PartUploader>& asker) {
            if (const auto alive = lifetime.lock()) requestUrl(asker);
        });
    partUploader->setDidUploadHandler([lifetime = host_.lifetime(), this](const std::shared_ptr<PartUploader>&,
                                                                          const std::optional<UploadError>& error) {
        if (const auto alive = lifetime.lock()) partUploaderDidFinish(error);
    });
}

void PartUploads::requestUrl(const std::shared_ptr<PartUploader>& partUploader) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Copied, so that the checks and log texts below speak of one and the same state.
    const FileUploaderState current = host_.uploadState();
    const File& file = host_.uploadedFile();
    if (current.kind == PartsKind::uploadingParts) {
        // Asked first: a part already in a request must not start a second one. It is only marked
        // as having asked, and receivePartUrls() serves it with the rest of its batch.
        if (partUrls_.joinRequestOnItsWay(partUploader)) {
            host_.uploadLog().log(LogType::Default,
                                  "Received request for signed url from part uploader: [Part: %lld, File: %s",
                                  static_cast<long long>(partUploader->part().number), file.path.c_str());
            return;
        }
        // A configured limit of 0 or less becomes 1, which is a batch of the asker alone.
        const long long limit = std::max<long long>(1, Config::batchedPartSignedUrlLimit());
        requestUrls(partUrls_.batchFor(partUploader, list_.all(), limit));
        return;
    }
    // The file is not uploading, so no request is made. The part is told with an error instead of
    // being left waiting for a URL.
    if (current.kind == PartsKind::paused || current.kind == PartsKind::failed ||
        current.kind == PartsKind::cancelled) {
        host_.uploadLog().log(LogType::Default,
                              "File uploader for file %s received a request for a signed part url while %s. Ignoring "
                              "signed part url request.",
                              file.description().c_str(), current.name().c_str());
        partUploader->receiveError(FileUploaderError{
            FileUploaderError::Kind::internalError,
            "File uploader cannot service requests for signed urls while in state " + current.name()});
        return;
    }
    host_.uploadLog().log(
        LogType::Fault,
        "File uploader for file %s received a request for a signed part url while in an unexpected state %s",
        file.description().c_str(), current.description().c_str());
}

void PartUploads::requestUrls(const std::vector<std::shared_ptr<PartUploader>>& unsortedBatch) {
    // batchFor() puts the asker first, so part 5 asking along with 2 and 3 gives 5, 2, 3; the
    // server is asked for 2, 3, 5.
    auto batch = unsortedBatch;
    std::sort(batch.begin(), batch.end(),
              [](const auto& a, const auto& b) { return a->part().number < b->part().number; });
    std::vector<std::int64_t> numbers;
    for (const auto& member : batch) numbers.push_back(member->part().number);
    const FileUploaderState& state = host_.uploadState();
    const std::string fileIdentifier = state.fileIdentifier;
    const std::string contentStoreUploadId = state.contentStoreUploadId.value_or("");
    // Read before the call, as the host may have begun another attempt by the time the answer
    // arrives.
    const std::uint64_t attempt = host_.currentAttempt();
    host_.uploadLog().log(LogType::Default, "Requesting urls for parts: %s, of file: %s",
                          PartUrlBroker::numbersText(batch, ",").c_str(), host_.uploadedFile().path.c_str());

    // A context must be set by now; it is used without a check.
    const UploadContext& context = *host_.context();
    // The lambda holds the batch by value, which keeps its parts alive until the answer has been
    // handled.
    context.services->requestPartUrls(
        host_.serverName(), fileIdentifier, contentStoreUploadId, numbers, context.session, host_.uploadPriority(),
        [lifetime = host_.lifetime(), this, batch, attempt](NetworkResult<PartUrlsResponse> result) {
            onMainWhileAlive(lifetime, [this, batch, attempt, result = std::move(result)] {
                receivePartUrls(batch, attempt, result);
            });
        });
}

// Runs on its own turn of the main queue. What it hands to the parts (a URL,
// an error) is posted to them, so nothing here can move the file on while the
// answer is being handed out.
void PartUploads::receivePartUrls(const std::vector<std::shared_ptr<PartUploader>>& batch, std::uint64_t attempt,
                                  const NetworkResult<PartUrlsResponse>& result) {
    BRV_CHECK_ON_MAIN_QUEUE();
    const char* call = "UploadService.requestPartUrls()";
    // An outdated answer must not settle its batch: the same parts may be in a newer request by
    // now, and settling would take them out of it. A current one is settled before the checks
    // below, so that a cancelled request also releases its parts.
    const bool current = attempt == host_.currentAttempt();
    // A new attempt has already forgotten the batch.
    const auto asked = current ? partUrls_.settle(batch) : PartUrlBroker::Parts{};
    // A cancellation is expected when the attempt has moved on, and unexpected when it hits the
    // attempt still running.
    if (std::holds_alternative<Cancelled>(result)) {
        host_.cancelResultArrived(call, !current);
        return;
    }
    if (!host_.answerIsCurrent(attempt, call)) return;
    PartUrlBroker::handOut(batch, asked, result, host_.uploadLog(), host_.uploadedFile().path);
}

// One failed part is enough to post an error for the whole file. Otherwise the count is taken
// afresh from the list, so it does not matter which part finished.
void PartUploads::partUploaderDidFinish(const std::optional<UploadError>& error) {
    if (error) {
        host_.post(FileUploaderEvent::errorWith(*error));
        return;
    }
    const std::size_t uploadedCount = list_.uploadedCount();
    // Tested before the state, so the event is posted even while the file is paused; uploadParts()
    // makes up for it when the upload is entered again.
    if (!list_.empty() && uploadedCount == list_.all().size()) {
        host_.post(FileUploaderEvent::of(PartsEventKind::uploadedParts));
        return;
    }
    if (host_.uploadState().kind != PartsKind::uploadingParts) return;
    // At least 1, as the remainder below would otherwise divide by zero. With an interval of 10
    // and 25 parts, reports go out at 10 and 20; the 25th part posts `uploadedParts` instead.
    const long long interval = std::max<long long>(1, Config::fileUploadPartsPerProgressReport());
    if (static_cast<long long>(uploadedCount) % interval != 0) return;
    reportProgress();
}

// A report only informs the server; its failure never stops the upload.
void PartUploads::reportProgress() {
    // Identifier and attempt are copied now, because the state may have changed when the answer
    // comes.
    const std::string fileIdentifier = host_.uploadState().fileIdentifier;
    const std::uint64_t attempt = host_.currentAttempt();
    host_.serverCalls().updateUpload(
        *host_.context(), host_.uploadPriority(), fileIdentifier, list_.uploadedBytes(),
        [lifetime = host_.lifetime(), this, fileIdentifier, attempt](std::optional<UploadError> error) {
            onMainWhileAlive(lifetime, [this, fileIdentifier, attempt, error = std::move(error)] {
                // Success and outdated answers end here; only a failure in the running attempt is
                // logged, and no event is posted for it.
                if (!host_.answerIsCurrent(attempt, "UploadService.updateUpload()") || !error) return;
                host_.uploadLog().log(LogType::Error,
                                      "[File: %s] Error occurred while attempting to update upload progress for file "
                                      "ID: %s error: '%s'\n'%s",
                                      host_.uploadedFile().path.c_str(), fileIdentifier.c_str(),
                                      describe(*error).c_str(), localizedDescription(*error).c_str());
            });
        });
}

}  // namespace brivarod
