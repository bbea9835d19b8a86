#include "DrainMainQueue.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace brivarod::test {

namespace {

// Counts the posted calls the application delivers: the main queue's tasks
// arrive as meta-call events.
class PostedCallCounter final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall) ++count;
        return false;
    }
    std::size_t count = 0;
};

// Far more than any test posts; reached only by tasks that post themselves for ever.
constexpr std::size_t kRunaway = 1'000'000;

}  // namespace

std::size_t drainMainQueue()
{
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
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (counter.count == 0) break;
        total += counter.count;
        if (total > kRunaway) {
            std::fprintf(stderr, "drainMainQueue(): the main queue never empties\n");
            std::abort();
        }
    }
    app->removeEventFilter(&counter);
    return total;
}

}  // namespace brivarod::test
