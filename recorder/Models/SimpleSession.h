#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"
#include "recorder/Models/SimpleDeliveryInfo.h"

namespace brivaro {

// A session of the server, made from a reply and never stored. Field names are
// the reply's element names, case included.
struct SimpleSession {
    std::int32_t ID = 0;
    std::optional<std::string> publicID;
    std::optional<std::string> userID;
    std::optional<std::string> longName;
    std::optional<std::string> shortName;
    std::optional<std::string> sessionGroupPublicID;
    bool isStarted = false;
    bool isPackaged = false;
    // In the reply's order.
    std::vector<SimpleDeliveryInfo> deliveries;
    // Set only by updateWithDictionary(): true exactly for the text "true".
    std::optional<bool> isBroadcast;

    // Fills a new session from one reply element's values (the filler of the
    // server records: absent entries give 0, false or nothing).
    static SimpleSession fromValues(const groundwork::SoapValue::Dictionary& values);
    void setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values);
    void updateWithDictionary(const groundwork::SoapValue::Dictionary& values);

    // The first delivery whose Identifier is "default".
    const SimpleDeliveryInfo* defaultDeliveryInfo() const;

    // Case-insensitive order of the long names (an absent name sorts as empty).
    static int compareSessions(const SimpleSession& a, const SimpleSession& b);

    bool operator==(const SimpleSession&) const = default;
};

}  // namespace brivaro
