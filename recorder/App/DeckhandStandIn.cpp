/*
 * Answers each extraction request with the same error and keeps a token-keyed table of observers.
 * The error is posted to the main queue, so a completion never runs inside the call that asked for
 * it.
 */
#include "recorder/App/DeckhandStandIn.h"

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"

namespace brivaro::app {

void DeckhandStandIn::extractPresentation(recorder::Stream&, recorder::Recording&,
                                          std::function<void(const std::optional<brv::Error>&)> completion) {
    BRV_CHECK_ON_MAIN_QUEUE();
    brv::Error error("BRVDeckhandErrorDomain", 1, std::string("Presentation capture is not available"),
                     std::string("This recorder has no presentation capture service."));
    brv::dispatch::mainQueue().async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

int DeckhandStandIn::addExtractionFinishedObserver(std::function<void()> observer) {
    // The token returned is the key just used; counting up from 1 keeps removed tokens from being
    // handed out again.
    observers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void DeckhandStandIn::removeExtractionFinishedObserver(int token) { observers_.erase(token); }

}  // namespace brivaro::app
