#pragma once

// The application's blocking client of the server's recorder web service.
// Every operation sends one SOAP call and waits for its reply on the calling
// thread (the request runs on a worker thread of its own), for up to 120 s.
// A service object is cheap: make one for each use; it serves one call at a
// time. Failed calls raise groundwork::BrivaroSoapException, except logOut()
// and getWriteableSession(), which hand the error back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapParameter.h"
#include "Groundwork/SOAP/SoapValue.h"
#include "base/Error.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/LoginResult.h"
#include "recorder/Services/MachineInfo.h"

namespace brv {
class Clock;
namespace http {
class CookieJar;
}
}  // namespace brv

namespace groundwork {
class SimpleSoapCaller;
class SynchronousSoapCaller;
}  // namespace groundwork

namespace brivaro {

// One stream's record for the server: PublicID, StreamType, MediaFileType,
// Tag, StartTime (the stream's own `streamInfo`).
using StreamRecord = groundwork::SoapParameter::Dictionary;
// One identity provider as the server describes it: element name to text.
using ProviderRecord = groundwork::SoapValue::Dictionary;

class RecorderService {
public:
    struct Options {
        // Required: the cookie storage the calls send from and keep into,
        // the one of the signed-in application.
        std::shared_ptr<brv::http::CookieJar> cookieJar;
        // CA bundle trusted for this service's requests (tests, the demo).
        std::optional<std::string> caBundlePath;
        std::optional<bool> logSoap;
        // Required: the program's one clock, which times every call out.
        brv::Clock* clock = nullptr;
    };

    RecorderService(const std::string& serverName, bool ignoreCertificateErrors, Options options);
    ~RecorderService();
    RecorderService(const RecorderService&) = delete;
    RecorderService& operator=(const RecorderService&) = delete;

    const std::string& endpoint() const { return endpoint_; }

    // True after the user chose to continue past an untrusted certificate:
    // the next calls trust the one certificate this service's last failed
    // call was shown, for its host; false trusts it no more. Checks stay on.
    void setIgnoreCertificateErrors(bool ignore);

    LoginResult loginWithCookieUserName(const std::string& userName, const std::string& recorderVersion,
                                        const MachineInfo& machineInfo);
    LoginResult loginWithOAuthURI(const std::string& uri, const std::string& recorderVersion,
                                  const MachineInfo& machineInfo);
    // `password` is the text the sign-in prepared (encryptedPasswordForSignIn).
    LoginResult loginWithPasswordWithUser(const std::string& user, const std::string& password,
                                          const std::string& recorderVersion, const MachineInfo& machineInfo);
    // True when a reply came back; the error otherwise. Never raises.
    bool logOut(brv::Error* error);
    // The reply's text read as a flag.
    bool finalizeRecording(const std::string& manifest);
    std::vector<SimpleSessionGroup> getSessionGroups();
    std::vector<ProviderRecord> getExternalProviders();
    // Every id must be a GUID.
    std::vector<SimpleSession> getSessions(const std::vector<std::string>& sessionIds);
    SimpleSession addSession(const std::string& folderId, const std::string& sessionName, bool forBroadcast);
    bool addSessionGroup(const std::string& name);
    // The session name and folder id are not sent. The server's heartbeat
    // interval (seconds, 0 when it names none) goes to *outHeartbeatInterval.
    SimpleSession startRecording(const std::string& sessionId, const std::string& sessionName,
                                 const std::string& folderId, const std::vector<StreamRecord>& streams, bool broadcast,
                                 const MachineInfo& machineInfo, double* outHeartbeatInterval);
    void heartbeatForSession(const std::string& sessionId, const std::vector<StreamRecord>& streams, bool broadcast,
                             double timeOffset, const MachineInfo& machineInfo);
    // Nothing with the error when the call failed. Never raises.
    std::optional<SimpleSession> getWriteableSession(const std::string& sessionId, brv::Error* error);

    // The "streams" parameter: one "StreamInfo" record per stream, each with
    // IsBroadcast added.
    static groundwork::SoapParameter streamsParameter(const std::vector<StreamRecord>& streams, bool broadcast);
    // The records of a list reply: one record or several under `entryName`
    // inside the response; none when the response is not a record.
    static std::vector<groundwork::SoapValue::Dictionary> listEntries(const groundwork::SoapDictionary& reply,
                                                                      const std::string& entryName);

private:
    std::optional<groundwork::SoapDictionary> call(const std::string& method, const std::vector<std::string>& names,
                                                   const std::vector<groundwork::SoapParameter>& values,
                                                   brv::Error* error);
    groundwork::SoapDictionary callOrThrow(const std::string& method, const std::vector<std::string>& names,
                                           const std::vector<groundwork::SoapParameter>& values);
    LoginResult login(const std::string& method, const std::vector<std::string>& names,
                      const std::vector<groundwork::SoapParameter>& values);

    std::string endpoint_;
    std::unique_ptr<groundwork::SynchronousSoapCaller> caller_;
    // Owned by caller_, used on its worker thread only.
    groundwork::SimpleSoapCaller* soapCaller_ = nullptr;
};

// Raises BrivaroSoapException for a failed call: the error's failure reason
// as the reason, the error itself inside.
[[noreturn]] void throwWithSoapError(const brv::Error& error);

}  // namespace brivaro
