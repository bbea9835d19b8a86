/*
 * Runs the recorder's side of the talk with the slide capture service. A recording, an extraction
 * or a save wait opens a new Link, notes there what must be answered and sends its request.
 * Callbacks arrive on the Link, which queues them for the client, except the stop and the launch
 * notices, which it passes straight on; the client turns them into stream rows, delegate calls and
 * zip group leaves. links_ owns the links and connectionToService_ points at the held one. A link
 * given up while an operation waits stays in links_ until operationAnswered or linkLost drops it.
 */
#include "recorder/PresentationCapture/BRVKeynoteCaptureClient.h"

#include <algorithm>
#include <utility>

#include "Groundwork/BRVLog.h"
#include "deckhand/KeynoteCaptureServiceConnection.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/PresentationCapture/BRVPresentationBuilder.h"

namespace recorder {

using groundwork::BRVLog;

// One connection to the service with the operations on it that still wait
// for their answer. It receives the service's callbacks for the connection
// and hands them to the client on the main queue, in arrival order.
struct BRVKeynoteCaptureClient::Link final : public keynote::KeynoteCaptureServiceDelegate {
    explicit Link(BRVKeynoteCaptureClient& owner) : client(owner) {}

    BRVKeynoteCaptureClient& client;
    std::unique_ptr<keynote::KeynoteCaptureServiceConnection> connection;
    // Save waits sent on this link and not yet answered. Each stands for one enter of the zip
    // group that still needs its leave.
    int pendingSaves = 0;
    // Document paths of the extractions still to be answered; an answer is matched to its request
    // by this path.
    std::vector<std::string> pendingExtractions;

    bool hasPendingOperations() const { return pendingSaves > 0 || !pendingExtractions.empty(); }

    // Runs `task` on the main queue while the client and this link still exist.
    template <class Task>
    void post(Task task) {
        // The client's destructor resets the flag, so a task still queued by then finds it expired
        // and returns before it uses owner or self.
        std::weak_ptr<bool> alive = client.alive_;
        BRVKeynoteCaptureClient* owner = &client;
        Link* self = this;
        brv::dispatch::mainQueue().async([alive, owner, self, task] {
            if (alive.expired()) return;
            auto& links = owner->links_;
            // self is only compared as an address until it has been found in links_. A task whose
            // link was dropped after it was queued ends here, and its callback is lost on purpose.
            if (std::none_of(links.begin(), links.end(), [self](const auto& l) { return l.get() == self; })) return;
            task(*owner, *self);
        });
    }

    void startedPresenting(const std::string& presentationId, const std::optional<std::string>& originalDocumentPath,
                           const std::optional<std::string>& archive, const std::optional<brv::Error>& error) override {
        // The arguments are references that may be gone when the task runs, so the lambda captures
        // copies of them.
        post([=](BRVKeynoteCaptureClient& c, Link&) {
            c.startedPresenting(presentationId, originalDocumentPath, archive, error);
        });
    }
    void stoppedPresenting(const std::string& presentationId, const std::optional<brv::Error>& error) override {
        // The client tells its delegate at once and posts the rest itself.
        client.stoppedPresenting(presentationId, error);
    }
    void slideDeck(const std::string& presentationId, int64_t presentedSlide, Date at,
                   const std::string& imageFilePathURL) override {
        post([=](BRVKeynoteCaptureClient& c, Link&) {
            c.slideDeck(presentationId, presentedSlide, at, imageFilePathURL);
        });
    }
    void extractedSlideFilesForPresentation(const std::string& documentPath,
                                            const std::optional<brv::Error>& withError) override {
        post([=](BRVKeynoteCaptureClient& c, Link& link) {
            auto pending = std::find(link.pendingExtractions.begin(), link.pendingExtractions.end(), documentPath);
            // An answer to nothing asked on this connection is not passed on.
            if (pending == link.pendingExtractions.end()) return;
            // Taken off the list before the client is told. If the delegate starts another
            // operation in that call, this link is retired as idle and dropped; operationAnswered
            // then finds it gone from links_ and does nothing more. The link itself is still
            // there, because dropLink leaves its destruction to a later turn.
            link.pendingExtractions.erase(pending);
            c.extractedSlideFilesForPresentation(documentPath, withError);
            c.operationAnswered(&link);
        });
    }
    void savedArchiveDocuments() override {
        post([](BRVKeynoteCaptureClient& c, Link& link) {
            // Without a waiting save this answer would leave the zip group once more than it was
            // entered, for instance when linkLost has already answered the wait.
            if (link.pendingSaves == 0) return;
            --link.pendingSaves;
            c.savedArchiveDocuments();
            c.operationAnswered(&link);
        });
    }
    void failedToSaveArchiveDocumentError(const brv::Error& error) override {
        post([error](BRVKeynoteCaptureClient& c, Link& link) {
            if (link.pendingSaves == 0) return;
            --link.pendingSaves;
            c.failedToSaveArchiveDocumentError(error);
            c.operationAnswered(&link);
        });
    }
    // Not posted, as the client does no more than log these two.
    void detectedKeynoteLaunched() override { client.detectedKeynoteLaunched(); }
    void detectedKeynoteTerminated() override { client.detectedKeynoteTerminated(); }
};

BRVKeynoteCaptureClient::BRVKeynoteCaptureClient(std::unique_ptr<BRVPresentationBuilder> builder,
                                                 RecordingStore& manageObjectContext, brv::dispatch::Queue& zipQueue,
                                                 brv::dispatch::Group& zipGroup, ServiceLocation location)
    : builder_(std::move(builder)),
      managedObjectContext_(manageObjectContext),
      zipQueue_(zipQueue),
      zipGroup_(zipGroup),
      location_(std::move(location)) {}

BRVKeynoteCaptureClient::~BRVKeynoteCaptureClient() {
    // Must come first: from here on, tasks that wait on the main queue return without touching the
    // client.
    alive_.reset();
    // No answer can reach a client that has gone; whoever waits on the zip
    // group must not wait for it.
    for (const auto& link : links_)
        for (int i = 0; i < link->pendingSaves; ++i) zipGroup_.leave();
    connectionToService_ = nullptr;
    links_.clear();
}

brv::Error BRVKeynoteCaptureClient::connectionLostError() {
    return brv::Error(kKeynoteCaptureClientErrorDomain, kKeynoteCaptureConnectionLostCode);
}

// ---------------------------------------------------------------------------
// Calls of the state controller

void BRVKeynoteCaptureClient::extractSlideFiles(const std::vector<std::string>& slideFileNames,
                                                const std::string& forPresentationAt) {
    // Opens a new link and gives up the held one, so the request below is noted on the same link
    // that carries it.
    connectToService();
    connectionToService_->pendingExtractions.push_back(forPresentationAt);
    connectionToService_->connection->remoteObjectProxy().extractSlideFiles(slideFileNames, forPresentationAt);
}

void BRVKeynoteCaptureClient::waitForSavingToCompleteAsync() {
    // Entered before the request goes out. The one matching leave comes from the service's answer,
    // from linkLost through failedToSaveArchiveDocumentError, or from the destructor.
    zipGroup_.enter();
    connectToService();
    ++connectionToService_->pendingSaves;
    connectionToService_->connection->remoteObjectProxy().waitForSavingToCompleteAsync();
}

void BRVKeynoteCaptureClient::startRecording(Recording* recording) {
    // Set before startDetection, which does nothing without a recording. The pointer is not owned
    // and is read again when detection restarts after an interruption, so the recording has to
    // live until stopRecording.
    currentRecording_ = recording;
    connectToService();
    startDetection();
}

void BRVKeynoteCaptureClient::stopRecording() {
    if (Link* link = connectionToService_) {
        link->connection->remoteObjectProxy().stopDetectionAndCapture();
        // Given up before it is invalidated, so that the stop is never
        // reported as a lost connection.
        connectionToService_ = nullptr;
        // When the invalidation comes back through linkLost, the link is no longer the held one:
        // operations still waiting on it are answered with the error, the link is dropped, and the
        // delegate gets no report of a lost connection.
        link->connection->invalidate();
    }
    currentRecording_ = nullptr;
}

void BRVKeynoteCaptureClient::stopPresenting() {
    // A request and no more: currentPresentation_ stays set until the service reports the end
    // through stoppedPresenting. Without a held connection nothing is sent.
    if (connectionToService_) connectionToService_->connection->remoteObjectProxy().stopPresenting();
}

// ---------------------------------------------------------------------------
// The service's callbacks (on the main queue, except where said)

void BRVKeynoteCaptureClient::startedPresenting(const std::string& presentationId,
                                                const std::optional<std::string>& originalDocumentPath,
                                                const std::optional<std::string>& archive,
                                                const std::optional<brv::Error>& error) {
    if (error) {
        BRVLog("Failed at presentation start for document %s %s due to error %s",
               originalDocumentPath.value_or("(null)").c_str(), archive.value_or("(null)").c_str(),
               error->message().c_str());
        // The argument types pick the delegate method: a stream with an error is a failed capture,
        // an error alone a lost connection, a string alone a started deck, and a string with an
        // optional error a finished extraction.
        if (delegate_) delegate_->keynoteCaptureClient(this, currentPresentation_, *error);
    } else if (currentRecording_) {
        // The builder inserts the stream without saving it, hence the save that follows. Without a
        // current recording there is nothing to add the deck to, and no stream is made.
        currentPresentation_ = builder_->newPresentationStreamNamed(presentationId, currentRecording_);
        saveObjects();
    }
    if (delegate_) delegate_->keynoteCaptureClient(this, presentationId);
}

// On the callback's thread: the delegate hears the end at once, and the
// rest follows on the main queue after the callbacks that came before it.
void BRVKeynoteCaptureClient::stoppedPresenting(const std::string& presentationId,
                                                const std::optional<brv::Error>& error) {
    if (BRVKeynoteCaptureClientDelegate* delegate = delegate_)
        delegate->notifySyncStopPresentingFromKeynoteCaptureClient(this);
    std::weak_ptr<bool> alive = alive_;
    // Posted here and not through Link::post, so the end of a deck is handled even when its link
    // has been dropped in the meantime. Only the client itself has to be alive still.
    brv::dispatch::mainQueue().async([this, alive, presentationId, error] {
        if (alive.expired()) return;
        if (error) {
            BRVLog("Failed at stop presenting for slide deck %s with error %s", presentationId.c_str(),
                   error->message().c_str());
            if (delegate_) delegate_->keynoteCaptureClient(this, currentPresentation_, *error);
        }
        if (delegate_) delegate_->notifyStopPresentingFromKeynoteCaptureClient(this);
        // Cleared last, because the failure report above passes this stream and the delegate may
        // still ask for it while it handles the end.
        currentPresentation_ = nullptr;
    });
}

void BRVKeynoteCaptureClient::slideDeck(const std::string&, int64_t presentedSlide, Date at,
                                        const std::string& imageFilePathURL) {
    // Slides go to the deck presenting now, whatever id they carry.
    if (!currentPresentation_) return;
    builder_->addEventForSlide(presentedSlide, at, currentPresentation_);
    builder_->addImageFileAtPath(imageFilePathURL, presentedSlide, currentPresentation_);
    // One save takes in both the slide event and the image.
    saveObjects();
}

void BRVKeynoteCaptureClient::extractedSlideFilesForPresentation(const std::string& documentPath,
                                                                 const std::optional<brv::Error>& withError) {
    if (delegate_) delegate_->keynoteCaptureClient(this, documentPath, withError);
}

void BRVKeynoteCaptureClient::savedArchiveDocuments() {
    // The delegate hears the result before the group is left, since the leave may let go whoever
    // waits on the group. The caller must have taken one waiting save off its link, or enters and
    // leaves no longer match.
    if (delegate_) delegate_->keynoteCaptureClientSavedArchiveDocuments(this, std::nullopt);
    zipGroup_.leave();
}

void BRVKeynoteCaptureClient::failedToSaveArchiveDocumentError(const brv::Error& error) {
    if (delegate_) delegate_->keynoteCaptureClientSavedArchiveDocuments(this, error);
    zipGroup_.leave();
}

void BRVKeynoteCaptureClient::detectedKeynoteLaunched() { BRVLog("Started running Keynote 6"); }

void BRVKeynoteCaptureClient::detectedKeynoteTerminated() { BRVLog("Stopped running Keynote 6"); }

// ---------------------------------------------------------------------------
// Connections

void BRVKeynoteCaptureClient::retireHeldConnection() {
    Link* held = connectionToService_;
    connectionToService_ = nullptr;
    // A connection whose operation still waits stays until it is answered.
    if (held && !held->hasPendingOperations()) dropLink(held);
}

void BRVKeynoteCaptureClient::dropLink(Link* link) {
    if (connectionToService_ == link) connectionToService_ = nullptr;
    auto it = std::find_if(links_.begin(), links_.end(), [link](const auto& l) { return l.get() == link; });
    // Dropping a link a second time ends here, so callers need not know whether a delegate call
    // has already led to its removal.
    if (it == links_.end()) return;
    // Not inside the link's own handlers: its connection goes on a later turn.
    std::shared_ptr<Link> going(std::move(*it));
    // Once the link is out of links_, tasks posted for it no longer find it and are skipped.
    links_.erase(it);
    brv::dispatch::mainQueue().async([going] {});
}

void BRVKeynoteCaptureClient::connectToService() {
    retireHeldConnection();
    auto link = std::make_unique<Link>(*this);
    // The handlers below keep this bare pointer: the link owns the connection that holds them, so
    // an owning pointer would make a cycle.
    Link* raw = link.get();
    link->connection =
        std::make_unique<keynote::KeynoteCaptureServiceConnection>(raw, location_.busAddress, location_.serviceName);
    link->connection->setInvalidationHandler(
        [raw] { raw->post([](BRVKeynoteCaptureClient& c, Link& l) { c.linkLost(&l, true); }); });
    link->connection->setInterruptionHandler([raw] {
        BRVLog("Connection to the service was interrupted. Retrying.");
        raw->post([](BRVKeynoteCaptureClient& c, Link& l) { c.linkLost(&l, false); });
    });
    // Adding the link after its handlers are set loses no event: they only post to the main queue,
    // whose tasks run after this main-thread call has returned.
    links_.push_back(std::move(link));
    connectionToService_ = raw;
}

void BRVKeynoteCaptureClient::linkLost(Link* link, bool invalidated) {
    // What waited on this connection gets its answer now: the service's
    // answer can no longer come.
    int saves = std::exchange(link->pendingSaves, 0);
    // Both records are emptied before anything is answered. A late answer of the service then
    // finds nothing waiting, so a save leaves the zip group once and an extraction is reported
    // once.
    std::vector<std::string> extractions = std::exchange(link->pendingExtractions, {});
    for (int i = 0; i < saves; ++i) failedToSaveArchiveDocumentError(connectionLostError());
    for (const auto& path : extractions) extractedSlideFilesForPresentation(path, connectionLostError());

    // Read after the answers have gone out, because a delegate may start a new operation in them,
    // and then another link is the held one.
    const bool held = connectionToService_ == link;
    if (invalidated) {
        // A link that was given up earlier goes without a report; the delegate hears only of
        // losing the held one.
        if (held) {
            BRVLog("Invalidationhandler: could not connect to XPC service.");
            connectionToService_ = nullptr;
            if (delegate_) delegate_->keynoteCaptureClient(this, connectionLostError());
        }
        dropLink(link);
        return;
    }
    // The service went while the connection stays: the deck that was
    // presenting is over, and a recording's detection starts again.
    currentPresentation_ = nullptr;
    // The held link is used again here, without a new connection. If no recording runs, it simply
    // stays held.
    if (held && currentRecording_) startDetection();
    if (!held) dropLink(link);
}

// The held link stays open even when nothing waits on it; it goes with the next connectToService
// or stopRecording. A link already given up goes with its last answer.
void BRVKeynoteCaptureClient::operationAnswered(Link* link) {
    if (link != connectionToService_ && !link->hasPendingOperations()) dropLink(link);
}

void BRVKeynoteCaptureClient::startDetection() {
    if (!connectionToService_ || !currentRecording_) return;
    std::weak_ptr<bool> alive = alive_;
    connectionToService_->connection->remoteObjectProxy().startDetectionAndCaptureTo(
        currentRecording_->RecordingPath(), currentRecording_->Guid(), [this, alive](const brv::Error& error) {
            BRVLog("Error capturing keynote: %s", error.message().c_str());
            // The delegate and the current stream are read when this task runs, not when the error
            // came, so the report names the deck presenting at that moment, or null.
            brv::dispatch::mainQueue().async([this, alive, error] {
                if (alive.expired()) return;
                if (delegate_) delegate_->keynoteCaptureClient(this, currentPresentation_, error);
            });
        });
}

// A failed save is logged and reported but not returned, so callers go on as after a good one.
void BRVKeynoteCaptureClient::saveObjects() {
    brv::Error error;
    if (managedObjectContext_.save(&error)) return;
    BRVLog("Failed to save coredata for keynote changes due to error %s", error.message().c_str());
    if (delegate_) delegate_->keynoteCaptureClient(this, currentPresentation_, error);
}

}  // namespace recorder
