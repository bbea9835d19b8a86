#pragma once

// Machines that keep their state on the main thread take whatever reaches
// them from outside (a network completion on another thread, a call of
// their owner) as a task posted to the main queue: it never runs inside the
// call that raised it, also when that call is on the main thread, so no
// handler is ever entered while another one is still running.

#include <functional>
#include <memory>
#include <utility>

#include "dispatch/Dispatch.h"

namespace brv::dispatch {

// Main-thread state is checked, never locked: a caller on another thread is a
// programming error.
#define BRV_CHECK_ON_MAIN_QUEUE() BRV_CHECK_OWNER(::brv::dispatch::mainQueue())

// Posts `event` to `owner`'s `handle` on the main queue, with a strong
// reference, so the owner lives until the event has been handled. When
// `stillWanted` is given it is asked on the main queue, just before the
// handler would run; the event is dropped when it answers false.
template <class Owner, class Event>
void postToMain(Owner& owner, void (Owner::*handle)(const Event&), Event event,
                std::function<bool()> stillWanted = {}) {
    mainQueue().async(
        [self = owner.shared_from_this(), handle, event = std::move(event), stillWanted = std::move(stillWanted)] {
            if (stillWanted && !stillWanted()) return;
            ((*self).*handle)(event);
        });
}

// Posts `work` to the main queue for `owner`, if it is still alive by then.
template <class Owner>
void postToMainWeakly(const std::weak_ptr<Owner>& owner, std::function<void(Owner&)> work) {
    mainQueue().async([owner, work = std::move(work)] {
        if (auto self = owner.lock()) work(*self);
    });
}

}  // namespace brv::dispatch
