#pragma once

#include "recorder/App/AppConnection.h"
#include "recorder/App/SessionServer.h"

namespace brv {
class Clock;
}

namespace brivaro::app {

// The session's server calls through the blocking SOAP recorder service, one
// service object per call so that calls on several threads never share one.
class RecorderServiceSessionServer final : public SessionServer {
public:
    RecorderServiceSessionServer(AppConnection connection, brv::Clock& clock);

    Answer<LoginResult> signIn(const std::string& userName, const std::string& password,
                               const std::string& buildVersion) override;
    Answer<SimpleSession> addSession(const std::string& folderId, const std::string& sessionName) override;
    Answer<StartAnswer> startRecording(const std::string& sessionId, const std::string& sessionName,
                                       const std::string& folderId, const std::vector<StreamRecord>& streams) override;
    std::optional<brv::Error> heartbeat(const std::string& sessionId, const std::vector<StreamRecord>& streams,
                                        double timeOffset) override;

private:
    std::unique_ptr<RecorderService> service() const;

    AppConnection connection_;
    brv::Clock& clock_;
};

}  // namespace brivaro::app
