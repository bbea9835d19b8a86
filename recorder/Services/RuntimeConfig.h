#pragma once

#include <optional>
#include <string>

#include "Groundwork/SOAP/SoapValue.h"

namespace brivaro {

// The site's runtime configuration handed back by a sign-in. Made once per
// sign-in and not changed afterwards, except for the raise of the receiver
// endpoint to https that LoginResult applies while it builds.
struct RuntimeConfig {
    // The upload receiver; each recording's upload endpoint.
    std::optional<std::string> DataReceiverEndpoint;
    std::optional<std::string> WebReceiverEndpoint;
    // The server's clock at sign-in, seconds since 1601-01-01 00:00:00 UTC.
    double ServerTime = 0;
    std::optional<std::string> StreamingBase;
    std::optional<std::string> RecorderVersion;
    bool SupportsHeadless = false;
    bool SupportsDV = false;
    // Always false, whatever the reply holds.
    bool CanCreateSessionGroups = false;

    // From the nested RuntimeConfig record; nullptr (no such element) gives
    // every field its default.
    static RuntimeConfig runtimeConfigFromDictionary(const groundwork::SoapValue::Dictionary* values);
};

}  // namespace brivaro
