#pragma once

// What the presentation capture asks of the presentation builder: the rows
// of a presented deck in the recording store (its stream, slide events and
// slide images) and, after the recording, the deck's zip and text files.

#include <chrono>
#include <cstdint>
#include <string>

#include "dispatch/Dispatch.h"

namespace recorder {

class Recording;
class Stream;

class BRVPresentationBuilder {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~BRVPresentationBuilder() = default;
    // Inserts the deck's stream into the recording; nothing is saved.
    virtual Stream* newPresentationStreamNamed(const std::string& name, Recording* addToRecording) = 0;
    // Enters the group at once and leaves it when the files are made on the queue.
    virtual void zipAndTextFilesForKeynotePresentationAtPath(const std::string& path, brv::dispatch::Queue& onQueue,
                                                             brv::dispatch::Group& withGroup) = 0;
    virtual void addEventForSlide(int64_t slide, Date atTime, Stream* forPresentation) = 0;
    virtual void addImageFileAtPath(const std::string& path, int64_t forSlide, Stream* forPresentation) = 0;
};

}  // namespace recorder
