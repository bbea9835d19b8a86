/*
 * Turns the optional nested record of a sign-in reply into a filled struct, reading each element
 * by its exact name through the typed entry helpers.
 */
#include "recorder/Services/RuntimeConfig.h"

#include "recorder/Models/ServerValues.h"

namespace brivaro {

RuntimeConfig RuntimeConfig::runtimeConfigFromDictionary(const groundwork::SoapValue::Dictionary* values) {
    RuntimeConfig config;
    // Without a record every read is skipped, so the texts stay empty optionals, the time 0 and
    // the flags false.
    if (values) {
        config.DataReceiverEndpoint = textEntry(*values, "DataReceiverEndpoint");
        config.WebReceiverEndpoint = textEntry(*values, "WebReceiverEndpoint");
        config.ServerTime = doubleEntry(*values, "ServerTime");
        config.StreamingBase = textEntry(*values, "StreamingBase");
        config.RecorderVersion = textEntry(*values, "RecorderVersion");
        config.SupportsHeadless = boolEntry(*values, "SupportsHeadless");
        config.SupportsDV = boolEntry(*values, "SupportsDV");
    }
    config.CanCreateSessionGroups = false;
    return config;
}

}  // namespace brivaro
