#pragma once

#include <functional>

namespace brivaro::app {

// Whether this user may capture the microphone, the cameras and the screen.
class MediaConsent {
public:
    virtual ~MediaConsent() = default;
    // Asks each device's access in turn and, with `nag`, says what to change
    // for each one refused; `completion` runs posted on the main queue.
    virtual void requestMediaConsentNagIfDenied(bool nag, std::function<void(bool fullConsent)> completion) = 0;
    // Touches the screen once at launch, so a refusal shows before the first recording.
    virtual void pretestScreenAccess() = 0;
};

}  // namespace brivaro::app
