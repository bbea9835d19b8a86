/*
 * Turns each request into a SOAP call with its own caller object and routes the reply to the
 * callbacks given with the request. The public methods check identifiers, pack the callbacks into
 * a CallState and pass it to send, which files the caller in callers_ and starts it. onSoapData or
 * onSoapError then takes that caller out of the map and runs the matching callback from the state.
 * A bad identifier never reaches send and is reported through refuseLater instead.
 */
#include "recorder/Services/BRVRecorderClient.h"

#include <QCoreApplication>
#include <QTimer>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/Guid.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

using groundwork::SoapParameter;

namespace brivaro {

namespace {

// The result refers into `reply` or to the static empty record, so it must not outlive the reply.
// A missing "response", or one that is not a dictionary, reads as an empty record, and the success
// callback still runs with whatever fromValues makes of it.
const groundwork::SoapValue::Dictionary& responseRecord(const groundwork::SoapDictionary& reply) {
    static const groundwork::SoapValue::Dictionary empty;
    const auto it = reply.find("response");
    if (it == reply.end() || !it->second.dictionary()) return empty;
    return *it->second.dictionary();
}

}  // namespace

BRVRecorderClient::BRVRecorderClient(BRVAsyncSoapOptions options, ServerProvider server)
    : options_(std::move(options)), server_(std::move(server)) {
    // send dereferences the clock for every call, so it has to be there from the start.
    BRV_ASSERT(options_.clock && options_.cookieJar, "a recorder client needs the program's clock and cookie jar");
    if (!server_)
        server_ = [] { return brv::UserDefaults::standard().stringForKey(settingkeys::kServer).value_or(""); };
}

BRVRecorderClient::~BRVRecorderClient() {
    *alive_ = false;
    // The callers are destroyed only after this body, with the members; detaching them first keeps
    // an outcome from reaching a client that is being torn down.
    for (auto& [key, caller] : callers_) caller->setCallback(nullptr);
}

// Needs a running event loop. The timer belongs to the application object and not to the client,
// so it can fire after the client is gone; the weak pointer then fails to lock, or the flag reads
// false, and the failure is dropped.
void BRVRecorderClient::refuseLater(Failure failure, brv::Error error) {
    // Never inside the caller's stack: the failure arrives like any other outcome.
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [alive = std::weak_ptr<bool>(alive_), failure = std::move(failure), error = std::move(error)] {
                           const auto flag = alive.lock();
                           if (flag && *flag && failure) failure(error);
                       });
}

void BRVRecorderClient::send(const std::string& method, const std::string& parameterName, SoapParameter value,
                             CallState state) {
    groundwork::SimpleSoapCaller::Options callerOptions;
    callerOptions.caBundlePath = options_.caBundlePath;
    callerOptions.logSoap = options_.logSoap;
    auto caller = std::make_unique<groundwork::SimpleSoapCaller>(*options_.clock, callerOptions);
    caller->setCookieJar(options_.cookieJar);
    // The site is asked for here, so a changed setting affects the next call and not those already
    // under way.
    caller->setURL(recorderServiceUrl(server_()));
    caller->setCallback(this);
    // onSoapData picks the success callback by this name, so a method sent here needs a branch
    // there.
    state.methodName = method;
    groundwork::SimpleSoapCaller* raw = caller.get();
    // Filed before the call starts, so that takeCaller can find it however soon the outcome comes.
    // The raw pointer is both the key and the way to reach the caller once ownership has moved
    // into the map.
    callers_.emplace(raw, std::move(caller));
    raw->callSoapMethod(method, kRecorderServiceNamespace, "", {parameterName}, {std::move(value)}, std::move(state));
}

void BRVRecorderClient::fetchRecordableFolderForPublicId(const std::string& folderId,
                                                         std::function<void(const SimpleSessionGroup&)> success,
                                                         Failure failure) {
    // Refused before a caller exists, so callsInFlight does not change. A valid id is sent as the
    // text given, with its case untouched.
    if (!isGuid(folderId)) return refuseLater(std::move(failure), invalidIdentifierError("The folder id"));
    CallState state;
    state.folderSuccess = std::move(success);
    state.failure = std::move(failure);
    send("GetWriteableSessionGroup", "sessionGroupId", folderId, std::move(state));
}

void BRVRecorderClient::fetchRecordableSessionForPublicId(const std::string& sessionId,
                                                          std::function<void(const SimpleSession&)> success,
                                                          Failure failure) {
    if (!isGuid(sessionId)) return refuseLater(std::move(failure), invalidIdentifierError("The session id"));
    CallState state;
    state.sessionSuccess = std::move(success);
    state.failure = std::move(failure);
    send("GetWriteableSession", "sessionId", sessionId, std::move(state));
}

void BRVRecorderClient::deleteSessionIfEmpty(const std::string& sessionId, std::function<void()> success,
                                             Failure failure) {
    if (!isGuid(sessionId)) return refuseLater(std::move(failure), invalidIdentifierError("The session id"));
    CallState state;
    state.success = std::move(success);
    state.failure = std::move(failure);
    // The service takes a session record here rather than a bare id, so the id travels as that
    // record's "publicID".
    send("DeleteSessionIfEmpty", "simpleSession", SoapParameter::Dictionary{{"publicID", sessionId}}, std::move(state));
}

void BRVRecorderClient::deleteStreams(const std::vector<std::string>& streamIds, std::function<void()> success,
                                      Failure failure) {
    SoapParameter::Array guids;
    for (const auto& id : streamIds) {
        // One malformed id refuses the whole list before anything is sent: with three ids and a
        // bad second one, no stream is deleted. An empty list passes and is sent as an empty
        // array.
        if (!isGuid(id)) return refuseLater(std::move(failure), invalidIdentifierError("A stream id"));
        guids.emplace_back(groundwork::Guid::guidWithString(id));
    }
    CallState state;
    state.success = std::move(success);
    state.failure = std::move(failure);
    send("DeleteStreams", "guStreamPublicIDs", std::move(guids), std::move(state));
}

void BRVRecorderClient::deleteEventTargets(const std::vector<std::string>& eventTargetIds,
                                           std::function<void()> success, Failure failure) {
    SoapParameter::Array guids;
    for (const auto& id : eventTargetIds) {
        // As with streams, the list is sent whole or not at all.
        if (!isGuid(id)) return refuseLater(std::move(failure), invalidIdentifierError("An event target id"));
        guids.emplace_back(groundwork::Guid::guidWithString(id));
    }
    CallState state;
    state.success = std::move(success);
    state.failure = std::move(failure);
    send("DeleteEventTargets", "eventTargetPublicIDs", std::move(guids), std::move(state));
}

// Moves ownership to the callback handler and gives null for a caller not in the map. The entry is
// erased before the user's callback runs, so callsInFlight no longer counts the finished call and
// the callback can start new ones freely.
std::unique_ptr<groundwork::SimpleSoapCaller> BRVRecorderClient::takeCaller(groundwork::ISoapCaller* caller) {
    const auto it = callers_.find(caller);
    if (it == callers_.end()) return nullptr;
    auto owned = std::move(it->second);
    callers_.erase(it);
    return owned;
}

void BRVRecorderClient::onSoapData(const groundwork::SoapDictionary& data, groundwork::ISoapCaller* caller,
                                   const std::any& state) {
    // The caller is done; it goes when this callback returns (it allows that).
    const auto done = takeCaller(caller);
    // The pointer form of any_cast gives null for a state of another type instead of throwing.
    const auto* call = std::any_cast<CallState>(&state);
    if (!call) return;
    // Each look-up has its own typed success slot; the three deletions share the plain one and do
    // not read the reply. A name without a branch ends with no callback.
    if (call->methodName == "GetWriteableSessionGroup") {
        if (call->folderSuccess) call->folderSuccess(SimpleSessionGroup::fromValues(responseRecord(data)));
    } else if (call->methodName == "GetWriteableSession") {
        if (call->sessionSuccess) call->sessionSuccess(SimpleSession::fromValues(responseRecord(data)));
    } else if (call->methodName == "DeleteSessionIfEmpty" || call->methodName == "DeleteStreams" ||
               call->methodName == "DeleteEventTargets") {
        if (call->success) call->success();
    }
}

void BRVRecorderClient::onSoapError(const brv::Error& error, groundwork::ISoapCaller* caller, const std::any& state) {
    const auto done = takeCaller(caller);
    const auto* call = std::any_cast<CallState>(&state);
    // Failures have one form for all methods, so the name is not consulted. No member is used
    // after the callback.
    if (call && call->failure) call->failure(error);
}

}  // namespace brivaro
