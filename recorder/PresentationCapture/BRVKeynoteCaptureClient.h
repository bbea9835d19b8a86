#pragma once

// The application's side of the link to Deckhand: opens the service's
// connections, sends its calls, turns its callbacks into the recording's
// presentation streams through the builder, and reports to its delegate
// (the state controller, which decides what may run when).
//
// Main thread only. Each operation (a recording's detection, an
// extraction, a save wait) opens a connection of its own; a connection given
// up while its operation still waits for the service's answer stays open
// until the answer comes. When a connection ends or the service goes before
// an operation has been answered, the operation is answered with the
// "Brivaro" error 109, so nothing waits for ever: a save wait still leaves
// the zip group.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Error.h"
#include "deckhand/KeynoteCaptureServiceProtocol.h"
#include "dispatch/Dispatch.h"

namespace keynote {
class KeynoteCaptureServiceConnection;
}

namespace recorder {

class BRVKeynoteCaptureClient;
class BRVPresentationBuilder;
class Recording;
class RecordingStore;
class Stream;

// The "Brivaro" error of a lost connection to Deckhand.
inline constexpr const char* kKeynoteCaptureClientErrorDomain = "Brivaro";
inline constexpr long kKeynoteCaptureConnectionLostCode = 109;

class BRVKeynoteCaptureClientDelegate {
public:
    virtual ~BRVKeynoteCaptureClientDelegate() = default;
    // A deck started presenting.
    virtual void keynoteCaptureClient(BRVKeynoteCaptureClient* client,
                                      const std::string& notifyStartPresentingSlideDeck) = 0;
    // The slide show ended: at once, before anything else.
    virtual void notifySyncStopPresentingFromKeynoteCaptureClient(BRVKeynoteCaptureClient* client) = 0;
    // The same end, on the main queue after the client's own handling.
    virtual void notifyStopPresentingFromKeynoteCaptureClient(BRVKeynoteCaptureClient* client) = 0;
    // The connection was lost.
    virtual void keynoteCaptureClient(BRVKeynoteCaptureClient* client, const brv::Error& connectionFailedWithError) = 0;
    // Capturing a deck failed; the presentation is none when no stream was made.
    virtual void keynoteCaptureClient(BRVKeynoteCaptureClient* client, Stream* capturePresentation,
                                      const brv::Error& failedWithError) = 0;
    // A re-extraction finished.
    virtual void keynoteCaptureClient(BRVKeynoteCaptureClient* client, const std::string& extractedPresentationAt,
                                      const std::optional<brv::Error>& error) = 0;
    // The wait for the program's saves ended.
    virtual void keynoteCaptureClientSavedArchiveDocuments(BRVKeynoteCaptureClient* client,
                                                           const std::optional<brv::Error>& error) = 0;
};

class BRVKeynoteCaptureClient final : public keynote::KeynoteCaptureServiceDelegate {
public:
    // Where the service is found: the session bus and its well-known name
    // unless a test names others.
    struct ServiceLocation {
        std::string busAddress;
        std::string serviceName;
    };

    BRVKeynoteCaptureClient(std::unique_ptr<BRVPresentationBuilder> builder, RecordingStore& manageObjectContext,
                            brv::dispatch::Queue& zipQueue, brv::dispatch::Group& zipGroup,
                            ServiceLocation location = {});
    ~BRVKeynoteCaptureClient() override;
    BRVKeynoteCaptureClient(const BRVKeynoteCaptureClient&) = delete;
    BRVKeynoteCaptureClient& operator=(const BRVKeynoteCaptureClient&) = delete;

    void extractSlideFiles(const std::vector<std::string>& slideFileNames, const std::string& forPresentationAt);
    void waitForSavingToCompleteAsync();
    void startRecording(Recording* recording);
    void stopRecording();
    void stopPresenting();

    // --- KeynoteCaptureServiceDelegate: the service's callbacks
    void startedPresenting(const std::string& presentationId, const std::optional<std::string>& originalDocumentPath,
                           const std::optional<std::string>& archive, const std::optional<brv::Error>& error) override;
    void stoppedPresenting(const std::string& presentationId, const std::optional<brv::Error>& error) override;
    void slideDeck(const std::string& presentationId, int64_t presentedSlide, Date at,
                   const std::string& imageFilePathURL) override;
    void extractedSlideFilesForPresentation(const std::string& documentPath,
                                            const std::optional<brv::Error>& withError) override;
    void savedArchiveDocuments() override;
    void failedToSaveArchiveDocumentError(const brv::Error& error) override;
    void detectedKeynoteLaunched() override;
    void detectedKeynoteTerminated() override;

    BRVKeynoteCaptureClientDelegate* delegate() const { return delegate_; }
    void setDelegate(BRVKeynoteCaptureClientDelegate* delegate) { delegate_ = delegate; }
    Recording* currentRecording() const { return currentRecording_; }
    Stream* currentPresentation() const { return currentPresentation_; }
    bool hasConnectionToService() const { return connectionToService_ != nullptr; }
    RecordingStore& managedObjectContext() const { return managedObjectContext_; }
    brv::dispatch::Queue& zipQueue() const { return zipQueue_; }
    brv::dispatch::Group& zipGroup() const { return zipGroup_; }

    struct Link;

private:
    void connectToService();
    void startDetection();
    void saveObjects();
    void linkLost(Link* link, bool invalidated);
    void operationAnswered(Link* link);
    void retireHeldConnection();
    void dropLink(Link* link);
    static brv::Error connectionLostError();

    std::unique_ptr<BRVPresentationBuilder> builder_;
    RecordingStore& managedObjectContext_;
    brv::dispatch::Queue& zipQueue_;
    brv::dispatch::Group& zipGroup_;
    ServiceLocation location_;
    BRVKeynoteCaptureClientDelegate* delegate_ = nullptr;
    Recording* currentRecording_ = nullptr;
    Stream* currentPresentation_ = nullptr;
    // The held connection, and those given up while an operation of theirs
    // still waits for its answer.
    Link* connectionToService_ = nullptr;
    std::vector<std::unique_ptr<Link>> links_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace recorder
