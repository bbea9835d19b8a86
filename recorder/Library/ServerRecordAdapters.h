#pragma once

// What the recording library keeps of the server's records: the one place
// where a session, folder or delivery of the server services becomes the
// values a Recording binds to, and where the finalize step reads the ids of a
// session it has just added.

#include <optional>
#include <string>

#include "recorder/Library/Recording.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"

namespace recorder {

SessionValues sessionValuesFromSession(const brivaro::SimpleSession& session);
SessionGroupValues sessionGroupValuesFromSessionGroup(const brivaro::SimpleSessionGroup& sessionGroup);
DeliveryValues deliveryValuesFromDeliveryInfo(const brivaro::SimpleDeliveryInfo& delivery);
// The session's default delivery, else its first one, else none.
std::optional<DeliveryValues> deliveryValuesFromSession(const brivaro::SimpleSession& session);

// The ids of a session the server has just made: its public id, and its
// default delivery's public id (none when it has no default delivery).
struct AddedSessionIds {
    std::optional<std::string> sessionId;
    std::optional<std::string> deliveryId;
};
// Nothing when the server made no session (the reply names no public id).
std::optional<AddedSessionIds> addedSessionIdsFromSession(const brivaro::SimpleSession& session);

// Binds the recording to the session (Recording::setSession) and copies the
// session's server-side state (Recording::updateWithSession).
void bindRecordingToSession(Recording& recording, const brivaro::SimpleSession& session,
                            const brivaro::SimpleSessionGroup& sessionGroup, const std::optional<std::string>& server,
                            const std::optional<std::string>& uploadEndpoint);
void updateRecordingWithSession(Recording& recording, const brivaro::SimpleSession& session);

}  // namespace recorder
