// The recorder SOAP service "/Brivaro/services/Recorder.asmx": sign-in and
// sign-out, folders and sessions, start of a recording, heartbeat, finalize
// with the manifest, and the deletes of the recordings window.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "devserver/Service.h"
#include "devserver/soap/RecorderStore.h"
#include "devserver/soap/SoapMessage.h"
#include "devserver/soap/SoapParameters.h"
#include "devserver/soap/SoapSettings.h"

namespace devserver::soap {

// The site's sign-in cookie: the token that Accounts issued.
inline constexpr const char* kAuthCookie = ".ASPXAUTH";

class RecorderSoapService : public Service {
public:
    static constexpr const char* kPath = "/Brivaro/services/Recorder.asmx";

    explicit RecorderSoapService(ServiceContext& context, brv::Clock& clock);

    void registerRoutes(Router& router) override;
    QJsonObject saveState() const override { return store_.saveState(); }
    void loadState(const QJsonObject& state) override {
        store_.loadState(state);
        publishDeliveries();
    }

    void handle(const Request& request, Response& response, Exchange& exchange);

    const RecorderStore& store() const { return store_; }

private:
    struct Call {
        const Request& request;
        Response& response;
        const SoapRequest& soap;
        const SoapParameters& parameters;
        std::optional<User> user;  // set for every operation that needs a sign-in
    };
    // The reply envelope, or the fault that refuses the call.
    using Outcome = std::variant<std::string, SoapFault>;
    using Operation = Outcome (RecorderSoapService::*)(Call&);
    struct OperationSpec {
        std::vector<std::string> parameters;
        bool needsSignIn;
        Operation run;
    };
    static const std::map<std::string, OperationSpec>& operations();

    Outcome loginWithPassword(Call& call);
    Outcome loginWithCookie(Call& call);
    Outcome loginWithOAuth(Call& call);
    Outcome logout(Call& call);
    Outcome finalizeRecording(Call& call);
    Outcome getSessionGroups(Call& call);
    Outcome getExternalProviders(Call& call);
    Outcome getSessions(Call& call);
    Outcome addSession(Call& call);
    Outcome addSessionGroup(Call& call);
    Outcome startRecordingWithClientInfo(Call& call);
    Outcome sessionHeartbeatWithClientInfo(Call& call);
    Outcome getWriteableSession(Call& call);
    Outcome getWriteableSessionGroup(Call& call);
    Outcome deleteSessionIfEmpty(Call& call);
    Outcome deleteStreams(Call& call);
    Outcome deleteEventTargets(Call& call);

    void publishDeliveries();
    std::string loginResult(const std::string& method, bool success) const;
    // `inFolderList`: the record as GetSessionGroups lists it.
    std::string sessionXml(const SessionRecord& session, bool inFolderList = false) const;
    std::string folderXml(const FolderRecord& folder) const;

    ServiceContext& context_;
    brv::Clock& clock_;
    SoapSettings settings_;
    RecorderStore store_;
};

}  // namespace devserver::soap
