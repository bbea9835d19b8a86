#pragma once

#include <functional>
#include <optional>

#include "base/Error.h"

namespace recorder {
class Recording;
class Stream;
}  // namespace recorder

namespace brivaro::app {

// The presentation-capture service as the shell uses it: getting a
// presentation's slides again before an upload, and hearing when an
// extraction and its zip are done. Main queue only.
class DeckhandExtraction {
public:
    virtual ~DeckhandExtraction() = default;
    // `completion` runs posted, once: no error when the stream's slide files
    // are there again, else why not.
    virtual void extractPresentation(recorder::Stream& stream, recorder::Recording& recording,
                                     std::function<void(const std::optional<brv::Error>&)> completion) = 0;
    // Observers run posted on the main queue after each finished extraction.
    virtual int addExtractionFinishedObserver(std::function<void()> observer) = 0;
    virtual void removeExtractionFinishedObserver(int token) = 0;
};

}  // namespace brivaro::app
