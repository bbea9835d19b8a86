/*
 * Copies the server's session, folder and delivery records field by field into the value structs a
 * Recording accepts. The conversions hold no state; bindRecordingToSession and
 * updateRecordingWithSession chain them and pass the results to the recording. Optional flags are
 * settled here, so an absent one reaches the recording as false.
 */
#include "recorder/Library/ServerRecordAdapters.h"

namespace recorder {

SessionValues sessionValuesFromSession(const brivaro::SimpleSession& session) {
    SessionValues values;
    values.publicID = session.publicID;
    values.sessionGroupPublicID = session.sessionGroupPublicID;
    values.longName = session.longName;
    values.isPackaged = session.isPackaged;
    // Unset until the reply said so: not a broadcast.
    values.isBroadcast = session.isBroadcast.value_or(false);
    return values;
}

SessionGroupValues sessionGroupValuesFromSessionGroup(const brivaro::SimpleSessionGroup& sessionGroup) {
    return SessionGroupValues{sessionGroup.publicID, sessionGroup.displayName()};
}

DeliveryValues deliveryValuesFromDeliveryInfo(const brivaro::SimpleDeliveryInfo& delivery) {
    DeliveryValues values;
    values.Status = delivery.Status;
    values.Url = delivery.Url;
    // Like isBroadcast above, a flag the server left out becomes false, so a delivery counts as
    // viewable only when the reply says so.
    values.IsViewable = delivery.IsViewable.value_or(false);
    values.ShareUrl = delivery.ShareUrl;
    values.EditUrl = delivery.EditUrl;
    values.PublicID = delivery.PublicID;
    return values;
}

// An empty result means the session has no deliveries at all; updateRecordingWithSession passes
// that on to the recording as it is.
std::optional<DeliveryValues> deliveryValuesFromSession(const brivaro::SimpleSession& session) {
    if (const brivaro::SimpleDeliveryInfo* preferred = session.defaultDeliveryInfo()) {
        return deliveryValuesFromDeliveryInfo(*preferred);
    }
    if (session.deliveries.empty()) return std::nullopt;
    return deliveryValuesFromDeliveryInfo(session.deliveries.front());
}

// Unlike deliveryValuesFromSession, this does not fall back to the first delivery. A session "S1"
// whose only delivery is not the default gives sessionId "S1" and an empty deliveryId.
std::optional<AddedSessionIds> addedSessionIdsFromSession(const brivaro::SimpleSession& session) {
    // A missing and an empty public id are treated alike, so a returned sessionId is never an
    // empty string.
    if (!session.publicID || session.publicID->empty()) return std::nullopt;
    AddedSessionIds ids;
    ids.sessionId = session.publicID;
    if (const brivaro::SimpleDeliveryInfo* delivery = session.defaultDeliveryInfo())
        ids.deliveryId = delivery->PublicID;
    return ids;
}

void bindRecordingToSession(Recording& recording, const brivaro::SimpleSession& session,
                            const brivaro::SimpleSessionGroup& sessionGroup, const std::optional<std::string>& server,
                            const std::optional<std::string>& uploadEndpoint) {
    recording.setSession(sessionValuesFromSession(session), sessionGroupValuesFromSessionGroup(sessionGroup), server,
                         uploadEndpoint);
}

void updateRecordingWithSession(Recording& recording, const brivaro::SimpleSession& session) {
    recording.updateWithSession(sessionValuesFromSession(session), deliveryValuesFromSession(session));
}

}  // namespace recorder
