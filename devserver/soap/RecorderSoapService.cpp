/*
 * Answers the SOAP calls of the recorder client: sign-in, folders and sessions, and the course of
 * a recording. A request passes through handle, which parses it, looks the method up in a table,
 * reads the declared parameters, checks the sign-in cookie where the table asks for it, and runs
 * the operation. An operation returns either a finished envelope or a fault, and handle sends
 * whichever it got. Sign-in operations issue the token that later calls present as a cookie.
 * Sessions and folders live in the store, which is filled from the fixture at construction, and
 * default deliveries are also published to the registry shared with the upload API.
 */
#include "devserver/soap/RecorderSoapService.h"

#include <chrono>
#include <cstdio>

#include "Groundwork/BRVLog.h"
#include "devserver/Services.h"
#include "devserver/core/LaunchLinks.h"
#include "devserver/soap/PasswordCipher.h"
#include "xml/XMLEscape.h"

using namespace groundwork;

namespace devserver::soap {
namespace {

const SoapContract kContract{std::string(kServiceNamespace)};
// Key sets name the fields of a record parameter; the same sets are used by each operation that
// takes such a record.
const std::set<std::string> kMachineKeys = {"Id", "Name", "IP", "User"};
const std::set<std::string> kClientInfoKeys = {
    "Type", "MachineID", "IPAddress", "ClientBuildVersion", "ClientAppsVersion", "OSVersion", "ClientName"};
const std::set<std::string> kStreamKeys = {"PublicID", "StreamType", "MediaFileType",
                                           "Tag",      "StartTime",  "IsBroadcast"};
// The namespace of the site's data contracts, in which DataXML is written.
const char* const kDataContractNamespace = "http://schemas.datacontract.org/2004/07/Brivaro.Server.Services";
// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr double kSeconds1601To1970 = 11644473600.0;

// Only the text is escaped. The name goes out as it stands, and nested markup must be joined on by
// hand, or it would arrive as text.
std::string element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + brv::xml::escapeXMLText(text) + "</" + name + ">";
}
std::string flag(const std::string& name, bool value) { return element(name, value ? "true" : "false"); }

// Unwraps a parameter getter: the value, or the fault to return. `variable`
// names the declarations, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAKE(variable, expression) \
    SoapFault fault_##variable;    \
    auto variable = (expression);  \
    if (!variable) return fault_##variable;
// NOLINTEND(bugprone-macro-parentheses)

bool validStream(const FieldMap& stream) {
    // Expects a record read with kStreamKeys, since it looks each field up by at() without asking
    // whether it is there.
    const std::string& type = stream.at("StreamType");
    const std::string& media = stream.at("MediaFileType");
    const std::string& start = stream.at("StartTime");
    const std::string& broadcast = stream.at("IsBroadcast");
    // Comparisons are exact, so "MP4" or "True" is refused. StartTime may be empty; when it has a
    // value it must be a UTC time with milliseconds.
    return isGuid(stream.at("PublicID")) && (type == "Archival" || type == "Streaming") &&
           (media == "mp4" || media == "mov") && (start.empty() || isUtcMillisecondsTime(start)) &&
           (broadcast == "true" || broadcast == "false");
}

// Returns nothing with `fault` set in both failure cases, which is the form TAKE expects. One bad
// stream refuses the whole list, so an operation does not store part of it.
std::optional<std::vector<FieldMap>> readStreams(const SoapParameters& parameters, SoapFault* fault) {
    auto streams = parameters.records("streams", "StreamInfo", kStreamKeys, fault);
    if (!streams) return std::nullopt;
    for (const auto& stream : *streams)
        if (!validStream(stream)) {
            *fault = SoapFault::client("Parameter streams: a StreamInfo has a value of the wrong form");
            return std::nullopt;
        }
    return streams;
}

// The null test comes first: when the record could not be read, the fault already says why and
// must not be replaced by the one about Type.
std::optional<FieldMap> readClientInfo(const SoapParameters& parameters, SoapFault* fault) {
    auto info = parameters.record("clientInfo", kClientInfoKeys, kClientInfoKeys, fault);
    if (info && info->at("Type") != "Mac") {
        *fault = SoapFault::client("Parameter clientInfo: Type must be Mac");
        return std::nullopt;
    }
    return info;
}

// Used by the password and OAuth sign-ins. The cookie name is the one handle reads back, and the
// path covers the whole site, so services under other paths receive it too.
void setAuthCookie(Response& response, const std::string& token) {
    response.set_header("Set-Cookie", std::string(kAuthCookie) + "=" + token + "; path=/; secure; HttpOnly");
}

}  // namespace

RecorderSoapService::RecorderSoapService(ServiceContext& context, brv::Clock& clock)
    : context_(context),
      clock_(clock),
      settings_(SoapSettings::fromFixture(context.fixture.raw)),
      store_(context.fixture) {
    // Runs in the body because it walks store_, which the initialiser list has to build first.
    publishDeliveries();
}

// The upload API accepts uploads only for deliveries it finds in the shared
// registry, so every session's default delivery goes there.
void RecorderSoapService::publishDeliveries() {
    // The registry is optional; without one the service works and publishes nothing.
    if (!context_.deliveries) return;
    for (const auto& folder : store_.folders())
        for (const auto& session : store_.sessionsInFolder(folder.id))
            context_.deliveries->add({session.deliveryId, session.id, session.userId});
}

// Each entry holds the parameter names, whether a signed-in user is needed, and the member
// function to run. The name key must equal the SOAP method name, as handle looks it up unchanged.
const std::map<std::string, RecorderSoapService::OperationSpec>& RecorderSoapService::operations() {
    using S = RecorderSoapService;
    // Built on first use and shared by all instances. Operations that read call.user, such as
    // AddSession and FinalizeRecording, depend on the flag being true here: with false, handle
    // leaves the user empty and they would dereference nothing.
    static const std::map<std::string, OperationSpec> table = {
        {"LoginWithPassword", {{"user", "pass", "recorderVersion", "machine"}, false, &S::loginWithPassword}},
        {"LoginWithCookie", {{"username", "recorderVersion", "machine"}, false, &S::loginWithCookie}},
        {"LoginWithOAuth", {{"uri", "recorderVersion", "machine"}, false, &S::loginWithOAuth}},
        {"Logout", {{}, false, &S::logout}},
        {"GetExternalProviders", {{}, false, &S::getExternalProviders}},
        {"FinalizeRecording", {{"manifest"}, true, &S::finalizeRecording}},
        {"GetSessionGroups", {{}, true, &S::getSessionGroups}},
        {"GetSessions", {{"sessionIDs"}, true, &S::getSessions}},
        {"AddSession", {{"sessionGroupID", "sessionName", "bBroadcast"}, true, &S::addSession}},
        {"AddSessionGroup", {{"name", "identifier"}, true, &S::addSessionGroup}},
        {"StartRecordingWithClientInfo",
         {{"clientInfo", "sessionId", "streams", "extendedData"}, true, &S::startRecordingWithClientInfo}},
        {"SessionHeartbeatWithClientInfo",
         {{"machineSid", "sessionId", "streams", "timeOffset", "clientInfo"},
          true,
          &S::sessionHeartbeatWithClientInfo}},
        {"GetWriteableSession", {{"sessionId"}, true, &S::getWriteableSession}},
        {"GetWriteableSessionGroup", {{"sessionGroupId"}, true, &S::getWriteableSessionGroup}},
        {"DeleteSessionIfEmpty", {{"simpleSession"}, true, &S::deleteSessionIfEmpty}},
        {"DeleteStreams", {{"guStreamPublicIDs"}, true, &S::deleteStreams}},
        {"DeleteEventTargets", {{"eventTargetPublicIDs"}, true, &S::deleteEventTargets}},
    };
    return table;
}

void RecorderSoapService::registerRoutes(Router& router) {
    // The path is a pattern, so the dot is escaped to match only a dot.
    router.post("/Brivaro/services/Recorder\\.asmx", "soap.recorder",
                [this](const Request& request, Response& response, Exchange& exchange) {
                    handle(request, response, exchange);
                });
}

// The order of checks decides which fault a client sees. Form comes before sign-in: a call with
// wrong parameters and no cookie is told about the parameters. Each refusal leaves through the
// same lambda, so it is answered in one way.
void RecorderSoapService::handle(const Request& request, Response& response, Exchange& exchange) {
    auto refuse = [&](const SoapFault& fault) { refuseCall("a recorder call", fault, response, exchange); };
    SoapFault fault;
    const auto soap = readSoapRequest(request, kContract, &fault);
    if (!soap) return refuse(fault);
    // Noted before the lookup, so the exchange also names methods that turn out to be unknown.
    exchange.note("soapMethod", soap->method);

    const auto spec = operations().find(soap->method);
    if (spec == operations().end()) return refuse(SoapFault::client("Unknown operation " + soap->method));
    // The names come from the table entry, so an operation can rely on its parameters having been
    // read against its own list.
    const auto parameters = SoapParameters::read(soap->operation, spec->second.parameters, &fault);
    if (!parameters) return refuse(fault);

    // The user starts empty and is filled only for operations that need sign-in; the others read
    // the cookie themselves if they want it.
    Call call{request, response, *soap, *parameters, std::nullopt};
    if (spec->second.needsSignIn) {
        const auto token = cookieValue(request, kAuthCookie);
        // A missing cookie and a token that names no account both leave the user empty and end in
        // the same fault.
        if (token) call.user = context_.accounts.userForToken(*token);
        if (!call.user)
            return refuse(SoapFault::client("Not signed in: no valid " + std::string(kAuthCookie) + " cookie"));
    }
    // A fault rule asked for another answer: the operation does not run.
    if (exchange.soapResultOverride == "false") return sendReply(response, resultEnvelope(soap->method, "false"));
    // "empty" gives a reply with nothing inside, while "false" above gives a result element
    // holding that word. Both come after the checks, so a malformed or signed-out call still gets
    // its fault.
    if (exchange.soapResultOverride == "empty") return sendReply(response, replyEnvelope(soap->method, ""));
    const Outcome outcome = (this->*(spec->second.run))(call);
    if (const auto* envelope = std::get_if<std::string>(&outcome)) return sendReply(response, *envelope);
    // Reached only when the outcome is not an envelope, so the fault is the alternative it holds.
    refuse(std::get<SoapFault>(outcome));
}

// Sign-in --------------------------------------------------------------------

std::string RecorderSoapService::loginResult(const std::string& method, bool success) const {
    // The client is given the time as seconds since 1601. Unix time 0 becomes "11644473600.000";
    // three decimals keep the milliseconds.
    const double unixSeconds = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
    char serverTime[64];
    std::snprintf(serverTime, sizeof serverTime, "%.3f", unixSeconds + kSeconds1601To1970);

    // A small XML document of its own, built as plain text first and embedded further down.
    std::string dataXml = std::string("<ExtendedLoginData xmlns=\"") + kDataContractNamespace + "\">";
    // The first folder of the fixture is the default one. With no folders the element is left out
    // instead of being sent empty.
    if (!context_.fixture.folders.empty()) dataXml += element("DefaultFolderId", context_.fixture.folders.front().id);
    // The preset depends on the folder id alone; a preset name without an id is not sent.
    if (!settings_.presetFolderId.empty())
        dataXml += "<ServerPreset>" + element("Name", settings_.presetName) +
                   element("SessionGroupID", settings_.presetFolderId) + "</ServerPreset>";
    dataXml += "</ExtendedLoginData>";

    const std::string& base = context_.baseUrl;
    // A refused sign-in also gets the runtime configuration and the version data; LoginSuccess and
    // the missing DataXML are what set it apart.
    std::string result = flag("LoginSuccess", success) + flag("RecorderIsSupported", settings_.recorderIsSupported) +
                         element("RecorderDownloadUrl", base + "/Brivaro/Pages/Recorder/Download.aspx") +
                         "<RuntimeConfig>" + element("DataReceiverEndpoint", base + settings_.dataReceiverPath) +
                         element("WebReceiverEndpoint", base + "/Brivaro/Services/WebReceiver.svc") +
                         element("ServerTime", serverTime) + element("StreamingBase", base + "/Brivaro/Streaming") +
                         element("RecorderVersion", settings_.currentRecorderVersion) +
                         flag("SupportsHeadless", false) + flag("SupportsDV", true) + "</RuntimeConfig>";
    // element escapes the markup on purpose, turning "<" into "&lt;", so the client receives the
    // inner document as a string and not as child elements.
    if (success) result += element("DataXML", dataXml);
    result += flag("IsLockedOut", false) + flag("EulaAcceptanceRequired", settings_.eulaAcceptanceRequired) +
              flag("ShouldUseSSLForReceiver", true) +
              element("CurrentRecorderVersion", settings_.currentRecorderVersion) +
              flag("AllowAdvertisementOfNewClientVersions", settings_.allowAdvertisementOfNewClientVersions) +
              flag("UserIsRecorderAdmin", settings_.userIsRecorderAdmin) +
              element("UploadApiMacRecorderMinVersion", settings_.uploadApiMinVersion) +
              element("HLSBroadcastSegmentDurationSeconds", std::to_string(settings_.hlsSegmentSeconds));
    return resultEnvelope(method, result);
}

// Answers in three ways: a fault for a malformed call or a server without a key, a result with
// LoginSuccess false for wrong credentials, and a result with a cookie for right ones.
RecorderSoapService::Outcome RecorderSoapService::loginWithPassword(Call& call) {
    // `user` must not be empty, while `pass` may be at this stage; an empty one fails in
    // decryptPassword, which takes no empty input.
    TAKE(user, call.parameters.nonEmptyText("user", &fault_user));
    TAKE(pass, call.parameters.text("pass", &fault_pass));
    TAKE(version, call.parameters.text("recorderVersion", &fault_version));
    TAKE(machine, call.parameters.record("machine", kMachineKeys, {}, &fault_machine));
    // A server fault, because no change to the client's input could make this succeed.
    if (settings_.passwordKey.empty()) return SoapFault::server("Password sign-in is not configured on this server");
    const auto password = decryptPassword(*pass, settings_.passwordKey, settings_.passwordIv);
    // Text that does not decrypt and a wrong password both leave the account empty and give the
    // client the same answer; the log line alone tells them apart. A wrong key can by chance leave
    // valid padding, so a decrypted value proves nothing until checkPassword accepts it.
    const auto account = password ? context_.accounts.checkPassword(*user, *password) : std::nullopt;
    if (!account) {
        // A refused sign-in is an answer, not a fault: the client shows its reason.
        BRVLog("devserver soap: password sign-in refused for user %s%s", user->c_str(),
               password ? "" : " (the pass value does not decrypt)");
        return loginResult("LoginWithPassword", false);
    }
    // Set only after the account is known, so a refused sign-in sends no cookie.
    setAuthCookie(call.response, context_.accounts.issueToken(*account));
    return loginResult("LoginWithPassword", true);
}

// Confirms a sign-in that already exists. It issues no new token and sets no cookie; the one the
// client sent stays in use.
RecorderSoapService::Outcome RecorderSoapService::loginWithCookie(Call& call) {
    TAKE(userName, call.parameters.nonEmptyText("username", &fault_userName));
    TAKE(version, call.parameters.text("recorderVersion", &fault_version));
    TAKE(machine, call.parameters.record("machine", kMachineKeys, {}, &fault_machine));
    const auto token = cookieValue(call.request, kAuthCookie);
    const auto account = token ? context_.accounts.userForToken(*token) : std::nullopt;
    // The token must belong to the user named in the call. A valid cookie of another account is
    // refused, so the client does not go on under a name that differs from its session.
    if (!account || account->userName != *userName) {
        BRVLog("devserver soap: cookie sign-in refused for user %s", userName->c_str());
        return loginResult("LoginWithCookie", false);
    }
    return loginResult("LoginWithCookie", true);
}

// Signs in the user whose name is carried by a launch link, without a password.
RecorderSoapService::Outcome RecorderSoapService::loginWithOAuth(Call& call) {
    TAKE(uri, call.parameters.nonEmptyText("uri", &fault_uri));
    TAKE(version, call.parameters.text("recorderVersion", &fault_version));
    TAKE(machine, call.parameters.record("machine", kMachineKeys, {}, &fault_machine));
    // The link must be one this server's site pages signed for the host the
    // call came to; the reason of a refusal never quotes the link.
    std::string why = "this server signs no launch links";
    const std::string site = call.request.get_header_value("Host");
    // `why` keeps its first text when there is no link signer; otherwise verify can replace it
    // with its own reason.
    const auto userName = context_.launchLinks ? context_.launchLinks->verify(*uri, site, &why) : std::nullopt;
    // A link can verify and still name a user the accounts do not have, which is why the log picks
    // between two reasons.
    const auto account = userName ? context_.accounts.findUser(*userName) : std::nullopt;
    if (!account) {
        BRVLog("devserver soap: OAuth sign-in refused: %s", userName ? "unknown user" : why.c_str());
        return loginResult("LoginWithOAuth", false);
    }
    setAuthCookie(call.response, context_.accounts.issueToken(*account));
    return loginResult("LoginWithOAuth", true);
}

// Needs no sign-in, so a client with an expired token or no cookie can still log out and gets the
// same reply.
RecorderSoapService::Outcome RecorderSoapService::logout(Call& call) {
    if (const auto token = cookieValue(call.request, kAuthCookie)) context_.accounts.revokeToken(*token);
    // A browser drops a cookie when it gets one of the same name and path with an expiry in the
    // past, so the path must stay equal to the one in setAuthCookie.
    call.response.set_header(
        "Set-Cookie", std::string(kAuthCookie) + "=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; secure; HttpOnly");
    return replyEnvelope("Logout", "");
}

// Writes each provider's settings as elements in the order in which they are stored. With none
// configured the result is empty, not a fault.
RecorderSoapService::Outcome RecorderSoapService::getExternalProviders(Call&) {
    std::string result;
    for (const auto& provider : settings_.externalProviders) {
        result += "<HollowmereMembershipProvider>";
        for (const auto& [name, value] : provider) result += element(name, value);
        result += "</HollowmereMembershipProvider>";
    }
    return resultEnvelope("GetExternalProviders", result);
}

// Folders and sessions -------------------------------------------------------

std::string RecorderSoapService::sessionXml(const SessionRecord& session, bool inFolderList) const {
    // Serves as both Url and ShareUrl of the delivery below; the id goes into the query, and
    // element escapes the finished address.
    const std::string viewer = context_.baseUrl + "/Brivaro/Pages/Viewer.aspx?id=" + session.id;
    const std::string delivery = "<SimpleDeliveryInfo>" + element("Url", viewer) +
                                 element("Status", session.isStarted ? "Recording" : "NotStarted") +
                                 element("Identifier", "default") +
                                 element("EditUrl", context_.baseUrl + "/Brivaro/Pages/Editor.aspx?id=" + session.id) +
                                 flag("IsViewable", false) + element("PublicID", session.deliveryId) +
                                 element("ShareUrl", viewer) + "</SimpleDeliveryInfo>";
    // Deliveries are dropped only when the session is listed within a folder and is marked for it.
    // The `deliveries` element itself stays and is then empty.
    const bool withDeliveries = !(inFolderList && session.listedWithoutDeliveries);
    // The store keeps one name, which fills both longName and shortName. Callers add the
    // surrounding element, since its name differs between replies.
    return element("ID", std::to_string(session.numericId)) + element("publicID", session.id) +
           element("userID", session.userId) + element("longName", session.name) + element("shortName", session.name) +
           element("sessionGroupPublicID", session.folderId) + flag("isStarted", session.isStarted) +
           flag("isPackaged", session.isPackaged) + "<deliveries>" + (withDeliveries ? delivery : "") +
           "</deliveries>" + flag("isBroadcast", session.isBroadcast);
}

std::string RecorderSoapService::folderXml(const FolderRecord& folder) const {
    // Sessions are already markup when they are joined, so they are added raw; passing them
    // through element would escape them.
    std::string sessions;
    for (const auto& session : store_.sessionsInFolder(folder.id))
        sessions += "<SimpleSession>" + sessionXml(session, true) + "</SimpleSession>";
    return element("ID", std::to_string(folder.numericId)) + element("publicID", folder.id) +
           element("longName", folder.name) + element("shortName", folder.name) + flag("isActive", folder.isActive) +
           "<sessions>" + sessions + "</sessions>";
}

// Sends each folder with its sessions in full, so the reply grows with the whole store.
RecorderSoapService::Outcome RecorderSoapService::getSessionGroups(Call&) {
    std::string result;
    for (const auto& folder : store_.folders())
        result += "<SimpleSessionGroup>" + folderXml(folder) + "</SimpleSessionGroup>";
    return resultEnvelope("GetSessionGroups", result);
}

// An id list in which nothing is known gives an empty result, unlike getWriteableSession, which
// faults on an unknown id.
RecorderSoapService::Outcome RecorderSoapService::getSessions(Call& call) {
    TAKE(ids, call.parameters.guidList("sessionIDs", &fault_ids));
    std::string result;
    // Unknown ids are left out, in the order asked for.
    for (const auto& id : *ids)
        if (const auto session = store_.session(id))
            result += "<SimpleSession>" + sessionXml(*session) + "</SimpleSession>";
    return resultEnvelope("GetSessions", result);
}

RecorderSoapService::Outcome RecorderSoapService::addSession(Call& call) {
    TAKE(folderId, call.parameters.guidText("sessionGroupID", &fault_folderId));
    TAKE(name, call.parameters.nonEmptyText("sessionName", &fault_name));
    TAKE(broadcast, call.parameters.boolean("bBroadcast", &fault_broadcast));
    // The signed-in user becomes the owner. The store returns nothing when the folder does not
    // exist, and that becomes a fault.
    const auto session = store_.addSession(*folderId, *name, call.user->userId, *broadcast);
    if (!session) return SoapFault::client("No folder " + *folderId);
    // publishDeliveries ran at construction and knows only the sessions of that time. Without this
    // line the upload API would not find the new session's delivery.
    if (context_.deliveries) context_.deliveries->add({session->deliveryId, session->id, session->userId});
    return resultEnvelope("AddSession", sessionXml(*session));
}

RecorderSoapService::Outcome RecorderSoapService::addSessionGroup(Call& call) {
    TAKE(name, call.parameters.nonEmptyText("name", &fault_name));
    TAKE(identifier, call.parameters.text("identifier", &fault_identifier));
    const FolderRecord folder = store_.addFolder(*name);
    // Success is fixed because addFolder returns a folder and not an optional one. The client gets
    // the new id to use as sessionGroupID in AddSession.
    return resultEnvelope("AddSessionGroup", flag("Success", true) + element("publicID", folder.id));
}

RecorderSoapService::Outcome RecorderSoapService::getWriteableSession(Call& call) {
    TAKE(id, call.parameters.guidText("sessionId", &fault_id));
    const auto session = store_.session(*id);
    if (!session) return SoapFault::client("No session " + *id);
    return resultEnvelope("GetWriteableSession", sessionXml(*session));
}

RecorderSoapService::Outcome RecorderSoapService::getWriteableSessionGroup(Call& call) {
    TAKE(id, call.parameters.guidText("sessionGroupId", &fault_id));
    const auto folder = store_.folder(*id);
    if (!folder) return SoapFault::client("No folder " + *id);
    // The folder is sent with its sessions, in the same form as in GetSessionGroups.
    return resultEnvelope("GetWriteableSessionGroup", folderXml(*folder));
}

// Recording ------------------------------------------------------------------

RecorderSoapService::Outcome RecorderSoapService::startRecordingWithClientInfo(Call& call) {
    // All parameters are taken before the store is touched, so a call with a fault in any of them
    // leaves the session as it was.
    TAKE(clientInfo, readClientInfo(call.parameters, &fault_clientInfo));
    TAKE(id, call.parameters.guidText("sessionId", &fault_id));
    TAKE(streams, readStreams(call.parameters, &fault_streams));
    TAKE(extendedData, call.parameters.text("extendedData", &fault_extendedData));
    // The reply describes the session as this call left it: a copy taken under
    // the store's lock, since another call may delete the session right after.
    std::optional<SessionRecord> started;
    // The change runs as a callback inside the store, and the result tells whether the id was
    // found.
    const bool known = store_.updateSession(*id, [&](SessionRecord& session) {
        session.isStarted = true;
        // The new list replaces the old one, so starting again drops the streams of the earlier
        // start.
        session.streams = *streams;
        session.clientInfo = *clientInfo;
        // One broadcast stream is enough to mark the session. The flag is raised here and not
        // cleared: a session added with bBroadcast true stays a broadcast even if no stream here
        // is one.
        for (const auto& stream : *streams)
            if (stream.at("IsBroadcast") == "true") session.isBroadcast = true;
        // Must be the last step of the callback, or the copy would miss changes made after it and
        // the reply would show old values.
        started = session;
    });
    if (!known || !started) return SoapFault::client("No session " + *id);
    char interval[32];
    // "%g" leaves out needless decimals: 30.0 is sent as "30" and 2.5 as "2.5".
    std::snprintf(interval, sizeof interval, "%g", settings_.heartbeatIntervalSecs);
    return resultEnvelope("StartRecordingWithClientInfo", "<session>" + sessionXml(*started) + "</session>" +
                                                              element("heartbeatIntervalSecs", interval));
}

// Keeps a started session up to date while the client records. It does not start one: a heartbeat
// for a session that is not started is a fault and changes nothing.
RecorderSoapService::Outcome RecorderSoapService::sessionHeartbeatWithClientInfo(Call& call) {
    TAKE(machineSid, call.parameters.text("machineSid", &fault_machineSid));
    TAKE(id, call.parameters.guidText("sessionId", &fault_id));
    TAKE(streams, readStreams(call.parameters, &fault_streams));
    TAKE(timeOffset, call.parameters.number("timeOffset", &fault_timeOffset));
    TAKE(clientInfo, readClientInfo(call.parameters, &fault_clientInfo));
    // Both come from the same machine identity.
    if (*machineSid != clientInfo->at("MachineID"))
        return SoapFault::client("machineSid does not match clientInfo's MachineID");
    // Carries the session's state out of the callback, where it is read under the same update that
    // acts on it. Asking beforehand would leave a gap in which another call could change it.
    bool started = false;
    const bool known = store_.updateSession(*id, [&](SessionRecord& session) {
        started = session.isStarted;
        // Leaves before any field is written, so a refused heartbeat is neither stored nor
        // counted.
        if (!started) return;
        session.streams = *streams;
        session.clientInfo = *clientInfo;
        session.lastTimeOffset = *timeOffset;
        ++session.heartbeats;
    });
    // Tested before `started`, which is also false when the id is unknown; the other order would
    // report a missing session as one not started.
    if (!known) return SoapFault::client("No session " + *id);
    if (!started) return SoapFault::client("Session " + *id + " has no recording started");
    return replyEnvelope("SessionHeartbeatWithClientInfo", "");
}

// Stores the manifest of a finished recording, both as received and parsed. The bytes come from
// one of two places, but the checks after that are shared.
RecorderSoapService::Outcome RecorderSoapService::finalizeRecording(Call& call) {
    const auto& manifestElement = call.parameters.element("manifest");
    std::optional<std::string> bytes;
    SoapFault fault;
    // The manifest travels as an MTOM attachment; a client that sends it as
    // escaped text in the element is understood too.
    if (manifestElement.children().empty()) {
        // With no child elements the text is the manifest. Empty text is not caught here and goes
        // to the parser like any other.
        bytes = manifestElement.stringValue();
    } else {
        // Resolves the child element against the attachments of the request, so it needs the whole
        // SOAP message and not just the parameter.
        bytes = includedBytes(call.soap, manifestElement, &fault);
        if (!bytes) return fault;
    }
    std::string reason;
    auto manifest = RecordingManifest::parse(*bytes, &reason);
    if (!manifest) return SoapFault::client("Malformed recording manifest: " + reason);
    // The session must be known to the store, so a well-formed manifest from another server is
    // refused before anything is saved.
    if (manifest->sessionId.empty() || !store_.session(manifest->sessionId))
        return SoapFault::client("The manifest's SessionID names no session of this server");
    // Copied out first because the next statement moves the manifest away.
    const std::string recordingId = manifest->publicId;
    store_.addFinalized({recordingId, call.user->userName, *bytes, std::move(*manifest)});
    return resultEnvelope("FinalizeRecording", "true");
}

RecorderSoapService::Outcome RecorderSoapService::deleteSessionIfEmpty(Call& call) {
    TAKE(record, call.parameters.record("simpleSession", {"publicID"}, {"publicID"}, &fault_record));
    // The record gives plain text for its fields, so the GUID form that guidText checks for single
    // parameters is checked by hand here.
    if (!isGuid(record->at("publicID"))) return SoapFault::client("Parameter simpleSession: publicID must be a GUID");
    // The reply is the same whether or not a session was removed, so the client cannot take it as
    // proof of a deletion.
    store_.deleteSessionIfEmpty(record->at("publicID"));
    return replyEnvelope("DeleteSessionIfEmpty", "");
}

// The list is checked before the store is called, and the reply carries no result, so ids that
// match nothing are not reported.
RecorderSoapService::Outcome RecorderSoapService::deleteStreams(Call& call) {
    TAKE(ids, call.parameters.guidList("guStreamPublicIDs", &fault_ids));
    store_.deleteStreams(*ids);
    return replyEnvelope("DeleteStreams", "");
}

// Follows deleteStreams in form: a checked id list, one store call and an empty reply.
RecorderSoapService::Outcome RecorderSoapService::deleteEventTargets(Call& call) {
    TAKE(ids, call.parameters.guidList("eventTargetPublicIDs", &fault_ids));
    store_.deleteEventTargets(*ids);
    return replyEnvelope("DeleteEventTargets", "");
}

}  // namespace devserver::soap

namespace devserver {
// Lets the rest of the server create the service through the Service interface. The clock is
// passed on its own, and ServerTime in the sign-in replies is read from it.
std::unique_ptr<Service> makeRecorderSoapService(ServiceContext& context) {
    return std::make_unique<soap::RecorderSoapService>(context, context.clock);
}
}  // namespace devserver
