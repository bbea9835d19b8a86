/*
 * Turns the session's server calls into blocking requests on a RecorderService and hands each
 * outcome back as a value: an answer, or an error in its place. A call builds its own service from
 * the stored connection, makes one request and drops the service on return. Exceptions derived
 * from std::exception end here, so the caller checks the returned error instead of catching.
 */
#include "recorder/App/RecorderServiceSessionServer.h"

#include <exception>

#include "http/CookieJar.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/MachineInfo.h"

namespace brivaro::app {
namespace {

// Under this domain, code 1 is a call that threw and code 2 is a sign-in that stopped before any
// request because the password could not be encrypted.
constexpr const char* kDomain = "BRVAppSessionServer";

// The blocking service raises for a failed call; the session takes it as a value.
brv::Error callFailed(const std::exception& e) { return brv::Error(kDomain, 1, std::string(e.what()), std::nullopt); }

}  // namespace

RecorderServiceSessionServer::RecorderServiceSessionServer(AppConnection connection, brv::Clock& clock)
    : connection_(std::move(connection)), clock_(clock) {}

// The clock goes in by address, so it has to outlive this object and any call still running.
std::unique_ptr<RecorderService> RecorderServiceSessionServer::service() const {
    RecorderService::Options options;
    options.cookieJar = connection_.cookieJar;
    options.caBundlePath = connection_.caBundlePath;
    options.clock = &clock_;
    return std::make_unique<RecorderService>(connection_.server, false, options);
}

SessionServer::Answer<LoginResult> RecorderServiceSessionServer::signIn(const std::string& userName,
                                                                        const std::string& password,
                                                                        const std::string& buildVersion) {
    const auto encrypted = encryptedPasswordForSignIn(password);
    if (!encrypted)
        return {std::nullopt,
                brv::Error(kDomain, 2, std::string("the password cipher settings are missing"), std::nullopt)};
    try {
        return {service()->loginWithPasswordWithUser(userName, *encrypted, buildVersion, MachineInfo::current()), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, brv::Error(kDomain, 1, std::string("sign-in failed: ") + e.what(), std::nullopt)};
    }
}

SessionServer::Answer<SimpleSession> RecorderServiceSessionServer::addSession(const std::string& folderId,
                                                                              const std::string& sessionName) {
    try {
        return {service()->addSession(folderId, sessionName, false), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, callFailed(e)};
    }
}

SessionServer::Answer<SessionServer::StartAnswer> RecorderServiceSessionServer::startRecording(
    const std::string& sessionId, const std::string& sessionName, const std::string& folderId,
    const std::vector<StreamRecord>& streams) {
    // The service writes heartbeatInterval through the pointer during the call, so the answer goes
    // back only when the call returned without throwing.
    StartAnswer answer;
    try {
        service()->startRecording(sessionId, sessionName, folderId, streams, false, MachineInfo::current(),
                                  &answer.heartbeatInterval);
        return {answer, {}};
    } catch (const std::exception& e) {
        return {std::nullopt, callFailed(e)};
    }
}

// The result reads the other way round from the calls above: an empty optional means success, a
// value is the failure.
std::optional<brv::Error> RecorderServiceSessionServer::heartbeat(const std::string& sessionId,
                                                                  const std::vector<StreamRecord>& streams,
                                                                  double timeOffset) {
    try {
        service()->heartbeatForSession(sessionId, streams, false, timeOffset, MachineInfo::current());
        return std::nullopt;
    } catch (const std::exception& e) {
        return callFailed(e);
    }
}

}  // namespace brivaro::app
