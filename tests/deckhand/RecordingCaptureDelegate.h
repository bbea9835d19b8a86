/*
 * Turns each delegate call into one flat CaptureCallback and appends it to a list guarded by a
 * mutex. A test lets the service run, calls waitForCount() when the work crosses threads, and then
 * looks at names() or callbacks(). Both return copies, so a snapshot stays as it is while more
 * callbacks arrive. The list is never cleared, so counts run from the creation of the delegate.
 */
#pragma once

// A capture delegate that writes down every callback, from any thread, for
// tests of the service's side.

#include <mutex>
#include <string>
#include <vector>

#include "deckhand/KeynoteCaptureServiceProtocol.h"
#include "tests/support/EventLoop.h"

namespace keynote::test {

// The overrides fill this by position, so reordering the fields means changing them too. A value
// that a callback does not carry stays empty, or 0 for slide.
struct CaptureCallback {
    std::string name;
    std::string presentationId;
    std::optional<std::string> path;  // document path, image path or extracted deck path
    std::optional<std::string> archive;
    std::optional<brv::Error> error;
    int64_t slide = 0;
};

class RecordingCaptureDelegate final : public KeynoteCaptureServiceDelegate {
public:
    void startedPresenting(const std::string& presentationId, const std::optional<std::string>& originalDocumentPath,
                           const std::optional<std::string>& archive, const std::optional<brv::Error>& error) override {
        add({"startedPresenting", presentationId, originalDocumentPath, archive, error});
    }
    void stoppedPresenting(const std::string& presentationId, const std::optional<brv::Error>& error) override {
        add({"stoppedPresenting", presentationId, std::nullopt, std::nullopt, error});
    }
    // The date is not recorded, so a test cannot check it through this delegate.
    void slideDeck(const std::string& presentationId, int64_t presentedSlide, Date,
                   const std::string& imageFilePath) override {
        add({"slideDeck", presentationId, imageFilePath, std::nullopt, std::nullopt, presentedSlide});
    }
    void extractedSlideFilesForPresentation(const std::string& documentPath,
                                            const std::optional<brv::Error>& withError) override {
        add({"extractedSlideFilesForPresentation", "", documentPath, std::nullopt, withError});
    }
    void savedArchiveDocuments() override { add(named("savedArchiveDocuments")); }
    void failedToSaveArchiveDocumentError(const brv::Error& error) override {
        add({"failedToSaveArchiveDocumentError", "", std::nullopt, std::nullopt, error});
    }
    void detectedKeynoteLaunched() override { add(named("detectedKeynoteLaunched")); }
    void detectedKeynoteTerminated() override { add(named("detectedKeynoteTerminated")); }

    std::vector<CaptureCallback> callbacks() const {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> list;
        for (const auto& c : callbacks_) list.push_back(c.name);
        return list;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return callbacks_.size();
    }
    // Waits (running the event loop) for the callback count to reach `n`:
    // only for work that crosses to another thread, never for a delay the service waits.
    bool waitForCount(size_t n) const {
        // count() takes the lock afresh for each check. Holding it during the wait would deadlock
        // with a callback delivered by the same loop. The wait ends at n or more, so a test that
        // needs an exact number must check count() itself.
        return brv::test::runEventLoopUntil([&] { return count() >= n; });
    }

private:
    static CaptureCallback named(const char* name) {
        CaptureCallback callback;
        callback.name = name;
        return callback;
    }
    void add(CaptureCallback callback) {
        std::lock_guard lock(mutex_);
        callbacks_.push_back(std::move(callback));
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<CaptureCallback> callbacks_;
};

}  // namespace keynote::test
