#pragma once

namespace groundwork {

// An optional busy indicator that a SOAP caller's owner may attach.
class ISpinnerController {
public:
    virtual ~ISpinnerController() = default;
    virtual void startSpinning() = 0;
    virtual void stopSpinning() = 0;
};

}  // namespace groundwork
