#include "tests/brivarod/support/DrainMainQueue.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "dispatch/Dispatch.h"

namespace brivarod::test {

namespace {

// Counts the posted calls the application delivers (replies handed over
// through Qt's own queued calls), beside the main queue's tasks.
class PostedCallCounter final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
    std::size_t count = 0;
};

// Far more than any test posts; reached only by tasks that post themselves for ever.
constexpr std::size_t kRunaway = 1'000'000;

}  // namespace

std::size_t drainMainQueue() {
    auto* app = QCoreApplication::instance();
    if (!app) {
        std::fprintf(stderr, "drainMainQueue() needs a QCoreApplication (QT_MAIN tests)\n");
        std::abort();
    }
    PostedCallCounter counter;
    app->installEventFilter(&counter);
    std::size_t total = 0;
    for (;;) {
        counter.count = 0;
        const std::size_t ran = brv::dispatch::runPendingMainQueueTasks();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (ran == 0 && counter.count == 0 && brv::dispatch::pendingMainQueueTasks() == 0) break;
        total += ran + counter.count;
        if (total > kRunaway) {
            std::fprintf(stderr, "drainMainQueue(): the main queue never empties\n");
            std::abort();
        }
    }
    app->removeEventFilter(&counter);
    return total;
}

}  // namespace brivarod::test
