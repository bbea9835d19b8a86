#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Services/LoginResult.h"
#include "recorder/Services/RecorderService.h"

namespace brivaro::app {

// The server calls of one recording session. Each call blocks until the
// server answers, so the controller makes them on its worker pool, never on
// the main queue; an implementation may be called from any thread, one call
// at a time per thread.
class SessionServer {
public:
    // The value, or the error that stands in its place.
    template <class T>
    struct Answer {
        std::optional<T> value;
        brv::Error error;
    };

    struct StartAnswer {
        // Seconds between heartbeats; 0 when the server asks for none.
        double heartbeatInterval = 0;
    };

    virtual ~SessionServer() = default;

    // A refused sign-in is a value whose LoginSuccess is false; only a call
    // that failed is an error, whose message says what failed, as shown.
    virtual Answer<LoginResult> signIn(const std::string& userName, const std::string& password,
                                       const std::string& buildVersion) = 0;
    virtual Answer<SimpleSession> addSession(const std::string& folderId, const std::string& sessionName) = 0;
    virtual Answer<StartAnswer> startRecording(const std::string& sessionId, const std::string& sessionName,
                                               const std::string& folderId,
                                               const std::vector<StreamRecord>& streams) = 0;
    // Nothing when the heartbeat was taken.
    virtual std::optional<brv::Error> heartbeat(const std::string& sessionId, const std::vector<StreamRecord>& streams,
                                                double timeOffset) = 0;
};

}  // namespace brivaro::app
