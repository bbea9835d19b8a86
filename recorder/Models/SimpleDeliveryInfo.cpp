/*
 * Fills a delivery record from a reply's dictionary; the full fill ends in the partial update, so
 * the fields they share are read in one place.
 */
#include "recorder/Models/SimpleDeliveryInfo.h"

#include "recorder/Models/ServerValues.h"

namespace brivaro {

SimpleDeliveryInfo SimpleDeliveryInfo::fromValues(const groundwork::SoapValue::Dictionary& values) {
    SimpleDeliveryInfo delivery;
    delivery.setValuesFromDictionary(values);
    return delivery;
}

void SimpleDeliveryInfo::setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values) {
    Url = textEntry(values, "Url");
    Status = textEntry(values, "Status");
    Identifier = textEntry(values, "Identifier");
    updateWithDictionary(values);
}

// Leaves Url, Status and Identifier alone but overwrites the other four: a missing key clears its
// text, and IsViewable becomes false.
void SimpleDeliveryInfo::updateWithDictionary(const groundwork::SoapValue::Dictionary& values) {
    EditUrl = textEntry(values, "EditUrl");
    IsViewable = exactTrueEntry(values, "IsViewable");
    PublicID = textEntry(values, "PublicID");
    ShareUrl = textEntry(values, "ShareUrl");
}

}  // namespace brivaro
