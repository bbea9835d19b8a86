/*
 * Turns the values of one session element in a server reply into a plain record, finds its default
 * delivery and compares sessions by name. A full fill ends in updateWithDictionary, which can also
 * be called alone to refresh the broadcast flag.
 */
#include "recorder/Models/SimpleSession.h"

#include <QString>

#include "recorder/Models/ServerValues.h"

namespace brivaro {

SimpleSession SimpleSession::fromValues(const groundwork::SoapValue::Dictionary& values) {
    SimpleSession session;
    session.setValuesFromDictionary(values);
    return session;
}

void SimpleSession::setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values) {
    ID = int32Entry(values, "ID");
    publicID = textEntry(values, "publicID");
    userID = textEntry(values, "userID");
    longName = textEntry(values, "longName");
    shortName = textEntry(values, "shortName");
    sessionGroupPublicID = textEntry(values, "sessionGroupPublicID");
    isStarted = boolEntry(values, "isStarted");
    isPackaged = boolEntry(values, "isPackaged");
    // Emptied first, so that filling the same object again replaces its deliveries instead of
    // adding to them.
    deliveries.clear();
    for (const auto& record : relationshipRecords(values, "deliveries", "SimpleDeliveryInfo"))
        deliveries.push_back(SimpleDeliveryInfo::fromValues(record));
    updateWithDictionary(values);
}

void SimpleSession::updateWithDictionary(const groundwork::SoapValue::Dictionary& values) {
    isBroadcast = exactTrueEntry(values, "isBroadcast");
}

// The pointer leads into deliveries, so it holds until that vector changes or the session goes;
// null when no entry matches.
const SimpleDeliveryInfo* SimpleSession::defaultDeliveryInfo() const {
    for (const auto& delivery : deliveries)
        if (delivery.Identifier == "default") return &delivery;
    return nullptr;
}

int SimpleSession::compareSessions(const SimpleSession& a, const SimpleSession& b) {
    return QString::compare(QString::fromStdString(a.longName.value_or("")),
                            QString::fromStdString(b.longName.value_or("")), Qt::CaseInsensitive);
}

}  // namespace brivaro
