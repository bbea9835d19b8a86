#pragma once

#include <optional>
#include <string>

#include "Groundwork/SOAP/SoapValue.h"

namespace brivaro {

// One delivery (viewing copy) of a server session, made from a reply and never
// stored. Field names are the reply's element names.
struct SimpleDeliveryInfo {
    std::optional<std::string> Url;
    std::optional<std::string> Status;
    // "default" marks the session's default delivery.
    std::optional<std::string> Identifier;
    // Filled only by updateWithDictionary().
    std::optional<std::string> EditUrl;
    std::optional<bool> IsViewable;
    std::optional<std::string> PublicID;
    std::optional<std::string> ShareUrl;

    static SimpleDeliveryInfo fromValues(const groundwork::SoapValue::Dictionary& values);
    void setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values);
    void updateWithDictionary(const groundwork::SoapValue::Dictionary& values);

    bool operator==(const SimpleDeliveryInfo&) const = default;
};

}  // namespace brivaro
