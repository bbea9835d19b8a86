// Placeholder until this endpoint group is written: serves no routes.
#include "Services.h"

namespace devserver {
namespace {
class EmptyService : public Service {
public:
    void registerRoutes(Router&) override {}
};
}  // namespace
std::unique_ptr<Service> makeBroadcastService(ServiceContext&) { return std::make_unique<EmptyService>(); }
}  // namespace devserver
