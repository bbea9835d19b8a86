/*
 * Polls a caller's condition against a deadline, either turning the Qt event loop or just
 * sleeping, and steps a manual clock with event processing between the steps.
 */
#include "tests/support/EventLoop.h"

#include <algorithm>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include "base/Clock.h"

namespace brv::test {

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit.count());
    while (!done()) {
        // Asks once more at the deadline, since the last round of events may have fulfilled the
        // condition.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void advanceInSteps(ManualClock& clock, double seconds) {
    // The 1e-9 margin keeps rounding in the sum from adding a sliver of a step; 0.12 s gives 0.05,
    // 0.05 and 0.02.
    for (double done = 0; done < seconds - 1e-9; done += 0.05) {
        clock.advance(std::min(0.05, seconds - done));
        processEvents();
    }
}

}  // namespace brv::test
