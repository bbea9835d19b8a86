/*
 * Counts each resume and cancel but leaves a completed task's state alone; cancel() runs the
 * test's hook last, from a copy.
 */
#include "tests/brivarod/support/FakeDataTask.h"

namespace brivarod::test {

void FakeDataTask::resume() {
    ++resumeCount_;
    if (state_ == State::suspended) state_ = State::running;
}

void FakeDataTask::cancel() {
    ++cancelCount_;
    if (state_ != State::completed) state_ = State::canceling;
    if (onCancel_) {
        auto onCancel = onCancel_;
        onCancel();
    }
}

}  // namespace brivarod::test
