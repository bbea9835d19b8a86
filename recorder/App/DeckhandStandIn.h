#pragma once

#include <functional>
#include <map>

#include "recorder/App/DeckhandExtraction.h"

namespace brivaro::app {

// Presentation capture until the slides service is wired in: there is nothing
// to extract slides from, so every extraction fails, posted, with the reason.
// Main queue only.
class DeckhandStandIn final : public DeckhandExtraction {
public:
    void extractPresentation(recorder::Stream& stream, recorder::Recording& recording,
                             std::function<void(const std::optional<brv::Error>&)> completion) override;
    int addExtractionFinishedObserver(std::function<void()> observer) override;
    void removeExtractionFinishedObserver(int token) override;

private:
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
};

}  // namespace brivaro::app
