#pragma once

#include <any>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapParameter.h"

namespace groundwork {

class ISoapCallback;

// An asynchronous SOAP client for one endpoint.
class ISoapCaller {
public:
    virtual ~ISoapCaller() = default;

    // Names and values are parallel; empty lists give an empty method element.
    // At most one value may be a byte buffer (sent as an attachment).
    virtual void callSoapMethod(const std::string& method, const std::string& namespace_,
                                const std::string& namespaceExtension, const std::vector<std::string>& parameterNames,
                                const std::vector<SoapParameter>& parameters, std::any state) = 0;
    virtual void setURL(const std::string& url) = 0;
    virtual ISoapCallback* callback() const = 0;
    // A non-owning pointer; setting it to null cancels the call in flight.
    virtual void setCallback(ISoapCallback* callback) = 0;
};

}  // namespace groundwork
