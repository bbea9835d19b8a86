/*
 * Calls the recorder's SOAP service and turns its replies into login results, sessions, groups and
 * provider records. An operation hands parallel lists of names and values to call, which waits for
 * the reply; callOrThrow turns a failure into a BrivaroSoapException, while logOut and
 * getWriteableSession report it through a brv::Error. Results are read from the reply's "response"
 * entry, and a missing one is treated as empty. Session ids are checked to be GUIDs before
 * anything is sent.
 */
#include "recorder/Services/RecorderService.h"

#include <cstdio>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/Guid.h"
#include "Groundwork/SOAP/BrivaroSoapException.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "Groundwork/SOAP/SoapNumber.h"
#include "Groundwork/SOAP/SynchronousSoapCaller.h"
#include "base/Clock.h"
#include "recorder/Models/ServerValues.h"
#include "recorder/Services/BRVServiceSettings.h"

using groundwork::SoapDictionary;
using groundwork::SoapParameter;
using groundwork::SoapValue;

namespace brivaro {

namespace {

// The pointer leads into the reply, so the reply must outlive it; callers therefore keep the reply
// in a named variable or copy what they need.
const SoapValue* responseOf(const SoapDictionary& reply) {
    const auto it = reply.find("response");
    return it == reply.end() ? nullptr : &it->second;
}

// A response that is missing or is not a record gives an empty record. The caller then builds its
// result from no values, and no error is raised.
SoapValue::Dictionary responseRecord(const SoapDictionary& reply) {
    const SoapValue* response = responseOf(reply);
    if (response && response->dictionary()) return *response->dictionary();
    return {};
}

void requireGuid(const std::string& text, const std::string& what) {
    if (!isGuid(text)) throwWithSoapError(invalidIdentifierError(what));
}

// The first id that is not a GUID throws, so a list is sent whole or not at all. Ids go out here
// as Guid values, while methods taking a single id send it as text.
SoapParameter guidList(const std::vector<std::string>& ids, const std::string& what) {
    SoapParameter::Array guids;
    for (const auto& id : ids) {
        requireGuid(id, what);
        guids.emplace_back(groundwork::Guid::guidWithString(id));
    }
    return guids;
}

}  // namespace

void throwWithSoapError(const brv::Error& error) {
    // The exception's text prefers the specific failure reason over the general description; the
    // whole error travels with it for callers that need the code.
    const std::string reason = error.localizedFailureReason().value_or(error.localizedDescription());
    throw groundwork::BrivaroSoapException(reason, error);
}

RecorderService::RecorderService(const std::string& serverName, bool ignoreCertificateErrors, Options options)
    : endpoint_(recorderServiceUrl(serverName)) {
    BRV_ASSERT(options.clock && options.cookieJar, "a recorder service needs the program's clock and cookie jar");
    groundwork::SimpleSoapCaller::Options callerOptions;
    callerOptions.logSoap = options.logSoap;
    callerOptions.caBundlePath = options.caBundlePath;
    auto caller = std::make_unique<groundwork::SimpleSoapCaller>(*options.clock, callerOptions);
    // The SOAP caller is set up completely before it is handed over. Once the synchronous caller
    // has it, changes go through the worker thread, as in setIgnoreCertificateErrors.
    caller->setURL(endpoint_);
    caller->setIgnoreCertificateErrors(ignoreCertificateErrors);
    caller->setCookieJar(options.cookieJar);
    // Kept as a plain pointer because the next line moves ownership into caller_; it is valid only
    // as long as caller_ holds the SOAP caller.
    soapCaller_ = caller.get();
    caller_ = std::make_unique<groundwork::SynchronousSoapCaller>(std::move(caller), *options.clock);
}

RecorderService::~RecorderService() = default;

// Changes the setting on the synchronous caller's worker thread instead of the calling thread. The
// call blocks, so the setting is in place on return and the captured object stays alive meanwhile.
void RecorderService::setIgnoreCertificateErrors(bool ignore) {
    caller_->workerThread().runBlocking([this, ignore] { soapCaller_->setIgnoreCertificateErrors(ignore); });
}

// An empty result means the call failed and the reason is in error; a reply with no useful content
// still counts as a success.
std::optional<SoapDictionary> RecorderService::call(const std::string& method, const std::vector<std::string>& names,
                                                    const std::vector<SoapParameter>& values, brv::Error* error) {
    return caller_->callSoapMethod(method, kRecorderServiceNamespace, "", names, values, error);
}

SoapDictionary RecorderService::callOrThrow(const std::string& method, const std::vector<std::string>& names,
                                            const std::vector<SoapParameter>& values) {
    brv::Error error;
    auto reply = call(method, names, values, &error);
    if (!reply) throwWithSoapError(error);
    return std::move(*reply);
}

// Shared by the three logins, which differ only in method name and credentials. A failed call
// throws; a reply without a record gives a LoginResult built from an empty dictionary.
LoginResult RecorderService::login(const std::string& method, const std::vector<std::string>& names,
                                   const std::vector<SoapParameter>& values) {
    return LoginResult::loginResultFromDictionary(responseRecord(callOrThrow(method, names, values)));
}

LoginResult RecorderService::loginWithCookieUserName(const std::string& userName, const std::string& recorderVersion,
                                                     const MachineInfo& machineInfo) {
    // Values are matched to names by position, so both lists must change together. The user's name
    // goes out as "username" here but as "user" in the password login.
    return login("LoginWithCookie", {"username", "recorderVersion", "machine"},
                 {userName, recorderVersion, machineInfo.toDictionary()});
}

LoginResult RecorderService::loginWithOAuthURI(const std::string& uri, const std::string& recorderVersion,
                                               const MachineInfo& machineInfo) {
    return login("LoginWithOAuth", {"uri", "recorderVersion", "machine"},
                 {uri, recorderVersion, machineInfo.toDictionary()});
}

LoginResult RecorderService::loginWithPasswordWithUser(const std::string& user, const std::string& password,
                                                       const std::string& recorderVersion,
                                                       const MachineInfo& machineInfo) {
    return login("LoginWithPassword", {"user", "pass", "recorderVersion", "machine"},
                 {user, password, recorderVersion, machineInfo.toDictionary()});
}

// Reports a failure by returning false and filling error instead of throwing. The content of the
// reply is not looked at.
bool RecorderService::logOut(brv::Error* error) { return call("Logout", {}, {}, error).has_value(); }

bool RecorderService::finalizeRecording(const std::string& manifest) {
    const SoapDictionary reply = callOrThrow("FinalizeRecording", {"manifest"}, {manifest});
    const SoapValue* response = responseOf(reply);
    // A response that is missing or is not text gives false, just as a negative answer does; a
    // failed call has already thrown.
    return response && response->text() && serverBoolValue(*response->text());
}

// Evens out the shapes a repeated element can take: two entries arrive as a list, a single one as
// a bare record, and none as no entry at all, giving two, one and zero records. The records are
// copies, so the reply may be a temporary, as it is in getSessionGroups.
std::vector<SoapValue::Dictionary> RecorderService::listEntries(const SoapDictionary& reply,
                                                                const std::string& entryName) {
    std::vector<SoapValue::Dictionary> entries;
    const SoapValue* response = responseOf(reply);
    if (!response || !response->dictionary()) return entries;
    const SoapValue* entry = response->find(entryName);
    if (!entry) return entries;
    if (const auto* list = entry->list()) {
        // An element that is not a record keeps its place as an empty one, so the count still
        // matches the reply.
        for (const auto& element : *list)
            entries.push_back(element.dictionary() ? *element.dictionary() : SoapValue::Dictionary{});
    } else {
        entries.push_back(entry->dictionary() ? *entry->dictionary() : SoapValue::Dictionary{});
    }
    return entries;
}

std::vector<SimpleSessionGroup> RecorderService::getSessionGroups() {
    std::vector<SimpleSessionGroup> groups;
    for (const auto& record : listEntries(callOrThrow("GetSessionGroups", {}, {}), "SimpleSessionGroup"))
        groups.push_back(SimpleSessionGroup::fromValues(record));
    return groups;
}

std::vector<ProviderRecord> RecorderService::getExternalProviders() {
    return listEntries(callOrThrow("GetExternalProviders", {}, {}), "HollowmereMembershipProvider");
}

std::vector<SimpleSession> RecorderService::getSessions(const std::vector<std::string>& sessionIds) {
    // The ids are checked before the call, so a bad one throws with nothing sent. Sessions come
    // back in the reply's order and are not matched against the ids asked for.
    const SoapParameter ids = guidList(sessionIds, "A session id");
    std::vector<SimpleSession> sessions;
    for (const auto& record : listEntries(callOrThrow("GetSessions", {"sessionIDs"}, {ids}), "SimpleSession"))
        sessions.push_back(SimpleSession::fromValues(record));
    return sessions;
}

SimpleSession RecorderService::addSession(const std::string& folderId, const std::string& sessionName,
                                          bool forBroadcast) {
    requireGuid(folderId, "The folder id");
    // Flags travel as the words "true" and "false", here and in streamsParameter.
    const SoapDictionary reply = callOrThrow("AddSession", {"sessionGroupID", "sessionName", "bBroadcast"},
                                             {folderId, sessionName, forBroadcast ? "true" : "false"});
    return SimpleSession::fromValues(responseRecord(reply));
}

bool RecorderService::addSessionGroup(const std::string& name) {
    const SoapDictionary reply = callOrThrow("AddSessionGroup", {"name", "identifier"}, {name, ""});
    // A failed call throws, so the returned value reflects only the "Success" entry of a reply
    // that did arrive.
    return boolEntry(responseRecord(reply), "Success");
}

// Wraps each stream in a dictionary of its own with the single key "StreamInfo", so two streams
// give an array of two such dictionaries.
SoapParameter RecorderService::streamsParameter(const std::vector<StreamRecord>& streams, bool broadcast) {
    SoapParameter::Array elements;
    for (const auto& stream : streams) {
        // Works on a copy, so the caller's record does not gain the flag and can be passed again
        // with the next heartbeat. The flag is appended, not replaced, so a record that already
        // held "IsBroadcast" would carry it twice.
        StreamRecord record = stream;
        record.emplace_back("IsBroadcast", broadcast ? "true" : "false");
        elements.emplace_back(SoapParameter::Dictionary{{"StreamInfo", SoapParameter(std::move(record))}});
    }
    return elements;
}

SimpleSession RecorderService::startRecording(const std::string& sessionId, const std::string& sessionName,
                                              const std::string& folderId, const std::vector<StreamRecord>& streams,
                                              bool broadcast, const MachineInfo& machineInfo,
                                              double* outHeartbeatInterval) {
    requireGuid(sessionId, "The session id");
    const SoapDictionary reply =
        callOrThrow("StartRecordingWithClientInfo", {"clientInfo", "sessionId", "streams", "extendedData"},
                    {machineInfo.clientInfo(), sessionId, streamsParameter(streams, broadcast), ""});
    const SoapValue::Dictionary response = responseRecord(reply);
    // The interval is written before the session is looked for, so it is set even when the reply
    // holds no session. If the call throws, the caller's variable is left untouched.
    if (outHeartbeatInterval) *outHeartbeatInterval = doubleEntry(response, "heartbeatIntervalSecs");
    const auto session = response.find("session");
    if (session != response.end() && session->second.dictionary())
        return SimpleSession::fromValues(*session->second.dictionary());
    // Without a session record the result is a session built from no values, not an exception.
    return SimpleSession::fromValues({});
}

void RecorderService::heartbeatForSession(const std::string& sessionId, const std::vector<StreamRecord>& streams,
                                          bool broadcast, double timeOffset, const MachineInfo& machineInfo) {
    requireGuid(sessionId, "The session id");
    // The reply is dropped: a heartbeat matters only in that it throws when the call fails. A
    // machine without an Id sends an empty "machineSid".
    callOrThrow("SessionHeartbeatWithClientInfo", {"machineSid", "sessionId", "streams", "timeOffset", "clientInfo"},
                {machineInfo.Id.value_or(""), sessionId, streamsParameter(streams, broadcast),
                 groundwork::SoapNumber::fromDouble(timeOffset), machineInfo.clientInfo()});
}

// The variant that does not throw for a malformed id or a failed call: both give nothing, with the
// reason in error. A reply without a record still gives a session, built from no values, so having
// a result does not prove that the server sent one.
std::optional<SimpleSession> RecorderService::getWriteableSession(const std::string& sessionId, brv::Error* error) {
    if (!isGuid(sessionId)) {
        brv::assignError(error, invalidIdentifierError("The session id"));
        return std::nullopt;
    }
    const auto reply = call("GetWriteableSession", {"sessionId"}, {sessionId}, error);
    if (!reply) return std::nullopt;
    return SimpleSession::fromValues(responseRecord(*reply));
}

}  // namespace brivaro
