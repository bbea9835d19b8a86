/*
 * Fills a folder and its nested sessions from one reply element and hands out the sessions in name
 * order.
 */
#include "recorder/Models/SimpleSessionGroup.h"

#include <algorithm>

#include "recorder/Models/ServerValues.h"

namespace brivaro {

SimpleSessionGroup SimpleSessionGroup::fromValues(const groundwork::SoapValue::Dictionary& values) {
    SimpleSessionGroup group;
    group.setValuesFromDictionary(values);
    return group;
}

void SimpleSessionGroup::setValuesFromDictionary(const groundwork::SoapValue::Dictionary& values) {
    ID = int32Entry(values, "ID");
    publicID = textEntry(values, "publicID");
    longName = textEntry(values, "longName");
    shortName = textEntry(values, "shortName");
    isActive = boolEntry(values, "isActive");
    // A second fill of the same object must not keep the sessions of the first.
    sessions.clear();
    for (const auto& record : relationshipRecords(values, "sessions", "SimpleSession"))
        sessions.push_back(SimpleSession::fromValues(record));
}

std::string SimpleSessionGroup::displayName() const { return longName.value_or(""); }

std::vector<SimpleSession> SimpleSessionGroup::sortedSessions() const {
    // Sorting a copy leaves the member in the reply's order.
    std::vector<SimpleSession> sorted = sessions;
    // Stable, so sessions whose names differ only in case, or that have none, stay in the reply's
    // order among themselves.
    std::stable_sort(sorted.begin(), sorted.end(), [](const SimpleSession& a, const SimpleSession& b) {
        return SimpleSession::compareSessions(a, b) < 0;
    });
    return sorted;
}

}  // namespace brivaro
