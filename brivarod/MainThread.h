#pragma once

// Every uploader keeps its state on the main thread, while network
// completions arrive on the session's delegate queue.

#include <utility>

#include "dispatch/Dispatch.h"

namespace brivarod {

// Hands `event` to `owner`'s `handle` on the main thread: at once when this
// is the main thread, else posted there with a strong reference, so the owner
// lives until the event has been handled.
template <class Owner, class Event>
void sendToMain(Owner& owner, void (Owner::*handle)(const Event&), Event event)
{
    auto& main = brv::dispatch::mainQueue();
    if (main.isCurrent()) {
        (owner.*handle)(event);
        return;
    }
    main.async([self = owner.shared_from_this(), handle, event = std::move(event)] { ((*self).*handle)(event); });
}

}  // namespace brivarod
