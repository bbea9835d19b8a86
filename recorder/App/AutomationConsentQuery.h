#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QDBusConnection>

#include "recorder/App/BRVConsentState.h"

namespace brv {
class Clock;
}

namespace brivaro::app {

// Asks whether a presentation program may be driven: the program's bus name
// must have an owner that answers, and the bus must let us reach it. Nothing
// waits: the answer comes through a completion, after at most five seconds
// on the clock. Main queue only.
class AutomationConsentQuery {
public:
    // The answers, in the status codes the consent table is written in.
    static constexpr int32_t kStatusPermitted = 0;
    static constexpr int32_t kStatusNotRunning = -600;
    static constexpr int32_t kStatusWouldRequireConsent = -1744;
    static constexpr int32_t kStatusNotPermitted = -1743;
    // Longer than this and the program counts as not running.
    static constexpr double kTimeoutSeconds = 5.0;

    AutomationConsentQuery(brv::Clock& clock, QDBusConnection bus);
    ~AutomationConsentQuery();
    AutomationConsentQuery(const AutomationConsentQuery&) = delete;
    AutomationConsentQuery& operator=(const AutomationConsentQuery&) = delete;

    // The status of automating the program known as `bundleIdentifier`,
    // which answers on the bus as `busName`; `completion` runs on the main
    // queue, never inside this call. An answer after the time-out is dropped.
    void determinePermissionToAutomateTarget(const std::string& bundleIdentifier, const std::string& busName,
                                             std::function<void(int32_t status)> completion);
    // The consent a status means, with its log line.
    static BRVConsentState consentForStatus(const std::string& bundleIdentifier, int32_t status);

private:
    brv::Clock& clock_;
    QDBusConnection bus_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace brivaro::app
