#pragma once

// One named run of attempts at a server call whose pauses its owner waits out
// on a timer of its own: the attempts, pauses and log lines of the retry
// controller's cycles, with no thread kept asleep in between.

#include <memory>
#include <optional>
#include <string>

#include "Groundwork/BRVRetryBackoff.h"
#include "Groundwork/BRVRetryController.h"

namespace liftwell {

class BRVRetrySequence {
public:
    BRVRetrySequence() = default;
    BRVRetrySequence(std::shared_ptr<const groundwork::BRVRetryController> controller, std::string name,
                     unsigned maxRetries);

    // Before the first attempt.
    void begin() const;
    // After a failed attempt: the seconds to wait before the next one, or
    // nothing once every repeat has been made.
    std::optional<double> nextPause();
    // When a pause is over, before the attempt it was for.
    void retrying() const;

private:
    std::optional<groundwork::BRVRetryBackoff> backoff_;
};

}  // namespace liftwell
