#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapValue.h"
#include "recorder/Models/SimpleSession.h"

namespace brivaro {

// A folder (session group) of the server, made from a reply and never stored.
struct SimpleSessionGroup {
    std::int32_t ID = 0;
    // The folder's GUID: the id every other call uses.
    std::optional<std::string> publicID;
    std::optional<std::string> longName;
    std::optional<std::string> shortName;
    bool isActive = false;
    // In the reply's order.
    std::vector<SimpleSession> sessions;

    static SimpleSessionGroup fromValues(const groundwork::SoapValue::Dictionary& values);
    void setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values);

    // The long name; empty for a folder without one.
    std::string displayName() const;
    // The sessions by SimpleSession::compareSessions.
    std::vector<SimpleSession> sortedSessions() const;

    bool operator==(const SimpleSessionGroup&) const = default;
};

}  // namespace brivaro
