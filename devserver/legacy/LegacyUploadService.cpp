/*
 * Answers the SOAP calls of the upload receiver, from the HTTP request to the reply envelope.
 * handle has readCall turn the request into a Call, checking all that needs no stored file, then
 * runs the operation that the SOAPAction names against ReceivedFiles. The outcome is a result
 * text, sent with status 200, or a Fault, which refuse sends with status 500. A scripted answer
 * can replace the outcome, but only after the operation has done its work. The functions at the
 * end build the options from the fixture, including the check that decides which session ids are
 * taken.
 */
#include "devserver/legacy/LegacyUploadService.h"

#include "Groundwork/BRVLog.h"
#include "base/ProcessEnvironment.h"
#include "base/Utf8.h"
#include "devserver/Services.h"
#include "devserver/core/MtomRequest.h"
#include "devserver/legacy/ReceiverSoap.h"

#include <openssl/evp.h>

#include <QJsonArray>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <vector>

using namespace groundwork;

namespace devserver::legacy {

namespace {

constexpr std::size_t kEnvelopeAllowance = 64 * 1024;  // envelope and MIME headers around a chunk
// Counted in UTF-8 bytes, not characters.
constexpr std::size_t kMaxFileNameBytes = 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Slashes inside the text stay: "/a/b/" becomes "a/b". A text of nothing but slashes gives an
// empty string, and past that check find_last_not_of is bound to find something.
std::string trimSlashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// Takes the bare 8-4-4-4-12 form in either letter case, without braces. ReceivedFiles uses the
// session id as a folder name, so this check is also what keeps slashes and dots out of that path.
bool isGuid(const std::string& text) {
    static const std::regex pattern("^[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$");
    return std::regex_match(text, pattern);
}

// A name relative to the recording: no absolute path, no empty, "." or ".."
// segment, no control characters. It is never used as a path here, but a real
// receiver would store it under the session.
bool isAcceptableFileName(const std::string& name) {
    if (name.empty() || name.size() > kMaxFileNameBytes || !brv::isValidUtf8(name)) return false;
    // Bytes from 0x80 up pass, being parts of the UTF-8 sequences checked just before. The
    // backslash is refused because Windows takes it for a path separator.
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }))
        return false;
    std::size_t start = 0;
    while (true) {
        // Each round cuts one segment. "a/b" gives "a" and then "b", while a leading, trailing or
        // doubled slash shows up as an empty segment and is refused.
        const std::size_t slash = name.find('/', start);
        const std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Takes digits only, so a sign, a space or an empty text gives nullopt. Twenty digits is the
// length of the largest 64-bit value, and leading zeros count towards that limit.
std::optional<std::uint64_t> parseOffset(const std::string& text) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value at
        // 1844674407370955161, a next digit of 5 still fits and gives 18446744073709551615, but
        // for a 6 the limit drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The 16 bytes of a Base64 MD5, only when the text is their canonical Base64.
std::optional<std::string> decodeMd5(const std::string& text) {
    // 16 bytes take 24 Base64 characters, the last two of them "=".
    if (text.size() != 24) return std::nullopt;
    unsigned char decoded[18];
    // EVP_DecodeBlock counts the padding as zero bytes, so 24 characters give 18 and not 16; the
    // last two are dropped below.
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 24) != 18) return std::nullopt;
    const std::string md5(reinterpret_cast<const char*>(decoded), 16);
    unsigned char encoded[25];
    EVP_EncodeBlock(encoded, decoded, 16);
    // Encoding the 16 bytes again and comparing catches what the decoder lets through: text
    // without the "==" ending, surrounding white space, or stray bits in the last character before
    // the padding.
    if (text != reinterpret_cast<const char*>(encoded)) return std::nullopt;
    return md5;
}

std::filesystem::path makeTemporaryFolder() {
    std::string base = brv::ProcessEnvironment::value("TMPDIR").value_or("");
    // An unset and an empty TMPDIR both lead to /tmp. mkdtemp overwrites the six X's in place, so
    // the string must be writable and afterwards holds the name of the folder it made.
    std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/devserver-legacy-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

}  // namespace

// A request once readCall has taken it apart. For an accepted call, texts holds every parameter of
// the operation except the buffer, which is why the operations can use at() without a check. The
// attachment is only a view, so the request must stay alive until the operation has run.
struct LegacyUploadService::Call {
    std::string method;
    std::map<std::string, std::string> texts;
    std::string_view attachment;  // into the request body
};

namespace {

// The operations, with their parameters in the order the client sends them.
struct Operation {
    const char* name;
    std::vector<std::string> parameters;
};
// Every name here also needs an entry in the steps map in handle: readCall accepts what this table
// lists, and steps.at() throws for a name it lacks.
const Operation kOperations[] = {
    {"ChunkSize", {}},
    {"UploadChunk", {"sessionID", "fileName", "buffer", "offset"}},
    {"TryCloseFile", {"sessionID", "fileName"}},
    {"VerifyFile", {"sessionID", "fileName", "checksum"}},
};
// The match is exact, including letter case. The pointer stays valid because it points into the
// static table.
const Operation* findOperation(const std::string& name) {
    for (const Operation& operation : kOperations)
        if (name == operation.name) return &operation;
    return nullptr;
}

}  // namespace

// The folder is read from options_, as the parameter has been moved from by then. A folder made
// here is remembered in ownedTemporaryFolder_, which is how the destructor tells it from one the
// options named.
LegacyUploadService::LegacyUploadService(LegacyUploadOptions options) : options_(std::move(options)) {
    std::filesystem::path folder = options_.folder;
    if (folder.empty()) {
        ownedTemporaryFolder_ = makeTemporaryFolder();
        folder = ownedTemporaryFolder_;
    }
    files_ = std::make_unique<ReceivedFiles>(folder, options_.maxFileBytes);
}

LegacyUploadService::~LegacyUploadService() {
    if (!ownedTemporaryFolder_.empty()) {
        std::error_code ignored;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program. A folder given in the options is left in place with its files.
        std::filesystem::remove_all(ownedTemporaryFolder_, ignored);
    }
}

void LegacyUploadService::registerRoutes(Router& router) {
    // The handler captures this, so the service must outlive every request the router passes to
    // it.
    router.post(kRoutePattern, kRouteName, [this](const Request& request, Response& response, Exchange& exchange) {
        handle(request, response, exchange);
    });
}

// Saves the records only; the bytes stay in the folder. Scripted answers still waiting are not
// part of the state.
QJsonObject LegacyUploadService::saveState() const { return {{"files", files_->save()}}; }

// A state without "files" gives an empty array, which leaves the records as they are.
void LegacyUploadService::loadState(const QJsonObject& state) { files_->load(state.value("files").toArray()); }

// The session id matches in any letter case, the file name only exactly; nullopt means that no
// such file is recorded.
std::optional<ReceivedFiles::FileInfo> LegacyUploadService::receivedFile(const std::string& sessionId,
                                                                         const std::string& fileName) const {
    return files_->info(sessionId, fileName);
}

// Runs one call through its stages: read and check, take a scripted answer if one waits, run the
// operation, reply. Both kinds of refusal, from the checks and from the operation, leave through
// refuse.
void LegacyUploadService::handle(const Request& request, Response& response, Exchange& exchange) {
    Call call;
    // readCall sets call.method as soon as it knows the operation, so a later fault can still be
    // logged under that name.
    if (std::optional<Fault> fault = readCall(request, &call, exchange)) {
        refuse(*fault, call.method, response, exchange);
        return;
    }
    using Step = Outcome (LegacyUploadService::*)(const Call&, Exchange&);
    static const std::map<std::string, Step> steps = {
        {"ChunkSize", &LegacyUploadService::chunkSize},
        {"UploadChunk", &LegacyUploadService::uploadChunk},
        {"VerifyFile", &LegacyUploadService::verifyFile},
        {"TryCloseFile", &LegacyUploadService::tryCloseFile},
    };
    // Taken only after the request has passed its checks, so a malformed request does not use up
    // an answer.
    const std::optional<LegacyUploadOptions::ScriptedAnswer> scripted = nextScriptedAnswer(call.method);
    // The operation runs even when its answer will be replaced, so stored files and records change
    // as they would without a script.
    Outcome outcome = (this->*steps.at(call.method))(call, exchange);
    if (scripted) {
        exchange.note("scripted", scripted->fault.empty() ? scripted->result : scripted->fault);
        // The fault word wins when both members are set. With both empty, the call succeeds with
        // an empty result.
        if (!scripted->fault.empty())
            outcome = Fault{scripted->fault, "scripted answer", "s:Client"};
        else
            outcome = scripted->result;
    }
    if (const Fault* fault = std::get_if<Fault>(&outcome)) {
        refuse(*fault, call.method, response, exchange);
        return;
    }
    response.status = 200;
    response.set_content(receiverReplyEnvelope(call.method, options_.serviceNamespace, std::get<std::string>(outcome)),
                         "text/xml; charset=utf-8");
}

// Takes the first waiting answer off the operation's list. With "false" and then a fault queued
// for VerifyFile, the first call gets "false", the second the fault, and the third the receiver's
// own answer. The lock keeps two simultaneous calls from getting the same entry.
std::optional<LegacyUploadOptions::ScriptedAnswer> LegacyUploadService::nextScriptedAnswer(const std::string& method) {
    std::lock_guard lock(scriptedMutex_);
    const auto found = options_.scriptedAnswers.find(method);
    if (found == options_.scriptedAnswers.end() || found->second.empty()) return std::nullopt;
    LegacyUploadOptions::ScriptedAnswer answer = found->second.front();
    found->second.erase(found->second.begin());
    return answer;
}

// Everything about the request that does not depend on the stored files:
// size, SOAPAction, content type and MTOM framing, envelope, parameters,
// session and file name.
std::optional<LegacyUploadService::Fault> LegacyUploadService::readCall(const Request& request, Call* call,
                                                                        Exchange& exchange) const {
    // With the default chunk size the limit is 1048576 + 65536 = 1114112 bytes. A chunk that is
    // too large by less than the allowance can pass here and is then refused by uploadChunk.
    if (request.body.size() > std::size_t{options_.chunkSize} + kEnvelopeAllowance)
        return Fault{"RequestTooLarge", "request body larger than a chunk and its envelope"};

    // The action names the operation; the body must call the same one.
    const std::string actionPrefix = trimSlashes(options_.serviceNamespace) + "/" + kContract + "/";
    const std::string action = request.get_header_value("SOAPAction");
    // The length is tested first because front() and back() need a non-empty string, and a lone
    // quote would otherwise count as both the opening and the closing one.
    if (action.size() < 2 || action.front() != '"' || action.back() != '"')
        return Fault{"ActionNotSupported", "SOAPAction missing or not in double quotes"};
    const std::string actionUri = action.substr(1, action.size() - 2);
    const Operation* operation = nullptr;
    // An action shorter than the prefix compares unequal, so the substr below never starts past
    // the end.
    if (actionUri.compare(0, actionPrefix.size(), actionPrefix) == 0)
        operation = findOperation(actionUri.substr(actionPrefix.size()));
    if (!operation) {
        // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole action is
        // noted.
        exchange.note("soapMethod", actionUri.substr(actionUri.rfind('/') + 1));
        return Fault{"ActionNotSupported", "SOAPAction " + actionUri + " is not an operation of this receiver"};
    }
    call->method = operation->name;
    exchange.note("soapMethod", call->method);

    std::string why;
    const std::optional<MediaType> contentType = parseMediaType(request.get_header_value("Content-Type"), &why);
    if (!contentType) return Fault{"MalformedRequest", "Content-Type: " + why};
    std::string_view envelope;
    // Declared outside the branches because the parameter loop below looks up the attachment in
    // it. It stays empty for a plain text/xml request.
    std::optional<MtomRequest> mtom;
    if (contentType->type == "text/xml") {
        const std::string* charset = contentType->parameter("charset");
        // An envelope that names no charset is accepted and read like one that says UTF-8.
        if (charset && lower(*charset) != "utf-8") return Fault{"MalformedRequest", "envelope charset is not UTF-8"};
        envelope = request.body;
    } else if (contentType->type == "multipart/related") {
        mtom = MtomRequest::parse(*contentType, request.body, &why);
        if (!mtom) return Fault{"MalformedRequest", why};
        envelope = mtom->envelope();
    } else {
        return Fault{"MalformedRequest", "unsupported Content-Type " + contentType->type};
    }

    EnvelopeProblem problem = EnvelopeProblem::None;
    const std::optional<ReceiverCall> parsed =
        parseReceiverEnvelope(envelope, options_.serviceNamespace, &problem, &why);
    if (!parsed) {
        Fault fault{"MalformedRequest", why};
        // Only the SOAP fault code changes; the word in the error header stays "MalformedRequest".
        if (problem == EnvelopeProblem::VersionMismatch) fault.faultCode = "s:VersionMismatch";
        return fault;
    }
    if (parsed->method != call->method)
        return Fault{"ActionNotSupported",
                     "SOAPAction names " + call->method + " but the body calls " + parsed->method};

    // Exactly the operation's parameters, in its order; only the buffer is an attachment.
    if (parsed->parameters.size() != operation->parameters.size())
        return Fault{"MalformedRequest",
                     call->method + " takes " + std::to_string(operation->parameters.size()) + " parameters"};
    // Matching by position also rules out repeated, missing and unknown names, since the counts
    // are already known to be equal.
    for (std::size_t i = 0; i < parsed->parameters.size(); ++i) {
        const ReceiverParameter& parameter = parsed->parameters[i];
        if (parameter.name != operation->parameters[i])
            return Fault{"MalformedRequest",
                         "expected parameter " + operation->parameters[i] + ", found " + parameter.name};
        const bool isBuffer = parameter.name == "buffer";
        // One comparison catches both mistakes: a buffer sent inline, and any other parameter sent
        // as a reference to an attachment.
        if (isBuffer != parameter.xopHref.has_value())
            return Fault{"MalformedRequest",
                         isBuffer ? "buffer is not an MTOM attachment" : parameter.name + " holds an attachment"};
        if (!isBuffer) {
            call->texts[parameter.name] = parameter.text;
            continue;
        }
        const std::optional<std::string> contentId = contentIdFromCidUrl(*parameter.xopHref);
        // A text/xml request has no parts to refer to, so UploadChunk can only succeed as
        // multipart/related.
        if (!contentId || !mtom) return Fault{"MalformedRequest", "no attachment part for " + *parameter.xopHref};
        const MimePart* data = mtom->attachment(*contentId, &why);
        if (!data) return Fault{"MalformedRequest", why};
        call->attachment = data->body;
    }
    // Comes last, so a request with a broken form is refused for that before its session is looked
    // at.
    return checkSessionAndFile(*call);
}

std::optional<LegacyUploadService::Fault> LegacyUploadService::checkSessionAndFile(const Call& call) const {
    const auto session = call.texts.find("sessionID");
    if (session == call.texts.end()) return std::nullopt;  // ChunkSize names no session
    // The order matters: the form is checked before the lookup, and an unset isKnownSession
    // refuses every session, where calling an empty std::function would throw.
    if (!isGuid(session->second) || !options_.isKnownSession || !options_.isKnownSession(session->second))
        return Fault{"UnknownSession", "no session " + session->second};
    // at() finds the name because each operation that takes a sessionID also takes a fileName.
    if (!isAcceptableFileName(call.texts.at("fileName")))
        return Fault{"InvalidFileName", "file name is not a relative name"};
    return std::nullopt;
}

// Tells the client the same limit that uploadChunk enforces.
LegacyUploadService::Outcome LegacyUploadService::chunkSize(const Call&, Exchange&) {
    return std::to_string(options_.chunkSize);
}

// Checks the two values only this operation has, stores the chunk, and turns each ChunkOutcome
// into a result or a fault word.
LegacyUploadService::Outcome LegacyUploadService::uploadChunk(const Call& call, Exchange& exchange) {
    const std::optional<std::uint64_t> offset = parseOffset(call.texts.at("offset"));
    if (!offset) return Fault{"MalformedRequest", "offset is not an unsigned decimal number"};
    if (call.attachment.size() > options_.chunkSize)
        return Fault{"ChunkTooLarge", "chunk larger than " + std::to_string(options_.chunkSize) + " bytes"};
    exchange.note("offset", std::to_string(*offset));

    const ReceivedFiles::ChunkResult stored =
        files_->acceptChunk(call.texts.at("sessionID"), call.texts.at("fileName"), *offset, call.attachment);
    const std::string at = "chunk at " + std::to_string(*offset);
    const std::string received = "; received " + std::to_string(stored.received);
    switch (stored.outcome) {
    // A repeat of bytes already stored is accepted too, so a client that lost the reply can send
    // the chunk again and get the same hash.
    case ReceivedFiles::ChunkOutcome::Accepted:
        // The hash of what was stored, which the client compares with its own.
        return ReceivedFiles::base64Md5OfBytes(call.attachment);
    // With 100 bytes received, a chunk at 200 is answered "chunk at 200 skips bytes; received
    // 100".
    case ReceivedFiles::ChunkOutcome::Gap:
        // The word the client restarts the file on.
        return Fault{"OutOfOrderUploadChunk", at + " skips bytes" + received};
    case ReceivedFiles::ChunkOutcome::Conflict:
        return Fault{"ConflictingUploadChunk", at + " differs from bytes already received"};
    case ReceivedFiles::ChunkOutcome::TooLarge:
        return Fault{"FileTooLarge", "file would grow past " + std::to_string(options_.maxFileBytes) + " bytes"};
    case ReceivedFiles::ChunkOutcome::Closed: return Fault{"FileClosed", at + " to a closed file" + received};
    // Leaves the switch for the only fault of this operation marked "s:Server", as the request
    // itself was in order.
    case ReceivedFiles::ChunkOutcome::StorageError: break;
    }
    return Fault{"StorageFailure", "could not store the chunk", "s:Server"};
}

// A checksum that does not match is a normal answer, "false", and not a fault; faults are for a
// checksum that cannot be read and for a file that cannot be.
LegacyUploadService::Outcome LegacyUploadService::verifyFile(const Call& call, Exchange&) {
    const std::optional<std::string> md5 = decodeMd5(call.texts.at("checksum"));
    // The word the client gives up verifying on.
    if (!md5) return Fault{"MalformedChecksum", "checksum is not the Base64 text of an MD5"};
    // Also records the outcome, which tryCloseFile depends on: a file closes only after its
    // checksum has matched.
    const std::optional<bool> match = files_->verify(call.texts.at("sessionID"), call.texts.at("fileName"), *md5);
    if (!match) return Fault{"StorageFailure", "could not read the received file", "s:Server"};
    return std::string(*match ? "true" : "false");
}

// The state is always sent as a result and never as a fault, so a client can poll. With
// uploadingAnswersBeforeClose at 2, a verified file answers "Uploading" twice and then "Uploaded".
LegacyUploadService::Outcome LegacyUploadService::tryCloseFile(const Call& call, Exchange&) {
    switch (
        files_->tryClose(call.texts.at("sessionID"), call.texts.at("fileName"), options_.uploadingAnswersBeforeClose)) {
    case ReceivedFiles::CloseState::Uploading: return std::string("Uploading");
    case ReceivedFiles::CloseState::Uploaded: return std::string("Uploaded");
    // Covers both a file that was never received and one whose current bytes have not been
    // verified.
    case ReceivedFiles::CloseState::NotUploaded: break;
    }
    return std::string("NotUploaded");
}

// Status 500 goes with client mistakes as well, because SOAP 1.1 over HTTP sends every fault with
// it; the fault code tells whose side failed.
void LegacyUploadService::refuse(const Fault& fault, const std::string& method, Response& response,
                                 Exchange& exchange) const {
    BRVLog("legacy receiver refused %s: %s (%s)", method.empty() ? "a call" : method.c_str(), fault.errorCode.c_str(),
           fault.text.c_str());
    exchange.note("refusal", fault.errorCode);
    response.status = 500;
    response.set_header("X-BRVErrorCode", fault.errorCode);
    response.set_content(soapFaultEnvelope(fault.faultCode, fault.text), "text/xml; charset=utf-8");
}

namespace {

// A missing member reads as zero or empty in Qt's JSON classes, so a fixture without "legacy"
// keeps the defaults of the numeric options.
LegacyUploadOptions optionsFromContext(const ServiceContext& context) {
    LegacyUploadOptions options;
    // Optional seed members under "legacy" in the fixture.
    const QJsonObject seed = context.fixture.raw.value("legacy").toObject();
    if (seed.contains("namespace")) options.serviceNamespace = seed.value("namespace").toString().toStdString();
    // Capped at 64 << 20, which is 67108864 bytes, before the cast, so a huge seed value cannot
    // wrap around in 32 bits.
    if (seed.value("chunkSize").toInteger() > 0)
        options.chunkSize = static_cast<std::uint32_t>(std::min<qint64>(seed.value("chunkSize").toInteger(), 64 << 20));
    if (seed.value("maxFileBytes").toInteger() > 0)
        options.maxFileBytes = static_cast<std::uint64_t>(seed.value("maxFileBytes").toInteger());
    // Negative values become 0 first; cast directly, -1 would turn into the largest unsigned
    // number and the file would practically never close.
    options.uploadingAnswersBeforeClose =
        static_cast<unsigned>(std::max<qint64>(0, seed.value("uploadingAnswersBeforeClose").toInteger()));
    // "answers": {"VerifyFile": [{"result": "false"}, {"fault": "MalformedChecksum"}], ...}
    const QJsonObject answers = seed.value("answers").toObject();
    // Keeps the order of each array, which is the order nextScriptedAnswer hands the answers out
    // in. A key that is no operation name is stored but never asked for.
    for (auto it = answers.begin(); it != answers.end(); ++it)
        for (const QJsonValue& answer : it.value().toArray())
            options.scriptedAnswers[it.key().toStdString()].push_back(
                {answer.toObject().value("result").toString().toStdString(),
                 answer.toObject().value("fault").toString().toStdString()});
    // With a state folder the files outlast the service, so loadState can find them again.
    // Otherwise the folder stays empty and the constructor makes a temporary one.
    if (!context.stateDir.empty()) options.folder = std::filesystem::path(context.stateDir) / "legacy-uploads";

    std::vector<std::string> sessions;
    for (const devserver::Session& session : context.fixture.sessions) sessions.push_back(lower(session.id));
    // Seeded sessions, and those the recorder service made (each has a delivery).
    Deliveries* deliveries = context.deliveries;
    // The seeded ids are copied in, as the lambda lives on in the service after this function
    // returns. deliveries is a plain pointer that must outlive the service; it is asked at each
    // call, so sessions made later count too.
    options.isKnownSession = [sessions, deliveries](const std::string& id) {
        return std::find(sessions.begin(), sessions.end(), lower(id)) != sessions.end() ||
               (deliveries && deliveries->hasSession(id));
    };
    return options;
}

}  // namespace

}  // namespace devserver::legacy

namespace devserver {

std::unique_ptr<Service> makeLegacyUploadService(ServiceContext& context) {
    return std::make_unique<legacy::LegacyUploadService>(legacy::optionsFromContext(context));
}

}  // namespace devserver
