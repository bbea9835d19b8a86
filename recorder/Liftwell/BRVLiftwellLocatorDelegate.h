#pragma once

#include <cstdint>

namespace liftwell {

class BRVLiftwellLocator;

// Told, on the thread that started the locator, of every check's outcome.
class BRVLiftwellLocatorDelegate {
public:
    virtual ~BRVLiftwellLocatorDelegate() = default;
    virtual void locator(BRVLiftwellLocator* locator, std::int64_t foundLocalServiceWithPort) = 0;
    virtual void locatorRemovedLocalService(BRVLiftwellLocator* locator) = 0;
};

}  // namespace liftwell
