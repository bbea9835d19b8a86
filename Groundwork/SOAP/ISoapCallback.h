#pragma once

#include <any>

#include "Groundwork/SOAP/SoapValue.h"
#include "base/Error.h"

namespace groundwork {

class ISoapCaller;

// Receives the one outcome of each asynchronous SOAP call, on the thread that
// started the call. `state` is the object the owner passed with the call.
class ISoapCallback {
public:
    virtual ~ISoapCallback() = default;
    virtual void onSoapData(const SoapDictionary& data, ISoapCaller* caller, const std::any& state) = 0;
    virtual void onSoapError(const brv::Error& error, ISoapCaller* caller, const std::any& state) = 0;
};

}  // namespace groundwork
