/*
 * Records what the Keynote capture client does to its two collaborators, so that tests can compare
 * it with plain lists. The builder makes real streams in the store but keeps slide events and
 * images only in memory, each with the guid of its stream. The delegate turns each callback into
 * one line of text, so a single comparison checks kinds, values and order. Since callbacks may
 * arrive through the event loop, a test calls waitFor before it reads the lines.
 */
#pragma once

// A presentation builder and a client delegate that write down what the
// Keynote capture client asked and told, for its tests.

#include <string>
#include <vector>

#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/PresentationCapture/BRVKeynoteCaptureClient.h"
#include "recorder/PresentationCapture/BRVPresentationBuilder.h"
#include "tests/support/EventLoop.h"

namespace recorder::test {

// Makes the deck's stream in the store and writes down what it was asked.
class RecordingPresentationBuilder final : public BRVPresentationBuilder {
public:
    // Serves both lists: an event leaves image empty, an image fills in all three.
    struct Slide {
        std::string stream;
        int64_t slide;
        std::string image;
    };

    explicit RecordingPresentationBuilder(RecordingStore& store) : store_(store) {}

    // The name becomes the stream's guid, by which events and images are matched to it later.
    // Nothing is saved here, so a test can check that the client saves.
    Stream* newPresentationStreamNamed(const std::string& name, Recording* addToRecording) override {
        Stream* stream = Stream::insertInManagedObjectContext(store_);
        stream->setGuid(name);
        stream->setType("PowerPoint");
        stream->setTag("KEY");
        addToRecording->addStreamsObject(stream);
        streams.push_back(name);
        return stream;
    }
    // Does nothing and never enters the group, so what a test sees in the zip group is not this
    // builder's doing.
    void zipAndTextFilesForKeynotePresentationAtPath(const std::string&, brv::dispatch::Queue&,
                                                     brv::dispatch::Group&) override {}
    // The date is dropped, so tests cannot check when a slide was shown.
    void addEventForSlide(int64_t slide, Date, Stream* forPresentation) override {
        events.push_back({forPresentation->Guid().value_or(""), slide, ""});
    }
    void addImageFileAtPath(const std::string& path, int64_t forSlide, Stream* forPresentation) override {
        images.push_back({forPresentation->Guid().value_or(""), forSlide, path});
    }

    std::vector<std::string> streams;
    std::vector<Slide> events;
    std::vector<Slide> images;

private:
    RecordingStore& store_;
};

// Also takes a plain error, which converts to a filled optional. Code 109 gives "109", no error
// gives "ok".
inline std::string codeOf(const std::optional<brv::Error>& error) {
    return error ? std::to_string(error->code()) : std::string("ok");
}

class RecordingClientDelegate final : public BRVKeynoteCaptureClientDelegate {
public:
    void keynoteCaptureClient(BRVKeynoteCaptureClient*, const std::string& presentationId) override {
        lines.push_back("start " + presentationId);
    }
    void notifySyncStopPresentingFromKeynoteCaptureClient(BRVKeynoteCaptureClient*) override {
        lines.push_back("syncStop");
    }
    void notifyStopPresentingFromKeynoteCaptureClient(BRVKeynoteCaptureClient*) override { lines.push_back("stop"); }
    // The callbacks share one name and differ only in their parameters; the first word of the line
    // tells which one was called.
    void keynoteCaptureClient(BRVKeynoteCaptureClient*, const brv::Error& error) override {
        lines.push_back("connectionFailed " + codeOf(error));
    }
    // A null stream is allowed and written as "none"; a stream without a guid is written as "?".
    void keynoteCaptureClient(BRVKeynoteCaptureClient*, Stream* presentation, const brv::Error& error) override {
        lines.push_back("captureFailed " + (presentation ? presentation->Guid().value_or("?") : std::string("none")) +
                        " " + codeOf(error));
    }
    void keynoteCaptureClient(BRVKeynoteCaptureClient*, const std::string& path,
                              const std::optional<brv::Error>& error) override {
        lines.push_back("extracted " + path + " " + codeOf(error));
    }
    void keynoteCaptureClientSavedArchiveDocuments(BRVKeynoteCaptureClient*,
                                                   const std::optional<brv::Error>& error) override {
        lines.push_back("saved " + codeOf(error));
    }

    // The count is of lines since the delegate was made, not of new ones. It returns at once if
    // there are already enough, and false if they do not come in time.
    bool waitFor(size_t count) {
        return brv::test::runEventLoopUntil([&] { return lines.size() >= count; });
    }

    std::vector<std::string> lines;
};

}  // namespace recorder::test
