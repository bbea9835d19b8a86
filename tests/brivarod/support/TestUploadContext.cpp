#include "tests/brivarod/support/TestUploadContext.h"

namespace brivarod::test {

TestUploadContext::TestUploadContext(TestUploadContextOptions options)
    : limiter(std::make_shared<UploadLimiter>(options.concurrentUploadLimit)),
      maximumFailures(options.maximumFailures) {
    persistence = std::make_shared<PersistenceCoordinator>([saves = saves_] { ++*saves; }, heldSaveClock);
}

TestUploadContext::~TestUploadContext() {
    // The uploaders of a test that ends mid-upload are still held by the
    // limiter and by the calls they made, both of which they hold.
    limiter->forgetAll();
    services->forgetUnanswered();
}

UploadContext TestUploadContext::context() const {
    UploadContext context;
    context.session = nullptr;  // the fake services never touch it
    context.uploadLimiter = limiter;
    context.persistenceCoordinator = persistence;
    context.logger = Logger(brv::log::SystemLog("com.brivaro.brivarod.tests", "uploads"), nullptr);
    context.maximumFailures = maximumFailures;
    context.services = services;
    context.clock = const_cast<brv::ManualClock*>(&timers);
    return context;
}

bool TestUploadContext::takeSaveRequest() {
    persistence->flushNow();
    const int saves = *saves_;
    const bool saved = saves > savesTaken_;
    savesTaken_ = saves;
    return saved;
}

}  // namespace brivarod::test
